// Remote disks over TCP. Not yet built: no remote disk can be opened, so the disk
// list holds local disks only. The connection offers the three socket operations
// that sector I/O uses; until the socket layer exists they fail.
#pragma once
#include "engine/core/ZkTypes.h"

struct REMOTE_DISK_CONNECTION {
  virtual ~REMOTE_DISK_CONNECTION() = default;
  // Whole-buffer transfers: 202 "Socket read failed", 203 "Socket write failed".
  virtual ZKSTATUS ReceiveAll(void* buffer, u32 length, u32 flags);
  virtual ZKSTATUS SendAll(const void* buffer, u32 length, u32 flags);
  // Command 1: the number of received bytes waiting.
  virtual ZKSTATUS IoControl(u32 command, u32* argument);
};

// Drops every remote disk at engine stop; nothing to do while none can be opened.
ZKSTATUS ClearRemoteDisks();
