// Debug manager: level filter, debug and script logs, traces, dumps.
#include "engine/core/DbgMgr.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/core/DateTime.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/core/Timer.h"
#include "engine/core/ZkFormat.h"
#include "engine/fileaccess/FileAccess.h"
#include "platform/Clock.h"
#include "platform/Config.h"
#include "platform/Cpu.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "platform/Version.h"

// Filters debug text by level, formats it and collects it in log files that are written out mainly
// at close. The free functions and the DbgMgr methods test the output switch and the level, then
// DbgMgr::Write formats the line, may add a time prefix and passes it to the debug log, the script
// log or both. DEBUG_FILE turns line ends into CR LF and fills a cache; text that outgrows it is
// spilled to the file early. Output starts only after a successful Init and stops in Uninit, which
// also closes the logs. The writer's state is file-wide, so DbgMgr objects share it. Log rotation,
// the error file and the processor queries stand beside this path.
DbgMgr* g_dbgMgr = nullptr;

namespace {

// Process-wide state of the writer.
bool g_outputOn = false;
bool g_atLineStart = false;   // the first text gets no time prefix
// Once armed it stays so until DbgTestResetWriter. The start ticks and the tick length are copied
// at that moment, so later prefixes are computed without asking the timer registry again.
bool g_prefixArmed = false;
u64 g_prefixStartTicks = 0;
double g_prefixSecondsPerTick = 0;

// ---- Host files ----
// The logs reach the host through these few calls until the file-access
// interface with its whole-file cache serves them.

// Paths are held in the code page; the host names them in UTF-8.
std::string HostPath(const char* path) {
  // A null path is treated as an empty one.
  std::string p = platform::AnsiToUtf8(path ? path : "");
  // Only paths with a drive letter are mapped. When the mapping fails, or for other paths, the
  // UTF-8 text itself is used.
  if (p.size() >= 2 && p[1] == ':') {
    std::string host;
    if (platform::WindowsToHostPath(p, host)) return host;
  }
  return p;
}

// Binary mode matters: the callers' CR LF pairs must reach the file unchanged.
std::FILE* HostOpen(const char* path, bool append) {
  return std::fopen(HostPath(path).c_str(), append ? "ab" : "wb");
}

// A file counts as existing only when it can be opened for reading.
bool HostExists(const char* path) {
  std::FILE* f = std::fopen(HostPath(path).c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// 504 "File not found" when there is nothing to delete.
ZKSTATUS HostDelete(const char* path) {
  if (!HostExists(path)) return ZK_FILE_NOT_FOUND;
  return std::remove(HostPath(path).c_str()) == 0 ? ZK_OK : ZK_FILE_OPEN_FAILED;
}

ZKSTATUS HostMove(const char* from, const char* to) {
  if (!HostExists(from)) return ZK_FILE_NOT_FOUND;
  // The test has to come before rename, which on some hosts silently replaces an existing target.
  if (HostExists(to)) return ZK_FILE_OPEN_FAILED;   // a move never replaces a file
  return std::rename(HostPath(from).c_str(), HostPath(to).c_str()) == 0 ? ZK_OK : ZK_FILE_OPEN_FAILED;
}

// Appends to out instead of replacing it, so the caller passes an empty string. The text may hold
// zero bytes.
bool HostReadAll(const char* path, std::string& out) {
  std::FILE* f = std::fopen(HostPath(path).c_str(), "rb");
  if (!f) return false;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, got);
  std::fclose(f);
  return true;
}

// Directory of the program file, with its final backslash; empty when unknown.
std::string LaunchDirectory() {
  char buf[261] = {0};
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  // The call answers 0 on failure and the buffer size when the name was cut, so both count as
  // unknown.
  if (n == 0 || n >= sizeof buf) return "";
  std::string p(buf, n);
  size_t cut = p.find_last_of("\\/");
  if (cut == std::string::npos) return "";
  return p.substr(0, cut + 1);
}

bool IsAbsolute(const char* path) {
  // "X:..." and "\..." as on Windows; "/..." is an absolute host path.
  return path[0] && (path[1] == ':' || path[0] == '\\' || path[0] == '/');
}

// Puts a CR before each LF that has none: "a\nb\r\n" becomes "a\r\nb\r\n". An LF that opens the
// text gets one too, as there is no earlier character to look at.
std::string WithCrLf(const char* text) {
  std::string out;
  out.reserve(std::strlen(text) + 16);
  for (const char* p = text; *p; ++p) {
    if (*p == '\n' && (p == text || p[-1] != '\r')) out += '\r';
    out += *p;
  }
  return out;
}

std::string StripQuotes(const char* s) {
  std::string v = s ? s : "";
  // Needs two characters, so that a lone quote is not taken for both ends of a pair. One pair at
  // most is removed.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Holds the clock in 32 bits for the call times and the timer. The clock runs in whole even
// seconds, so the differences shown in the log are even as well.
u32 NowSeconds() { return static_cast<u32>(GetCurrentDosUnixTime()); }

// The time is UTC, written as month/day/year, and the text brings its own blank line after it.
std::string DateLine() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  return ZkFormatString("Date Generated: %02d/%02d/%02d %02d:%02d:%02d\r\n\r\n", t.wMonth, t.wDay, t.wYear,
                        t.wHour, t.wMinute, t.wSecond);
}

bool IsNt4() {
  OSVERSIONINFOA v;
  std::memset(&v, 0, sizeof v);
  // The size must be set before the call, since GetVersionExA uses it to tell which structure it
  // was given.
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) && v.dwMajorVersion == 4;
}

}  // namespace

