/*
 * Drives the engine through one run: it collects settings and switches from commands, starts the
 * engine when a command first needs it, and tears everything down at the end. InitEngine works in
 * two stages, first the globals with parsed switches and hooks, then the start itself, and
 * ShutDownEngine undoes both. Commands that work on partitions call InitEngine and then read the
 * engine's disk list, through the path resolver where the user names a partition. The resolver
 * also remembers which partitions were named, and the error hook uses that record to print likely
 * causes below an error message. Settings read during the start have to be given before it.
 */
#include "app/EngineControl.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/FrontEndApp.h"
#include "app/Parsing.h"
#include "app/StatusDisplay.h"
#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/EnCheck.h"
#include "engine/core/Engine.h"
#include "engine/core/ErrorText.h"
#include "engine/core/Messages.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/core/Timer.h"
#include "engine/core/ZkFormat.h"
#include "engine/disk/Cache.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/UsedSpace.h"
#include "engine/disk/ZkLib.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fsbase/FsFactory.h"
#include "platform/Config.h"
#include "platform/Console.h"
#include "platform/Drives.h"
#include "platform/Files.h"

namespace {

// Names reach the engine as Linux gives them: UTF-8.
constexpr u32 kCallersCodePage = CP_KIND_UTF8;
constexpr u32 kCacheWays = 4;
constexpr u32 kDefaultDebugLevel = 4;
constexpr u32 kSplitBuffer = 2048;
constexpr u32 kPrintHookBuffer = 1024;
constexpr u32 kLabelCompareChars = 256;
constexpr u32 kCheckDiskPathSize = 5;

const char* NoErrorText(u32) { return nullptr; }
// Never null, since SetEngineErrorTextSource puts NoErrorText in place of a null source;
// EngineErrorText therefore calls it without a test.
const char* (*g_errorTextSource)(u32) = GetEngineErrorText;

// Every printed piece goes to the engine's debug log once the engine is set up.
// The debug log takes these lines only at level 5 and up, and only when it is open
// (by default it is not: the writer would drop the text).
bool PrintHookTakes() {
  if (!g_dbgMgr || g_dbgMgr->GetLevel() < 5) return false;
  const DEBUG_FILE* log = g_dbgMgr->GetDebugLog();
  return log && log->IsOpen();
}

// Carriage returns become line feeds, and a line feed is added where the text does not end in one,
// so each piece ends its line in the log. "Working\r" is logged as "### Working" with a single
// line end.
void PrintHook(const char* format, va_list args) {
  if (!PrintHookTakes()) return;
  char text[kPrintHookBuffer];
  ZkVFormat(text, sizeof text, format, args);
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\r') text[i] = '\n';
  }
  DbgPrintf("### %s%s", text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

std::string PlainErrorText(u32 code);

// The user pointer is the control that InitEngine passed to SetErrorHook. A code at or above
// kErrorTextCodes gets no detail lines at all, neither the partition causes nor the disk that
// failed.
void ErrorHook(u32 code, void* user) {
  auto* control = static_cast<ENGINE_CONTROL*>(user);
  if (!control || code >= kErrorTextCodes) return;
  // Without the line end of a text like 504's, its ")" stays on the line.
  const std::string text = PlainErrorText(code);
  if (!text.empty()) control->PrintErrorLine("\t(Description of Error #%u: %s)", code, text.c_str());
  control->PrintPartitionCauses();
  u32 disk = 0;
  if (phyTakeWriteFailure(&disk)) {
    const auto& disks = platform::GetConfig().disks;
    // The disk number counts from 0 here and is printed from 1, so index 0 appears as "Disk 1". An
    // index beyond the configured disks is still reported, only without a path.
    if (disk < disks.size())
      // The printer turns the program's code page into the console's.
      control->PrintErrorLine("\tDisk %u (%s) could not be written", disk + 1,
                              platform::Utf8ToAnsi(disks[disk].path).c_str());
    else
      control->PrintErrorLine("\tDisk %u could not be written", disk + 1);
  }
}

// An engine error text without the line end some of them carry.
std::string PlainErrorText(u32 code) {
  const char* text = code < kErrorTextCodes ? EngineErrorText(code) : nullptr;
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Copies text into a buffer of size bytes; false when it had to be cut.
bool CopyBounded(char* dst, u32 size, const char* text) {
  // A null or empty buffer is left alone and counts as cut. Otherwise the result is terminated:
  // with size 5, "C:\abc" leaves "C:\a" and returns false. The text itself must not be null.
  if (!dst || size == 0) return false;
  size_t n = std::strlen(text);
  bool fits = n < size;
  if (!fits) n = size - 1;
  std::memcpy(dst, text, n);
  dst[n] = 0;
  return fits;
}

bool IsHelpWord(const char* w) {
  static const char* const kHelp[] = {"h", "h+", "?", "?*", "help", "-help"};
  for (const char* h : kHelp) {
    if (std::strcmp(w, h) == 0) return true;
  }
  return false;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The number has to use up the whole text: "12" passes, while "12:" fails because the colon is
// left over. An empty text fails too.
bool IsWholeNumber(const char* text, u32* value) {
  size_t n = std::strlen(text);
  return n > 0 && ParseNumber(text, value) == n;
}

}  // namespace

const char* EngineErrorText(u32 code) { return g_errorTextSource(code); }

void SetEngineErrorTextSource(const char* (*source)(u32 code)) {
  g_errorTextSource = source ? source : NoErrorText;
}

ENGINE_CONTROL* GetLinkedEngineControl() { return GetFrontEndApp().control; }

ENGINE_CONTROL_BASE::ENGINE_CONTROL_BASE() = default;
ENGINE_CONTROL_BASE::~ENGINE_CONTROL_BASE() = default;

ENGINE_CONTROL::ENGINE_CONTROL() : OUTPUT_LOG(nullptr) {
  // The application title is the program name (the shared output log is made first).
  CopyBounded(appTitle, sizeof appTitle, ProgramName());
  // Slot 0 holds the program name, as in an argv array. It is a strdup copy because ShutDownEngine
  // releases the slots with free.
  switchTexts[0] = strdup(ProgramName());
  if (TIMER_REGISTRY* reg = AcquireTimerRegistry()) {
    registryHeld = 1;
    appTimer = reg->CreateTimer("App Total", 1);
    if (appTimer) appTimer->Start(__LINE__, "EngineControl");
  }
  startTicks = ReadTimerTicks();
  startSeconds = GetPerformanceSeconds();
  // Makes this object the one GetLinkedEngineControl returns, until ShutDownEngine withdraws it.
  GetFrontEndApp().control = this;
}

// An earlier explicit call to ShutDownEngine does no harm, as its shutDown flag turns the second
// call into a no-op.
ENGINE_CONTROL::~ENGINE_CONTROL() { ShutDownEngine(); }

// InitEngine calls this after enabling its own switches and before parsing the texts, so
// g_switchSet already exists here.
void ENGINE_CONTROL::BeforeSwitches() {}

// Can be called repeatedly: engineStarted and globalsMade skip the stages already done, and
// startWanted false stops after the first. If switch parsing fails, globalsMade stays clear and
// the next call repeats the whole first stage; if only the start fails, the globals remain and the
// next call retries just the start.
u32 ENGINE_CONTROL::InitEngine(bool startWanted) {
  if (engineStarted) return ZK_OK;
  if (!globalsMade) {
    g_DiskCacheSize = cacheSectors;
    g_DiskCacheWays = kCacheWays;
    u32 rc = enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(),
                                   kCallersCodePage, 0, 0);
    if (rc != ZK_OK) return ErrorMessage(rc, "Unable to initialize ZK Engine globals");
    static const u32 kEnabled[] = {SW_DBG, SW_LVL, SW_PAM, SW_AMW, SW_CBS, SW_BBR,
                                   SW_CEC, SW_DCS, SW_DPC, SW_EPC, SW_EPF, SW_IPE,
                                   SW_IRE, SW_RAV, SW_OMIT, SW_ODL};
    for (u32 id : kEnabled) g_switchSet->Enable(id);
    (void)g_switchSet->Set(SW_IHF, nullptr);  // a known flag without a value: always ZK_OK
    BeforeSwitches();
    u32 resultCode = 0;
    // A null result means the switches were accepted. Otherwise it is a heap text, either help or
    // an error as the bits in resultCode tell, and it must be released with free.
    char* text = g_switchSet->Parse(switchCount, switchTexts, &resultCode, 0);
    // A known flag without a value: always ZK_OK.
    if (!g_switchSet->IsSet(SW_DBG)) (void)g_switchSet->Set(SW_NDBG, nullptr);
    if (text) {
      const bool help = (resultCode & SW_PARSE_HELP) != 0;
      // Help is not an error, but the engine is not running afterwards either. A status other than
      // ZK_OK makes callers such as CmdPartitionInfo stop instead of going on to the disk list.
      u32 result = ZK_PROGRESS_SKIP;
      if (help) {
        PrintLine("%s", text);
      } else {
        // A switch error is an error of the run: it reaches the exit status and
        // the error file as every other does.
        size_t n = std::strlen(text);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
        result = ErrorMessage(ZK_BAD_PARAMETER, "%s", *text ? text : "Invalid engine switch");
      }
      std::free(text);
      // The next attempt makes the globals afresh; these are destroyed first.
      enDestroyEngineGlobals();
      return result;
    }
    if (g_dbgMgr) {
      (void)g_dbgMgr->Init();  // a debug log that cannot open leaves the run without one
      // The default of 4 lies below the level 5 that PrintHookTakes asks for, so printed lines are
      // copied to the debug log only when SW_LVL raises the level.
      u32 level = kDefaultDebugLevel;
      // Parse checked it; a failure keeps the default.
      if (g_switchSet->IsSet(SW_LVL)) (void)g_switchSet->GetNumber(SW_LVL, &level);
      g_dbgMgr->SetLevel(level);
    }
    // Set only once the switches have parsed, because ShutDownEngine takes it as the sign that
    // hooks, progress display and globals are there to be removed.
    globalsMade = 1;
    SetPrintHook(PrintHook, PrintHookTakes);
    SetErrorHook(ErrorHook, this);
    // Without memory the pointer is null and the run goes on without a progress display;
    // CmdCheckDisk tests for that.
    progressDisplay = new (std::nothrow) PROGRESS_DISPLAY(this);
  }
  if (!startWanted) return ZK_OK;
  PrintStatus("%s", "Initializing...\r");
  // The switch follows autoFix at the last moment before the start, so an Auto-Fix command given
  // after the globals were made still counts. The Clear also overrides a value left from an
  // earlier attempt.
  g_switchSet->Enable(SW_AFX);
  if (autoFix) {
    (void)g_switchSet->Set(SW_AFX, nullptr);  // a known flag without a value: always ZK_OK
  } else {
    (void)g_switchSet->Clear(SW_AFX);  // always ZK_OK
  }
  u32 rc = enStartEngine(0);
  PrintStatus("%s", "");
  // The three "changes not allowed" statuses count as a successful start. The caller sees plain
  // ZK_OK and is not told that changes are refused.
  if (rc == ZK_OK || rc == ZK_CHANGES_NOT_ALLOWED || rc == ZK_CHANGES_NOT_ALLOWED_2 ||
      rc == ZK_CHANGES_NOT_ALLOWED_3) {
    engineStarted = 1;
    return ZK_OK;
  }
  if (rc == FE_NOT_NT_SYSTEM) return ErrorMessage(rc, "Program cannot run on this OS");
  // A disk list the host cannot use says why, rather than only that the start failed.
  const char* config = zkLibConfigError();
  if (*config) return ErrorMessage(rc, "Unable to start the ZK Engine: %s", config);
  return ErrorMessage(rc, "Unable to start the ZK Engine");
}

// The abort is latched: the first detection prints the message and later calls return ZK_CANCELED
// silently. While allowCtrlC is off the result is ZK_OK, even after an abort has been reported.
u32 ENGINE_CONTROL::CheckAbort() {
  if (!allowCtrlC || !engineStarted) return ZK_OK;
  if (ctrlCReported) return ZK_CANCELED;
  if (enCheckForAbort() == ZK_OK) return ZK_OK;
  ctrlCReported = 1;
  return ErrorMessage(ZK_CANCELED, "<Ctrl-C> pressed... aborting");
}

u32 ENGINE_CONTROL::ResolvePartitionPath(const char* arg, PART_INFO** record, char* path, u32 size,
                                         u32 flags) {
  // A cut path becomes an error only for results where the caller would go on to use it.
  // FE_PARTITION_NOT_FOUND and errors already reported pass through unchanged.
  bool tooLong = false;
  u32 rc = ResolvePartitionPathSized(arg, record, path, size, flags, &tooLong);
  if (tooLong && (rc == ZK_OK || rc == FE_PLAIN_PATH || rc == FE_NO_SUCH_DRIVE)) {
    if (record) *record = nullptr;
    return ErrorMessage(ZK_BAD_ENTRY_NAME, "Invalid Path: Path is too long (%s)", arg ? arg : "");
  }
  return rc;
}

namespace {

// The partition name a text begins with: a number and ":", a letter and ":" (or
// the letter alone), or ":", a label of two or more characters and ":".
struct PARTITION_PREFIX {
  enum { NONE, NUMBER, LETTER, LABEL } form = NONE;
  u32 number = 0;
  char letter = 0;
  std::string label;
  const char* rest = nullptr;   // the text after the prefix
};

// Examples: "2:\dir" gives NUMBER 2 with rest "\dir", "C" gives LETTER with an empty rest, and
// ":DATA:\dir" gives LABEL "DATA" with rest "\dir". "12" without a colon and ":X:" with its
// one-character label stay NONE, and rest is then the whole text. The rest points into arg, so arg
// has to outlive the result.
PARTITION_PREFIX ReadPartitionPrefix(const char* arg) {
  PARTITION_PREFIX prefix;
  prefix.rest = arg;
  u32 read = 0;
  if (*arg && (read = ParseNumber(arg, &prefix.number)) > 0 && arg[read] == ':') {
    prefix.form = PARTITION_PREFIX::NUMBER;
    prefix.rest = arg + read + 1;
  } else if (IsLetter(arg[0]) && (arg[1] == 0 || arg[1] == ':')) {
    prefix.form = PARTITION_PREFIX::LETTER;
    prefix.letter = arg[0];
    prefix.rest = arg[1] ? arg + 2 : arg + 1;
  } else if (arg[0] == ':') {
    const char* close = std::strchr(arg + 1, ':');
    if (close && close - (arg + 1) >= 2) {
      prefix.form = PARTITION_PREFIX::LABEL;
      prefix.label.assign(arg + 1, close);
      if (prefix.label.size() > kLabelCompareChars) prefix.label.resize(kLabelCompareChars);
      prefix.rest = close + 1;
    }
  }
  return prefix;
}

// The partition that a prefix names in the disk list, or none.
PART_INFO* FindNamedPartition(DISK_INFO* head, const PARTITION_PREFIX& prefix) {
  PART_INFO* found = nullptr;
  u32 position = 0;
  for (DISK_INFO* di = head; di && !found; di = di->Next) {
    for (PART_INFO* pi = di->FirstPi; pi && !found; pi = pi->Next) {
      // Positions run on across disks and leave out PK_EPBR records, but they count free space.
      // CmdPartitionInfo and PrintPartitionCauses count in the same way, so a number from the
      // listing can be typed back; a change here has to be made there too. With three counted
      // records on the first disk, the second disk begins at 4.
      if (pi->Kind == PK_EPBR) continue;
      ++position;
      if (prefix.form == PARTITION_PREFIX::NUMBER && position == prefix.number) found = pi;
      if (prefix.form == PARTITION_PREFIX::LETTER && pi->DriveLetter != PI_NO_LETTER &&
          UpperLetter(pi->DriveLetter) == UpperLetter(prefix.letter)) {
        found = pi;
      }
      // An empty label matches nothing. For the others strnlen bounds the read in case the label
      // fills its field without a terminator, and the comparison ignores case, so "DATA   " is
      // found as "data". Of several equal labels the first in disk order wins.
      if (prefix.form == PARTITION_PREFIX::LABEL && pi->Label[0]) {
        // FAT keeps its label padded with blanks.
        std::string name(pi->Label, strnlen(pi->Label, PI_LABEL_SIZE));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (strncasecmp(name.c_str(), prefix.label.c_str(), kLabelCompareChars) == 0) found = pi;
      }
    }
  }
  return found;
}

}  // namespace

// True only for a single bare letter that belongs neither to a host drive nor to a listed
// partition. If the engine is not started or the disk list cannot be had, the answer is false,
// since the letter cannot then be shown to be free.
bool ENGINE_CONTROL::IsUnclaimedLetter(const char* arg) {
  if (!arg || !IsLetter(arg[0]) || arg[1]) return false;
  const char letter = UpperLetter(arg[0]);
  // Bit 0 of the drive mask stands for A, so C is tested with 1 << 2, which is 4.
  if (GetLogicalDrives() & (1u << (letter - 'A'))) return false;
  DISK_INFO* head = nullptr;
  if (!engineStarted || enGetDiskList(&head) != ZK_OK) return false;
  return FindNamedPartition(head, ReadPartitionPrefix(arg)) == nullptr;
}

// Besides storing the partition, this resolves the partition prefix of each exclusion entry again.
// An entry with no prefix, no match or no disk list ends with a null partition and length 0, so
// nothing is left over from an earlier call.
void ENGINE_CONTROL::SetExcludePartition(PART_INFO* record) {
  excludePartition = record;
  DISK_INFO* head = nullptr;
  if (!engineStarted || enGetDiskList(&head) != ZK_OK) head = nullptr;
  for (EXCLUDE_NODE* list : {excludedDirs, excludedFiles}) {
    for (EXCLUDE_NODE* n = list; n; n = n->next) {
      n->partition = nullptr;
      n->prefixLength = 0;
      PARTITION_PREFIX prefix = ReadPartitionPrefix(n->text);
      if (prefix.form == PARTITION_PREFIX::NONE || !head) continue;
      n->partition = FindNamedPartition(head, prefix);
      // The number of characters up to the path: 2 for "2:\tmp" and 6 for ":DATA:\tmp".
      if (n->partition) n->prefixLength = static_cast<u32>(prefix.rest - n->text);
    }
  }
}

u32 ENGINE_CONTROL::ResolvePartitionPathSized(const char* arg, PART_INFO** record, char* path,
                                              u32 size, u32 flags, bool* tooLong) {
  // The outcomes are FE_PLAIN_PATH for no prefix, FE_PARTITION_NOT_FOUND for an unmatched number
  // or label, FE_NO_SUCH_DRIVE for an unmatched letter, and ZK_OK with the record set. For the
  // first three, path receives the argument as given. A cut is only flagged in tooLong, which lets
  // CmdCheckDisk word its own message.
  bool cut = false;
  if (tooLong) *tooLong = false;
  if (record) *record = nullptr;
  if (!arg) arg = "";
  const PARTITION_PREFIX prefix = ReadPartitionPrefix(arg);
  const char* rest = prefix.rest;
  if (prefix.form == PARTITION_PREFIX::NONE) {
    cut = !CopyBounded(path, size, arg);
    if (tooLong) *tooLong = cut;
    return FE_PLAIN_PATH;
  }

  DISK_INFO* head = nullptr;
  u32 rc = enGetDiskList(&head);
  if (rc != ZK_OK) return ErrorMessage(rc, "Unable to access disks");

  PART_INFO* found = FindNamedPartition(head, prefix);
  // Keeps the last two different partitions, newest in slot 1. Naming A, B, B leaves A and B,
  // because a repeat does not push the older one out. PrintPartitionCauses reads this after an
  // error.
  if (found && found != named[1]) {
    named[0] = named[1];
    named[1] = found;
  }
  if (!found && prefix.form != PARTITION_PREFIX::LETTER) {
    // An empty disk list is noted apart from a wrong name, so that the error can mention the
    // ZK_DISKS setting.
    if (!head) namedWithoutDisks = 1;
    cut = !CopyBounded(path, size, arg);
    if (tooLong) *tooLong = cut;
    return FE_PARTITION_NOT_FOUND;
  }

  const bool engineIo = (flags & FE_OPEN_ENGINE_IO) != 0;
  std::string out;
  // For a partition with letter D, "2:\dir" becomes "D:\dir" and the host can open it. With engine
  // I/O, or without a letter, only "\dir" remains and the record tells where it belongs. The size
  // test makes sure there is room for the letter, the colon and the terminator.
  if (found && found->DriveLetter != PI_NO_LETTER && !engineIo && size > 2) {
    out = std::string(1, found->DriveLetter) + ":" + rest;
  } else {
    out = rest;
  }
  const bool slashAllowed = found && (found->Kind == PK_EXT2 || found->Kind == PK_EXT3);
  // An empty rest is accepted, so "C:" alone can name a partition. "C:dir" is refused, and a
  // leading "/" passes only on Ext2 and Ext3. The test comes before the check for an unmatched
  // letter, so it applies to those paths as well.
  if (*rest && rest[0] != '\\' && !(rest[0] == '/' && slashAllowed)) {
    CopyBounded(path, size, out.c_str());
    return ErrorMessage(ZK_BAD_ENTRY_NAME, "%s", "Invalid Path: Path must start with \"\\\"");
  }
  if (!found) {
    // A letter no partition carries: the path goes to the host as it stands.
    cut = !CopyBounded(path, size, arg);
    if (tooLong) *tooLong = cut;
    return FE_NO_SUCH_DRIVE;
  }
  cut = !CopyBounded(path, size, out.c_str());
  if (tooLong) *tooLong = cut;
  // Needed only where the engine will do the I/O itself. A volume that cannot be opened here does
  // not change the result, as OpenCachedFileSystem returns no status.
  if (engineIo || found->DriveLetter == PI_NO_LETTER) OpenCachedFileSystem(found);
  if (record) *record = found;
  return ZK_OK;
}

// Holds up to two volumes open between commands. An entry is reused only while the disk's
// OtherNameWrites count equals the one stored with it. The new entry gets the count taken before
// the open, so a write made in the meantime shows as a difference next time.
void ENGINE_CONTROL::OpenCachedFileSystem(PART_INFO* record) {
  if (!record) return;
  const u64 otherNameWrites = record->Disk ? record->Disk->OtherNameWrites : 0;
  for (CACHED_FS& c : fsCache) {
    if (c.record != record) continue;
    if (c.otherNameWrites == otherNameWrites) return;
    // Its image was written through another name since: what it holds in memory
    // is stale, and the last close lets the next open read the volume again.
    CloseFileSystem(&c.fs);
    c = CACHED_FS{};
  }
  FILESYSTEM_BASE* fs = nullptr;
  if (OpenFileSystem(record, &fs, 0, 0, nullptr) != ZK_OK || !fs) return;
  if (fs->InitIfNeeded() != ZK_OK) {
    CloseFileSystem(&fs);
    return;
  }
  // The newest volume goes into slot 1 and the former one moves to slot 0, whose file system is
  // closed first. A hit does not reorder the slots, so the volume opened earliest is dropped, not
  // the one used least recently.
  if (fsCache[1].fs) {
    if (fsCache[0].fs) CloseFileSystem(&fsCache[0].fs);
    fsCache[0] = fsCache[1];
  }
  fsCache[1] = CACHED_FS{record, fs, otherNameWrites};
}

void ENGINE_CONTROL::ShutDownEngine() {
  if (shutDown) return;
  // Set before any work, so a second call, such as the one from the destructor, returns at once.
  shutDown = 1;
  if (reboot) {
    // A reboot needs a running engine, so it comes before the teardown and starts the engine if no
    // command has done so. When that start fails the reboot is skipped, and teardown continues
    // either way.
    u32 rc = engineStarted ? ZK_OK : ZKSTATUS(InitEngine(true));
    if (rc == ZK_OK) {
      CloseFiles();
      rc = enReboot(0);
      if (rc != ZK_OK) {
        ErrorMessage(rc, "Error %u: Unable to automatically reboot the system\n", rc);
      }
    }
  }
  for (u32 i = 0; i < FE_MAX_SWITCH_TEXTS; ++i) {
    std::free(switchTexts[i]);
    switchTexts[i] = nullptr;
  }
  switchCount = 0;
  // Cached file systems are closed while the engine and its globals still exist; the block below
  // stops and destroys them.
  for (CACHED_FS& c : fsCache) {
    if (c.fs) CloseFileSystem(&c.fs);
    c.record = nullptr;
  }
  if (globalsMade) {
    // The hooks go first: PrintHook reads g_dbgMgr and ErrorHook holds a pointer to this object,
    // so neither may be called during or after the destruction below.
    SetPrintHook(nullptr);
    SetErrorHook(nullptr, nullptr);
    if (engineStarted) (void)enStopEngine();  // the run is over: its status is the first error already
    engineStarted = 0;
    delete progressDisplay;
    progressDisplay = nullptr;
    enDestroyEngineGlobals();
    globalsMade = 0;
  }
  if (appTimer) {
    DeleteTimer(appTimer);
    appTimer = nullptr;
  }
  if (registryHeld) {
    ReleaseTimerRegistry();
    registryHeld = 0;
  }
  // Another control may have linked itself since; its link is left in place.
  if (GetFrontEndApp().control == this) GetFrontEndApp().control = nullptr;
}

// ---- Commands ----

u32 ENGINE_CONTROL::YesNoSetting(const char* arg, u8* setting, const char* defaultName,
                                  bool warnAfterStart) {
  // A null argument, the bare command, turns the setting on. An empty argument is an error, and
  // any other has to be accepted by ParseYesNo.
  const char* name = CommandName(defaultName);
  if (!arg) {
    *setting = 1;
  } else if (!*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify yes/no", name);
  } else if (ParseYesNo(arg, setting) != 0) {
    return ErrorMessage(ZK_STATUS_955, "\"%s\" is not a valid argument for %s command",
                        arg, name);
  }
  // The value has been stored by now and the command still succeeds; the warning says only that
  // the running engine does not pick it up.
  if (warnAfterStart && engineStarted) {
    PrintLine("Warning: %s command has no affect after engine is initialized", name);
  }
  return ZK_OK;
}

// Needs no warning after the start, because CheckAbort reads allowCtrlC on each call.
u32 ENGINE_CONTROL::CmdAllowCtrlC(const char* arg) { return YesNoSetting(arg, &allowCtrlC, "Allow-Ctrl-C", false);
}

u32 ENGINE_CONTROL::CmdAutoFix(const char* arg) { return YesNoSetting(arg, &autoFix, "Auto-Fix", true); }

// Only records the wish. ShutDownEngine carries out the reboot, so a later command can still turn
// it off.
u32 ENGINE_CONTROL::CmdReboot(const char* arg) {
  if (!arg) {
    reboot = 1;
    return ZK_OK;
  }
  if (!*arg) return ErrorMessage(ZK_STATUS_955, "%s", "Reboot command must specify yes/no");
  if (ParseYesNo(arg, &reboot) != 0) {
    return ErrorMessage(ZK_STATUS_955, "\"%s\" is not a valid argument for Reboot command",
                        arg);
  }
  return ZK_OK;
}

u32 ENGINE_CONTROL::CmdDiskCache(const char* arg) {
  u32 value = 0;
  if (!arg || !IsWholeNumber(arg, &value)) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify a cache size in sectors",
                        CommandName("Disk-Cache"));
  }
  // InitEngine copies this into g_DiskCacheSize while making the globals, which is why a running
  // engine is not affected.
  cacheSectors = value;
  if (engineStarted) {
    PrintLine("Warning: %s command has no affect after engine is initialized",
              CommandName("Disk-Cache"));
  }
  return ZK_OK;
}

