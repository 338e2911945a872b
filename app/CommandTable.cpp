/*
 * Holds the program's command table and the code that finds, runs, hides and lists its rows. A
 * typed name goes through FindCommand to a row index, and Execute calls the handler stored in that
 * row on the one COMMAND_APP object. A handler pairs a member pointer with a tag for its class, so
 * one table can reach methods of four classes. Remove and Hide edit the rows in place, so later
 * lookups and help screens see the change. The help and validate commands read the same rows, by
 * index.
 */
#include "app/CommandTable.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/CommandApp.h"
#include "app/Parsing.h"

// Compares the tag first, then just the member pointer that the tag selects, since pointers to
// members of different classes cannot be compared with each other. Two handlers tagged None are
// equal whatever else they hold.
bool COMMAND_HANDLER::operator==(const COMMAND_HANDLER& other) const {
  if (owner != other.owner) return false;
  switch (owner) {
    case HANDLER_OWNER::None: return true;
    case HANDLER_OWNER::App: return app == other.app;
    case HANDLER_OWNER::Output: return output == other.output;
    case HANDLER_OWNER::List: return list == other.list;
    case HANDLER_OWNER::Engine: return engine == other.engine;
  }
  // Reached only when owner holds a value outside the enumerators; such handlers count as
  // different.
  return false;
}

namespace {

// These four helpers set the tag and its matching pointer together, so that Execute cannot pick a
// pointer of the wrong class. They are constexpr because the constinit table below calls them in
// its initializer.
constexpr COMMAND_HANDLER App(u32 (COMMAND_APP::*f)(const char*)) {
  COMMAND_HANDLER h;
  h.owner = HANDLER_OWNER::App;
  h.app = f;
  return h;
}
constexpr COMMAND_HANDLER Out(u32 (OUTPUT_LOG::*f)(const char*)) {
  COMMAND_HANDLER h;
  h.owner = HANDLER_OWNER::Output;
  h.output = f;
  return h;
}
constexpr COMMAND_HANDLER Lst(u32 (LIST_OPTIONS::*f)(const char*)) {
  COMMAND_HANDLER h;
  h.owner = HANDLER_OWNER::List;
  h.list = f;
  return h;
}
constexpr COMMAND_HANDLER Eng(u32 (ENGINE_CONTROL::*f)(const char*)) {
  COMMAND_HANDLER h;
  h.owner = HANDLER_OWNER::Engine;
  h.engine = f;
  return h;
}

}  // namespace

