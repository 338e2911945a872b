// The contents the cluster-move tests put on a mkfs.fat volume with mtools, and
// what the oracles see of them afterwards.
#pragma once
#include <cstddef>
#include <string>

#include "fatfiles_Volume.h"

namespace zktest {

// n bytes of a pattern that differs per seed and per sector.
std::string PatternBytes(std::size_t n, unsigned seed);
// One host file copied in with mcopy under the DOS path dos.
bool PutVolumeFile(const FatTestVolume& vol, const std::string& dos, const std::string& bytes);
// Long names, nested directories, empty files, fragmented files from interleaved
// writes and deletes, and one big file of bigBytes.
bool FillMixedContent(const FatTestVolume& vol, std::size_t bigBytes = 1300 * 1024);
// The `mdir -a` listing of the root and the md5 of every file, as mtools reads them.
std::string ContentFingerprint(const FatTestVolume& vol);

}  // namespace zktest
