/*
 * Builds disk images, runs the engine over them and reads the results back with outside tools.
 * Make fills the image list, the formatting calls pick a file from it by index, and Start hands
 * the same list to the engine in the same order, so index d means one disk throughout. Make has to
 * come first and formatting belongs before Start. At needs a started engine, as it walks the
 * engine's own disk list, while Cat and SfdiskNumbers look at the image files.
 */
#include "bootfiles_Disks.h"

#include <regex>

#include "engine/disk/Disk.h"
#include "ext2_Volume.h"
#include "engine/disk/PI.h"

namespace zktest {

bool BootDisks::Make(const std::vector<BootDisk>& disks) {
  images_.clear();
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const std::string img = dir_.File("disk" + std::to_string(i) + ".img");
    // The widening comes before the multiplication: 8388608 sectors times 512 is 2^32, which 32
    // bits would turn into 0.
    if (!MakeImage(img, static_cast<std::uint64_t>(disks[i].sectors) * 512, disks[i].script))
      return false;
    if (!MarkPreferenceSector(img)) return false;
    images_.push_back(img);
  }
  return true;
}

bool BootDisks::Ext2(std::size_t d, std::uint32_t start, std::uint32_t sectors,
                     const std::string& tree) {
  return MkfsExt(images_[d], start, sectors,
                 "-t ext2 " + std::string(kExt2Features) + (tree.empty() ? "" : " -d " + Quote(tree)));
}

bool BootDisks::Fat(std::size_t d, std::uint32_t start, std::uint32_t sectors,
                    const std::string& args) {
  return MkfsFat(images_[d], start, sectors, args);
}

bool BootDisks::Start(const std::vector<std::pair<std::uint32_t, std::string>>& switches) {
  // Assigning alone would build the new session while the old one still lived, so the old one goes
  // first.
  session_.reset();
  std::string list;
  for (const std::string& img : images_) list += (list.empty() ? "" : ":") + img;
  SetDiskEnvironment(dir_, list);
  session_ = std::make_unique<EngineSession>();
  for (const auto& s : switches) session_->SetSwitch(s.first, s.second.c_str());
  return session_->Start() == 0;
}

PART_INFO* BootDisks::At(std::size_t d, std::uint32_t start) const {
  std::size_t i = 0;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next, ++i) {
    if (i != d) continue;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  }
  return nullptr;
}

std::string BootDisks::Cat(std::size_t d, std::uint32_t start, std::uint32_t sectors,
                           const std::string& path) const {
  const std::string part = dir_.File("cut.img");
  if (!CutPartition(images_[d], start, sectors, part)) return "<cut failed>";
  RunResult r = Run("debugfs -R " + Quote("cat " + path) + " " + Quote(part) + " 2>/dev/null");
  Run("rm -f " + Quote(part));
  // Without a newline find gives npos, and npos + 1 is 0, so nothing is erased.
  if (r.output.rfind("debugfs ", 0) == 0) r.output.erase(0, r.output.find('\n') + 1);   // its banner
  return r.output;
}

std::vector<std::pair<unsigned, std::uint64_t>> SfdiskNumbers(const std::string& image,
                                                              std::vector<unsigned>* types) {
  std::vector<std::pair<unsigned, std::uint64_t>> out;
  RunResult r = Run("sfdisk -d " + Quote(image));
  static const std::regex line(R"(\.img(\d+) : start=\s*(\d+), size=\s*\d+, type=([0-9a-f]+))");
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), line), end; it != end; ++it) {
    out.push_back({static_cast<unsigned>(std::stoul((*it)[1])), std::stoull((*it)[2])});
    if (types) types->push_back(static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16)));
  }
  return out;
}

}  // namespace zktest