u32 ENGINE_CONTROL::CmdEngineInit(const char* arg) {
  if (arg) {
    return ErrorMessage(ZK_STATUS_955, "Invalid argument to %s command",
                        CommandName("Engine-Init"));
  }
  return InitEngine(true);
}

// Stores the words for InitEngine to parse later, so a misspelt switch is reported when the engine
// is initialized and not by this command.
u32 ENGINE_CONTROL::CmdEngine(const char* arg) {
  if (!arg || !*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s", "Engine command must specify an engine switch");
  }
  if (engineStarted) {
    return ErrorMessage(ZK_STATUS_955, "%s", "It is too late to set Engine options");
  }
  std::string rest = arg;
  char first[kSplitBuffer];
  char remaining[kSplitBuffer];
  while (!rest.empty()) {
    u32 rc = SplitArguments(rest.c_str(), first, remaining, kSplitBuffer);
    // The splitter has reported its error; the command fails with it.
    if (rc != ZK_OK) return rc;
    // Tested before the copy is made, so the index stays inside switchTexts and no copy is lost.
    // Words stored before the limit was reached remain.
    if (switchCount >= FE_MAX_SWITCH_TEXTS) {
      return ErrorMessage(ZK_STATUS_955, "%s", "Too many engine arguments");
    }
    // The user types switches without a slash: "IPE" is stored as "/IPE".
    std::string word = std::string("/") + first;
    char* copy = strdup(word.c_str());
    if (!copy) return ErrorMessage(ZK_NO_MEMORY, "%s", "Not enough memory");
    switchTexts[switchCount++] = copy;
    // A help word goes to InitEngine at once, after being stored like the others. The words behind
    // it are not read.
    if (IsHelpWord(first)) return InitEngine(true);
    rest = remaining;
  }
  return ZK_OK;
}

