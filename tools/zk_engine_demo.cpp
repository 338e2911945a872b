// Starts the engine over the disks of ZK_DISKS, prints the disks and the partition
// records it found, and stops it again.
#include <cstdio>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "platform/Config.h"

// Walks the engine's own linked lists, disks on the outside and each disk's partition records on
// the inside, and prints one table per disk. The order of calls matters: configuration check,
// globals, start, listing, stop, then destruction of the globals. A failure before the listing
// goes to stderr and ends with exit code 1, undoing only the steps already attempted.
int main() {
  std::string configError = platform::ConfigError();
  if (!configError.empty()) {
    std::fprintf(stderr, "%s\n", configError.c_str());
    return 1;
  }
  ZKSTATUS rc = enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN,
                                      0, 0);
  if (rc != ZK_OK) {
    std::fprintf(stderr, "The engine could not be set up (status %u).\n", static_cast<u32>(rc));
    return 1;
  }
  // Set between creating the globals and starting the engine, so the level already holds during
  // the start.
  if (g_dbgMgr) g_dbgMgr->SetLevel(4);
  rc = enStartEngine(0);
  if (rc != ZK_OK) {
    std::fprintf(stderr, "The engine did not start (status %u).\n", static_cast<u32>(rc));
    (void)enStopEngine();  // already failing: the start's failure is said
    enDestroyEngineGlobals();
    return 1;
  }

  const platform::Config& config = platform::GetConfig();
  DISK_INFO* head = nullptr;
  (void)enGetDiskList(&head);  // always ZK_OK: no list leaves head null
  if (!head) std::printf("No disks (set ZK_DISKS to a list of disk images).\n");
  for (DISK_INFO* di = head; di; di = di->Next) {
    // The disk number indexes the configured disks, so the bound check keeps a disk without an
    // entry there from reading past the end; its path prints empty.
    const char* path = di->DiskNumber < config.disks.size() ? config.disks[di->DiskNumber].path.c_str()
                                                            : "";
    std::printf("Disk %u: %s\n", static_cast<unsigned>(di->DiskNumber), path);
    // 2048 sectors of 512 bytes make 1 MiB; the division drops the rest, so 4095 sectors print as
    // 1 MiB.
    std::printf("  %u sectors (%u MiB), %u cylinders, %u heads, %u sectors per track%s\n",
                di->DiskSects, di->DiskSects / 2048, di->Cylinders,
                static_cast<unsigned>(di->Heads), static_cast<unsigned>(di->SectorsPerTrack),
                (di->Flags & DI_READ_ONLY) ? ", read-only" : "");
    std::printf("  %-3s %-7s %10s %10s  %-4s %-12s %s\n", "#", "place", "start", "sectors", "type",
                "kind", "label");
    unsigned n = 0;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      // Kind is tested before the flag, so a record marked PI_LOGICAL still prints as free, ext or
      // epbr when its kind says so.
      const char* place = pi->Kind == PK_FREE       ? "free"
                          : pi->Kind == PK_EXTENDED ? "ext"
                          : pi->Kind == PK_EPBR     ? "epbr"
                          : (pi->Flags & PI_LOGICAL) ? "logical"
                                                     : "primary";
      const char* kind = GetFileSystemKindName(pi->Kind);
      std::printf("  %-3u %-7s %10u %10u  0x%02X %-12s %s\n", ++n, place, pi->StartSect,
                  pi->NumSects, static_cast<unsigned>(pi->Type), *kind ? kind : "-", pi->Label);
    }
  }
  // The listing must be finished by here, as it follows pointers into the engine's lists.
  rc = enStopEngine();
  enDestroyEngineGlobals();
  if (rc != ZK_OK) {
    std::fprintf(stderr, "The engine did not stop cleanly (status %u).\n", static_cast<u32>(rc));
    return 1;
  }
  return 0;
}