// A row gives the shown flag, long, alternative and short name, handler, argument hint and help
// text. Order matters: help prints in this order and FindCommand takes the first match, so "xwc",
// which two rows carry, finds "exclude-wc" and not "x-wildcard". Rows with 0 still run but are
// left out of plain help. constinit has the table ready before any dynamic initialization, yet it
// stays writable for Remove and Hide.
constinit COMMAND_ENTRY g_commandEntries[COMMAND_COUNT] = {
    {1, "script-file", "script", "cmd", App(&COMMAND_APP::CmdScriptFile), "<file>",
     "Read commands from a script file"},
    {1, "error-file", "error", "err", Out(&OUTPUT_LOG::CmdErrorFile), "<file>",
     "Record exit status to file"},
    {1, "log-file", "", "log", Out(&OUTPUT_LOG::CmdLogFile), "<file>", "Log information to file"},
    {1, "version", "", "ver", App(&COMMAND_APP::CmdVersion), "", "Show version information"},
    {1, "silent", "quiet", "sil", Out(&OUTPUT_LOG::CmdSilent), "<yes/no>",
     "Silent mode                   {default:no}"},
    {1, "ignore-errors", "ignore", "ign", Out(&OUTPUT_LOG::CmdIgnoreErrors), "<yes/no>",
     "Continue after an error       {default:no}"},
    {1, "echo", "print", "prn", App(&COMMAND_APP::CmdEcho), "<text>",
     "Print a message to log or screen"},
    {1, "recursive", "sub", "rec", App(&COMMAND_APP::CmdRecursive), "<yes/no>",
     "Recursively process sub-directories {d:no}"},
    {1, "exclude-dir", "x-dir", "xdr", Out(&OUTPUT_LOG::CmdExcludeDir), "<dirs>",
     "Exclude directory or directories"},
    {1, "exclude-file", "x-file", "xfl", Out(&OUTPUT_LOG::CmdExcludeFile), "<file>",
     "Exclude file or files"},
    {1, "exclude-wc", "x-wc", "xwc", Out(&OUTPUT_LOG::CmdExcludeWildcard), "<mask>",
     "Exclude files using wildcards"},
    {0, "x-wildcard", "exclude-wildcard", "xwc", Out(&OUTPUT_LOG::CmdExcludeWildcard), "<mask>",
     "Exclude files using wildcards"},
    {1, "exclude-attrib", "x-attrib", "xat", Out(&OUTPUT_LOG::CmdExcludeAttributes), "<attribs>",
     "Exclude files with selected attributes"},
    {0, "exclude-attr", "x-attr", "xat", Out(&OUTPUT_LOG::CmdExcludeAttributes), "<attribs>",
     "Exclude files with selected attributes"},
    {1, "exclude-none", "x-none", "xno", Out(&OUTPUT_LOG::CmdExcludeNone), "",
     "Remove all previous Exclude definitions"},
    {0, "no-exclude", "no-x", "nox", Out(&OUTPUT_LOG::CmdExcludeNone), "",
     "Remove all previous Exclude definitions"},
    {1, "mkdir", "make-dir", "md", App(&COMMAND_APP::CmdMkdir), "<dir>", "Create a directory"},
    {1, "rmdir", "del-dir", "rd", App(&COMMAND_APP::CmdRmdir), "<dir>",
     "Delete an empty directory"},
    {1, "delete-tree", "del-tree", "dtr", App(&COMMAND_APP::CmdDeleteTree), "<dir>",
     "Delete a directory and everything in it"},
    {1, "delete", "remove", "del", App(&COMMAND_APP::CmdDelete), "<wfile>", "Delete a file"},
    {1, "copy", "cp", "cpy", App(&COMMAND_APP::CmdCopy), "<src> <dst>", "Copy a file or files"},
    {1, "rename", "rn", "ren", App(&COMMAND_APP::CmdRename), "<old> <new>",
     "Rename a file or move on same partition"},
    {1, "move", "mv", "mov", App(&COMMAND_APP::CmdMove), "<old> <new>",
     "Move a file to a new location"},
    {1, "touch", "touch-m", "tcm", App(&COMMAND_APP::CmdTouch), "<t> <wfile>",
     "Change the modification time of a file"},
    {1, "touch-access", "touch-a", "tca", App(&COMMAND_APP::CmdTouchAccess), "<t> <wfile>",
     "Change the last access time of a file"},
    {1, "touch-create", "touch-c", "tcc", App(&COMMAND_APP::CmdTouchCreate), "<t> <wfile>",
     "Change the creation time of a file"},
    {1, "attributes", "attrib", "att", App(&COMMAND_APP::CmdAttributes), "<a> <wfile>",
     "Change file attributes (RHSA)"},
    {0, "attr", "set-attr", "atr", App(&COMMAND_APP::CmdAttributes), "<a> <wfile>",
     "Change file attributes (RHSA)"},
    {1, "list", "lst", "dir", App(&COMMAND_APP::CmdList), "<dir>",
     "List information about files in source"},
    {1, "compute-crc", "show-crc", "crc", Lst(&LIST_OPTIONS::CmdComputeCrc), "<yes/no>",
     "Show each file's CRC          {default:no}"},
    {1, "create-date", "create", "cre", Lst(&LIST_OPTIONS::CmdCreateDate), "<yes/no>",
     "Show each file's Creation Date      {d:no}"},
    {1, "modify-date", "modify", "mod", Lst(&LIST_OPTIONS::CmdModifyDate), "<yes/no>",
     "Show each file's Last Change Date  {d:yes}"},
    {1, "access-date", "access", "acc", Lst(&LIST_OPTIONS::CmdAccessDate), "<yes/no>",
     "Show each file's Last Access Date   {d:no}"},
    {1, "show-attrib", "show-attr", "sat", Lst(&LIST_OPTIONS::CmdShowAttributes), "<yes/no>",
     "Show each file's Attributes        {d:yes}"},
    {1, "short-name", "short", "snm", Lst(&LIST_OPTIONS::CmdShortName), "<yes/no>",
     "Show each file's Short (8.3) Name   {d:no}"},
    {1, "use-os-calls", "use-os", "uos", App(&COMMAND_APP::CmdUseOsCalls), "<y/n/s/d>",
     "Use OS calls if partition visible  {d:yes}"},
    {1, "over-write", "replace", "ovw", App(&COMMAND_APP::CmdOverwrite), "<y/n/a>",
     "Overwrite existing files           {d:yes}"},
    {1, "auto-fix", "", "afx", Eng(&ENGINE_CONTROL::CmdAutoFix), "<yes/no>",
     "Automatically fix partition errors  {d:no}"},
    {1, "check-disk", "chk-dsk", "chk", Eng(&ENGINE_CONTROL::CmdCheckDisk), "<partition>",
     "Check a partition for errors"},
    {0, "log-commands", "debug", "lec", App(&COMMAND_APP::CmdLogCommands), "<yes/no>",
     "Log each command before executing it {d:n}"},
    {0, "engine", "", "eng", Eng(&ENGINE_CONTROL::CmdEngine), "<switch>",
     "Pass switches to ZK Engine"},
    {0, "timing", "time", "tim", Eng(&ENGINE_CONTROL::CmdTiming), "<num>/[r]",
     "Print timing info"},
    {0, "engine-init", "init", "ini", Eng(&ENGINE_CONTROL::CmdEngineInit), "",
     "Initialize the ZK Engine"},
    {1, "reboot", "", "rbt", Eng(&ENGINE_CONTROL::CmdReboot), "<yes/no>",
     "Reboot computer on exit"},
    {0, "disk-cache", "cache", "cch", Eng(&ENGINE_CONTROL::CmdDiskCache), "<number>",
     "Set size of disk cache in sectors"},
    {1, "allow-ctrl-c", "allow-abort", "abt", Eng(&ENGINE_CONTROL::CmdAllowCtrlC), "<yes/no>",
     "Allow <Ctrl-C> to stop program     {d:yes}"},
    {1, "partition-info", "info", "inf", Eng(&ENGINE_CONTROL::CmdPartitionInfo), "",
     "Show partition information"},
    {0, "validate-cmd", "validate", "vld", App(&COMMAND_APP::CmdValidate), "<cmd-list>",
     "Verify that commands are equivalent"},
    {1, "help", "h", "?", App(&COMMAND_APP::CmdHelp), "", "Print this help screen"},
    {1, "exit", "terminate", "die", App(&COMMAND_APP::CmdExit), "", "Immediately Exit"},
};

