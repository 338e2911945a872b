/*
 * Turns progress reports into one redrawn console line, and finished items into printed lines and
 * counts. Engine updates enter through ProgressCallback, which copies the monitor's levels into
 * process-wide state and either draws them at once or leaves them for LastProgressLine to form.
 * PROGRESS_DISPLAY connects that state to one ENGINE_CONTROL and has to exist before the callback
 * can draw. File events enter through UpdateStatus, which works on the COMMAND_APP given as user
 * and raises the counters that PrintTotals prints later. The shared state has no locking, so
 * updates and readers must not overlap.
 */
#include "app/StatusDisplay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/CommandApp.h"
#include "engine/core/Progress.h"
#include "engine/core/Timer.h"
#include "engine/core/ZkFormat.h"

namespace {

// A drawn line ends in a carriage return and the next one overwrites it. The line buffers are 8
// bytes larger than this, which leaves room for the terminator.
constexpr u32 kLineColumns = 79;
constexpr u32 kMaxLevels = 4;

const char kSpinner[] = "|/-\\";
u32 g_spinnerPosition = 0;

// State of the engine-progress line, shared by the process.
ENGINE_CONTROL* g_progressControl = nullptr;
// 0 means that the clock has not started; the first update then starts it.
double g_clockStart = 0;
u32 g_levelsShown = 0;
std::string g_lastLine;
// The update that no one saw: the line it makes is formed when asked for.
struct PENDING_LINE {
  bool pending = false;
  u32 seconds = 0;
  u32 count = 0;
  PROGRESS_LEVEL levels[kMaxLevels] = {};
  // The text serial each level's copy was taken under (0: the empty text): a level
  // whose record keeps its text is not copied again on every update.
  u64 serials[kMaxLevels] = {};
  bool entireFirst = false;   // level 0 is "Entire Progress"
};
PENDING_LINE g_pendingLine;
double (*g_clock)() = nullptr;

double ClockNow() {
  if (g_clock) return g_clock();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / 1000.0;
}

// Counts at least one digit, so 0 gives 1, as the printed "0%" needs.
u32 Digits(u32 v) {
  u32 n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The pad before a level: after the time (or in compact form) two blanks; else
// after the previous level's percent, so that the columns line up.
u32 PadWidth(bool compact, u32 index, const PROGRESS_LEVEL* levels) {
  if (compact || index == 0) return 2;
  // Digits and pad add up to five columns for percents up to 100: 7 gives 1+4, 42 gives 2+3 and
  // 100 gives 3+2. The next level's text thus stays in place while the percent grows.
  u32 previous = levels[index - 1].percent;
  if (previous < 10) return 4;
  if (previous < 100) return 3;
  return 2;
}

// Must count exactly what FormatProgressLine appends, or the shortening stops too early or too
// late. The 2 stands for ":" and "%". "0:05" with one level "Copy" at 50 gives 4+1+2+4+2+2 = 15.
u32 LineWidth(const char* timeText, const PROGRESS_LEVEL* levels, u32 count, bool compact) {
  u32 width = static_cast<u32>(std::strlen(timeText)) + (compact ? 0 : 1);
  for (u32 i = 0; i < count; ++i) {
    width += PadWidth(compact, i, levels) + static_cast<u32>(std::strlen(levels[i].text)) + 2 +
             Digits(levels[i].percent);
  }
  return width;
}

void ClearStatus(ENGINE_CONTROL* control) {
  if (control) control->PrintStatus("%s", "");
}

// The line of the kept levels, shortened on a copy of them: the kept texts stay
// whole for the updates that follow.
void FormKeptLine(u32 seconds, u32 count, char* line, u32 size) {
  char timeText[24];
  FormatProgressTime(seconds, timeText, sizeof timeText);
  PROGRESS_LEVEL levels[kMaxLevels];
  // count must not exceed kMaxLevels, which ProgressCallback ensures before it stores the count.
  std::copy(g_pendingLine.levels, g_pendingLine.levels + count, levels);
  FormatProgressLine(timeText, levels, count, line, size);
}

}  // namespace

char NextSpinnerChar() {
  char c = kSpinner[g_spinnerPosition];
  // The modulus is 4, not the array size, so that the string's terminator is never handed out.
  g_spinnerPosition = (g_spinnerPosition + 1) % 4;
  return c;
}

void SetProgressClock(double (*clock)()) { g_clock = clock; }

// The time in a line formed here is that of the last update, not of this call. The pointer refers
// to the shared string and holds only until that string is next changed.
const char* LastProgressLine() {
  if (g_pendingLine.pending) {
    char line[kLineColumns + 8];
    FormKeptLine(g_pendingLine.seconds, g_pendingLine.count, line, sizeof line);
    g_lastLine = line;
    g_pendingLine.pending = false;
  }
  return g_lastLine.c_str();
}

void FormatProgressTime(u32 seconds, char* buffer, u32 size) {
  if (seconds < 3600) {
    ZkFormat(buffer, size, "%d:%02d", static_cast<s32>(seconds / 60), static_cast<s32>(seconds % 60));
  } else {
    ZkFormat(buffer, size, "%d:%02d:%02d", static_cast<s32>(seconds / 3600),
             static_cast<s32>(seconds / 60 % 60), static_cast<s32>(seconds % 60));
  }
}

// Shortens in steps, testing the width after each change so that no more text is lost than needed:
// narrower pads, "Total" for the first level, blanks removed, then letters cut. The changes are
// made in the caller's levels, so pass a copy if the texts are needed again.
void FormatProgressLine(const char* timeText, PROGRESS_LEVEL* levels, u32 count, char* line,
                        u32 size) {
  bool compact = false;
  if (LineWidth(timeText, levels, count, false) > kLineColumns) {
    compact = true;
    if (LineWidth(timeText, levels, count, true) > kLineColumns && count > 0 &&
        std::strcmp(levels[0].text, "Entire Progress") == 0) {
      std::strcpy(levels[0].text, "Total");
    }
    // Words run together, each one after a removed blank starting upper case.
    while (LineWidth(timeText, levels, count, true) > kLineColumns) {
      bool changed = false;
      for (u32 i = 0; i < count && !changed; ++i) {
        // One blank goes per pass, from the right within the first level that still has one: "Copy
        // all files" becomes "Copy allFiles", then "CopyAllFiles". The last level's words are
        // therefore joined last.
        char* blank = std::strrchr(levels[i].text, ' ');
        if (!blank) continue;
        std::memmove(blank, blank + 1, std::strlen(blank + 1) + 1);
        if (*blank >= 'a' && *blank <= 'z') *blank = static_cast<char>(*blank - 'a' + 'A');
        changed = true;
      }
      if (!changed) break;
    }
    while (LineWidth(timeText, levels, count, true) > kLineColumns) {
      u32 longest = 0;
      size_t longestLength = 0;
      for (u32 i = 0; i < count; ++i) {
        size_t n = std::strlen(levels[i].text);
        // With equal lengths the lower level loses its letter first; the next pass then finds the
        // other one longest, so the texts shrink evenly.
        if (n > longestLength) {
          longestLength = n;
          longest = i;
        }
      }
      if (longestLength == 0) break;
      levels[longest].text[longestLength - 1] = 0;
    }
  }
  std::string s = timeText;
  if (!compact) s += ' ';
  for (u32 i = 0; i < count; ++i) {
    s.append(PadWidth(compact, i, levels), ' ');
    s += ZkFormatString("%s:%u%%", levels[i].text, levels[i].percent);
  }
  // The blanks wipe what a longer previous line left on the screen.
  if (s.size() < kLineColumns) s.append(kLineColumns - s.size(), ' ');
  ZkFormat(line, size, "%s", s.c_str());
}

u32 ProgressCallback(u32 event, u32 cancelAllowed, u32 levels, u32, u32) {
  ENGINE_CONTROL* control = g_progressControl;
  if (event == 5) {
    g_levelsShown = 0;
    ClearStatus(control);
  } else if (event == 0) {
    g_levelsShown = 0;
  } else if (event == 1) {
    if (levels == 0) {
      g_levelsShown = 0;
      ClearStatus(control);
      // Leaves before the abort check at the end, so an update without levels never asks for a
      // stop.
      return 0;
    }
    // Deeper levels are dropped, since the arrays hold only kMaxLevels entries.
    u32 n = levels < kMaxLevels ? levels : kMaxLevels;
    double now = ClockNow();
    if (g_clockStart == 0) g_clockStart = now;
    double elapsed = now - g_clockStart;
    // A clock that has gone backwards shows 0 rather than a negative value forced into an unsigned
    // one.
    const u32 seconds = elapsed > 0 ? static_cast<u32>(elapsed) : 0;
    if (control) {
      // Taken straight into the kept levels: off a terminal nothing else is done with
      // them. Levels past n are never read.
      PROGRESS_LEVEL* shown = g_pendingLine.levels;
      PROGRESS_LEVEL_VIEW now[kMaxLevels];
      if (PROGRESS_MONITOR* monitor = PROGRESS_MONITOR::GetCurrent()) {
        monitor->GetProgressLevels(now, n);
      } else {
        std::fill(now, now + n, PROGRESS_LEVEL_VIEW{"", 0, 0});
      }
      for (u32 i = 0; i < n; ++i) {
        shown[i].percent = now[i].percent;
        // The percent is taken before this test because it changes while the text stays the same.
        if (now[i].textSerial == g_pendingLine.serials[i]) continue;   // the copy holds it
        // What fits, cut at a byte as the formatter cuts it.
        const char* t = now[i].text;
        const size_t len = t ? strnlen(t, sizeof shown[i].text - 1) : 0;
        if (len) std::memcpy(shown[i].text, t, len);
        shown[i].text[len] = 0;
        g_pendingLine.serials[i] = now[i].textSerial;
        if (i == 0) g_pendingLine.entireFirst = std::strcmp(shown[0].text, "Entire Progress") == 0;
      }
      // Keep the last two-level line visible when the inner level ends.
      if (g_pendingLine.entireFirst && n == 1 && g_levelsShown == 2 && control->redraws) {
        control->PrintRawForced("%s", "\n");
      }
      g_levelsShown = n;
      if (control->StatusSeen(false)) {
        char line[kLineColumns + 8];
        FormKeptLine(seconds, n, line, sizeof line);
        // The line drawn now is newer than any kept update; a flag left set would make
        // LastProgressLine form it again.
        g_pendingLine.pending = false;
        g_lastLine = line;
        control->PrintStatus("%s\r", line);
      } else {
        // Off a terminal (a log, a pipe) a tree copy updates once a file: the line
        // is formed only if it is asked for.
        g_pendingLine.pending = true;
        g_pendingLine.seconds = seconds;
        g_pendingLine.count = n;
      }
    }
  }
  if (cancelAllowed && control && control->CheckAbort() != 0) return 1;
  return 0;
}

// Clears the clock, level count and last line of an earlier run. The control is kept as a plain
// pointer and must outlive this object; without a current monitor no callback is installed.
PROGRESS_DISPLAY::PROGRESS_DISPLAY(ENGINE_CONTROL* control) {
  g_progressControl = control;
  g_clockStart = 0;
  g_levelsShown = 0;
  g_lastLine.clear();
  g_pendingLine.pending = false;
  if (PROGRESS_MONITOR* monitor = PROGRESS_MONITOR::GetCurrent()) {
    monitor->SetCallback(ProgressCallback);
    monitor->SetMaxDepth(kMaxLevels);
  }
}

void PROGRESS_DISPLAY::Begin() {
  g_clockStart = ClockNow();
  if (g_progressControl) g_progressControl->PrintStatus("%s", "0:00\r");
}
void PROGRESS_DISPLAY::End() {}
void PROGRESS_DISPLAY::Reserved1() {}
void PROGRESS_DISPLAY::Reserved2() {}
bool PROGRESS_DISPLAY::IsActive() { return false; }

PROGRESS_DISPLAY::~PROGRESS_DISPLAY() {
  // The callback is removed before the control pointer is dropped, so no later update from that
  // monitor arrives here.
  if (PROGRESS_MONITOR* monitor = PROGRESS_MONITOR::GetCurrent()) monitor->SetCallback(nullptr);
  g_progressControl = nullptr;
}

// The sizes needed include the terminator: 59 seconds gives " 0:59" and needs 6, 3725 gives
// "1:02:05" and needs 8. With size 6, 3725 gives "#####" and the answer 5.
u32 FormatElapsed(u64 seconds, char* buffer, u32 size) {
  if (!buffer || size == 0) return 0;
  u32 need;
  if (seconds < 3600) {
    need = 6;
  } else {
    u64 hours = seconds / 3600;
    need = hours < 10 ? 8 : hours < 100 ? 9 : 10;
  }
  if (size < need) {
    std::memset(buffer, '#', size - 1);
    buffer[size - 1] = 0;
    return size - 1;
  }
  int n;
  if (seconds < 3600) {
    n = ZkFormat(buffer, size, "%2u:%02u", static_cast<u32>(seconds / 60),
                 static_cast<u32>(seconds % 60));
  } else {
    n = ZkFormat(buffer, size, "%u:%02u:%02u", static_cast<u32>(seconds / 3600),
                 static_cast<u32>(seconds / 60 % 60), static_cast<u32>(seconds % 60));
  }
  u32 len = static_cast<u32>(n);
  // Hours of four or more digits can outgrow the size asked for above, so the answer is held to
  // what the buffer can contain.
  return len < size ? len : size - 1;
}

// ---- COMMAND_APP's counters, totals and status events ----

void COMMAND_APP::ClearCounters() {
  filesDone = 0;
  dirsDone = 0;
  bytesDone = 0;
}

// Keeps its own copy of the path, so the caller's text may go away. The old copy is freed first,
// so path must not be the pointer GetFailedItem returned. If memory runs out the path is null but
// the kind is still recorded.
void COMMAND_APP::SetFailedItem(const char* path, u8 isFile) {
  std::free(failedPath);
  failedPath = nullptr;
  if (path) {
    size_t n = std::strlen(path);
    failedPath = static_cast<char*>(std::malloc(n + 1));
    if (failedPath) std::memcpy(failedPath, path, n + 1);
  }
  failedIsFile = isFile;
}

const char* COMMAND_APP::GetFailedItem(u8* isFile) const {
  if (isFile) *isFile = failedIsFile;
  return failedPath;
}

// The status line is cleared even when word is null, and nothing else happens then.
void COMMAND_APP::PrintTotals(u32 code, const char* word) {
  PrintStatusForced("%s", "");
  if (!word) return;
  PrintBegin("%s-> Directories:%u, Files:%u", word, dirsDone, filesDone);
  if (bytesDone != 0) {
    double b = static_cast<double>(bytesDone);
    // Units change only above ten of them: 10240 bytes prints as "Total Bytes:10240", 10241 as
    // "10.0 KB" and 10485760 still as "10240.0 KB".
    if (bytesDone > 10485760) {
      PrintMore(", Total:%.1f %s", b / 1048576.0, "MB");
    } else if (bytesDone > 10240) {
      PrintMore(", Total:%.1f %s", b / 1024.0, "KB");
    } else {
      PrintMore(", Total Bytes:%.0f", b);
    }
  }
  PrintEnd("%s", code == ZK_CANCELED ? " Before Abort" : code != 0 ? " Before Error" : "");
}

// Needs both startTicks and startSeconds taken at the start of the run, because the registry may
// become calibrated between two calls.
u32 COMMAND_APP::ElapsedText(char* buffer, u32 size) {
  double seconds = 0;
  TIMER_REGISTRY* reg = GetTimerRegistry();
  if (reg && reg->IsCalibrated()) {
    u64 now = ReadTimerTicks();
    if (now > startTicks) seconds = static_cast<double>(now - startTicks) * reg->GetSecondsPerTick();
  } else {
    // Not calibrated yet (that takes seconds): the performance clock instead.
    seconds = GetPerformanceSeconds() - startSeconds;
  }
  return FormatElapsed(seconds > 0 ? static_cast<u64>(seconds) : 0, buffer, size);
}

void COMMAND_APP::PrintListProgress(const char* path, u64 total, u64 done, const char* extra) {
  char elapsed[16];
  ElapsedText(elapsed, sizeof elapsed);
  std::string s = elapsed;
  if (total != 0) {
    // An all-ones total means that no percent can be given; seven blanks fill the column so that
    // the text after it does not shift. A total of 0 leaves the column out.
    if (total == ~0ull) {
      s += ZkFormatString(" %6s", "");
    } else {
      s += ZkFormatString(" %5.1f%%", static_cast<double>(done) / static_cast<double>(total) * 100.0);
    }
  }
  if (extra) s += ZkFormatString(" %10.10s", extra);
  if (path) {
    size_t n = std::strlen(path);
    // The first test keeps the unsigned subtraction from wrapping. With 20 columns used, a path of
    // up to 57 characters is shown whole; a longer one shows its last 55 after " ...", 79 columns
    // in all.
    if (s.size() < 78 && n < 78 - s.size()) {
      s += ' ';
      s += path;
    } else {
      size_t keep = s.size() < 75 ? 75 - s.size() : 0;
      s += " ...";
      s += path + (n > keep ? n - keep : 0);
    }
    PrintStatusForced("%s\r", s.c_str());
  } else {
    PrintRawForced("%s\r", s.c_str());
  }
  CheckAbort();
}

namespace {

void SpinnerLine(COMMAND_APP* app, const char* path) {
  // The spinner moves even when no one sees the line.
  char c = NextSpinnerChar();
  if (!app->StatusSeen(true)) return;
  size_t n = std::strlen(path);
  if (n < 75) {
    app->PrintStatusForced("%c %s\r", c, path);
  } else {
    // Keeps the end of the path, where the name is: 5 columns of prefix and 74 of path make 79.
    app->PrintStatusForced("%c ...%s\r", c, path + n - 74);
  }
}

void CopyProgressLine(COMMAND_APP* app, const char* path, u64 done, u64 total) {
  if (app->consoleOn && done == total) return;   // the file's result line follows
  // A file of no bytes has nothing to show but 0%.
  double percent = total ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
  char c = NextSpinnerChar();
  if (!app->StatusSeen(true)) return;
  size_t n = std::strlen(path);
  if (n < 72) {
    app->PrintStatusForced("%c %3.0f%% %s\r", c, percent, path);
  } else {
    app->PrintStatusForced("%c %3.0f%% ...%s\r", c, percent, path + (n > 75 ? n - 75 : 0));
  }
}

}  // namespace

u32 UpdateStatus(u32 event, const char* path, u64 done, u64 total, void* user) {
  auto* app = static_cast<COMMAND_APP*>(user);
  if (!app) return ZK_NOT_SUPPORTED;
  if (!path) path = "";
  if (event & ST_SHORT_NAME) {
    // Named again in the line of the entry that follows.
    app->shortNameOf = path;
    return app->CheckAbort();
  }
  if (event & ST_FAILED) {
    // No operation bit is left once the flags are masked off, so the failure came from the search
    // itself. A failed copy of a directory records 0, of a file 1; ST_TOO_LONG wins over both and
    // over the search.
    const bool search = (event & ~(ST_FAILED | ST_DIRECTORY | ST_EXCLUDED)) == 0;
    app->SetFailedItem(path, (event & ST_TOO_LONG) ? FE_FAILED_TOO_LONG
                             : search                ? FE_FAILED_SEARCH
                             : (event & ST_DIRECTORY) ? 0
                                                      : 1);
    return 0;
  }
  const u32 base = event & ~(ST_FAILED | ST_DIRECTORY | ST_EXCLUDED);
  if (event & ST_EXCLUDED) {
    if (base != ST_COPIED && base != ST_MOVED && base != ST_DELETED && base != ST_TREE_REMOVED) {
      app->PrintLine("%s", "Case not handled in UpdateStatus");
      return ZK_NOT_SUPPORTED;
    }
    // An excluded directory is named but not counted; an excluded file passes without a line.
    if (event & ST_DIRECTORY) app->PrintLine("Excluding Directory %s", path);
  } else if (event & ST_DIRECTORY) {
    if (base == ST_COPIED || base == ST_MOVED) {
      app->PrintLine("\tMkdir   %s", path);
    } else if (base == ST_DELETED) {
      app->PrintLine("\tRmdir   %s", path);
    } else if (base == ST_TREE_REMOVED) {
      SpinnerLine(app, path);
    } else {
      app->PrintLine("\tDIR %s", path);
    }
    ++app->dirsDone;
  } else {
    // Inside a tree operation a deleted file is neither printed nor counted, but the abort check
    // still runs.
    if (base == ST_DELETED && app->inTreeOperation) return app->CheckAbort();
    switch (base) {
      case ST_COPY_BYTES:
        CopyProgressLine(app, path, done, total);
        break;
      case ST_COPIED:
      case ST_MOVED:
        if (!app->shortNameOf.empty()) {
          app->PrintLine("\tCopied  %s (short name of \"%s\", a name the code page cannot show)", path,
                         app->shortNameOf.c_str());
          // Cleared after one use, or the next copied file would be printed with this one's long
          // name.
          app->shortNameOf.clear();
          ++app->filesDone;
          break;
        }
        app->PrintLine("\tCopied  %s", path);
        ++app->filesDone;
        break;
      case ST_DELETED:
        app->PrintLine("\tDeleted %s", path);
        ++app->filesDone;
        break;
      case ST_TREE_REMOVED:
        SpinnerLine(app, path);
        ++app->filesDone;
        break;
      default:
        app->PrintLine("%s", "Case not handled in UpdateStatus");
        return ZK_NOT_SUPPORTED;
    }
  }
  return app->CheckAbort();
}