// ---- DEBUG_FILE ----
// The log is held in a whole-file cache of the file-access interface and reaches
// its file in one write at close. Text that outgrows the cache is spilled: what the
// cache holds goes out, the cache starts again empty, and later text is appended.

namespace {

// Set while a log operation runs file-access calls; their own detail lines are
// dropped then, so the log never writes into itself.
bool g_inLogFileOp = false;

// Marks a log operation for as long as the object lives. The earlier value is kept and put back,
// so an inner operation, such as Flush within WriteRaw, does not clear the mark while the outer
// one still runs.
struct LogFileOp {
  bool was;
  LogFileOp() : was(g_inLogFileOp) { g_inLogFileOp = true; }
  ~LogFileOp() { g_inLogFileOp = was; }
};

FILE_BASE* AsFile(void* h) { return static_cast<FILE_BASE*>(h); }

// Writes data to the real file, replacing it (first) or appending.
ZKSTATUS WriteThrough(const char* path, const char* data, u32 length, bool append) {
  // A length of 0 still opens and closes the file, which DEBUG_FILE::Open uses to create an empty
  // log.
  FILE_BASE* f = nullptr;
  ZKSTATUS st = zkFileOpen(&f, path, append ? FILE_OPEN_APPEND : FILE_OPEN_CREATE_ALWAYS, nullptr,
                           nullptr, 0);
  if (st != ZK_OK) return st;
  u32 put = 0;
  if (length > 0) st = zkFileWrite(f, data, length, &put);
  ZKSTATUS closed = zkFileClose(f, 0, nullptr);
  // The file is closed even after a failed write, and the write's status takes precedence over
  // that of the close.
  return st != ZK_OK ? st : closed;
}

// The text that the cache object holds.
ZKSTATUS CacheContents(FILE_BASE* f, std::string& out) {
  // Reads from the beginning whatever the current position is. A short read is accepted, and the
  // text is cut to the bytes that came.
  u64 size = 0;
  ZKSTATUS st = zkFileGetSize(f, &size);
  if (st != ZK_OK) return st;
  out.assign(static_cast<size_t>(size), '\0');
  if (size == 0) return ZK_OK;
  st = zkFileSeek(f, 0, 0, FILE_SEEK_BEGIN);
  if (st != ZK_OK) return st;
  u32 got = 0;
  st = zkFileRead(f, out.data(), static_cast<u32>(size), &got);
  if (st == ZK_FILE_SHORT_READ) st = ZK_OK;
  out.resize(got);
  return st;
}

}  // namespace

DEBUG_FILE::DEBUG_FILE()
    : handle(nullptr), path{0}, flags(0), cache(nullptr), cacheSize(0), cacheUsed(0), written(0),
      spilled(false) {}

DEBUG_FILE::~DEBUG_FILE() {
  if (handle) (void)Close();  // a destructor has nowhere to report a lost log
  delete[] cache;
}

ZKSTATUS DEBUG_FILE::Open(const char* filePath, u32 openFlags) {
  // Flags are added to those already held and stay for PrependSystemFiles, which tests them after
  // the log is open.
  flags |= openFlags;
  if (!(flags & (DEBUG_FILE_CREATE | DEBUG_FILE_APPEND))) return ZK_BAD_PARAMETER;
  if (!filePath || !*filePath) return ZK_FILE_OPEN_FAILED;
  std::string full = filePath;
  if (!IsAbsolute(filePath)) {
    std::string dir = LaunchDirectory();
    if (dir.empty()) return ZK_FILE_OPEN_FAILED;
    full = dir + filePath;
  }
  // The copy into path below includes the terminator, so a name that fills the whole array is
  // already too long.
  if (full.size() >= sizeof path) return ZK_FILE_OPEN_FAILED;
  // This must come before path is overwritten: closing a spilled log still writes its remaining
  // text through the old path.
  if (handle) (void)Close();  // the old log's write-back is best effort
  // The cache has the default size unless the switch gives a readable number above 0.
  u32 size = DBG_DEFAULT_CACHE;
  u32 dcs = 0;
  if (g_switchSet && g_switchSet->IsSet(SW_DCS) && g_switchSet->GetNumber(SW_DCS, &dcs) == ZK_OK && dcs > 0) {
    size = dcs;
  }
  LogFileOp op;
  FILE_BASE* f = nullptr;
  spilled = false;
  ZKSTATUS st;
  if (flags & DEBUG_FILE_APPEND) {
    st = zkFileOpen(&f, full.c_str(), FILE_OPEN_APPEND, nullptr, nullptr, size);
    if (st != ZK_OK) {
      // Too large for the cache (or missing): collect anew, appending to what is there.
      u32 attributes = 0;
      // If the file exists, spilled is set at once, so later text is appended and the final close
      // does not write the cache over the old content. If it is missing, spilled stays false and
      // the log is treated as a new one.
      spilled = zkFileGetAttributes(full.c_str(), &attributes, nullptr, 0) == ZK_OK;
      st = zkFileOpen(&f, full.c_str(), FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, size);
    }
  } else {
    // The cache touches the file only at close: make it now, so that a log that
    // cannot be written is refused at once instead of being lost at the end.
    st = WriteThrough(full.c_str(), "", 0, false);
    if (st == ZK_OK)
      st = zkFileOpen(&f, full.c_str(), FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, size);
  }
  if (st != ZK_OK) return ZK_FILE_OPEN_FAILED;   // The file could not be opened.
  handle = f;
  cacheSize = size;
  cacheUsed = 0;
  written = 0;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return ZK_OK;
}

