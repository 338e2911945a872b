// Replies of a remote-disk agent: the input is what the agent sends. A read, a
// write and a surface test of a remote disk take their answers from it in turn;
// none may crash, hang or add a bad sector outside the tested range.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/Remote.h"
#include "engine/fsbase/BadSect.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Answers from the input, in order; an exhausted input is a closed line.
struct ScriptedAgent : REMOTE_DISK_CONNECTION {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  ScriptedAgent(const uint8_t* d, size_t n) : data(d), size(n) {}
  ZKSTATUS SendAll(const void*, u32, u32) override { return ZK_OK; }
  ZKSTATUS ReceiveAll(void* buffer, u32 length, u32) override {
    if (size - at < length) return ZK_SOCKET_READ_FAILED;
    std::memcpy(buffer, data + at, length);
    at += length;
    return ZK_OK;
  }
  ZKSTATUS IoControl(u32, u32* argument) override {
    *argument = static_cast<u32>(size - at);
    return ZK_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedAgent agent(data, size);
  DISK_INFO di;
  di.Flags = DI_REMOTE;
  di.DiskNumber = DISK_NUMBER_REMOTE;
  di.Connection = &agent;
  di.RemoteDiskId = 1;
  std::vector<u8> buffer(8 * 512);
  (void)phyRead(&di, 10, buffer.data(), 8);  // the replies decide: only a crash counts
  (void)phyWrite(&di, 10, buffer.data(), 8);  // the replies decide: only a crash counts
  PART_INFO pi;
  std::memset(&pi, 0, sizeof pi);
  pi.Flags = PI_VALID;
  pi.Disk = &di;
  pi.NumSects = 100000;
  u32 handle = 0;
  if (zkLogOpen(&pi, &handle) == ZK_OK) {
    BAD_SECT_LIST list;
    (void)list.TestSects(handle, 500, 200, 0, 0xFFFFFFFF);  // the replies decide: the list is checked below
    for (u32 i = 0; i < list.GetCount(); ++i) {
      u32 s = list.GetAt(i);
      if (s < 500 || s >= 700) {
        std::fprintf(stderr, "bad sector %u outside the tested range\n", s);
        std::abort();
      }
    }
    (void)zkLogClose(handle);  // an open handle: it closes
  }
  di.Connection = nullptr;
  return 0;
}
