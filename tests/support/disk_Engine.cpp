/*
 * Runs the engine over disk images for tests. SetDiskEnvironment comes first, as it names the
 * images and makes the host layer reload its settings; an EngineSession then creates the engine's
 * globals, and after Start PartitionAt can search the disk list for a record to open. The image
 * makers return the path, or an empty string when a step fails.
 */
#include "disk_Engine.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"
#include "platform/Config.h"

namespace zktest {

void SetDiskEnvironment(const TempDir& dir, const std::string& disks, const std::string& faults) {
  // Empty texts unset the variables, so values from an earlier test do not carry over.
  if (disks.empty())
    unsetenv("ZK_DISKS");
  else
    setenv("ZK_DISKS", disks.c_str(), 1);
  if (faults.empty())
    unsetenv("ZK_FAULTS");
  else
    setenv("ZK_FAULTS", faults.c_str(), 1);
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  platform::ReloadConfig();
}

bool MarkPreferenceSector(const std::string& image) {
  std::string sector = ReadSectors(image, 10, 1);
  if (sector.size() != 512) return false;
  const unsigned char mark[4] = {0xC2, 0x8F, 0x02, 0x94};
  for (int i = 0; i < 4; ++i) sector[396 + i] = static_cast<char>(mark[i]);
  return WriteSectors(image, 10, sector);
}

EngineSession::EngineSession()
    : created_(enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN, 0,
                                     0)) {}

// The engine is stopped while its globals still exist, and only then are they destroyed.
EngineSession::~EngineSession() {
  (void)enStopEngine();  // cleanup: 33 when a test leaves a restart pending on purpose
  enDestroyEngineGlobals();
}

void EngineSession::SetSwitch(std::uint32_t id, const char* value) {
  if (!g_switchSet) return;
  g_switchSet->Enable(id);
  EXPECT_EQ(g_switchSet->Set(id, value), ZK_OK) << "switch " << std::hex << id;
}

std::uint32_t EngineSession::Start() { return enStartEngine(0); }

std::string MakePrimariesImage(const TempDir& dir) {
  std::string image = dir.File("primaries.img");
  // An empty size takes the rest of the disk: of 16384 sectors, the second partition gets the
  // 10240 from 6144 on.
  if (!MakeImage(image, 8u << 20, "label: dos\n2048,4096,6\n6144,,c\n")) return "";
  if (!MarkPreferenceSector(image)) return "";
  return image;
}

std::string MakeLogicalsImage(const TempDir& dir) {
  std::string image = dir.File("logicals.img");
  // The extended partition takes everything from 6144 on, so the three lines after it fall inside
  // and become logical partitions.
  if (!MakeImage(image, 16u << 20,
                 "label: dos\n2048,4096,6\n6144,,5\n8192,2048,83\n12288,2048,82\n16384,,c\n"))
    return "";
  if (!MarkPreferenceSector(image)) return "";
  return image;
}

FAT_FILESYSTEM* OpenFatFileSystem(PART_INFO* pi, FILESYSTEM_BASE** base) {
  *base = nullptr;
  if (!pi || OpenFileSystem(pi, base, FS_MODE_SHARED, 0, nullptr) != ZK_OK) {
    *base = nullptr;   // nothing to give back
    return nullptr;
  }
  // For another kind of file system the result is null but *base stays open, so the caller closes
  // base whenever it is not null.
  return dynamic_cast<FAT_FILESYSTEM*>(*base);
}

// The first match in list order wins when several disks have a partition at the same sector.
PART_INFO* PartitionAt(std::uint32_t start) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

}  // namespace zktest