// Tries the cache first and takes ZK_FILE_WRITE_FAILED as the sign that it is full; other results
// go straight back to the caller. After Flush the data either fits the empty cache or goes
// directly to the file. With a cache of 1000 bytes, 1500 bytes take the direct way.
ZKSTATUS DEBUG_FILE::WriteRaw(const char* data, u32 length) {
  if (!handle) return ZK_FILE_OPEN_FAILED;
  LogFileOp op;
  u32 put = 0;
  ZKSTATUS st = zkFileWrite(AsFile(handle), data, length, &put);
  if (st != ZK_FILE_WRITE_FAILED) return st;
  // The cache is full: send out what it holds and start it again.
  st = Flush();
  if (st != ZK_OK) return st;
  if (length <= cacheSize) return zkFileWrite(AsFile(handle), data, length, &put);
  st = WriteThrough(path, data, length, spilled);
  if (st == ZK_OK) {
    spilled = true;
    written += length;
  }
  return st;
}

// Moves the cached text to the file and starts an empty cache. The text is written before the old
// cache is closed, so a failed write leaves the cache in place.
ZKSTATUS DEBUG_FILE::Flush() {
  if (!handle) return ZK_FILE_OPEN_FAILED;
  LogFileOp op;
  std::string text;
  ZKSTATUS st = CacheContents(AsFile(handle), text);
  if (st != ZK_OK) return st;
  st = WriteThrough(path, text.data(), static_cast<u32>(text.size()), spilled);
  if (st != ZK_OK) return st;
  // From here on the file holds part of the log, so each later write must append. The first spill
  // of a new log goes out with this still false and replaces the file.
  spilled = true;
  written += text.size();
  (void)zkFileClose(AsFile(handle), 0, nullptr);   // its text is out: nothing to write back
  // Cleared before the new open, so that if it fails the log counts as closed and later writes
  // answer ZK_FILE_OPEN_FAILED.
  handle = nullptr;
  FILE_BASE* f = nullptr;
  st = zkFileOpen(&f, path, FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, cacheSize);
  if (st != ZK_OK) return ZK_FILE_OPEN_FAILED;
  handle = f;
  return ZK_OK;
}

ZKSTATUS DEBUG_FILE::Write(const char* text) {
  if (!text || !*text) return ZK_OK;
  // The debugger gets the text even when no log is open, and with its line ends as given.
  OutputDebugStringA(text);
  if (!handle) return ZK_FILE_OPEN_FAILED;
  // Text produced by the log's own file calls is dropped here and reported as success; writing it
  // would re-enter the cache that is being worked on.
  if (g_inLogFileOp) return ZK_OK;
  std::string out = WithCrLf(text);
  return WriteRaw(out.data(), static_cast<u32>(out.size()));
}

ZKSTATUS DEBUG_FILE::Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = ZkVFormatString(format, ap);
  va_end(ap);
  return Write(text.c_str());
}

// A log that never spilled is written back by the closing call itself. After a spill that would
// replace the text already in the file, so the rest is appended by hand and the cache is closed
// without write-back. Closing a log that is not open succeeds.
ZKSTATUS DEBUG_FILE::Close() {
  if (!handle) return ZK_OK;
  LogFileOp op;
  ZKSTATUS st = ZK_OK;
  if (!spilled) {
    st = zkFileClose(AsFile(handle), 1, nullptr);
    if (st != ZK_OK) st = ZK_FILE_OPEN_FAILED;
  } else {
    std::string text;
    st = CacheContents(AsFile(handle), text);
    if (st == ZK_OK && !text.empty())
      st = WriteThrough(path, text.data(), static_cast<u32>(text.size()), true);
    (void)zkFileClose(AsFile(handle), 0, nullptr);  // its text went out above
    if (st != ZK_OK) st = ZK_FILE_OPEN_FAILED;
  }
  // Cleared on failure too, so neither a second Close nor the destructor touches the closed object
  // again.
  handle = nullptr;
  delete[] cache;
  cache = nullptr;
  cacheSize = cacheUsed = 0;
  return st;
}

