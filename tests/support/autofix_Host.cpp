/*
 * Supports partition-table tests from two sides: a callback object answers the engine's message
 * boxes and keeps their texts, while free functions read and edit table sectors of an image file
 * directly. PutChsEntry builds an entry and passes it to PutRawEntry, which reads the whole
 * sector, swaps 16 bytes and writes it back, so the other entries survive. OpenImageDisk points
 * the host layer at an image through the environment before it opens drive 0, and CloseImageDisk
 * has to follow to release the record and its handle. The sfdisk wrappers give a view of the same
 * image that does not depend on the engine.
 */
#include "autofix_Host.h"

#include "TestSupport.h"

namespace zktest {

AnsweringHost::AnsweringHost(u32 answer) : answer_(answer) { SetAppCallbacks(this); }

// Unregisters only itself: a host installed later stays in place when this one goes first.
AnsweringHost::~AnsweringHost() {
  if (GetAppCallbacks() == this) SetAppCallbacks(nullptr);
}

u32 AnsweringHost::MessageBox(const char* text, u32 buttons, const char*, u32) {
  // A null text is kept as an empty string, so texts_ has one item per call and its size equals
  // questions_ plus notices_.
  texts_.push_back(text ? text : "");
  // Questions carry yes and no; notices only an OK button.
  if ((buttons & 0xF) == 0x4 || (buttons & 0xF) == 0xC) {
    ++questions_;
    return answer_;
  }
  ++notices_;
  return 1;
}

std::string AnsweringHost::AllText() const {
  std::string all;
  for (const std::string& t : texts_) all += t + "\n---\n";
  return all;
}

namespace {

// Packs a sector number into the three CHS bytes of an entry: sector 2048 gives cylinder 0, head
// 32, sector 33, stored as 32, 33, 0.
void Chs(std::uint32_t sector, unsigned char* p) {
  std::uint32_t c = sector / (255 * 63), h = (sector / 63) % 255, s = sector % 63 + 1;
  // The cylinder field has 10 bits, so anything beyond 1023 becomes the highest address, stored as
  // FE FF FF.
  if (c > 1023) {
    c = 1023;
    h = 254;
    s = 63;
  }
  p[0] = static_cast<unsigned char>(h);
  // Bits 8 and 9 of the cylinder go into the top two bits of the sector byte.
  p[1] = static_cast<unsigned char>((s & 0x3F) | ((c >> 2) & 0xC0));
  p[2] = static_cast<unsigned char>(c);
}

}  // namespace

void PutChsEntry(const std::string& image, std::uint64_t tableSector, int slot, std::uint8_t type,
                 std::uint32_t absStart, std::uint32_t lba, std::uint32_t count) {
  unsigned char e[16] = {0};
  // Type 0 leaves all 16 bytes zero, which clears the slot whatever the other arguments hold.
  if (type != 0) {
    Chs(absStart, e + 1);
    e[4] = type;
    Chs(absStart + count - 1, e + 5);
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<unsigned char>(lba >> (8 * i));
      e[12 + i] = static_cast<unsigned char>(count >> (8 * i));
    }
  }
  PutRawEntry(image, tableSector, slot, std::string(reinterpret_cast<char*>(e), 16));
}

std::string GetRawEntry(const std::string& image, std::uint64_t tableSector, int slot) {
  std::string s = ReadSectors(image, tableSector, 1);
  // A failed or short read looks the same as an empty entry to the caller.
  if (s.size() != 512) return std::string(16, '\0');
  return s.substr(446 + 16 * slot, 16);
}

void PutRawEntry(const std::string& image, std::uint64_t tableSector, int slot, const std::string& raw) {
  std::string s = ReadSectors(image, tableSector, 1);
  if (s.size() != 512) s.assign(512, '\0');
  // Exactly 16 bytes are replaced by all of raw, so raw must be 16 bytes long to keep the sector
  // at 512; slot runs from 0 to 3.
  s.replace(446 + 16 * slot, 16, raw);
  s[510] = static_cast<char>(0x55);
  s[511] = static_cast<char>(0xAA);
  WriteSectors(image, tableSector, s);
}

void PutEmptyTable(const std::string& image, std::uint64_t sector) {
  std::string s(512, '\0');
  s[510] = static_cast<char>(0x55);
  s[511] = static_cast<char>(0xAA);
  WriteSectors(image, sector, s);
}

VerifyResult SfdiskVerify(const std::string& image) {
  RunResult r = Run("sfdisk --verify " + Quote(image) + " 2>&1");
  VerifyResult v;
  v.output = r.output;
  // Without its first letter the word matches both "Warning" and "warning".
  bool warned = r.output.find("arning") != std::string::npos;
  v.clean = r.status == 0 && !warned && r.output.find("No errors detected") != std::string::npos;
  return v;
}

std::uint32_t ImageU32(const std::string& image, std::uint64_t sector, unsigned offset) {
  std::string s = ReadSectors(image, sector, 1);
  // 508 is the last offset at which four bytes still fit in the sector; a bad offset or a failed
  // read gives 0.
  if (s.size() != 512 || offset > 508) return 0;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[offset + i]);
  return v;
}

}  // namespace zktest

#include <cstdlib>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "platform/Config.h"
#include "platform/Disk.h"
#include "platform/Handles.h"

namespace zktest {

DISK_INFO* OpenImageDisk(const std::string& image, const std::string& faults) {
  setenv("ZK_DISKS", image.c_str(), 1);
  if (faults.empty())
    unsetenv("ZK_FAULTS");
  else
    setenv("ZK_FAULTS", faults.c_str(), 1);
  // The settings must be reloaded before the open, or drive 0 would not yet stand for this image.
  platform::ReloadConfig();
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  RunResult r = Run("stat -c %s " + Quote(image));
  const std::uint32_t sectors =
      static_cast<std::uint32_t>(std::strtoull(r.output.c_str(), nullptr, 10) / 512);
  DISK_INFO* di = new DISK_INFO();
  di->DiskNumber = 0;
  di->hDisk = h;
  di->Heads = di->XlatHeads = 255;
  di->SectorsPerTrack = di->XlatSectorsPerTrack = 63;
  // 16065 is 255 * 63, the sectors in one cylinder; an image of 16384 sectors counts as 1
  // cylinder, the remainder dropped.
  di->Cylinders = di->XlatCylinders = sectors / 16065;
  di->Sects1024 = 1024u * 255u * 63u;
  di->DiskSects = sectors;
  di->EndOfArea = sectors;
  return di;
}

void CloseImageDisk(DISK_INFO* di) {
  if (!di) return;
  // The partition records hang off di, so they are freed while it still exists.
  FreeDiskPartInfos(di);
  CloseHandle(di->hDisk);
  di->hDisk = INVALID_HANDLE_VALUE;
  delete di;
  unsetenv("ZK_FAULTS");
}

}  // namespace zktest

#include <sstream>

namespace zktest {

std::vector<std::pair<std::uint64_t, std::uint64_t>> SfdiskDumpList(const std::string& image) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  RunResult r = Run("sfdisk -d " + Quote(image) + " 2>/dev/null");
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    size_t s = line.find("start=");
    size_t z = line.find("size=");
    // Header lines lack one of the two fields and are skipped. The offsets 6 and 5 below step over
    // "start=" and "size="; strtoull then skips the padding blanks and stops at the comma.
    if (s == std::string::npos || z == std::string::npos) continue;
    out.emplace_back(std::strtoull(line.c_str() + s + 6, nullptr, 10),
                     std::strtoull(line.c_str() + z + 5, nullptr, 10));
  }
  return out;
}

}  // namespace zktest