// Clears what PrintPartitionCauses goes by, so an error in a later command is not explained with
// partitions from an earlier one.
void ENGINE_CONTROL::ForgetNamedPartitions() {
  named[0] = named[1] = nullptr;
  namedWithoutDisks = 0;
}

namespace {
// The usage mark is also set for file systems whose usage is not measured
// (HPFS, say): only a failing read of the first sector names the boot sector.
bool BootSectorUnreadable(PART_INFO* pi) {
  u32 h = 0;
  // A partition that cannot even be opened counts as unreadable.
  if (zkLogOpen(pi, &h) != ZK_OK) return true;
  // zkLogRead fills whole 512-byte sectors whatever the boot sector claims.
  std::string sector(pi->BytesPerSect > 512 ? pi->BytesPerSect : 512, '\0');
  const bool failed = zkLogRead(h, 0, sector.data(), 1) != ZK_OK;
  (void)zkLogClose(h);  // an open handle: it closes
  return failed;
}

// A size in sectors as MiB, whole when it is.
std::string MiBText(u64 sectors) {
  char text[40];
  // 2048 sectors of 512 bytes make 1 MiB, so 4096 gives "2 MiB" and 3072 gives "1.5 MiB".
  if (sectors % 2048 == 0)
    std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(sectors / 2048));
  else
    std::snprintf(text, sizeof text, "%.1f MiB", sectors / 2048.0);
  return text;
}