// The rows are not copied: the array must outlive this object, and Remove and Hide change the
// caller's array. OUTPUT_LOG is a virtual base, so when a COMMAND_APP is built, its own
// OUTPUT_LOG(programPath) counts and the nullptr here is ignored. The owner is still under
// construction at this point, so it is only stored.
COMMAND_TABLE::COMMAND_TABLE(COMMAND_ENTRY* table, u32 entryCount, COMMAND_APP* tableOwner)
    : OUTPUT_LOG(nullptr), count(entryCount), entries(table), owner(tableOwner) {}

COMMAND_TABLE::~COMMAND_TABLE() = default;

// These accessors do not check the index: it must be below count, and a negative answer of
// FindCommand has to be decoded before it is used here.
u8 COMMAND_TABLE::IsShown(u32 i) const { return entries[i].shown; }
const char* COMMAND_TABLE::GetLongName(u32 i) const { return entries[i].longName; }
const char* COMMAND_TABLE::GetAltName(u32 i) const { return entries[i].altName; }
const char* COMMAND_TABLE::GetShortName(u32 i) const { return entries[i].shortName; }
const char* COMMAND_TABLE::GetHint(u32 i) const { return entries[i].hint; }
const char* COMMAND_TABLE::GetHelp(u32 i) const { return entries[i].help; }

// A row without a handler keeps its names, so whether a command can run is read from the tag and
// not from the text.
bool COMMAND_TABLE::IsAvailable(u32 i) const {
  return entries[i].handler.owner != HANDLER_OWNER::None;
}