// The text goes to the current end of the log, which in Init means after the header lines.
void DEBUG_FILE::PrependSystemFiles() {
  if (!(flags & DEBUG_FILE_PREPEND_BOOT_INI)) return;
  if (g_switchSet && g_switchSet->IsSet(SW_OMIT)) return;
  std::string text;
  if (!HostReadAll("C:\\BOOT.INI", text)) return;
  // Trailing blanks and line ends are removed first, so a file with nothing else in it adds no
  // banner to the log.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  if (text.empty()) return;
  // Best-effort log lines: a log that cannot be written has nowhere to say so.
  (void)Write("\n\n*****************************  BOOT.INI  *****************************\n\n");
  (void)Write(text.c_str());
  (void)Write("\n\n****************************  END PREPEND  ***************************\n\n");
}

// ---- DbgMgr ----

DbgMgr::DbgMgr()
    : level(0), debugLog(nullptr), scriptLog(nullptr), features(15), depth(0), entryTimes{}, timerStart(0),
      lockCount(0), markCount(0), marks{} {
  // The switch is shared, so creating or destroying another DbgMgr also silences an existing one
  // until the next successful Init.
  g_outputOn = false;   // on only from a successful Init
}

DbgMgr::~DbgMgr() {
  delete debugLog;
  delete scriptLog;
  g_outputOn = false;
}

u32 DbgMgr::SetLevel(u32 newLevel) {
  u32 old = level;
  level = newLevel;
  return old;
}

// Sets the level, 2 unless the switch gives another, then opens the log unless that is switched
// off. If the log cannot be opened, output stays off. Success does not mean that there is a log:
// OpenDebugLog also succeeds when it ends up with no path.
ZKSTATUS DbgMgr::Init() {
  level = 2;
  u32 lvl = 0;
  if (g_switchSet && g_switchSet->IsSet(SW_LVL) && g_switchSet->GetNumber(SW_LVL, &lvl) == ZK_OK) level = lvl;
  if (!(g_switchSet && g_switchSet->IsSet(SW_NDBG))) {
    ZKSTATUS st = OpenDebugLog();
    if (st != ZK_OK) return st;
  }
  // Must precede the header lines, because Printf drops text while output is off.
  g_outputOn = true;
  if (debugLog && debugLog->IsOpen()) {
    Printf(2, IsNt4() ? "Sectorglass -- Windows NT engine edition.\n" : "Sectorglass -- Windows 2000 engine edition.\n");
    if (GetEngineRunMode() != 1) Printf(2, "%s", DateLine().c_str());
    if (HasCpuid()) {
      char brand[64], vendor[16];
      if (GetCpuBrandString(brand, sizeof brand)) Printf(2, "CPU: \"%s\"\n", brand);
      if (GetCpuVendorString(vendor, sizeof vendor)) Printf(2, "CPU Vendor: \"%s\"\n", vendor);
      u32 a, b, c, d;
      if (CpuidLeaf(1, &a, &b, &c, &d)) Printf(2, "CPU Signature: %08x    CPU Features %08x\n", a, d);
    }
    debugLog->PrependSystemFiles();
  }
  return ZK_OK;
}

void DbgMgr::Uninit() {
  // Sent before output is switched off, otherwise it would be dropped.
  Printf(5, "DbgMgr->Uninit\n");
  g_outputOn = false;
  // The host files carry no read-only, hidden or system bits that would stop the
  // close here; the file-access interface clears them once it serves the log.
  if (debugLog) {
    (void)debugLog->Close();  // best effort: Uninit answers nothing
    delete debugLog;
    debugLog = nullptr;
  }
  if (scriptLog) {
    (void)scriptLog->Close();  // best effort: Uninit answers nothing
    delete scriptLog;
    scriptLog = nullptr;
  }
  level = 0;
}

const char* DbgMgr::GetDebugLogPath() const {
  return debugLog && debugLog->IsOpen() ? debugLog->GetPath() : nullptr;
}

