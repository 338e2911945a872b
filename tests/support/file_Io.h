// Whole-file reads and writes through the engine's file-access calls (zkFile*), in
// pieces that are not multiples of the sector size.
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"

struct PART_INFO;

namespace zktest {

// The file's bytes into out; the read's or the close's status.
ZKSTATUS ReadAll(PART_INFO* pi, const std::string& path, std::string& out);
// data into the file opened with mode; the write's or the close's status.
ZKSTATUS WriteAll(PART_INFO* pi, const std::string& path, const std::string& data, u32 mode);

}  // namespace zktest
