// Status codes of the command front end (besides the engine's own).
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 FE_IMPOSSIBLE_SETTING = ZK_NOT_SUPPORTED;      // impossible setting, command not available
constexpr u32 FE_BAD_ARGUMENT = ZK_BAD_PARAMETER;            // missing or bad argument
constexpr u32 FE_CANCELLED = ZK_CANCELED;               // cancelled by the user
constexpr u32 FE_STOP_RUN = ZK_PROGRESS_SKIP;               // stop the run without error
constexpr u32 FE_OS_READ_ERROR = ZK_FILE_READ_FAILED;         // read error of a script
constexpr u32 FE_RENAME_ACROSS = ZK_RENAME_FAILED;         // rename across partitions
constexpr u32 FE_WILDCARD_ONTO_FILE = ZK_NOT_DIRECTORY;    // wildcard copy onto a file
constexpr u32 FE_NO_FILE_MATCHES = ZK_FILE_NOT_FOUND;       // no file matches
constexpr u32 FE_BAD_PATH = ZK_BAD_ENTRY_NAME;              // bad or too long path
constexpr u32 FE_BAD_COMMAND_ARGUMENT = ZK_SPLIT;  // bad command argument
constexpr u32 FE_ARGUMENT_NOT_TAKEN = ZK_ARGUMENT_NOT_TAKEN;    // argument to a command that takes none
constexpr u32 FE_LOG_FILE_OPEN = ZK_LOG_FILE_OPEN;         // log file cannot be opened
constexpr u32 FE_SCRIPT_FILE_OPEN = ZK_SCRIPT_FILE_OPEN;      // script file cannot be opened (or nests too deeply)
constexpr u32 FE_ERROR_FILE = ZK_ERROR_FILE;            // error file name too long or not creatable
constexpr u32 FE_UNKNOWN_COMMAND = ZK_UNKNOWN_COMMAND;      // unknown command or stray word

// Text sizes shared by the front end.
constexpr u32 FE_PATH_CHARS = 519;            // paths, program name, command name
constexpr u32 FE_LINE_CHARS = 2047;           // command text, argument, script line
constexpr u32 FE_NAME_BUFFER = 100;           // command-name buffer (99 characters)
constexpr u32 FE_MESSAGE_BUFFER = 2048;       // error messages
constexpr u32 FE_MAX_SCRIPT_DEPTH = 16;       // script files running inside each other
