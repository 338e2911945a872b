/*
 * Turns fuzz input into partitions on an in-memory disk and drives the engine over them. One disk
 * serves the whole process: the builders get it cleared from FreshDisk, then lay down a partition
 * table and a volume. EngineRun brings the engine up and down around an input, and PartitionAt
 * finds the record that the open helpers, the tree walk and the file writes work on. Engine errors
 * mostly just end a step, since what counts is a crash or an abort.
 */
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "engine/core/Engine.h"
#include "engine/core/CodePage.h"
#include "engine/core/Messages.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/fat/FatFs.h"
#include "fs/ntfs/NtfsFs.h"
#include "platform/Config.h"

namespace zkfuzz {

void InitOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zkfuzz.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  // Static so that the exit handler can name it without a capture. It is built before the handler
  // is registered, so it is destroyed after the handler has run.
  static const std::string dir = buf.data();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  // Set before ReloadConfig so that the new values are the ones in force; clearing the other three
  // keeps the calling shell's settings out.
  setenv("ZK_STATE", (dir + "/state").c_str(), 1);
  setenv("ZK_DRIVES", ("Z=" + dir).c_str(), 1);
  unsetenv("ZK_DISKS");
  unsetenv("ZK_FAULTS");
  unsetenv("ZK_DEBUG_OUTPUT");
  platform::ReloadConfig();
}

void InitWithEngineGlobals() {
  InitOnce();
  if (enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN, 0, 0) !=
      ZK_OK)
    std::abort();
}

u32 AnsweringHost::MessageBox(const char*, u32 buttons, const char*, u32) {
  // Questions carry yes and no; notices only an OK button.
  if ((buttons & 0xF) == 0x4 || (buttons & 0xF) == 0xC) return answer_;
  return 1;
}

namespace {
std::shared_ptr<platform::MemoryDisk>& TheDisk() {
  static std::shared_ptr<platform::MemoryDisk> disk;
  return disk;
}
}  // namespace

platform::MemoryDisk& FreshDisk(u64 sectors) {
  std::shared_ptr<platform::MemoryDisk>& disk = TheDisk();
  // The disk is registered with the platform once; later calls hand back the same object, cleared.
  // Its size is therefore fixed by the first call.
  if (!disk) {
    InitOnce();
    disk = std::make_shared<platform::MemoryDisk>(sectors);
    platform::UseMemoryDisks({disk});
  }
  if (disk->Sectors() != sectors) std::abort();  // one size per target
  disk->Clear();
  return *disk;
}

EngineRun::EngineRun(u32 answer, u32 options) : host_(answer) {
  // Set before the engine is created, so a question asked during start already has a host; the
  // destructor removes it after the engine is gone.
  SetAppCallbacks(&host_);
  created_ = enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN, 0,
                                   0) == ZK_OK;
  if (created_) started_ = enStartEngine(options) == ZK_OK;
}

EngineRun::~EngineRun() {
  // Stopping goes by created_, not started_, so an engine whose start failed is torn down too.
  if (created_) {
    (void)enStopEngine();  // the input ends here: only a crash counts
    enDestroyEngineGlobals();
  }
  SetAppCallbacks(nullptr);
  // What the input put on the disk goes within the input: libFuzzer takes an input
  // that leaves more allocations than it found for a leak and runs it again.
  if (TheDisk()) TheDisk()->Clear();
}

