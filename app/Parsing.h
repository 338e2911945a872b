// Small text routines of the command front end. They hold no state.
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"

// Command-name comparison: case-insensitive; a "-" or "_" of the reference may be
// left out of the typed word, but a dash typed where the reference has none never
// matches. Both texts must be non-empty.
bool MatchCommandName(const char* reference, const char* typed);

// Yes/no words ("yes", "on", "1", ... / "no", "off", "0", ...): 0 with *value set,
// or -1 with *value unchanged.
int ParseYesNo(const char* text, u8* value);

// Number with optional "-", "0x" (hex) or leading "0" (octal) and a k/m/g suffix.
// Answers the characters read; 0 (and value 0) on failure or overflow.
u32 ParseNumber64(const char* text, u64* value);
// The same, the value must fit in 32 bits (signed or unsigned).
u32 ParseNumber(const char* text, u32* value);

// Wildcard match of a name against a pattern of "*" and "?", ignoring case.
bool WildcardMatchName(const char* name, const char* pattern);

// Text after the partition or drive name the path begins with ("1:", "C:",
// ":LABEL:"), then after the last "\" or "/". A later ":" belongs to a name.
const char* LastPathElement(const char* path);
// The same name part; *prefixLength is the length of that partition or drive name
// (0 when the path begins with none).
const char* NamePartAndPrefix(const char* path, u32* prefixLength);

// Decimal with thousands commas when they fit in size - 1 characters, without
// them when only the digits fit, else size - 1 "#" characters.
void FormatNumber(u64 value, char* buffer, u32 size);

// The line parser of the drivers. False for an empty or comment line ("#", ";",
// "//") or when nameBuffer is missing. The argument (when argBuffer is given) is
// written as text, or *hasArgument is false when the line carries none. The line
// is cut after the command so that it carries no trailing blanks; *commandStart
// (when given) points at the command name within the line. An argument longer than
// argBuffer holds is cut to fit; *argumentTooLong (when given) says so, for the
// drivers to refuse it.
bool ParseCommandLine(char* line, char* nameBuffer, u32 nameSize, char* argBuffer, u32 argSize,
                      bool* hasArgument, char** commandStart, bool* argumentTooLong = nullptr);

// When the whole text is enclosed in one pair of matching quotes (double quote or
// apostrophe), answers it without them; else the text itself.
void StripEnclosingQuotes(const char* text, char* buffer, u32 size);

// The argument of a command that takes one path (or one list of paths) without
// the pair of quotes the command-line driver put around a word with blanks; none
// stays none. The answer is arg's text in buffer.
const char* UnquotedArgument(const char* arg, char* buffer, u32 size);

// A command-line word as the driver joins it into a command text: between
// apostrophes when it holds a blank or a tab (between double quotes when it holds an
// apostrophe), else as it is. A comma stays bare, so that
// "fix,1:" or "IPE,IRE" still gives two arguments; paths are taken as whole words
// (SplitPathArguments).
std::string QuotedWord(const std::string& word);
