// The timing report of the debug log.
#include <cstdio>
#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/core/Timer.h"
#include "engine/disk/Cache.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "platform/System.h"

namespace {

// Writes timer and disk cache figures to the debug log, and restarts those figures for a new
// section. The report calibrates the timer registry once, stops the two total timers, lists
// finished and running timers between BeginReport and EndReport, then zeroes the totals before
// going through the disk list. The reset clears the registry and each disk cache's counters.
bool s_cpuSpeedShown = false;

}  // namespace

void enLogTimingStats(const char* title, u32 featureMask) {
  // The report only goes to the logs; without one, its timer calibration would
  // only cost its two seconds of sleep.
  auto open = [](const DEBUG_FILE* f) { return f && f->IsOpen(); };
  // One open log is enough. Returning here also leaves s_cpuSpeedShown unset, so calibration waits
  // for the first report that has a log.
  if (!g_dbgMgr || (!open(g_dbgMgr->GetDebugLog()) && !open(g_dbgMgr->GetScriptLog()))) return;
  TIMER_REGISTRY* reg = GetTimerRegistry();
  if (reg && !s_cpuSpeedShown) {
    s_cpuSpeedShown = true;
    reg->Calibrate();
    double spt = reg->GetSecondsPerTick();
    // The inverse of seconds per tick is ticks per second: 0.0000000005 gives 2000.0 MHz. Zero is
    // tested first to avoid dividing by it.
    DbgLog(4, "CPU Speed: %.1f MHz\n", spt > 0 ? 1.0 / spt * 0.000001 : 0.0);
  }
  if (title && *title) DbgLog(4, "%s\n", title);
  if (reg) {
    if (g_ProgramTotalTimer) g_ProgramTotalTimer->StopUnchecked();
    if (g_SectionTotalTimer) g_SectionTotalTimer->StopUnchecked();
    DbgLog(4, "Timing Data\n");
    reg->BeginReport();
    for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t)) {
      // A timer with a mask bit outside featureMask is skipped: mask 5 against feature 4 leaves
      // bit 1. Mask 0 passes with any feature set.
      if (t->GetCalls() == 0 || (t->GetMask() & ~featureMask) != 0) continue;
      double secs = t->GetSeconds();
      if (t->GetCalls() > 1)
        DbgLog(4, "  %-18s:%7d %10.3f %10.6f\n", t->GetName(), t->GetCalls(), secs,
               secs / t->GetCalls());
      else
        DbgLog(4, "  %-18s:%7d %10.3f\n", t->GetName(), t->GetCalls(), secs);
    }
    // Delays the heading until a running timer passes the filter, so it never stands alone.
    bool first = true;
    for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t)) {
      if (t->GetRunning() == 0 || (t->GetMask() & ~featureMask) != 0) continue;
      if (first) DbgLog(4, "Running Timers\n");
      first = false;
      DbgLog(4, "  %-18s:%7d\n", t->GetName(), t->GetRunning());
    }
    reg->EndReport();
    if (g_ProgramTotalTimer) g_ProgramTotalTimer->ZeroTotals();
    if (g_SectionTotalTimer) g_SectionTotalTimer->ZeroTotals();
  }
  // Counts disks without a cache too, so a disk keeps its list position as its number.
  int number = 1;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next, ++number) {
    if (!di->Cache) continue;
    u32 hits = 0, missed = 0, full = 0, partial = 0, misses = 0;
    di->Cache->GetStats(&hits, &missed, &full, &partial, &misses);
    DbgLog(4, "Disk %d Cache\n  Cache Hits:   Sectors: %8u       Calls: %8u\n", number, hits, full);
    DbgLog(4, "  Partial Hits:          %8s       Calls: %8u\n  Cache Misses: Sectors: %8u       "
              "Calls: %8u\n",
           "", partial, missed, misses);
  }
}

void enResetTimingStats() {
  if (TIMER_REGISTRY* reg = GetTimerRegistry()) reg->ResetAll();
  // Started after ResetAll, so the new section is timed from cleared figures.
  if (g_SectionTotalTimer) g_SectionTotalTimer->Start();
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    if (di->Cache) di->Cache->ResetStats();
}