PART_INFO* EngineRun::PartitionAt(u32 start) const {
  if (!started_) return nullptr;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

void Fault(const char* what, u64 sector, u64 count) {
  std::fprintf(stderr, "==zkfuzz== %s: %llu sector(s) at %llu\n", what,
               static_cast<unsigned long long>(count), static_cast<unsigned long long>(sector));
  std::abort();
}

// The watcher keeps the pointer, not the text, so what must outlive it; a string literal does.
void AbortOnStrayWrite(platform::MemoryDisk& disk, const char* what) {
  disk.SetWatcher([what](u64 sector, u64 count) { Fault(what, sector, count); });
}

namespace {
void PutChs(u8* p, u32 sector) {
  // Geometry of 255 heads and 63 sectors: sector 2048 is cylinder 0, head 32, sector 33, as
  // sectors count from 1.
  u32 c = sector / (255 * 63), h = (sector / 63) % 255, s = sector % 63 + 1;
  if (c > 1023) {
    c = 1023;
    h = 254;
    s = 63;
  }
  p[0] = static_cast<u8>(h);
  // The two high bits of the ten-bit cylinder share the sector byte: cylinder 300 puts 0x40 there
  // and 0x2C in the next byte.
  p[1] = static_cast<u8>((s & 0x3F) | ((c >> 2) & 0xC0));
  p[2] = static_cast<u8>(c & 0xFF);
}
void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
}  // namespace

namespace {
// One partition of `sectors` at kFatStart holding the volume's bytes.
platform::MemoryDisk& MakeVolumeDisk(const u8* volume, std::size_t size, u8 type, u32 sectors) {
  // The disk goes on for 2048 sectors behind the partition. FreshDisk allows one size per process,
  // so a target has to stay with one value of sectors.
  platform::MemoryDisk& disk = MakeOnePartitionDisk(kFatStart + sectors + 2048, kFatStart,
                                                    sectors, type);
  const std::size_t room = static_cast<std::size_t>(sectors) * 512;
  // Input beyond the partition is cut off, and a shorter one leaves the rest cleared.
  disk.Put(static_cast<u64>(kFatStart) * 512, volume, size < room ? size : room);
  return disk;
}
}  // namespace

platform::MemoryDisk& MakeFatDisk(const u8* volume, std::size_t size) {
  // FAT32 when the boot sector's 16-bit FAT size is zero, else FAT16 (the engine
  // takes FAT12 from the boot sector itself).
  const bool fat32 = size >= 24 && volume[22] == 0 && volume[23] == 0;
  return MakeVolumeDisk(volume, size, fat32 ? 0x0C : 0x06, kFatSectors);
}

platform::MemoryDisk& MakeSectorListDisk(const u8* data, std::size_t size) {
  static const u8 kEmpty[512] = {};
  platform::MemoryDisk& disk = MakeFatDisk(kEmpty, sizeof kEmpty);
  // Each record is a 4-byte sector number within the partition, low byte first, then that sector's
  // 512 bytes. An input of 1040 bytes holds two records and its last 8 bytes are ignored.
  for (std::size_t at = 0; at + 516 <= size; at += 516) {
    const u32 sector = data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                       static_cast<u32>(data[at + 3]) << 24;
    if (sector < kFatSectors)
      disk.Put((static_cast<u64>(kFatStart) + sector) * 512, data + at + 4, 512);
  }
  return disk;
}

platform::MemoryDisk& MakeExt2Disk(const u8* volume, std::size_t size) {
  return MakeVolumeDisk(volume, size, 0x83, kExt2Sectors);
}

platform::MemoryDisk& MakeOnePartitionDisk(u64 diskSectors, u32 start, u32 sectors, u8 type) {
  platform::MemoryDisk& disk = FreshDisk(diskSectors);
  u8 mbr[512] = {};
  u8* e = mbr + 446;
  e[4] = type;
  PutChs(e + 1, start);
  // The end address names the last sector, not the one after it.
  PutChs(e + 5, start + sectors - 1);
  PutU32(e + 8, start);
  PutU32(e + 12, sectors);
  PutU32(mbr + 440, 0x5A4B4655);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  disk.Put(0, mbr, sizeof mbr);
  const u8 mark[4] = {0xC2, 0x8F, 0x02, 0x94};
  disk.Put(10 * 512 + 396, mark, sizeof mark);
  return disk;
}

namespace {

// kind 0 lets the factory tell; init is the class's own start.
template <class FS>
FS* OpenAs(PART_INFO* pi, FILESYSTEM_BASE** base, u32 kind, ZKSTATUS (FS::*init)()) {
  *base = nullptr;
  // On success *base is the object to close and the result is the same object as FS; on failure
  // both are null and nothing stays open.
  if (!pi || OpenFileSystem(pi, base, FS_MODE_SHARED, kind, nullptr) != ZK_OK) {
    *base = nullptr;
    return nullptr;
  }
  // With kind 0 the factory may pick another class for odd input; the cast then fails and the
  // object is closed.
  auto* fs = dynamic_cast<FS*>(*base);
  if (!fs || (fs->*init)() != ZK_OK) {
    CloseFileSystem(base);
    *base = nullptr;
    return nullptr;
  }
  return fs;
}

}  // namespace

FAT_FILESYSTEM* OpenFat(PART_INFO* pi, FILESYSTEM_BASE** base) {
  return OpenAs<FAT_FILESYSTEM>(pi, base, 0, &FAT_FILESYSTEM::InitIfNeeded);
}

EXT2_FILESYSTEM* OpenExt2(PART_INFO* pi, FILESYSTEM_BASE** base) {
  return OpenAs<EXT2_FILESYSTEM>(pi, base, 0, &EXT2_FILESYSTEM::InitIfNeeded);
}

NTFS_FILESYSTEM* OpenNtfs(PART_INFO* pi, FILESYSTEM_BASE** base) {
  return OpenAs<NTFS_FILESYSTEM>(pi, base, PK_NTFS, &NTFS_FILESYSTEM::Init);
}

namespace {
// A damaged volume can have directories that contain themselves, so depth, entries and bytes are
// capped to let each walk end.
constexpr int kMaxDepth = 12;
constexpr u32 kMaxEntries = 2000;
constexpr u32 kMaxFileBytes = 256 * 1024;

void ReadWhole(PART_INFO* pi, const std::string& path) {
  FILE_BASE* f = nullptr;
  if (zkFileOpen(&f, path.c_str(), FILE_OPEN_READ, pi, nullptr, 0) != ZK_OK) return;
  static u8 buf[65536];
  u32 total = 0;
  for (;;) {
    u32 got = 0;
    if (zkFileRead(f, buf, sizeof buf, &got) != ZK_OK || got == 0) break;
    total += got;
    // Tested after each read: full reads of 65536 bytes stop after four.
    if (total >= kMaxFileBytes) break;
  }
  (void)zkFileClose(f, 0, nullptr);  // read only: nothing to write back
}
}  // namespace

// The entries counter is shared by the whole recursion, so 2000 bounds the tree and not each
// directory.
void WalkTree(PART_INFO* pi, const std::string& dir, int depth, u32& entries) {
  if (depth > kMaxDepth) return;
  const std::string prefix = dir == "\\" ? "\\" : dir + "\\";
  // Names are gathered first and the search closed before going down, so no level keeps one open
  // while its children are walked.
  std::vector<std::pair<std::string, bool>> found;
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info{};
  ZKSTATUS rc = zkFileFindFirst((prefix + "*.*").c_str(), pi, &search, &info, 0, 0xFFFFFFFF);
  while (rc == ZK_OK && entries < kMaxEntries) {
    ++entries;
    const std::string name = info.name;
    if (name != "." && name != ".." && !zkFileIsUnsafeEntryName(name.c_str()))
      found.emplace_back(name, (info.attributes & ZK_ATTR_DIRECTORY) != 0);
    rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  for (const auto& [name, isDir] : found) {
    const std::string path = prefix + name;
    char shortName[260] = {};
    (void)zkFileGetShortName(path.c_str(), pi, shortName, 0);
    if (isDir)
      WalkTree(pi, path, depth + 1, entries);
    else
      ReadWhole(pi, path);
  }
}

void RunFileWrites(PART_INFO* pi, const std::vector<FileWrite>& writes) {
  static const char text[] = "a small file written by the fuzzer\r\n";
  // Kept between inputs and only grown; byte i depends on i alone, so each patterned file starts
  // the same way: offset 27 is 'b'.
  static std::vector<char> pattern;
  for (const FileWrite& w : writes) {
    const char* path = w.path.c_str();
    switch (w.kind) {
      case FileWrite::kCreate:
      case FileWrite::kCreateCutBack:
      case FileWrite::kAppend: {
        FILE_BASE* f = nullptr;
        const u32 mode = w.kind == FileWrite::kAppend ? FILE_OPEN_APPEND : FILE_OPEN_CREATE_ALWAYS;
        // This break leaves the switch, not the loop: a write that cannot open its file is skipped
        // and the next one still runs.
        if (zkFileOpen(&f, path, mode, pi, nullptr, 0) != ZK_OK) break;
        u32 written = 0;
        if (w.bytes == 0) {
          (void)zkFileWrite(f, text, sizeof text - 1, &written);
        } else {
          if (pattern.size() < w.bytes)
            for (size_t i = pattern.size(); i < w.bytes; ++i) pattern.push_back(static_cast<char>('a' + i % 26));
          (void)zkFileWrite(f, pattern.data(), w.bytes, &written);
        }
        if (w.kind == FileWrite::kCreateCutBack) (void)zkFileSetSize(f, w.cutTo, 0);
        (void)zkFileClose(f, 1, nullptr);  // the input decides: only a crash counts
        break;
      }
      case FileWrite::kMkdir:
        (void)zkFileCreateDirectory(path, pi, 0);
        break;
      case FileWrite::kRmdir:
        (void)zkFileRemoveDirectory(path, pi, 0);
        break;
      case FileWrite::kRename:
        (void)zkFileRename(path, pi, w.to.c_str(), 0, 0, nullptr);
        break;
      case FileWrite::kDelete:
        (void)zkFileDelete(path, pi, 0);
        break;
    }
  }
}

std::string FirstRootFile(PART_INFO* pi) {
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info{};
  std::string name;
  ZKSTATUS rc = zkFileFindFirst("\\*.*", pi, &search, &info, 0, 0xFFFFFFFF);
  // Looks at 64 entries at most, so a looping directory ends the search; the name stays empty if
  // none qualifies.
  for (int n = 0; rc == ZK_OK && n < 64; ++n) {
    if (!(info.attributes & ZK_ATTR_DIRECTORY) && !info.special && !zkFileIsUnsafeEntryName(info.name) &&
        info.name[0] != '$') {
      name = std::string("\\") + info.name;
      break;
    }
    rc = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  return name;
}

}  // namespace zkfuzz
