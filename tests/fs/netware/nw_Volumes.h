// Two disks with NetWare volumes written by nwgen.py: SYS (4 KiB blocks) spanned
// over both, V5 (16 KiB blocks) on the first; the volume object opened over them.
#pragma once
#include <memory>
#include <string>

#include "fs/netware/NetWareVolume.h"
#include "nw_Gen.h"

namespace zktest {

constexpr std::uint32_t kNwStart = 2048;
constexpr std::uint32_t kNwSects = 12288;
constexpr std::uint32_t kNwArea = 248;
// Image sector of volume block b of a segment at vstart with spb sectors a block.
constexpr std::uint32_t NwBlockSector(std::uint32_t vstart, std::uint32_t b, std::uint32_t spb) {
  return kNwStart + kNwArea + vstart + b * spb;
}

// The usual volumes; `sys` and `v5` are extra JSON keys of each volume (may be empty).
std::string NwStandardVolumes(const std::string& sys = "", const std::string& v5 = "");

class NwVolumes {
 public:
  // vols: the JSON list of volumes; disks: 2 for a.img and b.img. aKeys, bKeys:
  // further JSON keys of each partition (",\"key\":value", may be empty).
  NwVolumes(const TempDir& dir, const std::string& vols, const std::string& aKeys = "",
            const std::string& bKeys = "");
  bool ok() const { return ok_; }
  std::string disks() const { return a + ":" + b; }
  // Reader's value over both disks.
  std::string Query(const std::string& expr) const { return NwVolumeQuery(parts, expr); }
  std::string a, b, parts;
  // A copy of both images as made, and putting it back (a cut run starts from it).
  bool Save() const;
  bool Restore() const;

 private:
  bool ok_ = false;
};

// Copies (moving: moves) V5 into the partition at kNwStart of disk `into`, both
// images put back first (Restore), under the faults given and with a state folder
// of its own, as a fresh start has. rc: its status; writes: the writes `cut` took.
void NwCopyV5(const NwVolumes& images, std::uint32_t into, std::uint32_t moving, std::uint32_t cut,
              const std::string& faults, ZKSTATUS* rc, u64* writes);

// The volume of that name, its segments attached; none when no segment has it.
std::unique_ptr<NETWARE_VOLUME> NwOpenVolume(const char* name);

}  // namespace zktest
