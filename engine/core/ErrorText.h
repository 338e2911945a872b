// The engine's error-text table: a text (possibly a format with %s parameters)
// for some of the status codes 0 to 4000.
#pragma once

#include "engine/core/ZkTypes.h"

// By status code: index into ENGINE_MESSAGE_TEXTS, 0 when the code has no text.
extern "C" const u32 ENGINE_MESSAGE_TABLE[kErrorTextCodes];

// The texts the indexes point at; entry 0 is the empty text.
extern "C" const char* const ENGINE_MESSAGE_TEXTS[];
extern "C" const u32 ENGINE_MESSAGE_TEXT_COUNT;

// The text for a status code, or null when it has none (or is kErrorTextCodes or above).
const char* GetEngineErrorText(u32 code);
