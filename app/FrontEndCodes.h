// Status codes of the command front end (besides the engine's own).
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 FE_IMPOSSIBLE_SETTING = 1;      // impossible setting, command not available
constexpr u32 FE_BAD_ARGUMENT = 4;            // missing or bad argument
constexpr u32 FE_CANCELLED = 7;               // cancelled by the user
constexpr u32 FE_STOP_RUN = 12;               // stop the run without error
constexpr u32 FE_OS_READ_ERROR = 304;         // read error of a script
constexpr u32 FE_RENAME_ACROSS = 313;         // rename across partitions
constexpr u32 FE_WILDCARD_ONTO_FILE = 317;    // wildcard copy onto a file
constexpr u32 FE_NO_FILE_MATCHES = 504;       // no file matches
constexpr u32 FE_BAD_PATH = 505;              // bad or too long path
constexpr u32 FE_BAD_COMMAND_ARGUMENT = 955;  // bad command argument
constexpr u32 FE_ARGUMENT_NOT_TAKEN = 956;    // argument to a command that takes none
constexpr u32 FE_LOG_FILE_OPEN = 957;         // log file cannot be opened
constexpr u32 FE_SCRIPT_FILE_OPEN = 958;      // script file cannot be opened (or nests too deeply)
constexpr u32 FE_ERROR_FILE = 966;            // error file name too long or not creatable
constexpr u32 FE_UNKNOWN_COMMAND = 1829;      // unknown command or stray word

// Text sizes shared by the front end.
constexpr u32 FE_PATH_CHARS = 519;            // paths, program name, command name
constexpr u32 FE_LINE_CHARS = 2047;           // command text, argument, script line
constexpr u32 FE_NAME_BUFFER = 100;           // command-name buffer (99 characters)
constexpr u32 FE_MESSAGE_BUFFER = 2048;       // error messages
constexpr u32 FE_MAX_SCRIPT_DEPTH = 16;       // script files running inside each other
