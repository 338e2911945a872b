// The FAT lookup rule as a plain scan of a directory, for the tests of the faster
// lookups (name index, kept listing): every probe must answer as the scan does.
#pragma once
#include <string>
#include <vector>

#include "engine/core/ZkTypes.h"
#include "fs/fat/FatNamespace.h"

class FAT_FILESYSTEM;

namespace zktest {

struct FatLookupAnswer {
  ZKSTATUS rc = 0;
  FAT_DIR_PLACE place{};
  std::string entry;   // the 32 bytes found
};

// The first entry in directory order whose long or short name matches without case,
// with the attribute mask (labels left out when it is 0).
FatLookupAnswer ScanLookup(FAT_FILESYSTEM* fs, u32 directory, const char* name, u32 mask);
// What fatfs::LookupName answers.
FatLookupAnswer EngineLookup(FAT_FILESYSTEM* fs, u32 directory, const char* name, u32 mask);
// Every probe, as given, upper and lower case, in three masks, as the scan answers.
void ExpectSameAnswers(FAT_FILESYSTEM* fs, u32 directory, const std::vector<std::string>& probes,
                       const std::string& step);
// The start cluster of a directory by path; 0xFFFFFFFF when not found.
u32 DirOf(FAT_FILESYSTEM* fs, const char* path);

}  // namespace zktest