// Why a partition of an image cut shorter than its partition table cannot be used:
// where it ends, the image and its size (the sectors as sfdisk counts them). Empty
// when it fits its disk.
std::string PastDiskEnd(const PART_INFO* pi) {
  const DISK_INFO* di = pi->Disk;
  if (!di || (di->Flags & DI_REMOTE) || pi->Kind == PK_FREE || pi->Kind == PK_BAD_TABLE ||
      pi->NumSects == 0)
    return "";
  // The end is exclusive. A start of 2048 with 4096 sectors gives 6144, which fits a disk of 6144
  // sectors; on a disk of 4096 the message names sector 6143 as the last one.
  const u64 start = pi->StartSect, end = start + pi->NumSects, size = di->DiskSects;
  if (end <= size) return "";
  const auto& disks = platform::GetConfig().disks;
  const std::string image =
      di->DiskNumber >= disks.size() ? std::string("disk")
      : (disks[di->DiskNumber].blockDevice ? "device " : "image ") +
            platform::Utf8ToAnsi(disks[di->DiskNumber].path);
  const std::string sizeText = std::to_string(size) + " sectors (" + MiBText(size) + ")";
  const std::string endText = "sector " + std::to_string(end - 1) + " (" + MiBText(end) + ")";
  if (start >= size)
    return "it lies wholly past the end of its " + image + " of " + sizeText +
           ": it starts at sector " + std::to_string(start) + " and ends at " + endText;
  return "it ends at " + endText + ", past the end of its " + image + " of " + sizeText;
}
}  // namespace

