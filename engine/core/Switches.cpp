// Engine switches: the switch table, the switch set and the switch parser.
#include "engine/core/Switches.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/ZkFormat.h"
#include "platform/Config.h"
#include "engine/core/MessageIds.h"

// Turns a command line, with the argument files it names, into switches that the engine can query.
// A fixed table holds one row per switch with its value rules and current value; the bits telling
// which switches are set live in SWITCH_SET. The table is shared program-wide and starts afresh
// with each set, so rows are enabled after the set is built and before Parse runs. Parse expands
// the ARG words, matches the others against enabled rows, passes values through Validate and
// stores them as text. The getters test the bit and convert that text on each call.
SWITCH_SET* g_switchSet = nullptr;

namespace {

// The table as the program starts: only ARG enabled. Help ids name messages of the
// resource; rows whose help text the resource lacks show "???".
const SWITCH_DEF kInitialTable[] = {
    {0x50000001, "800", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000002, "AAM", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000004, "ACC", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 1, 0x3e7, nullptr, nullptr, nullptr},
    {0x50000008, "AES", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_TEXT, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30000020, "AFC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 643, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30000040, "AFX", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 632, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000010, "AME", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00000001, "AMW", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 604, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000020, "API_ONLY", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30800000, "ARG", 1, 1, SW_VALUE_REQUIRED, 1, SW_TYPE_FILE, 600, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000040, "AUTORMV", 0, 0, SW_VALUE_OPTIONAL, 0, SW_TYPE_TEXT, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000080, "BAT", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x10020000, "BBR", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 606, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000100, "BENCH", 0, 0, SW_VALUE_OPTIONAL, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000200, "BOOT", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000400, "CAS", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00000004, "CBS", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 605, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50000800, "CDRSPD", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 1, 0x2000, nullptr, nullptr, nullptr},
    {0x20000001, "CEC", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 607, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00000008, "CMD", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, 623, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50001000, "CMP", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_TEXT, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50002000, "CMT", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50004000, "DAP", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00000010, "DBG", 0, 1, SW_VALUE_OPTIONAL, 0, SW_TYPE_FILE, 601, 0, 0x0, nullptr, nullptr, nullptr},
    {0x10001000, "DCS", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_SIZE, 608, 0, 0x40000000, nullptr, nullptr, nullptr},
    {0x40000008, "DEL", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_TEXT, 639, 1, 0x2, nullptr, nullptr, nullptr},
    {0x50008000, "QSX", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30000008, "DPC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 609, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50010000, "DRM", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50020000, "DSK", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 1, 0x1a, nullptr, nullptr, nullptr},
    {0x50040000, "DSS", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x10008000, "EPC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 610, 0, 0x0, nullptr, nullptr, nullptr},
    {0x10010000, "EPF", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 611, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00000040, "ERR", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, 624, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30000800, "F4K", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 641, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30200000, "FEX", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 642, 0, 0x0, nullptr, nullptr, nullptr},
    {0x40010000, "FDSP", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 682, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50080000, "GINFO", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50100000, "HPC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x10004000, "I24", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 626, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50200000, "IDE", 0, 0, SW_VALUE_OPTIONAL, 0, SW_TYPE_TEXT, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00000080, "IEB", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 637, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50400000, "IFC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30000200, "IHF", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 634, 0, 0x0, nullptr, nullptr, nullptr},
    {0x50800000, "IMG", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x51000000, "INFO", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00000200, "IPE", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 612, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00000400, "IRE", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 613, 0, 0x0, nullptr, nullptr, nullptr},
    {0x52000000, "IUI", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 0, 0x80000000, nullptr, nullptr, nullptr},
    {0x10002000, "LVL", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, 602, 0, 0x7, nullptr, nullptr, nullptr},
    {0x00001000, "LOG", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, 621, 0, 0x0, nullptr, nullptr, nullptr},
    {0x54000000, "MBI", 0, 0, SW_VALUE_OPTIONAL, 0, SW_TYPE_NUMBER, -1, 1, 0x1a, nullptr, nullptr, nullptr},
    {0x58000000, "MBR", 0, 0, SW_VALUE_OPTIONAL, 0, SW_TYPE_NUMBER, -1, 1, 0x1a, nullptr, nullptr, nullptr},
    {0x60000001, "MEMTRACE", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00002000, "MFS", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_SIZE, 625, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00004000, "MUP", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 645, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000002, "MSN", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_TEXT, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00008000, "NBS", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 618, 0, 0x0, nullptr, nullptr, nullptr},
    {0x20000010, "NDBG", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 617, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30000001, "NMD", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 646, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30020000, "NOAFX", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 633, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000004, "NOCIH", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000008, "NOCDR", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000010, "NPB", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00010000, "NRB", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 635, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000020, "NRF", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000040, "NSO", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000080, "NSS", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000100, "NSU", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000200, "NUI", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000400, "NWB", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60000800, "NWD", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x40008000, "ODL", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_TEXT, 616, 1, 0x2, nullptr, nullptr, nullptr},
    {0x40004000, "OMIT", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, 615, 1, 0x3e7, nullptr, nullptr, nullptr},
    {0x60001000, "OVI", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 0, 0x7, nullptr, nullptr, nullptr},
    {0x00020000, "PAM", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_SIZE, 603, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60002000, "TCTHR", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 0, 0x3e7, nullptr, nullptr, nullptr},
    {0x60004000, "PGS", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60008000, "POC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60010000, "POF", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60020000, "PPR", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_TEXT, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60040000, "PRI", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 1, 0x6, nullptr, nullptr, nullptr},
    {0x60080000, "PROMPT", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60100000, "ZKB", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x40000010, "TCD", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_IP, 629, 0, 0x0, "224.0.0.0", "239.255.255.255", nullptr},
    {0x40000020, "TCS", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_IP, 630, 0, 0x0, "224.0.0.0", "239.255.255.255", nullptr},
    {0x60200000, "PWD", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_TEXT, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60400000, "PWRDWN", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 0, 0x2, nullptr, nullptr, nullptr},
    {0x00080000, "RAV", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 614, 0, 0x0, nullptr, nullptr, nullptr},
    {0x20000002, "RDBG", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 644, 0, 0x0, nullptr, nullptr, nullptr},
    {0x60800000, "RIS", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x61000000, "RIU", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x62000000, "RLT", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x64000000, "RPP", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x38000000, "SFC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 636, 0, 0x0, nullptr, nullptr, nullptr},
    {0x00100000, "SCO", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 640, 0, 0x0, nullptr, nullptr, nullptr},
    {0x68000000, "SNC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000001, "SSO", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000002, "SHTDWN", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000004, "TEST", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30000080, "TIMER", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 619, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000008, "TLG", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x40000400, "TTLMIN", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, 627, 1, 0xff, nullptr, nullptr, nullptr},
    {0x20000400, "TTL", 0, 1, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, 628, 1, 0xff, nullptr, nullptr, nullptr},
    {0x00400000, "UEB", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 638, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000010, "UIS", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_TEXT, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x30000100, "UOBB", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000020, "UPN", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 0, 0xffff, nullptr, nullptr, nullptr},
    {0x00800000, "USG", 0, 0, SW_VALUE_REQUIRED, 1, SW_TYPE_TEXT, 631, 0, 0x0, nullptr, nullptr, nullptr},
    {0x10000020, "UVM", 0, 1, SW_VALUE_NONE, 0, SW_TYPE_FLAG, 620, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000040, "VER", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000080, "VIP", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000100, "WFS", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000200, "WIN", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000400, "WRB", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70000800, "ZLB", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70001000, "DDF", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70002000, "DDP", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70004000, "ESF", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_FILE, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70008000, "OSC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70010000, "OSR", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70020000, "SEC", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70040000, "SEF", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70080000, "SEO", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70100000, "SEP", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70200000, "SER", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70400000, "SEZ", 0, 0, SW_VALUE_NONE, 0, SW_TYPE_FLAG, -1, 0, 0x0, nullptr, nullptr, nullptr},
    {0x70800000, "SWP", 0, 0, SW_VALUE_REQUIRED, 0, SW_TYPE_NUMBER, -1, 0, 0x0, nullptr, nullptr, nullptr},
};

constexpr u32 kRows = sizeof kInitialTable / sizeof kInitialTable[0];
// Adding or removing a row stops the build here until the number is changed too. Row order matters
// as well: Parse takes the first enabled name that the word begins with, so TTLMIN has to stay
// ahead of TTL.
static_assert(kRows == 128);

// The live copy of the table. Each value is null or a malloc'ed text owned by its row, so whoever
// replaces one must free the old text first.
SWITCH_DEF g_table[kRows];
bool g_tableReady = false;

// Brings the rows back to their starting state. Old values are freed before the row is
// overwritten, because the copy from kInitialTable would lose the pointers.
void ResetTable() {
  for (u32 i = 0; i < kRows; ++i) {
    if (g_tableReady) std::free(g_table[i].value);
    g_table[i] = kInitialTable[i];
    g_table[i].value = nullptr;
  }
  g_tableReady = true;
}

// Lets the table be used before a SWITCH_SET exists. Once it is filled this does nothing, so rows
// that were enabled keep their state.
void EnsureTable() {
  if (!g_tableReady) ResetTable();
}

SWITCH_DEF* Row(u32 id) {
  // Positions are counted from 1 so that 0 can mean "no such id"; hence the subtraction.
  u32 pos = FindSwitchRow(id);
  return pos ? &g_table[pos - 1] : nullptr;
}

// The copy comes from malloc and is released with std::free. Null means that memory ran out.
char* DupText(const char* s) {
  size_t n = std::strlen(s);
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (c) std::memcpy(c, s, n + 1);
  return c;
}

// Handles ASCII letters alone, whatever the locale: 'a' (97) becomes 'A' (65).
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// True when text begins with prefix, ignoring case. Whatever follows the prefix is left to the
// caller: "log=x" matches "LOG" and Parse then looks at "=x".
bool PrefixNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    if (!*text || Upper(*text) != Upper(*prefix)) return false;
  }
  return true;
}

// Message text of a parse, bounded as the 8,192-byte text it is shown from.
constexpr size_t kMessageLimit = 8191;

void AppendMessage(std::string* messages, const char* text) {
  // Validate is called without a message text from Set, so a null target is accepted and the text
  // is dropped.
  if (!messages || !text) return;
  std::string line = std::string(text) + "\n";
  // The room is worked out before appending, so a line that doesn't fit is cut: with 8,190
  // characters collected, one more is taken. The comparison comes first because the subtraction is
  // unsigned and would wrap.
  size_t room = messages->size() < kMessageLimit ? kMessageLimit - messages->size() : 0;
  messages->append(line, 0, room);
}

void AppendById(std::string* messages, u32 id, const char* v1, const char* v2 = nullptr) {
  AppendMessage(messages, FormatMessageById(g_stringFormatter, id, v1, v2));
}

// Blanks as the argument file reader sees them. WalkWords splits at ' ' alone, which suffices for
// file text because the reader writes a space for each run of these outside quotes.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One walk for counting and splitting, so both agree.
std::vector<std::string> WalkWords(const char* text) {
  std::vector<std::string> words;
  if (!text || !*text) return words;
  size_t i = 0, n = std::strlen(text);
  // A leading space yields an empty first word, which stands in the place of the program path. "
  // /DBG" gives "" and "/DBG", so Parse, which starts at word 1, still sees the switch.
  if (text[0] == ' ') {
    words.emplace_back();
    while (i < n && text[i] == ' ') ++i;
  }
  while (i < n) {
    std::string word;
    while (i < n && text[i] != ' ') {
      if (text[i] == '"') {
        // Quotes may open in the middle of a word and are dropped from it: /LOG="a b" becomes the
        // single word /LOG=a b. Without a closing quote the word runs to the end of the text.
        ++i;
        while (i < n && text[i] != '"') word += text[i++];
        if (i < n) ++i;   // the closing quote ends the word
        // Text directly after the closing quote starts a new word: "a"b gives a and b.
        break;
      }
      word += text[i++];
    }
    words.push_back(word);
    while (i < n && text[i] == ' ') ++i;
  }
  return words;
}

// Host path of a path the user gave ("X:\..." through the drive letters).
std::string HostPathOf(const char* path) {
  std::string p = path;
  // Needs a letter followed by a colon. Other paths, and drive paths the platform can't map, are
  // returned as they were given.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    std::string host;
    if (platform::WindowsToHostPath(p, host)) return host;
  }
  return p;
}

// The same file however it was named, for finding a file that includes itself.
std::string FileIdentity(const char* path) {
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist, so a missing file still gets
  // an identity here and is reported later, when reading it fails.
  std::filesystem::path p = std::filesystem::weakly_canonical(HostPathOf(path), ec);
  if (ec) return HostPathOf(path);
  return p.string();
}

// True when the word is "/ARG=path" or "-arg:path" with a non-empty path.
bool IsArgWord(const std::string& w, std::string* path) {
  // "/ARG=" alone is 5 characters, so 6 is the shortest word with a path. The bare form is left in
  // the list, and the main loop of Parse has Validate report the empty value.
  if (w.size() < 6) return false;
  if (w[0] != '/' && w[0] != '-') return false;
  if (Upper(w[1]) != 'A' || Upper(w[2]) != 'R' || Upper(w[3]) != 'G') return false;
  if (w[4] != '=' && w[4] != ':') return false;
  *path = w.substr(5);
  return true;
}

const char* TypeWord(const SWITCH_DEF& r) {
  switch (r.valueType) {
    case SW_TYPE_TEXT: return GetString(MSG_STRING);
    case SW_TYPE_NUMBER:
    case SW_TYPE_SIZE: return GetString(MSG_NUMBER);
    case SW_TYPE_FILE: return GetString(MSG_FILENAME);
    default: return "";
  }
}

// Files read through one parse at most; repeats without a cycle could grow without end.
constexpr u32 kMaxArgumentFiles = 256;

}  // namespace

// Hands out the live rows, not a copy: changes made through the pointer take effect at once, and
// building another SWITCH_SET frees the values.
SWITCH_DEF* GetSwitchTable(u32* count) {
  EnsureTable();
  if (count) *count = kRows;
  return g_table;
}

// Returns the row's position counted from 1, or 0 when no row has the id.
u32 FindSwitchRow(u32 id) {
  EnsureTable();
  for (u32 i = 0; i < kRows; ++i) {
    if (g_table[i].id == id) return i + 1;
  }
  return 0;
}

// These two answer 0 while there is no current switch set, so callers need no null test of their
// own.
u32 SwIsSet(u32 id) { return g_switchSet ? g_switchSet->IsSet(id) : 0; }
u32 SwIsEnabled(u32 id) { return g_switchSet ? g_switchSet->IsEnabled(id) : 0; }

// The program drive is '*' until Parse finds a program path that is not empty.
SWITCH_SET::SWITCH_SET()
    : programPath(nullptr), programDrive('*'), groupMasks{}, argCount(0), argVector(nullptr) {
  // The table starts afresh with each set: only ARG enabled, no values.
  ResetTable();
}

SWITCH_SET::~SWITCH_SET() {
  // The values belong to the shared table, not to this object. Setting them to null keeps the next
  // ResetTable from freeing them a second time.
  for (u32 i = 0; i < kRows; ++i) {
    std::free(g_table[i].value);
    g_table[i].value = nullptr;
  }
  FreeArgs();
}

// Releases the word copies and then the array that held them. programPath points into the first
// copy, so it has to be cleared along with them.
void SWITCH_SET::FreeArgs() {
  if (argVector) {
    for (u32 i = 0; i < argCount; ++i) std::free(argVector[i]);
    std::free(argVector);
  }
  argVector = nullptr;
  argCount = 0;
  programPath = nullptr;
}

// An unknown id is ignored here and in the three setters below. Parse treats a word that matches
// no enabled row as an unknown argument.
void SWITCH_SET::Enable(u32 id) {
  if (SWITCH_DEF* r = Row(id)) r->enabled = 1;
}
void SWITCH_SET::Disable(u32 id) {
  if (SWITCH_DEF* r = Row(id)) r->enabled = 0;
}
u32 SWITCH_SET::IsEnabled(u32 id) const {
  SWITCH_DEF* r = Row(id);
  return r && r->enabled ? 1 : 0;
}
void SWITCH_SET::ListInHelp(u32 id) {
  if (SWITCH_DEF* r = Row(id)) r->listed = 1;
}
void SWITCH_SET::HideFromHelp(u32 id) {
  if (SWITCH_DEF* r = Row(id)) r->listed = 0;
}

// The top 4 bits of an id choose a mask and the low 28 hold the switch's bit in it: 0x50000004 is
// bit 2 of mask 5. Two switches of one group must therefore never share a low bit.
u32 SWITCH_SET::IsSet(u32 id) const { return (groupMasks[id >> 28] & id & 0x0FFFFFFF) ? 1 : 0; }

// Stores a value outside a parse, under the same rules as Parse but without message texts. The bit
// is set last, after the value has been validated and copied. Null and "" both mean "no value",
// which passes for flags and for switches whose value is optional.
ZKSTATUS SWITCH_SET::Set(u32 id, const char* value) {
  SWITCH_DEF* r = Row(id);
  if (!r) return ZK_SW_NO_SUCH_ID;
  std::free(r->value);
  r->value = nullptr;
  ZKSTATUS st = Validate(id, value ? value : "", nullptr);
  if (st != ZK_OK) return st;
  // A switch without a value keeps a null pointer, which GetString and GetNumber64 rely on to tell
  // that there is nothing to return.
  if (value && *value) {
    r->value = DupText(value);
    if (!r->value) return ZK_NO_MEMORY;   // Not enough memory
  }
  groupMasks[id >> 28] |= id & 0x0FFFFFFF;
  return ZK_OK;
}

// Drops the bit alone. The text stays in the row, but GetString and GetNumber64 answer
// ZK_SW_NOT_SET from then on.
ZKSTATUS SWITCH_SET::Clear(u32 id) {
  groupMasks[id >> 28] &= ~(id & 0x0FFFFFFF);
  return ZK_OK;
}

ZKSTATUS SWITCH_SET::GetString(u32 id, char* dest, u32 destSize) {
  if (!dest) return ZK_BAD_POINTER;   // Bad pointer
  // Emptied before the checks, so dest holds "" after a failure as long as it has room for one
  // character.
  if (destSize) dest[0] = '\0';
  if (!IsSet(id)) return ZK_SW_NOT_SET;
  SWITCH_DEF* r = Row(id);
  if (!r) return ZK_OK;
  if (r->valueKind == SW_VALUE_NONE) return ZK_SW_NO_VALUE_KIND;
  if (!r->value) return ZK_SW_BAD_VALUE;
  size_t n = std::strlen(r->value);
  // n + 1 counts the terminator: a 259-character path fits a 260-byte buffer, a 260-character one
  // does not.
  if (n + 1 > destSize) return ZK_SW_BAD_VALUE;   // never cut a path silently
  std::memcpy(dest, r->value, n + 1);
  return ZK_OK;
}

// Parses the stored text afresh on each call. K, M and G suffixes count for SW_TYPE_SIZE rows
// alone. On failure dest is left at 0.
ZKSTATUS SWITCH_SET::GetNumber64(u32 id, u64* dest) {
  if (!dest) return ZK_BAD_POINTER;
  *dest = 0;
  SWITCH_DEF* r = Row(id);
  if (!r) return ZK_SW_NO_SUCH_ID;
  if (!IsSet(id)) return ZK_SW_NOT_SET;
  if (r->valueKind == SW_VALUE_NONE) return ZK_SW_NO_VALUE_KIND;
  if (!r->value) return ZK_SW_BAD_VALUE;
  u64 v = 0;
  if (!ParseSwitchNumber(r->value, &v, r->valueType == SW_TYPE_SIZE)) return ZK_SW_BAD_VALUE;
  *dest = v;
  return ZK_OK;
}

// Narrows the 64-bit result to 32 bits. A value beyond that range gives 0xFFFFFFFF together with
// ZK_SW_BAD_VALUE, so a "4G" size is reported instead of wrapping to 0.
ZKSTATUS SWITCH_SET::GetNumber(u32 id, u32* dest) {
  if (!dest) return ZK_BAD_POINTER;
  u64 v = 0;
  ZKSTATUS st = GetNumber64(id, &v);
  *dest = static_cast<u32>(v);
  if (st != ZK_OK) return st;
  if (v > 0xFFFFFFFFull) {
    *dest = 0xFFFFFFFF;
    return ZK_SW_BAD_VALUE;
  }
  return ZK_OK;
}

// Checks a value against its row without storing anything. When messages is given, a refused value
// adds one line to it; an unknown id adds none. Both Set and Parse depend on this check, so a new
// value type needs its rule here.
ZKSTATUS SWITCH_SET::Validate(u32 id, const char* value, std::string* messages) {
  SWITCH_DEF* r = Row(id);
  if (!r) return ZK_SW_REJECTED;
  if (!value) value = "";
  const char* name = r->name;
  // A flag accepts no value at all. Parse passes whatever follows the name, so "/NBSX" arrives
  // here as NBS with the value "X" and is refused.
  if (r->valueKind == SW_VALUE_NONE || r->valueType == SW_TYPE_FLAG) {
    if (!*value) return ZK_OK;
    AppendById(messages, 556, name);
    return ZK_SW_NO_VALUE_KIND;
  }
  if (!*value) {
    if (r->valueKind == SW_VALUE_OPTIONAL) return ZK_OK;
    // The message depends on the kind of value that is missing: a file name, a number, a text or,
    // by default, an address.
    switch (r->valueType) {
      case SW_TYPE_FILE: AppendById(messages, 580, name); break;
      case SW_TYPE_NUMBER:
      case SW_TYPE_SIZE: AppendById(messages, 622, name); break;
      case SW_TYPE_TEXT: AppendById(messages, 650, name); break;
      default: AppendById(messages, 661, name); break;
    }
    return ZK_SW_BAD_VALUE;
  }
  // Large enough for a signed 64-bit number in decimal, which takes at most 20 characters and a
  // terminator.
  char bound[32];
  switch (r->valueType) {
    case SW_TYPE_NUMBER:
    case SW_TYPE_SIZE: {
      u64 v = 0;
      if (!ParseSwitchNumber(value, &v, r->valueType == SW_TYPE_SIZE)) {
        AppendById(messages, 622, name);
        return ZK_SW_REJECTED;
      }
      // A bound of 0 means that there is none. ACC accepts 1 to 999, while LVL has no lower bound
      // and refuses 8 because its maximum is 7.
      if (r->minimum != 0 && static_cast<u64>(r->minimum) > v) {
        ZkFormat(bound, sizeof bound, "%I64d", r->minimum);
        AppendById(messages, 582, name, bound);
        return ZK_SW_REJECTED;
      }
      if (r->maximum != 0 && static_cast<u64>(r->maximum) < v) {
        ZkFormat(bound, sizeof bound, "%I64d", r->maximum);
        AppendById(messages, 597, name, bound);
        return ZK_SW_REJECTED;
      }
      return ZK_OK;
    }
    case SW_TYPE_IP: {
      u8 v[4], lo[4], hi[4];
      if (!ParseIpAddress(value, v)) {
        AppendById(messages, 592, name);
        return ZK_SW_REJECTED;
      }
      const char* minText = r->ipMinimum ? r->ipMinimum : "0.0.0.0";
      const char* maxText = r->ipMaximum ? r->ipMaximum : "255.255.255.255";
      if (ParseIpAddress(minText, lo)) {
        for (int i = 0; i < 4; ++i) {
          if (v[i] < lo[i]) {
            AppendById(messages, 593, name, minText);
            return ZK_SW_REJECTED;
          }
        }
      }
      if (ParseIpAddress(maxText, hi)) {
        for (int i = 0; i < 4; ++i) {
          if (v[i] > hi[i]) {
            AppendById(messages, 594, name, maxText);
            return ZK_SW_REJECTED;
          }
        }
      }
      return ZK_OK;
    }
    default: {   // texts and file names
      // For texts and file names the bounds limit the length: DEL, with 1 and 2, accepts one or
      // two characters.
      u64 len = std::strlen(value);
      if (r->minimum != 0 && static_cast<u64>(r->minimum) > len) {
        ZkFormat(bound, sizeof bound, "%I64d", r->minimum);
        AppendById(messages, 548, name, bound);
        return ZK_SW_REJECTED;
      }
      // Callers read values into 260-character buffers: longer ones are refused here.
      s64 maximum = r->maximum != 0 ? r->maximum : SW_MAX_VALUE_LENGTH;
      // A row may ask for a shorter limit but cannot raise it above SW_MAX_VALUE_LENGTH.
      if (maximum > static_cast<s64>(SW_MAX_VALUE_LENGTH)) maximum = SW_MAX_VALUE_LENGTH;
      if (static_cast<u64>(maximum) < len) {
        ZkFormat(bound, sizeof bound, "%I64d", maximum);
        AppendById(messages, 549, name, bound);
        return ZK_SW_REJECTED;
      }
      return ZK_OK;
    }
  }
}

// Builds the help list from the enabled rows; full adds those that are hidden from help. The
// result is a malloc'ed text that the caller frees, or null when memory ran out.
char* SWITCH_SET::GetHelpText(u32 full) {
  EnsureTable();
  std::string text = "\n";
  for (u32 i = 0; i < kRows; ++i) {
    const SWITCH_DEF& r = g_table[i];
    if (!r.enabled || (!r.listed && !full)) continue;
    std::string entry = std::string("/") + r.name;
    if (r.valueKind == SW_VALUE_REQUIRED || r.valueKind == SW_VALUE_OPTIONAL) {
      std::string v = std::string("=") + TypeWord(r);
      // Square brackets mark a value that may be left out.
      if (r.valueKind == SW_VALUE_OPTIONAL) v = "[" + v + "]";
      entry += v;
    }
    // Names are padded to 17 characters and followed by a space, so the help text starts at column
    // 18. Longer entries are not cut; their text just starts further right.
    if (entry.size() < 17) entry.append(17 - entry.size(), ' ');
    entry += ' ';
    std::string help = r.helpId >= 0 ? ::GetString(static_cast<u32>(r.helpId)) : "???";
    // A negative help id has no message to look up. An id missing from the resource comes back as
    // the text "String Not Found", which is why the text itself is compared.
    if (r.helpId >= 0 && help == "String Not Found") help = "???";
    for (char& c : help) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    // Wraps at the last space at or before position 61, so a wrapped piece has at most 61
    // characters. With the indent of 18 that makes lines of up to 79 columns. Text without a space
    // in that stretch is left whole.
    while (help.size() > 61) {
      size_t cut = help.rfind(' ', 61);
      if (cut == std::string::npos) break;
      entry += help.substr(0, cut) + "\n" + std::string(18, ' ');
      help = help.substr(cut + 1);
    }
    entry += help + "\n";
    text += entry;
  }
  return DupText(text.c_str());
}

// Lends the set's own array, which the caller must not free. It stays valid until the next Parse
// or the end of the set, since both call FreeArgs.
void SWITCH_SET::GetArgs(u32* count, char*** vector) {
  if (count) *count = argCount;
  if (vector) *vector = argVector;
}

char* SWITCH_SET::ParseText(const char* text, u32* resultCode) {
  std::vector<std::string> words = WalkWords(text ? text : "");
  std::vector<char*> ptrs;
  // The pointers lead into the strings of words, so that vector must stay unchanged until Parse
  // returns.
  for (std::string& w : words) ptrs.push_back(w.data());
  return Parse(static_cast<u32>(ptrs.size()), ptrs.data(), resultCode, 1);
}

// Word 0 is the program path and is never read as a switch. Returns null on success; otherwise a
// malloc'ed text, either help or the collected messages, that the caller frees, with the reason in
// resultCode. Bits set earlier are not cleared, so switches set by the host before the call remain
// set.
char* SWITCH_SET::Parse(u32 count, char** words, u32* resultCode, u32 startDebugLog) {
  EnsureTable();
  if (resultCode) *resultCode = 0;
  std::string messages;
  bool failed = false;

  // Every word, with the argument file it came from (-1: the host's words).
  struct Origin {
    std::string file;
    // Index in origins of the file that named this one, or -1 when the host's words did. Following
    // it upwards gives the chain of files being included.
    int parent;
  };
  std::vector<Origin> origins;
  std::vector<std::string> list;
  // Runs parallel to list: from[i] belongs to list[i], so each erase or append has to be made in
  // both.
  std::vector<int> from;
  for (u32 i = 0; i < count; ++i) {
    list.emplace_back(words[i] ? words[i] : "");
    from.push_back(-1);
  }

  // With ARG disabled no file is read, and an ARG word is reported as unknown further down.
  if (list.size() >= 2 && IsEnabled(SW_ARG)) {
    std::vector<char> buffer(8096);
    u32 filesRead = 0;
    // There is no increment here: erasing a word moves the next one to position i, and the
    // branches that keep a word advance i themselves.
    for (size_t i = 1; i < list.size();) {
      std::string path;
      if (!IsArgWord(list[i], &path)) {
        ++i;
        continue;
      }
      // A path the switch cannot hold is refused before anything is read.
      if (Validate(SW_ARG, path.c_str(), &messages) != ZK_OK) {
        failed = true;
        list.erase(list.begin() + static_cast<long>(i));
        from.erase(from.begin() + static_cast<long>(i));
        continue;
      }
      std::string identity = FileIdentity(path.c_str());
      bool cycle = false;
      // Looks only at the files that led to this word. If a names b and b names a, the second a is
      // found in the chain and refused. The same file named twice on the command line is no cycle
      // and is read twice, which is why a limit on the number of files is needed too.
      for (int o = from[i]; o >= 0; o = origins[o].parent) {
        if (origins[o].file == identity) cycle = true;
      }
      if (cycle || filesRead >= kMaxArgumentFiles) {
        // A file that includes itself is a bad value of ARG.
        AppendById(&messages, 580, "ARG");
        failed = true;
        list.erase(list.begin() + static_cast<long>(i));
        from.erase(from.begin() + static_cast<long>(i));
        continue;
      }
      if (ReadSwitchFile(path.c_str(), buffer.data(), static_cast<u32>(buffer.size()))) {
        ++filesRead;
        int parent = from[i];
        list.erase(list.begin() + static_cast<long>(i));
        from.erase(from.begin() + static_cast<long>(i));
        origins.push_back({identity, parent});
        // The file's words go to the end of the list, not to the place of the ARG word: "prog
        // /ARG=f /DBG", with /LOG=x in f, becomes "prog /DBG /LOG=x". The loop reaches them later,
        // so ARG words inside files are expanded as well.
        for (std::string& w : WalkWords(buffer.data())) {
          list.push_back(w);
          from.push_back(static_cast<int>(origins.size()) - 1);
        }
        (void)Set(SW_ARG, path.c_str());  // the path was just read, so it validates
        continue;   // the same position holds the next word now
      }
      AppendById(&messages, 580, "ARG");
      failed = true;
      // An unreadable file leaves its ARG word in the list, so it also appears among the logged
      // arguments.
      ++i;
    }
  }

  // The words were copied into list above, so the old argument array can go now even if the caller
  // passed its entries in.
  FreeArgs();
  // The extra zeroed entry leaves a null pointer after the last word. argCount counts just the
  // copies that succeeded, so FreeArgs never goes past them.
  argVector = static_cast<char**>(std::calloc(list.size() + 1, sizeof(char*)));
  if (argVector) {
    for (const std::string& w : list) {
      char* c = DupText(w.c_str());
      if (!c) break;
      argVector[argCount++] = c;
    }
  }
  programPath = argCount ? argVector[0] : nullptr;
  programDrive = programPath && *programPath ? *programPath : '*';

  for (size_t i = 1; i < list.size(); ++i) {
    const std::string& word = list[i];
    // The first word that is not a switch ends the parse with the short help. Words before it have
    // already been applied, while the conflict checks and the debug log start below are not
    // reached.
    if (word.empty() || (word[0] != '/' && word[0] != '-')) {
      if (resultCode) *resultCode = SW_PARSE_NOT_A_SWITCH;
      return GetHelpText(0);
    }
    const char* rest = word.c_str() + 1;
    // These are compared exactly, including case. The leading '/' or '-' is already gone, so
    // "-help" here stands for "--help". "?*" and "h+" ask for the full list.
    if (!std::strcmp(rest, "?") || !std::strcmp(rest, "?*") || !std::strcmp(rest, "h") ||
        !std::strcmp(rest, "h+") || !std::strcmp(rest, "help") || !std::strcmp(rest, "-help")) {
      if (resultCode) *resultCode = SW_PARSE_HELP;
      return GetHelpText(!std::strcmp(rest, "?*") || !std::strcmp(rest, "h+"));
    }
    SWITCH_DEF* r = nullptr;
    // The first enabled row whose name begins the word wins. A disabled row is skipped, so its
    // switch is reported as unknown.
    for (u32 k = 0; k < kRows; ++k) {
      if (g_table[k].enabled && PrefixNoCase(rest, g_table[k].name)) {
        r = &g_table[k];
        break;
      }
    }
    if (!r) {
      DbgPrintf("Error: Unknown command line argument used - %s\n", rest);
      AppendById(&messages, 656, rest);
      failed = true;
      continue;
    }
    // Read before the bit is set, to notice a repeated switch. A bit left by an earlier Set or
    // Parse counts as well.
    bool wasSet = IsSet(r->id);
    groupMasks[r->id >> 28] |= r->id & 0x0FFFFFFF;
    // The message is added only while nothing has failed yet. Repeatable rows and I24 may come
    // again; for a repeatable row with a value the last one replaces the earlier ones.
    if (wasSet && r->id != SW_I24 && !r->repeatable && !failed) {
      AppendById(&messages, 658, r->name);
      failed = true;
    }
    const char* after = rest + std::strlen(r->name);
    std::string value;
    // A required value needs '=' or ':' straight after the name. A switch with an optional value
    // may stand alone, but once a separator is written something must follow: "/DBG" and "/DBG=x"
    // pass, "/DBG=" fails.
    if (r->valueKind == SW_VALUE_REQUIRED) {
      if (*after != '=' && *after != ':') {
        failed = true;
        continue;
      }
      value = after + 1;
    } else if (r->valueKind == SW_VALUE_OPTIONAL) {
      if (*after) {
        if ((*after != '=' && *after != ':') || !after[1]) {
          failed = true;
          continue;
        }
        value = after + 1;
      }
    } else {
      value = after;
    }
    // For MFS a value of 0, in whatever form it is written, is replaced by 2^64 - 2. That is one
    // below the largest u64, so it still parses, and the MFS row has no upper bound to refuse it.
    if (r->id == SW_MFS) {
      u64 v = 1;
      if (ParseSwitchNumber(value.c_str(), &v, true) && v == 0) value = "18446744073709551614";
    }
    // After the first failure no more values are checked or stored, but the walk goes on so that
    // further unknown switches are still reported.
    if (failed) continue;
    if (Validate(r->id, value.c_str(), &messages) != ZK_OK) {
      failed = true;
      continue;
    }
    if (!value.empty()) {
      std::free(r->value);
      r->value = DupText(value.c_str());
    }
  }

  // These pairs exclude each other. They are checked once the whole list is read, because the two
  // switches may come in either order or from different files.
  if (!failed) {
    if (IsSet(SW_CBS) && IsSet(SW_NBS)) {
      AppendById(&messages, 536, "CBS", "NBS");
      failed = true;
    } else if (IsSet(SW_IEB) && IsSet(SW_UEB)) {
      AppendById(&messages, 536, "IEB", "UEB");
      failed = true;
    }
  }

  (void)enSetWorkingDirectory(nullptr);  // a failure shows at first use (180)

  // Comes after the walk because the switches decide whether the log starts. Without DPC it starts
  // unless NDBG is set; with DPC it starts only if DBG is set, and otherwise NDBG is set. This
  // also happens after a failed parse, so the arguments are still passed to the debug manager.
  if (startDebugLog && g_dbgMgr) {
    if (IsSet(SW_DPC)) {
      // A log that cannot be opened leaves output off; the run goes on without it.
      if (IsSet(SW_DBG)) (void)g_dbgMgr->Init();
      else (void)Set(SW_NDBG, nullptr);  // a switch without a value always validates
    } else if (!IsSet(SW_NDBG)) {
      (void)g_dbgMgr->Init();
    }
    g_dbgMgr->Printf(2, "Running Program - %s\n\n", programPath ? programPath : "");
    if (argCount > 1) {
      g_dbgMgr->Printf(2, "Command line arguments used\n---------------------------\n");
      for (u32 i = 1; i < argCount; ++i) g_dbgMgr->Printf(2, "   %s\n", argVector[i]);
    }
  }

  if (failed) {
    if (resultCode) *resultCode = SW_PARSE_ERRORS;
    return DupText(messages.c_str());
  }
  return nullptr;
}

// Reads decimal or 0x hexadecimal digits, with an optional K, M or G when allowed: "64K" gives
// 65536 and "0x10K" gives 16384. dest is written only on success, so a caller's starting value
// survives a refused text.
bool ParseSwitchNumber(const char* text, u64* dest, bool suffixesAllowed) {
  if (!text || !dest) return false;
  size_t n = std::strlen(text);
  u64 v = 0, mult = 1;
  size_t i = 0;
  unsigned base = 10;
  // Needs at least one digit after the prefix. "0x" alone is read as decimal and refused at the
  // 'x'.
  if (n > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  size_t end = n;
  if (suffixesAllowed && n > 0) {
    char s = Upper(text[n - 1]);
    if (s == 'K') mult = 1024;
    else if (s == 'M') mult = 1048576;
    else if (s == 'G') mult = 1073741824;
    // Takes the suffix out of the digits. K, M and G are not hexadecimal digits, so the last
    // character has one meaning in both bases.
    if (mult != 1) --end;
  }
  for (; i < end; ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // Tests before multiplying, since v * base + d could wrap. In base 10, 1844674407370955161 may
    // be followed by 5 but not by 6, which would make 2^64.
    if (v > (~0ull - d) / base) return false;
    v = v * base + d;
  }
  if (mult != 1) {
    // The same test for the suffix: 17179869183G still fits, 17179869184G would be exactly 2^64
    // and is refused.
    if (v > ~0ull / mult) return false;
    v *= mult;
  }
  *dest = v;
  return true;
}

// Accepts exactly four decimal parts of 0 to 255 with dots between them and nothing after. dest is
// filled once the whole text has passed, and may be null when just the check is wanted.
bool ParseIpAddress(const char* text, u8 dest[4]) {
  if (!text) return false;
  const char* p = text;
  u8 parts[4];
  for (int k = 0; k < 4; ++k) {
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      // Three digits at most keep v below 1000, so it cannot overflow before the range test.
      if (++digits > 3) return false;
      v = v * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    if (digits == 0 || v > 255) return false;
    parts[k] = static_cast<u8>(v);
    if (k < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  if (*p) return false;
  if (dest) std::memcpy(dest, parts, 4);
  return true;
}

// Reduces an argument file to one line of words for WalkWords: comments go, runs of blanks outside
// quotes become one space and %NAME% is replaced from the environment. Returns 1 on success, also
// for an empty file, and 0 when the file can't be opened or the result does not fit.
u32 ReadSwitchFile(const char* path, char* buffer, u32 size) {
  if (!path || !*path || !buffer || size < 2) return 0;
  buffer[0] = '\0';
  std::FILE* f = std::fopen(HostPathOf(path).c_str(), "r");
  if (!f) return 0;
  // An argument file is a few lines; a huge one is read up to a bound.
  constexpr size_t kMaxInput = 16u << 20;
  std::string in;
  char chunk[4096];
  size_t got;
  while (in.size() < kMaxInput && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) in.append(chunk, got);
  std::fclose(f);

  u32 len = 0;
  bool full = false;
  auto put = [&](char c) {
    // Keeps the last byte for the terminator, so an 8,096-byte buffer holds 8,095 characters. full
    // is raised by the first character that finds no room, not by an exact fit.
    if (len + 1 >= size) {
      full = true;
      return;
    }
    buffer[len++] = c;
  };
  bool quoted = false, comment = false, lineTaken = false, pendingBlank = false;
  auto emit = [&](char c) {
    // A blank is written only when another character follows it, which drops blanks at the start
    // and end of the text and joins runs into one.
    if (pendingBlank && len > 0) put(' ');
    pendingBlank = false;
    if (!full) put(c);
  };
  size_t i = 0, n = in.size();
  while (i < n && !full) {
    char c = in[i];
    if (c == '\n') {
      comment = false;
      lineTaken = false;
      // Quotes may stay open across lines; the line break then becomes a space inside the word.
      if (quoted) emit(' ');
      else pendingBlank = true;
      ++i;
      continue;
    }
    if (comment) {
      ++i;
      continue;
    }
    if (IsBlank(c)) {
      // Inside quotes the number of blanks is kept, though a tab is written as a space.
      if (quoted) emit(' ');
      else pendingBlank = true;
      ++i;
      continue;
    }
    // These characters open a comment only as the first one on a line that is not blank: in
    // "/LOG=a#b" the '#' belongs to the value.
    if ((c == '#' || c == ';') && !lineTaken) {
      comment = true;
      ++i;
      continue;
    }
    lineTaken = true;
    if (c == '"') {
      quoted = !quoted;
      // The quotes are passed on, because WalkWords still needs them to keep the blanks inside a
      // word.
      emit(c);
      ++i;
      continue;
    }
    if (c == '%') {
      size_t j = i + 1;
      while (j < n && in[j] != '%' && !IsBlank(in[j]) && in[j] != '"') ++j;
      // A reference needs a closing '%' and at least one character between, with no blank or
      // quote. "%%" is therefore no reference, and its first '%' is copied as it is.
      if (j < n && in[j] == '%' && j > i + 1) {
        std::string name = in.substr(i + 1, j - i - 1);
        const char* value = std::getenv(name.c_str());
        if (value) {
          // A value longer than the room left is cut: the buffer is full then.
          for (const char* v = value; *v && !full; ++v) emit(*v);
          i = j + 1;
          continue;
        }
        // For a name the environment does not have, the copy includes both percent signs.
        for (size_t k = i; k <= j && !full; ++k) emit(in[k]);   // kept as written
        i = j + 1;
        continue;
      }
      emit(c);   // not a reference: the rest is read as usual
      ++i;
      continue;
    }
    emit(c);
    ++i;
  }
  buffer[len] = '\0';
  // A text that was cut counts as a failure, so Parse never uses part of a file, although the
  // buffer is terminated in either case.
  return full ? 0 : 1;
}

u32 CountSwitchWords(const char* text) { return static_cast<u32>(WalkWords(text).size()); }

// The caller provides room for CountSwitchWords(text) entries and frees each copy. No null pointer
// is added after the last one, and an entry is null if its copy ran out of memory.
void SplitSwitchWords(const char* text, char** vector) {
  if (!vector) return;
  u32 i = 0;
  for (const std::string& w : WalkWords(text)) vector[i++] = DupText(w.c_str());
}