// Takes the path from the switch if it holds one, else the default name in the working directory.
// Any old log object is deleted before the new one is made, and on failure debugLog is left null.
ZKSTATUS DbgMgr::OpenDebugLog() {
  char value[260] = {0};
  std::string path;
  if (g_switchSet && g_switchSet->IsSet(SW_DBG) && g_switchSet->GetString(SW_DBG, value, sizeof value) == ZK_OK &&
      value[0]) {
    path = value;
  } else {
    char dir[260] = {0};
    ZKSTATUS st = enGetWorkingDirectory(dir, sizeof dir);
    if (st != ZK_OK) return st;
    // Clearing the directory leaves path empty, and the function then returns ZK_OK without a log.
    if (dir[0] == 'A' || dir[0] == 'a') {
      if (dir[1] == ':') dir[0] = '\0';   // no log on the floppy
    }
    if (dir[0]) path = std::string(dir) + "ZK_DEBUG.TXT";
  }
  path = StripQuotes(path.c_str());
  if (path.empty()) return ZK_OK;
  delete debugLog;
  debugLog = new (std::nothrow) DEBUG_FILE();
  if (!debugLog) return ZK_NO_MEMORY;
  u32 runMode = GetEngineRunMode();
  // Run mode 1 continues the existing log, so it must not be moved away. In other modes rotation
  // has to come before Open, whose create mode replaces the file.
  if (runMode != 1) {
    ZKSTATUS st = RotateDebugLogs(path.c_str());
    if (st != ZK_OK) {
      delete debugLog;
      debugLog = nullptr;
      return st;
    }
  }
  ZKSTATUS st = debugLog->Open(path.c_str(), runMode == 1 ? DEBUG_FILE_PREPEND_BOOT_INI | DEBUG_FILE_APPEND
                                                          : DEBUG_FILE_PREPEND_BOOT_INI | DEBUG_FILE_CREATE);
  if (st != ZK_OK) {
    delete debugLog;
    debugLog = nullptr;
  }
  return st;
}

// Does nothing unless one of the two switches is set. SW_LOG names the file and wins over SW_CMD,
// which uses a default name in the working directory. If SW_LOG yields no usable name, no log is
// opened and the result is still ZK_OK.
ZKSTATUS DbgMgr::OpenScriptLog() {
  if (!g_switchSet || (!g_switchSet->IsSet(SW_LOG) && !g_switchSet->IsSet(SW_CMD))) return ZK_OK;
  std::string path;
  char value[260] = {0};
  if (g_switchSet->IsSet(SW_LOG)) {
    if (g_switchSet->GetString(SW_LOG, value, sizeof value) == ZK_OK) path = StripQuotes(value);
  } else {
    char dir[260] = {0};
    ZKSTATUS st = enGetWorkingDirectory(dir, sizeof dir);
    if (st != ZK_OK) return st;
    path = std::string(dir) + "SCRLOG.TXT";
  }
  if (path.empty()) return ZK_OK;
  delete scriptLog;
  scriptLog = new (std::nothrow) DEBUG_FILE();
  if (!scriptLog) return ZK_NO_MEMORY;
  u32 runMode = GetEngineRunMode();
  ZKSTATUS st = scriptLog->Open(path.c_str(), runMode == 1 ? 24 : 8);
  if (st != ZK_OK) {
    delete scriptLog;
    scriptLog = nullptr;
    return st;
  }
  // The header is best effort: the log is open, and the run goes on without it.
  if (runMode == 1) {
    (void)scriptLog->Write("\n\n***** BEGIN DEBUG - NT BOOT *****\n");
  } else {
    (void)scriptLog->Write("Kelbrook Log Results.\n");
    (void)scriptLog->Write(DateLine().c_str());
  }
  return ZK_OK;
}

void DbgMgr::Write(u32 lineFlag, u32 lineLevel, const char* format, va_list args) {
  // Nothing to receive the text: skip the formatting (engine loops log per sector).
  bool toDebug = debugLog && debugLog->IsOpen();
  // The script log receives lines of level 3 and no others; the debug log takes each line that
  // gets here. The level filter itself lies with the callers.
  bool toScript = lineLevel == 3 && scriptLog && scriptLog->IsOpen();
  if (!toDebug && !toScript) return;
  // The text is formatted to its exact length, so no buffer can overrun.
  std::string text = ZkVFormatString(format, args);
  TIMER_REGISTRY* reg = GetTimerRegistry();
  // Prefixes begin once more than three seconds have passed since the registry's start time;
  // earlier lines carry none.
  if (reg && !g_prefixArmed && GetPerformanceSeconds() > reg->GetStartSeconds() + 3.0) {
    g_prefixArmed = true;
    g_prefixStartTicks = reg->GetStartTicks();
    g_prefixSecondsPerTick = reg->GetSecondsPerTick();
  }
  // Only text that starts a line is prefixed, so a line built from several calls gets one time. At
  // 12.5 seconds after the start the prefix is "12.5000: ".
  if (g_prefixArmed && g_atLineStart) {
    double secs = static_cast<double>(ReadTimerTicks() - g_prefixStartTicks) * g_prefixSecondsPerTick;
    text = ZkFormatString("%.4f: ", secs) + text;
  }
  bool endsLine = !text.empty() && text.back() == '\n';
  // A non-zero flag makes the text a complete line, adding the LF if it is missing. Otherwise the
  // next text counts as a line start only if this one ended in LF.
  if (lineFlag) {
    if (!endsLine) text += '\n';
    g_atLineStart = true;
  } else {
    g_atLineStart = endsLine;
  }
  // A log line is best effort: a failing log has nowhere to report it.
  if (toDebug) (void)debugLog->Write(text.c_str());
  if (toScript) (void)scriptLog->Write(text.c_str());
}