void ENGINE_CONTROL::PrintPartitionCauses() {
  // ErrorHook calls this below each error it describes, so it prints only what has a recorded
  // cause and otherwise stays silent.
  if (engineStarted && namedWithoutDisks) {
    PrintErrorLine("%s", "\tNo disks are configured: ZK_DISKS is not set. Name the disk images or "
                         "devices to use, as in: export ZK_DISKS=disk.img");
  }
  // A copy that found its volume full: how much more the file needs, or the largest
  // file there when it is larger.
  FILE_FULL_VOLUME full;
  const bool isFull = zkFileTakeFullVolume(&full);
  char kib[32], most[32];
  // Rounds up to whole KiB, so that 1 missing byte reads as 1 and 1025 bytes as 2, never as 0.
  FormatNumber((full.missingBytes + 1023) / 1024, kib, sizeof kib);
  FormatNumber(full.maxFileBytes, most, sizeof most);
  if (isFull && !full.pi)
    PrintErrorLine("\tThe host file system at %s is full: the file needs %s KiB more than it can have there",
                   platform::Utf8ToAnsi(full.hostVolume).c_str(), kib);
  if (!engineStarted || (!named[0] && !named[1] && !full.pi)) return;
  DISK_INFO* head = nullptr;
  if (enGetDiskList(&head) != ZK_OK) return;
  // Only records still in the disk list are looked at.
  u32 diskNumber = 0, position = 0;
  // The remembered pointers are only compared with the records in the list and not followed, so
  // one that has left the list simply finds no match.
  for (DISK_INFO* di = head; di; di = di->Next) {
    ++diskNumber;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      if (pi->Kind == PK_EPBR) continue;
      ++position;
      if (pi == full.pi && full.maxFileBytes)
        PrintErrorLine("\tPartition %u: on disk %u cannot hold the file: it is larger than the %s bytes a file "
                       "there can have",
                       position, diskNumber, most);
      else if (pi == full.pi)
        PrintErrorLine("\tPartition %u: on disk %u is full: the file needs %s KiB more than it can have there",
                       position, diskNumber, kib);
      // A full volume has had its line by now; the checks below are for partitions the user named.
      if (pi != named[0] && pi != named[1]) continue;
      // For this kind TableSect carries the number of the table error rather than a sector, which
      // is why it is passed to PlainErrorText.
      if (pi->Kind == PK_BAD_TABLE) {
        PrintErrorLine("\tDisk %u is refused for partition table error #%u: %s (-engine IPE ignores "
                  "partition-table errors)",
                  diskNumber, pi->TableSect, PlainErrorText(pi->TableSect).c_str());
      } else if (pi->Kind == PK_FREE) {
        PrintErrorLine("\tPartition %u: is free space on disk %u: it holds no file system", position,
                  diskNumber);
      } else if (pi->Kind == PK_UNFORMATTED) {
        PrintErrorLine("\tPartition %u: on disk %u is not formatted", position, diskNumber);
      } else if ((pi->Flags & PI_NO_USAGE) && BootSectorUnreadable(pi)) {
        PrintErrorLine("\tPartition %u: on disk %u: its boot sector cannot be read", position,
                  diskNumber);
      } else if (const char* why = (pi->Flags & PI_NO_USAGE) ? zkBootSectorRefusal(pi) : nullptr) {
        PrintErrorLine("\tPartition %u: on disk %u: its boot sector is refused: %s", position,
                       diskNumber, why);
      }
      // Not part of the chain above: a partition that is unformatted, for example, can also run
      // past the end of its disk and then gets both lines.
      const std::string past = PastDiskEnd(pi);
      if (!past.empty())
        PrintErrorLine("\tPartition %u: on disk %u: %s", position, diskNumber, past.c_str());
    }
  }
}

