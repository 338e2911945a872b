// A disk image with three FAT partitions for the end-to-end tests of the file
// commands, and what mtools sees on a partition, to compare before and after.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "AppRun.h"
#include "tests/support/TestSupport.h"

namespace apptest {

// 1: FAT32, 2: FAT16, 3: a small FAT12.
constexpr std::uint64_t kP1 = 2048, kN1 = 69632;
constexpr std::uint64_t kP2 = 71680, kN2 = 16384;
constexpr std::uint64_t kP3 = 88064, kN3 = 2048;

// Every entry of a partition: "/path" to its attribute letters (mattrib) and, for a
// file, the SHA-256 of what mcopy -s extracts ("<dir>" for a directory).
using Manifest = std::map<std::string, std::string>;

struct FatImage {
  zktest::TempDir dir;
  std::string image;
  bool ok = false;
  // mkfs.fat options of the FAT16 partition beyond its type and cluster size.
  explicit FatImage(const std::string& extraFat16 = "");
  AppResult Run(const std::vector<std::string>& args);
  // Already quoted for the shell.
  std::string Mtools(std::uint64_t start) { return zktest::MtoolsImage(image, start); }
  std::string Tool(const std::string& command);
  // mcopy -s of a host directory's contents into a partition's root.
  bool Fill(std::uint64_t start, const std::string& hostDir);
  Manifest Tree(std::uint64_t start);
  // fsck.fat -n on every partition.
  bool AllClean();

 private:
  int extracts = 0;
};

}  // namespace apptest
