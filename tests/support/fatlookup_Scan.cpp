/*
 * Answers a FAT name lookup by walking the whole directory entry by entry, and holds the engine's
 * own lookup to that answer. Both ways fill the same answer record: status, place and the 32 raw
 * bytes of the entry. ExpectSameAnswers runs them side by side over spellings and masks, treating
 * the plain scan as the truth.
 */
#include "fatlookup_Scan.h"

#include <gtest/gtest.h>

#include <cctype>

#include "engine/core/CodePage.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatNamespaceWalk.h"

namespace zktest {

FatLookupAnswer ScanLookup(FAT_FILESYSTEM* fs, u32 directory, const char* name, u32 mask) {
  FatLookupAnswer a;
  u16 wanted[LFN_NAME_BUFFER];
  // The name is converted twice: to UTF-16 for comparing with long names, and from there to the
  // DOS code page for the 11-byte short form.
  CpConvertString(CP_KIND_UTF16, wanted, CpGetApiKind(), name, sizeof wanted);
  char oem[LFN_NAME_BUFFER * 2];
  CpConvertString(CP_KIND_DOS, oem, CP_KIND_UTF16, wanted, sizeof oem);
  u8 form[11];
  // A name that is no valid short name can match by long name only; form then stays unset and is
  // not read.
  const bool shortCompare = IsValidShortName(oem, false);
  if (shortCompare) MakeDirEntryName(oem, form, mask);
  auto same11 = [](const u8* x, const u8* y) {
    for (int i = 0; i < 11; ++i)
      if (fatfs::NameOemUpper(x[i]) != fatfs::NameOemUpper(y[i])) return false;
    return true;
  };
  auto sameWide = [](const u16* x, const u16* y) {
    for (;; ++x, ++y) {
      if (fatfs::NameWideUpper(*x) != fatfs::NameWideUpper(*y)) return false;
      // Tested after the comparison, so both names end here together: "AB" against "ABC" already
      // differs at the third character.
      if (!*x) return true;
    }
  };
  u8 sector[512];
  bool found = false;
  a.rc = fatfs::ForEachShortEntry(
      fs, directory, sector, true,
      [&](const u8* e, u32, u32 i, const fatfs::FAT_DIR_CURSOR& cur, bool hasLong,
          const u16* longName) {
        // Byte 11 holds the attributes, and all bits of the mask must be set in it: 0x30 passes
        // for 0x10 and for 0x20, while 0x20 fails for 0x10. Mask 0 would let everything through,
        // hence the separate test for labels.
        if ((e[11] & mask) != mask || (mask == 0 && (e[11] & FAT_ATTR_LABEL))) return false;
        if (!((shortCompare && same11(e, form)) || (hasLong && sameWide(longName, wanted))))
          return false;
        // A fixed directory area has no cluster of its own, so its place is given with cluster 0.
        a.place = {directory, cur.fixed ? 0 : cur.cluster, cur.sectorIndex, i};
        a.entry.assign(reinterpret_cast<const char*>(e), 32);
        found = true;
        return true;
      });
  // Only a walk that ended without error turns into "not found"; a failed one keeps its own code.
  if (a.rc == 0 && !found) a.rc = ZK_FILE_NOT_FOUND;
  return a;
}

FatLookupAnswer EngineLookup(FAT_FILESYSTEM* fs, u32 directory, const char* name, u32 mask) {
  FatLookupAnswer a;
  u8 sector[512];
  a.rc = fatfs::LookupName(fs, name, sector, mask, directory, &a.place);
  // The lookup leaves the entry's sector in the buffer; index 15, the last of 512 bytes, starts at
  // byte 480.
  if (a.rc == 0) a.entry.assign(reinterpret_cast<const char*>(sector) + a.place.entryIndex * 32, 32);
  return a;
}

void ExpectSameAnswers(FAT_FILESYSTEM* fs, u32 directory, const std::vector<std::string>& probes,
                       const std::string& step) {
  for (const std::string& p : probes) {
    std::string upper = p, lower = p;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 0x7F can be.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {p, upper, lower}) {
      for (u32 mask : {0u, 0x10u, 0x20u}) {
        const FatLookupAnswer want = ScanLookup(fs, directory, name.c_str(), mask);
        const FatLookupAnswer got = EngineLookup(fs, directory, name.c_str(), mask);
        // A differing status ends the function, since the places could not be compared. When both
        // fail alike, there is no place to compare either.
        ASSERT_EQ(got.rc, want.rc) << step << ": " << name << " mask " << mask;
        if (want.rc != 0) continue;
        EXPECT_EQ(got.place.cluster, want.place.cluster) << step << ": " << name;
        EXPECT_EQ(got.place.sectorIndex, want.place.sectorIndex) << step << ": " << name;
        EXPECT_EQ(got.place.entryIndex, want.place.entryIndex) << step << ": " << name;
        EXPECT_EQ(got.entry, want.entry) << step << ": " << name;
      }
    }
  }
}

u32 DirOf(FAT_FILESYSTEM* fs, const char* path) {
  u8 sector[512];
  FAT_DIR_PLACE p{};
  // Mask 0x10 accepts directories only. The failure value cannot be a real cluster, as FAT32
  // cluster numbers have 28 bits.
  if (fatfs::LookupPath(fs, path, sector, 0x10, &p) != 0) return 0xFFFFFFFF;
  return GetEntryStartCluster(sector + p.entryIndex * 32, fs->volumeInfo->fatType);
}

}  // namespace zktest
