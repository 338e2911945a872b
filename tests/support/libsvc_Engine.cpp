/*
 * Runs an engine session from configuration to log read-back. The constructor sets environment and
 * switches first, because a start may follow at once; Stop() tears the session down before reading
 * the log. The destructor goes through Stop() too, then clears the environment for the next test.
 */
#include "libsvc_Engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "disk_Engine.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/ZkLib.h"
#include "platform/Config.h"

namespace zktest {

LibsvcEngine::LibsvcEngine(const TempDir& dir, const std::string& disks, const char* winver,
                           const std::vector<std::pair<std::uint32_t, const char*>>& switches,
                           bool start)
    : log_(dir.File("debug.txt")) {
  setenv("ZK_WINVER", winver, 1);
  unsetenv("ZK_DRIVES");
  SetDiskEnvironment(dir, disks);
  auto* session = new EngineSession();
  session_ = session;
  session->SetSwitch(SW_DBG, log_.c_str());
  session->SetSwitch(SW_LVL, "5");
  for (const auto& [id, value] : switches) session->SetSwitch(id, value);
  if (g_dbgMgr) {
    DbgTestResetWriter();
    EXPECT_EQ(g_dbgMgr->Init(), ZK_OK);
  }
  // Without start, status keeps its initial 0 until the test calls Start().
  if (start) status = Start();
}

std::uint32_t LibsvcEngine::Start() {
  status = static_cast<EngineSession*>(session_)->Start();
  return status;
}

std::string LibsvcEngine::Stop() {
  // A null session_ marks an engine already stopped: a second call only reads the log again.
  if (session_) {
    delete static_cast<EngineSession*>(session_);
    session_ = nullptr;
    if (g_DiskList) {
      EXPECT_EQ(zkLibClose(), ZK_OK);
    }
  }
  return LibsvcReadText(log_);
}

LibsvcEngine::~LibsvcEngine() {
  Stop();
  unsetenv("ZK_WINVER");
  unsetenv("ZK_DISKS");
  // Comes after the unsetenv calls, so that the reload finds the variables gone.
  platform::ReloadConfig();
}

std::string LibsvcReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zktest
