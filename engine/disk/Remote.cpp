// Remote-disk set-up and removal (see Remote.h).
#include "engine/disk/Remote.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/ZkLib.h"

u32 g_RemoteTimeout = 30000;

namespace {

bool startedHere = false;

// A record the engine can use: heads, sectors per track 1-63 and a size.
bool UsableRecord(const u8* r) {
  u16 heads = Le16(r + 6), spt = Le16(r + 8);
  return heads != 0 && spt >= 1 && spt <= 63 && Le32(r + 18) != 0;
}

// Removes every remote disk of one connection.
ZKSTATUS RemoveDisksOf(REMOTE_DISK_CONNECTION* con) {
  for (DISK_INFO* di = g_DiskList; di;) {
    DISK_INFO* next = di->Next;
    if ((di->Flags & DI_REMOTE) && di->Connection == con) {
      di->Connection = nullptr;
      ZKSTATUS rc = RemoveDiskInfo(di);
      if (rc != ZK_OK) return rc;
    }
    di = next;
  }
  return ZK_OK;
}

// Steps up to the agent's disk records; peer gets the connected address.
ZKSTATUS SetUp(REMOTE_DISK_CONNECTION* con, const char* address, Progress* progress,
               std::vector<u8>& records, u32* peerAddress) {
  u32 one = 1;
  ZKSTATUS rc = con->SetOption(1, &one, sizeof one, 0);  // keep-alive
  if (rc != ZK_OK) return rc;
  // A silent agent must not hang the engine: every transfer has a time-out.
  rc = con->SetTimeouts(g_RemoteTimeout);
  if (rc != ZK_OK) return rc;
  // The percent calls only show the steps; each step's own status decides.
  (void)progress->SetPercent(13);
  u32 sendBuffer = 16384;
  rc = con->SetOption(5, &sendBuffer, sizeof sendBuffer, 0);
  if (rc != ZK_OK) return rc;
  // A write is two sends and then a wait for the answer: without this the second
  // small send waits for the delayed acknowledgement of the first.
  rc = con->SetOption(7, &one, sizeof one, 1);  // TCP no-delay
  if (rc != ZK_OK) return rc;
  (void)progress->SetPercent(25);
  rc = con->Connect(REMOTE_DISK_PORT, address);
  if (rc != ZK_OK) return rc;
  (void)progress->SetPercent(38);
  NET_ADDRESS peer{};
  u32 size = sizeof peer;
  rc = con->GetPeerName(&peer, &size);
  if (rc != ZK_OK) return rc;
  (void)progress->SetPercent(50);
  u8 request[8] = {1, 0, 0, 0, 8, 0, 0, 0};
  rc = con->SendAll(request, sizeof request, 0);
  if (rc != ZK_OK) return rc;
  (void)progress->SetPercent(63);
  u8 reply[13];
  rc = con->ReceiveAll(reply, sizeof reply, 0);
  if (rc != ZK_OK) return rc;
  (void)progress->SetPercent(75);
  (void)progress->SetPercent(88);
  u32 type = Le32(reply);
  if (type != 2) {
    DbgLog(5, "invalid message type (%d)\n", type);
    return ZK_MESSAGE_TYPE_INVALID;
  }
  u32 n = reply[12];
  try {
    records.assign(static_cast<size_t>(n) * REMOTE_RECORD_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return ZK_NO_MEMORY;
  }
  if (n) {
    rc = con->ReceiveAll(records.data(), n * REMOTE_RECORD_SIZE, 0);
    if (rc != ZK_OK) return rc;
  }
  (void)progress->SetPercent(100);
  // The agent's geometry is used for every sector address: check all before any is added.
  for (u32 i = 0; i < n; ++i) {
    if (!UsableRecord(records.data() + i * REMOTE_RECORD_SIZE)) {
      DbgLog(5, "remote disk record %lu has an unusable geometry\n", i);
      return ZK_MESSAGE_TYPE_INVALID;
    }
  }
  *peerAddress = peer.Address;
  return ZK_OK;
}

}  // namespace

ZKSTATUS InitRemoteDisk(const char* address, REMOTE_CLOSE_CALLBACK onClose, void* instance) {
  DbgTraceEnter("InitRemoteDisk", 0, "Remote", __LINE__, 0);
  Progress* progress = new (std::nothrow) Progress();
  if (!progress) {
    DbgTraceExit("InitRemoteDisks", 3);
    return ZK_NO_MEMORY;
  }
  progress->SetRange(0, 10);
  ZKSTATUS rc = ZK_OK;
  // ParseDottedQuad's answer for a bad text is also 255.255.255.255; 0.0.0.0 is nowhere.
  if (!IsDottedQuad(address) || ParseDottedQuad(address) == 0) rc = ZK_BAD_PARAMETER;
  if (rc == ZK_OK && !NetIsStarted()) {
    rc = NetStartup(instance);
    if (rc == ZK_OK) startedHere = true;
  }
  REMOTE_DISK_CONNECTION* con = nullptr;
  std::vector<u8> records;
  std::vector<DISK_INFO*> added;
  if (rc == ZK_OK) {
    con = new (std::nothrow) REMOTE_DISK_CONNECTION(onClose);
    if (!con) rc = ZK_NO_MEMORY;
  }
  if (rc == ZK_OK) rc = con->Open(NET_FAMILY_IPV4, NET_STREAM, NET_EV_CLOSE, NET_MODE_WINDOW);
  u32 peer = 0;
  if (rc == ZK_OK) rc = SetUp(con, address, progress, records, &peer);
  if (rc == ZK_OK) {
    u32 n = static_cast<u32>(records.size() / REMOTE_RECORD_SIZE);
    progress->SetRange(10, 20);
    for (u32 i = 0; i < n && rc == ZK_OK; ++i) {
      DISK_INFO* di = nullptr;
      u32 position = 0;
      rc = AddDiskInfo(&di, &position);
      if (rc != ZK_OK) break;
      added.push_back(di);
      di->ImportRemoteRecord(
          reinterpret_cast<const REMOTE_DISK_RECORD*>(records.data() + i * REMOTE_RECORD_SIZE));
      di->Connection = con;
      di->Flags |= DI_REMOTE;
      std::snprintf(di->PeerAddress, sizeof di->PeerAddress, "%s", FormatDottedQuad(peer));
      rc = InitDi(di, position, 32);
      if (rc == ZK_OK) (void)progress->SetPercent((i + 1) * 100 / n);  // shows the step only
    }
    if (rc == ZK_OK) {
      progress->SetRange(20, 100);
      rc = enInitializeEngine(1);
    }
  }
  (void)progress->SetPercent(100);  // shows the step only
  if (rc != ZK_OK && con) {
    // The disks of a failed set-up go with its connection: none may use it later.
    for (DISK_INFO* di : added) {
      di->Connection = nullptr;
      (void)RemoveDiskInfo(di);  // added above, so in the list; the set-up's failure stands
    }
    delete con;
  }
  delete progress;
  DbgTraceExit("InitRemoteDisks", rc);
  return rc;
}

ZKSTATUS ClearRemoteDisks() {
  ZKSTATUS rc = ZK_OK;
  // One connection at a time, until no remote disk is left.
  for (;;) {
    REMOTE_DISK_CONNECTION* con = nullptr;
    bool any = false;
    for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
      if (di->Flags & DI_REMOTE) {
        con = di->Connection;
        any = true;
        break;
      }
    }
    if (!any) break;
    rc = RemoveDisksOf(con);
    if (rc != ZK_OK) return rc;
    delete con;
  }
  if (startedHere) {
    startedHere = false;
    rc = NetCleanup();
  }
  return rc;
}
