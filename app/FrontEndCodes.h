// Sizes and limits shared by the command front end; its status codes are the
// engine's own (engine/core/StatusCodes.h).
#pragma once
#include "engine/core/ZkTypes.h"

// Text sizes shared by the front end.
constexpr u32 FE_PATH_CHARS = 519;            // paths, program name, command name
// Command text, argument, script line. A longer argument or script line is refused
// rather than run cut; a message that quotes a command text may cut it.
constexpr u32 FE_LINE_CHARS = 2047;
constexpr u32 FE_NAME_BUFFER = 100;           // command-name buffer (99 characters)
constexpr u32 FE_MAX_SCRIPT_DEPTH = 16;       // script files running inside each other