void DbgMgr::VPrintf(u32 lineLevel, const char* format, va_list args) {
  // Lower numbers are more important: at level 2, lines of levels 0 to 2 pass and level 3 is
  // dropped.
  if (!g_outputOn || lineLevel > level) return;
  Write(0, lineLevel, format, args);
}

void DbgMgr::Printf(u32 lineLevel, const char* format, ...) {
  if (!g_outputOn || lineLevel > level) return;
  va_list ap;
  va_start(ap, format);
  Write(0, lineLevel, format, ap);
  va_end(ap);
}

// Goes around Write: the text reaches the debug log only, gets "!!" instead of a time, has no LF
// added and leaves the line-start state as it was.
void DbgMgr::PrintDirect(u32 lineLevel, const char* format, ...) {
  if (!g_outputOn || lineLevel > level || !debugLog) return;
  va_list ap;
  va_start(ap, format);
  std::string text = "!!" + ZkVFormatString(format, ap);
  va_end(ap);
  (void)debugLog->Write(text.c_str());  // best-effort log line
}

u32 DbgMgr::TraceEnter(const char* name, s32 id, const char* sourcePath, u32 line, u32 timeIt) {
  // With output off neither TraceEnter nor TraceExit changes depth, so pairs stay balanced as long
  // as output is not switched between the two calls.
  if (!g_outputOn) return depth;
  const char* src = sourcePath ? sourcePath : "";
  for (const char* p = src; *p; ++p) {
    // Moves src behind each separator in turn, which leaves the bare file name: "core\x.cpp"
    // becomes "x.cpp".
    if (*p == '\\' || *p == '/') src = p + 1;
  }
  if (!name) name = "";
  if (features & DBG_FEATURE_ENTRY_DETAIL) {
    if (id != 0) Printf(4, "Entering %s(...)  ID:%d  File:%s  Line:%d\n", name, id, src, line);
    else Printf(4, "Entering %s(...)  File:%s  Line:%d\n", name, src, line);
  } else {
    if (id != 0) Printf(4, "Entering %s(...) ID:%d\n", name, id);
    else Printf(4, "Entering %s(...)\n", name);
  }
  Printf(4, "{\n");
  // 0 marks a call that is not timed; TraceExit then prints no time.
  u32 t = (timeIt && (features & DBG_FEATURE_TIME_CALLS)) ? NowSeconds() : 0;
  if (depth < DBG_MAX_DEPTH) entryTimes[depth++] = t;
  else entryTimes[DBG_MAX_DEPTH - 1] = t;   // deeper calls share the top entry
  return depth;
}

void DbgMgr::TraceExit(const char* name, u32 result) {
  if (!g_outputOn) return;
  // The entry is removed before the feature test below, so depth stays right even when exit lines
  // are switched off.
  u32 t = depth > 0 ? entryTimes[depth - 1] : 0;
  if (depth > 0) --depth;
  if (!(features & DBG_FEATURE_EXIT_LINES)) return;
  std::string line;
  if (name) {
    Printf(4, "}\n");
    line = ZkFormatString("Exiting %s... ", name);
  } else {
    line = "}\n";
  }
  line += ZkFormatString(" Return value: %u ", result);
  if (t != 0 && (features & DBG_FEATURE_TIME_CALLS)) {
    u32 now = NowSeconds();
    // A clock that was set back gives 0 instead of a huge unsigned difference. Entry at 1000 and
    // exit at 1126 give 126 seconds, shown as 2:06.
    u32 secs = now >= t ? now - t : 0;
    line += ZkFormatString(" Time = %ld:%02ld", secs / 60, secs % 60);
  }
  line += "\n";
  Printf(4, "%s", line.c_str());
}

// Returns the earlier mask whether or not the change was made, so a caller can't tell from it that
// a lock refused the new one.
u32 DbgMgr::SetFeatures(u32 mask) {
  u32 old = features;
  if (mask != features && lockCount == 0) {
    Printf(6, "Debug features changed from %x to %x\n", features, mask);
    features = mask;
  }
  return old;
}

// Locks nest: SetFeatures works again only after as many unlocks as locks. Surplus unlocks leave
// the count at 0.
void DbgMgr::LockFeatures() { ++lockCount; }

void DbgMgr::UnlockFeatures() {
  if (lockCount > 0) --lockCount;
}

void DbgMgr::StartTimer() {
  timerStart = NowSeconds();
  Printf(1, "Timer Started\n");
}

void DbgMgr::ShowTimerDelta() {
  if (!(features & DBG_FEATURE_TIME_CALLS)) return;
  u32 now = NowSeconds();
  u32 secs = now >= timerStart ? now - timerStart : 0;
  Printf(1, "Timer Delta = %d:%02d\n", secs / 60, secs % 60);
}

void DbgMgr::PushMark(u32 a, u32 b, u32 c) {
  // A full table drops further marks without notice. Each mark is one column, with its three
  // values in the three rows.
  if (markCount >= DBG_MAX_MARKS) return;
  marks[0][markCount] = a;
  marks[1][markCount] = b;
  marks[2][markCount] = c;
  ++markCount;
}

