// The engine's one pattern matcher for "*" and "?".
#pragma once
#include "engine/core/ZkTypes.h"

constexpr u32 WILD_MATCH = 1;          // the name matches
constexpr u32 WILD_NAME_ENDED = 2;     // the name ended while pattern was left
constexpr u32 WILD_BAD_PATTERN = 3;    // "\" at the very end after a star
constexpr u32 WILD_PATTERN_ENDED = 4;  // the pattern ended while name was left
constexpr u32 WILD_DIFFERS = 5;        // a character differs

constexpr u32 WILD_MODE_NOCASE = 0;    // compare upper-cased
constexpr u32 WILD_MODE_EXACT = 1;     // compare exactly

// Only WILD_MATCH counts as a match.
u32 WildcardMatch(const char* pattern, const char* name, u32 mode);