// The kind is used directly as the index, so the order of the names has to follow the PK_ values.
// The 19 names serve kinds 0 to 18; from 19 on the result is "UNKNOWN" in capitals, distinct from
// the "Unknown" of kind 0.
const char* ENGINE_CONTROL::KindName(u8 kind) {
  static const char* const kNames[] = {"Unknown", "FAT",     "Xenix",   "Free",  "NTFS",
                                       "Extended", "EPBR",   "HPFS",    "BADMBR", "Ext2",
                                       "BootMan", "Linux",   "LSWAP",   "NetWare", "ZKFlex",
                                       "FAT32",   "LDM",     "Unformatted", "Ext3"};
  return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "UNKNOWN";
}

u32 ENGINE_CONTROL::CmdPartitionInfo(const char* arg) {
  if (arg) {
    return ErrorMessage(ZK_STATUS_955, "%s",
                        "Partition-Info command does not take an argument");
  }
  u32 rc = InitEngine(true);
  if (rc != ZK_OK) return rc;
  DISK_INFO* head = nullptr;
  rc = enGetDiskList(&head);
  if (rc != ZK_OK) return ErrorMessage(rc, "Unable to access disks");
  PrintLine("Partition Information\n%-4s %-6s %-6s %-8s %-8s %-8s %-11s %s", "Disk", "Part #",
            "Letter", "ZkAccess", "Size(MB)", "Used(MB)", "Type", "Label");
  PrintLine("%-4s %-6s %-6s %-8s %-8s %-8s %-11s %s", "====", "======", "======", "========",
            "========", "========", "===========", "===========");
  u32 diskNumber = 0;
  u32 position = 0;
  for (DISK_INFO* di = head; di; di = di->Next) {
    ++diskNumber;
    u32 onDisk = 0;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      if (pi->Kind == PK_EPBR) continue;
      ++position;
      char column[16] = "";
      // Two numbers are shown. FAT, free space and NTFS on the first disk have positions 1, 2 and
      // 3, but "Part #" 1, blank and 2. The position is the one accepted as a prefix, as in "3:".
      if (pi->Kind != PK_FREE && pi->Kind != PK_EXTENDED) ZkFormat(column, sizeof column, "%u", ++onDisk);
      char label[PI_LABEL_SIZE];
      CopyBounded(label, sizeof label, pi->Label);
      // FAT keeps its label padded with blanks; the column shows the name.
      for (size_t n = std::strlen(label); n > 0 && label[n - 1] == ' '; --n) label[n - 1] = 0;
      PrintLine("%3u  %4s %c %3c:   %5u:   %8.0f %8.0f %-11s %s", diskNumber, column,
                (pi->Flags & PI_ACTIVE) ? 'A' : ' ', pi->DriveLetter, position,
                pi->NumSects / 2048.0, pi->UsedSects / 2048.0, KindName(pi->Kind), label);
      if (pi->Kind == PK_BAD_TABLE) {
        // Why the disk shows no partitions, and what the user can do about it.
        PrintLine("     Partition table error #%u: %s", pi->TableSect,
                  PlainErrorText(pi->TableSect).c_str());
        PrintLine("%s", "     -engine IPE ignores partition-table errors");
      } else if (const char* why = (pi->Flags & PI_NO_USAGE) ? zkBootSectorRefusal(pi) : nullptr) {
        // Why the partition shows no use and its files cannot be reached.
        PrintLine("     Its boot sector is refused: %s", why);
      }
      std::string past = PastDiskEnd(pi);
      if (!past.empty()) {
        // Both texts of PastDiskEnd begin with a small "it", and here the text stands as a
        // sentence of its own.
        past[0] = 'I';
        PrintLine("     %s", past.c_str());
      }
    }
  }
  return ZK_OK;
}

