// The disk library opened over one image (zkLibOpen over ZK_DISKS), with the debug
// log written to a file of the test when asked, for the table tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/ZkLib.h"
#include "platform/Config.h"
#include "support/TestSupport.h"

namespace ptedit_test {

class LibSession {
 public:
  // log: path of a debug log to write (empty: none). switches: set before the open.
  LibSession(const zktest::TempDir& dir, const std::string& image, const std::string& log = "",
             std::vector<u32> switches = {}) {
    setenv("ZK_STATE", dir.File("state").c_str(), 1);
    setenv("ZK_DISKS", image.c_str(), 1);
    unsetenv("ZK_FAULTS");
    platform::ReloadConfig();
    LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false);
    set_ = new SWITCH_SET();
    g_switchSet = set_;
    for (u32 id : switches) {
      set_->Enable(id);
      EXPECT_EQ(set_->Set(id, nullptr), ZK_OK);
    }
    if (!log.empty()) {
      set_->Enable(SW_DBG);
      EXPECT_EQ(set_->Set(SW_DBG, log.c_str()), ZK_OK);
      mgr_ = new DbgMgr();
      g_dbgMgr = mgr_;
      DbgTestResetWriter();
      EXPECT_EQ(mgr_->Init(), ZK_OK);
    }
    status = zkLibOpen();
  }
  ~LibSession() {
    Close();
    g_switchSet = nullptr;
    delete set_;
    unsetenv("ZK_STATE");
    unsetenv("ZK_DISKS");
  }
  // Closes the library and the debug log (which is written out then).
  void Close() {
    if (open_) {
      EXPECT_EQ(zkLibClose(), ZK_OK);
    }
    open_ = false;
    if (mgr_) {
      mgr_->Uninit();
      g_dbgMgr = nullptr;
      delete mgr_;
      mgr_ = nullptr;
    }
  }
  DISK_INFO* disk0() const {
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      if (di->DiskNumber == 0) return di;
    return nullptr;
  }
  // The record of a kind (any kind when kind is 255) starting at a sector.
  PART_INFO* At(u32 start, u8 kind = 255) const {
    DISK_INFO* di = disk0();
    for (PART_INFO* pi = di ? di->FirstPi : nullptr; pi; pi = pi->Next)
      if (pi->StartSect == start && (kind == 255 || pi->Kind == kind)) return pi;
    return nullptr;
  }
  ZKSTATUS status = 0;

 private:
  SWITCH_SET* set_ = nullptr;
  DbgMgr* mgr_ = nullptr;
  bool open_ = true;
};

}  // namespace ptedit_test
