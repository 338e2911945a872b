// Status lines of long operations: the file-access layer's status events, the
// engine's progress records, the listing's progress line and the elapsed time.
#pragma once
#include "engine/core/ZkTypes.h"

class ENGINE_CONTROL;

// Status events of the file-access layer (low bits) and their flags.
constexpr u32 ST_COPY_BYTES = 1;
constexpr u32 ST_COPIED = 2;
constexpr u32 ST_MOVED = 4;
constexpr u32 ST_DELETED = 8;
constexpr u32 ST_TREE_REMOVED = 16;
constexpr u32 ST_APPEND_BYTES = 32;
constexpr u32 ST_EXCLUDED = 0x20000000;
constexpr u32 ST_DIRECTORY = 0x40000000;
constexpr u32 ST_FAILED = 0x80000000;
constexpr u32 ST_SHORT_NAME = 0x10000000;
constexpr u32 ST_TOO_LONG = 0x08000000;

// The file-access layer's status callback; user is the COMMAND_APP. 0 go on,
// 7 cancel, 1 an event it does not know.
u32 UpdateStatus(u32 event, const char* path, u64 done, u64 total, void* user);

// The engine progress monitor's host callback; 1 when the run is to stop.
u32 ProgressCallback(u32 event, u32 cancelAllowed, u32 levels, u32 textMask, u32 valueMask);

// The engine-progress host object: made when the engine control first sets the
// engine up, it installs ProgressCallback with at most 4 levels; its destructor
// removes it.
class PROGRESS_DISPLAY {
 public:
  explicit PROGRESS_DISPLAY(ENGINE_CONTROL* control);
  virtual void Begin();
  virtual void End();
  virtual void Reserved1();
  virtual void Reserved2();
  virtual ~PROGRESS_DISPLAY();
  virtual bool IsActive();
};

// The spinner's characters, shared by the process; each call moves it one place.
char NextSpinnerChar();

// The engine-progress line for levels with texts and percents (the drawing part
// of ProgressCallback): at most 79 columns, padded to them.
struct PROGRESS_LEVEL {
  char text[80];
  u32 percent;
};
void FormatProgressLine(const char* timeText, PROGRESS_LEVEL* levels, u32 count, char* line,
                        u32 size);
// "%d:%02d" below an hour, "%d:%02d:%02d" from it.
void FormatProgressTime(u32 seconds, char* buffer, u32 size);

// "%2u:%02u" below an hour, else "%u:%02u:%02u"; a buffer too small gets "#"s.
// Answers the length written.
u32 FormatElapsed(u64 seconds, char* buffer, u32 size);

// The last engine-progress line, as drawn, or as it would have been drawn when no
// one could see it (then formed on this call); "" before the first.
const char* LastProgressLine();

// Test seam: the clock of the progress line in seconds (none: the steady clock).
void SetProgressClock(double (*clock)());