// Runs row i, which must be below count. RunCommand comes here only with a non-negative answer of
// FindCommand.
u32 COMMAND_TABLE::Execute(u32 i, const char* arg) {
  // The long name is set whichever form was typed, and cleared again once the handler has
  // returned.
  SetCurrentCommand(entries[i].longName);
  const COMMAND_HANDLER& h = entries[i].handler;
  // Stands as the answer if the tag matches none of the cases.
  u32 result = ZK_UNKNOWN_COMMAND;
  switch (h.owner) {
    case HANDLER_OWNER::App: result = (owner->*h.app)(arg); break;
    // The pointer belongs to a base class, so the owner is viewed as that base for the call; the
    // handler still works on the same application object.
    case HANDLER_OWNER::Output: result = (static_cast<OUTPUT_LOG&>(*owner).*h.output)(arg); break;
    case HANDLER_OWNER::List: result = (static_cast<LIST_OPTIONS&>(*owner).*h.list)(arg); break;
    case HANDLER_OWNER::Engine:
      result = (static_cast<ENGINE_CONTROL&>(*owner).*h.engine)(arg);
      break;
    // RunCommand has already refused such a row, so this case serves a direct call with the index
    // of a row that has no handler.
    case HANDLER_OWNER::None:
      result = ErrorMessage(ZK_UNKNOWN_COMMAND, "Unknown command: \"%s\"", entries[i].longName);
      break;
  }
  SetCurrentCommand(nullptr);
  return result;
}

// Only the handler is reset. The row and its names stay, so the indices of the other rows do not
// shift and the name can still be told from an unknown one.
void COMMAND_TABLE::Remove(u32 i) { entries[i].handler = COMMAND_HANDLER(); }

// Affects the help screen only; a hidden command is still found and run.
void COMMAND_TABLE::Hide(u32 i, bool hide) { entries[i].shown = hide ? 0 : 1; }

// Equivalent means the same handler, whatever the names and help texts say: "exclude-none" and
// "no-exclude" are two rows that both hold CmdExcludeNone.
bool COMMAND_TABLE::AreEquivalent(u32 i, u32 j) const {
  return entries[i].handler == entries[j].handler;
}

// Answers the row index, -1 for an unknown name, or -(i + 2) for a known name whose row has no
// handler. RunCommand refuses anything negative, while IsCommandWord tests only for -1, so "/"
// with a removed command's name is still taken as a command and not as a host path.
s32 COMMAND_TABLE::FindCommand(const char* name) const {
  for (u32 i = 0; i < count; ++i) {
    const COMMAND_ENTRY& e = entries[i];
    if (MatchCommandName(e.longName, name) || MatchCommandName(e.altName, name) ||
        MatchCommandName(e.shortName, name)) {
      // The offset of 2 keeps row 0 clear of -1: row 0 gives -2 and row 3 gives -5. Callers get
      // the index back as -r - 2, so -5 becomes 3.
      return IsAvailable(i) ? static_cast<s32>(i) : -static_cast<s32>(i + 2);
    }
  }
  return -1;
}

void COMMAND_TABLE::PagerPause() {
  // A pause needs someone to press a key: never when input or output is redirected.
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
  std::fputs("Press any key to continue...", stdout);
  // The prompt has no newline, so it must be flushed to be seen before the read blocks.
  std::fflush(stdout);
  termios saved;
  // If the terminal settings cannot be read or changed, the pause is skipped and the output goes
  // on.
  if (tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    // One key, no echo; Ctrl-C counts as a key so the terminal is always restored.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    // With these two values read blocks until one byte has arrived, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
      char key;
      // A signal that interrupts the read does not count as a key, so the read is repeated; end of
      // input or another error ends the wait.
      while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
      }
      tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
  }
  // Blanks out the prompt: 31 spaces cover its 28 characters, and the second return puts the next
  // row at the left edge.
  std::fprintf(stdout, "\r%31s\r", "");
  std::fflush(stdout);
}