u32 ENGINE_CONTROL::CmdTiming(const char* arg) {
  TIMER_REGISTRY* reg = GetTimerRegistry();
  if (arg && *arg &&
      (MatchCommandName("reset", arg) || MatchCommandName("rst", arg) || MatchCommandName("r", arg))) {
    if (reg) reg->ResetAll();
    if (engineStarted) {
      for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
        if (di->Cache) di->Cache->ResetStats();
      }
    }
    if (appTimer) appTimer->Restart(__LINE__, "EngineControl");
    return ZK_OK;
  }
  // The argument is a bit mask and a timer is listed when it shares a bit with it: 3 selects
  // timers with bit 0 or bit 1. Without an argument only bit 0 is used, and an empty argument is
  // refused.
  u32 mask = 1;
  if (arg && !IsWholeNumber(arg, &mask)) {
    return ErrorMessage(ZK_STATUS_955, "\"%s\" is not a valid argument for %s command",
                        arg, CommandName("Timing"));
  }
  if (appTimer && reg) {
    appTimer->StopUnchecked();
    reg->Calibrate();
    if (appTimer->GetCalls() > 0) {
      PrintLine("%s", "Timing Data");
      for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t)) {
        if (t->GetCalls() > 0 && (t->GetMask() & mask)) {
          PrintLine("  %-25s: %6u %10.3f", t->GetName(), t->GetCalls(), t->GetSeconds());
        }
      }
    }
  }
  if (engineStarted) {
    u32 hits = 0, missed = 0, full = 0, partial = 0, misses = 0;
    for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
      if (!di->Cache) continue;
      u32 h = 0, m = 0, f = 0, p = 0, x = 0;
      di->Cache->GetStats(&h, &m, &f, &p, &x);
      // Reading also clears the counters, so each report covers the time since the last report or
      // reset. The figures printed are sums over the disks that have a cache.
      di->Cache->ResetStats();
      hits += h;
      missed += m;
      full += f;
      partial += p;
      misses += x;
    }
    PrintLine("Cache Hits:   %8u\t\tFull Hits:    %8u", hits, full);
    PrintLine("Cache Misses: %8u\t\tPartial Hits: %8u", missed / 2, partial);
    PrintLine("              %8s\t\tFull Miss:    %8u", "", misses);
  }
  return ZK_OK;
}

