// ext2/ext3 volumes for the check: a small tree made by mke2fs -d, then damaged on
// purpose with debugfs -w; e2fsck -fn confirms each damage before a test uses it.
#pragma once
#include <cstdint>
#include <string>

#include "ext2_Volume.h"

namespace zktest {

struct Ext2Damage {
  const char* name;
  // The engine code and severity of the first finding (0: none is reported, the
  // check only ends with 1200).
  std::uint32_t code;
  std::uint32_t severity;
  // The problem table repairs it: with an accepting host the check succeeds.
  bool repairable;
  // e2fsck -fn on the damaged volume: its exit status and a text of its output.
  int fsckStatus;
  const char* fsckText;
  // The file that the damage touches ("/a.bin" or "/c.bin").
  const char* touched;
};

extern const Ext2Damage kExt2Damages[];
extern const std::size_t kExt2DamageCount;

// The tree: /a.bin (three blocks), /c.bin (two blocks), /sub/b.txt, /sub2 (empty),
// /empty (no blocks). bytes: the block size.
bool MakeExt2CheckVolume(Ext2TestVolume& v, const std::string& type, std::uint32_t bytes,
                         std::uint32_t sectors = 40960);
// Applies a damage of the table (the engine stopped).
bool DamageExt2(Ext2TestVolume& v, const Ext2Damage& d);
// SHA-256 of a file's bytes as debugfs reads them ("" when it cannot).
std::string Ext2FileDigest(const Ext2TestVolume& v, const std::string& path);
// A data block of a file (block index n), or 0.
std::uint64_t Ext2FileBlock(const Ext2TestVolume& v, const std::string& path, unsigned n);

}  // namespace zktest
