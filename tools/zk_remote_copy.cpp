// Copies one file out of the first partition of a disk image served as a remote
// disk over loopback: the test agent serves the image on its own 127.0.0.x address
// in this process, the engine reaches it through InitRemoteDisk. For bench/.
//   zk_remote_copy IMAGE 'PATH\IN\PARTITION' OUTFILE
#include <cstdio>
#include <cstdlib>

#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/Remote.h"
#include "engine/fileaccess/FileAccess.h"
#include "remote_Agent.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zk_remote_copy IMAGE 'PATH\\IN\\PARTITION' OUTFILE\n");
    return 2;
  }
  unsetenv("ZK_DISKS");
  zktest::RemoteAgent agent({argv[1]});
  if (!agent.ok()) {
    std::fprintf(stderr, "no loopback address for the agent\n");
    return 1;
  }
  ZKSTATUS rc = enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN,
                                      0, 0);
  if (rc == ZK_OK) rc = enStartEngine(0);
  if (rc == ZK_OK) rc = InitRemoteDisk(agent.address().c_str(), nullptr, nullptr);
  PART_INFO* pi = nullptr;
  for (DISK_INFO* di = g_DiskList; di && !pi; di = di->Next)
    for (PART_INFO* p = di->FirstPi; p && !pi; p = p->Next)
      if ((di->Flags & DI_REMOTE) && p->Kind != PK_FREE && p->Kind != PK_EXTENDED) pi = p;
  if (rc == ZK_OK && !pi) rc = ZK_AT_END;
  if (rc == ZK_OK) rc = zkFileCopy(argv[2], pi, argv[3], nullptr, 0, 0, 0, nullptr);
  ZKSTATUS stop = enStopEngine();
  enDestroyEngineGlobals();
  if (rc == ZK_OK) rc = stop;
  if (rc != ZK_OK) std::fprintf(stderr, "zk_remote_copy: status %u\n", static_cast<u32>(rc));
  return rc == ZK_OK ? 0 : 1;
}
