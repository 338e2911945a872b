/*
 * Builds a disk image with a FAT32, a FAT16 and a FAT12 partition and runs the application and
 * mtools against it. The constructor must leave ok true before the rest means anything; then Fill
 * loads a host tree, Run lets the application work on the image, and Tree and AllClean examine the
 * result. They share the image and its temporary directory.
 */
#include "FatImage.h"

#include <filesystem>
#include <sstream>

namespace apptest {

// One-sector clusters give the first partition's 69,632 sectors the 65,525 or more clusters FAT32
// needs. The table's starts and lengths must agree with the kP and kN constants.
FatImage::FatImage(const std::string& extraFat16) : image(dir.File("disk.img")) {
  ok = zktest::MakeImage(image, 46ull * 1024 * 1024,
                         "label: dos\n2048,69632,c\n71680,16384,6\n88064,2048,1\n") &&
       zktest::MkfsFat(image, kP1, kN1, "-F 32 -s 1") &&
       zktest::MkfsFat(image, kP2, kN2, "-F 16 -s 1 " + extraFat16) &&
       zktest::MkfsFat(image, kP3, kN3, "-F 12");
}

AppResult FatImage::Run(const std::vector<std::string>& args) {
  setenv("ZK_DISKS", image.c_str(), 1);
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  setenv("TZ", "UTC", 1);
  AppResult r = RunApp(dir.path(), args);
  unsetenv("ZK_DISKS");
  return r;
}

std::string FatImage::Tool(const std::string& command) {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  return zktest::Run(command).output;
}

bool FatImage::Fill(std::uint64_t start, const std::string& hostDir) {
  return zktest::Run("cd " + zktest::Quote(hostDir) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -i " +
                     Mtools(start) + " * ::/")
             .status == 0;
}

Manifest FatImage::Tree(std::uint64_t start) {
  namespace fs = std::filesystem;
  // A new numbered directory for each call keeps manifests from mixing.
  const std::string out = dir.File("extract" + std::to_string(++extracts));
  fs::create_directories(out);
  // An empty root has nothing to extract: mcopy fails and nothing is there.
  zktest::Run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + Mtools(start) + " '::/*' " +
              zktest::Quote(out + "/"));
  Manifest m;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    const std::string rel = zktest::Cat({"/", fs::relative(e.path(), out).string()});
    m[rel] = e.is_directory() ? "<dir>" : zktest::Sha256(e.path().string());
  }
  fs::remove_all(out);
  std::istringstream attrs(Tool("mattrib -/ -i " + Mtools(start) + " ::/"));
  for (std::string line; std::getline(attrs, line);) {
    const size_t at = line.find("::/");
    if (at == std::string::npos || at + 3 == line.size()) continue;
    std::string letters;
    for (char c : line.substr(0, at)) {
      if (c != ' ') letters += c;
    }
    // Keeps the slash, so "::/top/a.txt" gives "/top/a.txt", the key form used above. A hidden
    // read-only file's value might then start with "AHR ", followed by its hash.
    const std::string path = line.substr(at + 2);
    auto it = m.find(path);
    if (it != m.end()) it->second = letters + " " + it->second;
    else m[path] = letters + " <not extracted>";
  }
  return m;
}

bool FatImage::AllClean() {
  return zktest::FsckFat(image, kP1, kN1).status == 0 &&
         zktest::FsckFat(image, kP2, kN2).status == 0 &&
         zktest::FsckFat(image, kP3, kN3).status == 0;
}

}  // namespace apptest