// Takes an optional page length, then an optional "*" or "+" that adds the hidden rows: "40 *"
// pages at 40 and shows them all, "0" turns paging off. Without a number the page length is 22.
u32 COMMAND_APP::CmdHelp(const char* arg) {
  u32 pageLength = consoleOn ? 22 : 0;
  bool hidden = false;
  if (arg && *arg) {
    const char* p = arg;
    if (*p >= '0' && *p <= '9') {
      u32 n = 0;
      u32 read = ParseNumber(p, &n);
      p += read;
      // When no digits could be read the default stays, and the text left at p is refused below.
      if (read) pageLength = n;
      while (*p == ' ' || *p == '\t') ++p;
    }
    if (*p == '*' || *p == '+') {
      hidden = true;
      ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) {
      return ErrorMessage(ZK_STATUS_955,
                          "Help command may only specify number of lines to display");
    }
  }
  // Checked again because a typed number would otherwise bring the pauses back while console
  // output is off.
  if (!consoleOn) pageLength = 0;

  int longWidth = 0, shortWidth = 0, hintWidth = 0;
  for (u32 i = 0; i < count; ++i) {
    // Must be the same test as in the printing loop below, so that the columns are as wide as the
    // rows that do get printed and no wider.
    if (!IsAvailable(i) || (!hidden && !IsShown(i))) continue;
    longWidth = std::max(longWidth, static_cast<int>(std::strlen(GetLongName(i))));
    shortWidth = std::max(shortWidth, static_cast<int>(std::strlen(GetShortName(i))));
    hintWidth = std::max(hintWidth, static_cast<int>(std::strlen(GetHint(i))));
  }
  PrintLine("Usage:\n\t%s <command>\nValid <commands> are (long form or equivalent short form):",
            ProgramName());
  // Starts at 2 for the heading, but at 1 after a pause: with a page length of 22 the first pause
  // comes after 20 counted lines and the later ones after 21 each.
  u32 lines = 2;
  auto countLine = [&]() {
    if (pageLength == 0) return;
    ++lines;
    if (lines >= pageLength) {
      PagerPause();
      lines = 1;
    }
  };
  for (u32 i = 0; i < count; ++i) {
    if (!IsAvailable(i) || (!hidden && !IsShown(i))) continue;
    const char* hint = GetHint(i);
    // The "=" joins the short name to its argument hint; a command without one gets a blank there,
    // so the help column stays aligned.
    PrintLine("  -%-*s | -%-*s%c%-*s %s", longWidth, GetLongName(i), shortWidth, GetShortName(i),
              *hint ? '=' : ' ', hintWidth, hint, GetHelp(i));
    countLine();
  }
  PrintLine("<commands> are not case sensitive. Embedded minus signs, \"-\", may be omitted.");
  countLine();
  PrintLine("On the command line, <command> may be preceded by \"/\" instead of \"-\".");
  countLine();
  PrintLine("In script files, no more than one <command> can appear on each line, and these");
  countLine();
  // The last line is not counted, so no pause follows the end of the help.
  PrintLine("<commands> cannot be preceded by a \"/\" or \"-\".");
  return ZK_OK;
}

// Compares every further name with the first one and stops at the first that fails; the lines
// printed for earlier matches stand. For "xwc x-wildcard", the names lead to two different rows
// with one handler, so they are equivalent.
u32 COMMAND_APP::CmdValidate(const char* arg) {
  const char* command = CommandName("validate-cmd");
  if (!arg || !*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s command should specify two or more commands",
                        command);
  }
  constexpr u32 SIZE = 2048;
  char firstName[SIZE];
  char rest[SIZE];
  char next[SIZE];
  char restAfter[SIZE];
  u32 rc = SplitArguments(arg, firstName, rest, SIZE);
  if (rc) return ErrorMessage(rc, "Error parsing arguments to %s command", command);
  if (!rest[0]) {
    return ErrorMessage(ZK_STATUS_955, "%s command should specify two or more commands",
                        command);
  }
  s32 first = FindCommand(firstName);
  // Only an unknown name is refused. A row without a handler comes back as -2 or less and is still
  // compared.
  if (first == -1) {
    return ErrorMessage(ZK_NOT_SUPPORTED, "%s command: \"%s\" is not a valid command", command,
                        firstName);
  }
  // Undoes FindCommand's encoding: -5 gives row 3.
  u32 firstIndex = static_cast<u32>(first >= 0 ? first : -first - 2);
  while (rest[0]) {
    // The remainder goes to a second buffer, so that rest is not overwritten while it is being
    // split; it is copied back at the end of the round, and an empty one ends the loop.
    rc = SplitArguments(rest, next, restAfter, SIZE);
    if (rc) return ErrorMessage(rc, "Error parsing arguments to %s command", command);
    s32 other = FindCommand(next);
    if (other == -1) {
      return ErrorMessage(ZK_NOT_SUPPORTED, "%s command: \"%s\" is not a valid command",
                          command, next);
    }
    u32 otherIndex = static_cast<u32>(other >= 0 ? other : -other - 2);
    if (otherIndex != firstIndex && !AreEquivalent(firstIndex, otherIndex)) {
      return ErrorMessage(ZK_BAD_PARAMETER, "Commands \"%s\" and \"%s\" are not equivalent",
                          firstName, next);
    }
    PrintLine("Commands \"%s\" and \"%s\" are equivalent", firstName, next);
    std::memcpy(rest, restAfter, SIZE);
  }
  return ZK_OK;
}
