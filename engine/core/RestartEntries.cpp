// The engine's restart entries: the restart and the boot-time batch.
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/LibServices.h"

namespace {

// Forwards a restart and a boot-time batch to the disk library, adding the log and debug log paths
// that the switches and debug manager supply.
constexpr u32 kPathMax = 260;

}  // namespace

ZKSTATUS enReboot(u32) {
  DbgPrintf("\nenReboot ...");
  return zkReboot();
}

ZKSTATUS enBootAndProcessBatch(const char* batchPath) {
  if (!batchPath) return ZK_BAD_PARAMETER;
  char log[kPathMax] = {};
  // Stays null unless SW_LOG is set and its value fits log.
  const char* logPath = nullptr;
  if (g_switchSet && g_switchSet->IsSet(SW_LOG) &&
      g_switchSet->GetString(SW_LOG, log, sizeof log) == ZK_OK)
    logPath = log;
  const char* debugPath = g_dbgMgr ? g_dbgMgr->GetDebugLogPath() : nullptr;
  return zkBootAndProcessBatch(batchPath, logPath, debugPath);
}
