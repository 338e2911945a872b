/*
 * Builds the JSON for two partitions and their volumes, has the generator write it into a pair of
 * image files, then saves, restores and opens the result. Save has to run before Restore or
 * NwCopyV5, since both read the .saved files it makes. NwOpenVolume searches g_DiskList, so it
 * needs a started engine over the images.
 */
#include "nw_Volumes.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/VolumeSegment.h"
#include "fs/netware/NetWareFs.h"
#include "platform/Faults.h"

namespace zktest {

std::string NwStandardVolumes(const std::string& sys, const std::string& v5) {
  // The SYS segment on the first partition ends at 160 + 4800 = 4960, exactly where V5 begins, so
  // resizing one means moving the other. The comma before extra keys is added here, unlike aKeys
  // and bKeys, which bring their own.
  return "[{\"name\":\"SYS\",\"shift\":3,\"segs\":[[0,160,4800],[1,160,4000]],\"dirblocks\":2,"
         "\"files\":[{\"name\":\"A.TXT\",\"blocks\":3},{\"name\":\"D\",\"dir\":1},"
         "{\"name\":\"B\",\"kind\":1,\"blocks\":2,\"parent\":3},"
         "{\"name\":\"OLD\",\"blocks\":2,\"deleted\":1},{\"name\":\"K2\",\"kind\":2},"
         "{\"name\":\"E\",\"blocks\":0}]" +
         (sys.empty() ? "" : "," + sys) +
         "},{\"name\":\"V5\",\"shift\":5,\"segs\":[[0,4960,6400]],"
         "\"files\":[{\"name\":\"X\",\"blocks\":4},{\"name\":\"Y\",\"blocks\":1,\"deleted\":32}]" +
         (v5.empty() ? "" : "," + v5) + "}]";
}

NwVolumes::NwVolumes(const TempDir& dir, const std::string& vols, const std::string& aKeys,
                     const std::string& bKeys) {
  a = dir.File("a.img");
  b = dir.File("b.img");
  const std::string table =
      "label: dos\n" + std::to_string(kNwStart) + "," + std::to_string(kNwSects) + ",65\n";
  for (const std::string& image : {a, b})
    if (!MakeImage(image, 8u << 20, table) || !MarkPreferenceSector(image)) return;
  auto part = [](const std::string& image, int id, const std::string& keys) {
    return "{\"image\":\"" + image + "\",\"start\":" + std::to_string(kNwStart) +
           ",\"sects\":" + std::to_string(kNwSects) + ",\"id\":" + std::to_string(id) +
           ",\"area\":" + std::to_string(kNwArea) + keys + "}";
  };
  // Query reads through this plain description; the extra keys go only into the layout given to
  // the generator.
  parts = Cat({"[", part(a, 0x1111, ""), ",", part(b, 0x2222, ""), "]"});
  const std::string layout = Cat({"[", part(a, 0x1111, aKeys), ",", part(b, 0x2222, bKeys), "]"});
  ok_ = NwMakeVolumes("{\"parts\":" + layout + ",\"vols\":" + vols + "}");
}

bool NwVolumes::Save() const {
  return Run("cp --sparse=always " + Quote(a) + " " + Quote(a + ".saved") + " && cp --sparse=always " + Quote(b) +
             " " + Quote(b + ".saved")).status == 0;
}

bool NwVolumes::Restore() const {
  return Run("cp --sparse=always " + Quote(a + ".saved") + " " + Quote(a) + " && cp --sparse=always " +
             Quote(b + ".saved") + " " + Quote(b)).status == 0;
}

// A failed ASSERT returns from this function only, leaving rc and writes untouched, so callers
// should preset both.
void NwCopyV5(const NwVolumes& images, std::uint32_t into, std::uint32_t moving, std::uint32_t cut,
              const std::string& faults, ZKSTATUS* rc, u64* writes) {
  ASSERT_TRUE(images.Restore());
  TempDir run;
  NwEngine engine(run, images.disks(), faults);
  ASSERT_EQ(engine.started(), ZK_OK);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(engine.At(kNwStart, into), &fs), ZK_OK);
  *rc = NetWareCopyVolume("V5", kNwLocalKey, fs, nullptr, moving, 0, 0);
  CloseNetWareFs(&fs);
  *writes = platform::WritesDone(cut);
}

std::unique_ptr<NETWARE_VOLUME> NwOpenVolume(const char* name) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
        char other[16];
        s->GetName(other);
        // The first segment with the name decides, and the walk ends there, so it never continues
        // over a list that the removal has changed.
        if (std::strcmp(other, name) != 0) continue;
        // The engine's own volume of that name lets its segments go.
        NetWareRemoveVolume(name, nullptr, 1);
        auto v = std::make_unique<NETWARE_VOLUME>(s, pi->Serial);
        if (v->AttachSegments() != ZK_OK) return nullptr;
        return v;
      }
  return nullptr;
}

}  // namespace zktest