void DbgMgr::DumpBytes(const void* data, u32 length) {
  if (!data || length == 0) return;
  // Tested here as well as in Printf, so that the text of a large dump is not built only to be
  // thrown away.
  if (!g_outputOn || level < 1) return;
  const u8* p = static_cast<const u8*>(data);
  std::string text = "\n";
  for (u32 row = 0; row < length; row += 16) {
    text += ZkFormatString("\n%08lX: ", row);
    for (u32 i = 0; i < 16; ++i) {
      // A missing byte takes three blanks, the width of a printed one, which keeps the character
      // column aligned. For 20 bytes the second row has 4 values and 12 gaps.
      if (row + i < length) text += ZkFormatString(" %02X", p[row + i]);
      else text += "   ";
    }
    text += "  :  ";
    for (u32 i = 0; i < 16; ++i) {
      if (row + i < length) {
        u8 c = p[row + i];
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
      } else {
        text += ' ';
      }
    }
  }
  text += "\n";
  Printf(1, "%s", text.c_str());
}

// count is in sectors of 512 bytes, so data must hold count * 512 readable bytes; there are no
// partial rows as in DumpBytes.
void DbgMgr::DumpSectors(const void* data, u32 count) {
  if (!data || count == 0) return;
  if (!g_outputOn || level < 1) return;
  const u8* p = static_cast<const u8*>(data);
  std::string text;
  for (u32 s = 0; s < count; ++s) {
    text += "\n";
    for (u32 row = 0; row < 32; ++row) {
      // 32 rows of 16 bytes make a sector. Row 2 of sector 1 lies at 512 + 32 = 544 and is
      // labelled 00000220.
      u32 off = s * 512 + row * 16;
      const u8* b = p + off;
      text += ZkFormatString("\n%08X: %02X %02X %02X %02X %02X %02X %02X %02X : %02X %02X %02X %02X %02X %02X %02X %02X  ",
                             off, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                             b[13], b[14], b[15]);
      for (u32 i = 0; i < 16; ++i) text += (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : '.';
    }
  }
  text += "\n";
  Printf(1, "%s", text.c_str());
}

// ---- Free functions ----

void DbgPrintf(const char* format, ...) {
  DbgMgr* m = g_dbgMgr;
  // Needs a manager at level 5 or higher although the line is passed on as level 4. Write does not
  // filter by level again, and a level other than 3 keeps the text out of the script log.
  if (!m || !g_outputOn || m->GetLevel() < 5) return;
  va_list ap;
  va_start(ap, format);
  m->Write(0, 4, format, ap);
  va_end(ap);
}

void DbgLog(u32 lineLevel, const char* format, ...) {
  DbgMgr* m = g_dbgMgr;
  if (!m || !g_outputOn || lineLevel > m->GetLevel()) return;
  va_list ap;
  va_start(ap, format);
  m->Write(0, lineLevel, format, ap);
  va_end(ap);
}

u32 DbgTraceEnter(const char* name, s32 id, const char* sourcePath, u32 line, u32 timeIt) {
  return g_dbgMgr ? g_dbgMgr->TraceEnter(name, id, sourcePath, line, timeIt) : 0;
}

void DbgTraceExit(const char* name, u32 result) {
  if (g_dbgMgr) g_dbgMgr->TraceExit(name, result);
}

// Shifts the old logs up by one number and makes the current log number 1, so at most five old
// ones are kept. The path must have a directory and the default file name, compared without regard
// to case.
ZKSTATUS RotateDebugLogs(const char* path) {
  if (g_switchSet && g_switchSet->IsSet(SW_DBG)) return ZK_OK;   // only the default name rotates
  if (!path) return ZK_BAD_PARAMETER;
  std::string p = path;
  size_t cut = p.find_last_of("\\/");
  if (cut == std::string::npos || cut + 1 >= p.size()) return ZK_BAD_PARAMETER;
  std::string file = p.substr(cut + 1);
  const char* name = "ZK_DEBUG.TXT";
  if (file.size() != std::strlen(name)) return ZK_BAD_PARAMETER;
  for (size_t i = 0; i < file.size(); ++i) {
    char c = file[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != name[i]) return ZK_BAD_PARAMETER;
  }
  std::string dir = p.substr(0, cut + 1);
  // Runs from the highest number down so that each name is free before the next file moves into
  // it: 004 goes to 005 first, and the current log goes to 001 last.
  for (int k = 4; k >= 0; --k) {
    std::string to = dir + "ZK_DEBUG.00" + std::to_string(k + 1);
    std::string from = k == 0 ? p : dir + "ZK_DEBUG.00" + std::to_string(k);
    // The target is deleted first because HostMove refuses to replace a file. A missing target or
    // source is normal while fewer than five old logs exist.
    ZKSTATUS st = HostDelete(to.c_str());
    if (st != ZK_OK && st != ZK_FILE_NOT_FOUND) return st;
    st = HostMove(from.c_str(), to.c_str());
    if (st != ZK_OK && st != ZK_FILE_NOT_FOUND) return st;
  }
  return ZK_OK;
}

// Works without a DbgMgr and whatever the debug level. The file is opened for append and closed on
// each call, so no text waits in a cache.
void WriteErrorFile(const char* text, u32 lineBreak) {
  if (!text || !*text || !g_switchSet || !g_switchSet->IsSet(SW_ERR)) return;
  char value[260] = {0};
  if (g_switchSet->GetString(SW_ERR, value, sizeof value) != ZK_OK || !value[0]) return;
  std::string path = value;
  // A relative name is taken from the program's directory, not from the working directory.
  if (!IsAbsolute(value)) {
    std::string dir = LaunchDirectory();
    if (dir.empty()) return;
    path = dir + value;
  }
  std::string out = WithCrLf(text);
  if (lineBreak) out += "\r\n";
  std::FILE* f = HostOpen(path.c_str(), true);
  if (!f) return;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

// The name is copied, so the caller's string need not outlive the scope. A longer name is cut, and
// since strncpy adds no terminator then, it is set by hand.
TRACE_SCOPE::TRACE_SCOPE(const char* n) : name{0} {
  if (n) {
    std::strncpy(name, n, sizeof name - 1);
    name[sizeof name - 1] = '\0';
  }
  DbgPrintf("Entering:      %s\n", name);
}

TRACE_SCOPE::~TRACE_SCOPE() { DbgPrintf("Exiting:       %s\n", name); }

// Puts the prefix and line-start state back to its initial values. The output switch, the level
// and open logs are not touched.
void DbgTestResetWriter() {
  g_atLineStart = false;
  g_prefixArmed = false;
  g_prefixStartTicks = 0;
  g_prefixSecondsPerTick = 0;
}

// ---- Processor identification ----

namespace {
struct CpuLimits {
  bool known = false;
  bool present = false;
  u32 maxStandard = 0;
  u32 maxExtended = 0;
};
// Asks the processor on the first call and keeps the answer. A query that fails leaves its maximum
// at 0.
CpuLimits& Limits() {
  static CpuLimits l;
  if (!l.known) {
    l.known = true;
    l.present = platform::HasCpuid();
    u32 r[4];
    if (l.present && platform::Cpuid(0, 0, r)) l.maxStandard = r[0];
    if (l.present && platform::Cpuid(0x80000000, 0, r)) l.maxExtended = r[0];
  }
  return l;
}
}  // namespace

bool HasCpuid() { return platform::HasCpuid(); }

// Answers false for a leaf beyond the processor's limits and leaves the outputs untouched then.
// Outputs that are not wanted may be null.
bool CpuidLeaf(u32 leaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  CpuLimits& l = Limits();
  if (!l.present) return false;
  // Leaves below 0x80000000 are checked against the standard maximum, the rest against the
  // extended one. A processor without extended leaves may report some unrelated value, so that
  // maximum must itself be at least 0x80000000.
  bool ok = leaf < 0x80000000 ? leaf <= l.maxStandard : (l.maxExtended >= 0x80000000 && leaf <= l.maxExtended);
  if (!ok) return false;
  u32 r[4] = {0, 0, 0, 0};
  if (!platform::Cpuid(leaf, 0, r)) return false;
  if (eax) *eax = r[0];
  if (ebx) *ebx = r[1];
  if (ecx) *ecx = r[2];
  if (edx) *edx = r[3];
  return true;
}

bool HasCpuFeature(u32 bit) {
  u32 d = 0;
  // Limits the shift to the 32 bits of EDX; a larger shift would be undefined.
  if (bit > 31 || !CpuidLeaf(1, nullptr, nullptr, nullptr, &d)) return false;
  return (d >> bit) & 1;
}

bool GetCpuVendorString(char* buffer, u32 length) {
  u32 b, c, d;
  if (!buffer || length == 0 || !CpuidLeaf(0, nullptr, &b, &c, &d)) return false;
  char v[13];
  // The twelve characters come in the register order EBX, EDX, ECX, not in alphabetical order.
  std::memcpy(v, &b, 4);
  std::memcpy(v + 4, &d, 4);
  std::memcpy(v + 8, &c, 4);
  v[12] = '\0';
  // A short buffer gets a cut but terminated string; with length 1 it is empty.
  std::strncpy(buffer, v, length - 1);
  buffer[length - 1] = '\0';
  return true;
}

bool GetCpuBrandString(char* buffer, u32 length) {
  if (!buffer || length == 0) return false;
  char s[49];
  // Three leaves of 16 bytes each give 48 characters. They are gathered locally, so the caller's
  // buffer stays unchanged if one of the leaves is not available.
  for (u32 i = 0; i < 3; ++i) {
    u32 r[4];
    if (!CpuidLeaf(0x80000002 + i, &r[0], &r[1], &r[2], &r[3])) return false;
    std::memcpy(s + 16 * i, r, 16);
  }
  s[48] = '\0';
  std::strncpy(buffer, s, length - 1);
  buffer[length - 1] = '\0';
  return true;
}