u32 ENGINE_CONTROL::CmdCheckDisk(const char* arg) {
  const char* name = CommandName("Check-Disk");
  const char* part = arg ? arg : "";
  bool fix = false;
  // The word has to end here, so a name such as "fixed" is not taken for the option. "fix , 2:"
  // sets fix and leaves "2:", as one comma with blanks around it is skipped.
  if (strncasecmp(part, "fix", 3) == 0 &&
      (part[3] == 0 || part[3] == ',' || std::isspace(static_cast<unsigned char>(part[3])))) {
    fix = true;
    part += 3;
    while (*part == ' ' || *part == '\t') ++part;
    if (*part == ',') ++part;
    while (*part == ' ' || *part == '\t') ++part;
  }
  // A label with a blank comes quoted from the command line.
  char unquoted[FE_LINE_CHARS + 1];
  // From here on part may point into unquoted, which therefore has to live until the closing
  // message.
  part = UnquotedArgument(part, unquoted, sizeof unquoted);
  if (!*part) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify a partition to check",
                        name);
  }
  // Placed after the argument checks, so a command without a partition fails without starting the
  // engine.
  u32 rc = InitEngine(true);
  if (rc != ZK_OK) return rc;
  PART_INFO* pi = nullptr;
  // Room for four characters is enough, since the longest accepted form is "C:\". Anything longer
  // is flagged by tooLong or fails the length test below.
  char path[kCheckDiskPathSize];
  bool tooLong = false;
  rc = ResolvePartitionPathSized(part, &pi, path, sizeof path, checkDiskFlags, &tooLong);
  switch (rc) {
    case ZK_OK: {
      size_t n = std::strlen(path);
      // Lets through an empty path, "\", "C:" and "C:\". "\a" fails on its second character and
      // "C:\a" on its length.
      if (tooLong || n > 3 || (n > 1 && path[1] != ':')) {
        return ErrorMessage(ZK_STATUS_955,
                            "%s command must specify a partition, not a directory", name);
      }
      break;
    }
    case FE_NO_SUCH_DRIVE:
      return ErrorMessage(ZK_STATUS_955, "%s command must specify a local partition", name);
    case FE_PARTITION_NOT_FOUND:
      return ErrorMessage(ZK_STATUS_955, "%s", "Specified partition not found");
    case FE_PLAIN_PATH:
      return ErrorMessage(ZK_STATUS_955, "%s command must specify a partition", name);
    // The resolver has already printed a message for these codes, so a second one would only
    // repeat the error.
    default:
      return rc;
  }
  // The engine passes a partition without a file system as clean without looking
  // at it; a check that checked nothing is not a success.
  if (pi->Kind == PK_UNFORMATTED) {
    return ErrorMessage(ZK_NOT_SUPPORTED, "%s", "Check disk Error");
  }
  if (progressDisplay) progressDisplay->Begin();
  {
    // The inner block ends the life of this object before progressDisplay->End is called.
    Progress progress;
    progress.SetText("Check Disk");
    progress.SetNextRange(100);
    // The engine's check entry takes a fix flag (non-zero: fixing allowed).
    rc = enCheck(pi, fix ? 1 : 0);
  }
  if (progressDisplay) progressDisplay->End();
  // An abort by the user gets its own wording and leaves before the general error and the FAT
  // remark below.
  if (rc == ZK_CANCELED) return ErrorMessage(rc, "%s", "Check-Disk Aborted by user");
  if (rc != ZK_OK) {
    ErrorMessage(rc, "%s", "Check disk Error");
    if (fix && (pi->Kind == PK_FAT || pi->Kind == PK_FAT32)) {
      PrintLine("%s", "The FAT check reports problems; it does not repair them");
    }
    return rc;
  }
  PrintLine("Check Disk on %s completed successfully", part);
  return ZK_OK;
}
