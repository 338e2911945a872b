// grub after partition changes. The stage files are found through the file access
// of every partition; the stage-2 partition must be unique, or nothing changes.
#include "bootconfig/Grub.h"

#include <cstring>
#include <new>

#include "bootconfig/BootNumbers.h"
#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"

namespace {
constexpr u32 kOpenFlags = FILE_COPY_MARK | FILE_OPEN_READWRITE;
// The second path serves a separate boot partition, where the grub directory lies at the root.
const char* const kStage2[] = {"\\boot\\grub\\stage2", "\\grub\\stage2"};
const char* const kConf[] = {"\\boot\\grub\\grub.conf", "\\grub\\grub.conf"};

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before the shift, as shifting it as an int could reach the
// sign bit.
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

bool Searchable(const PART_INFO* p) {
  return p->Kind != PK_FREE && p->Kind != PK_EPBR && p->Kind != PK_EXTENDED &&
         p->Kind != PK_BAD_TABLE && !IsExtendedType(p->Type);
}

// The one partition that holds a stage-2 file; null when none or two (*twice).
PART_INFO* FindStage2Partition(s32 omitted, bool* twice) {
  *twice = false;
  DISK_INFO* list = nullptr;
  // A failed disk list looks the same to the caller as finding no stage-2 file.
  if (zkGetDiskList(&list) != ZK_OK) return nullptr;
  PART_INFO* found = nullptr;
  for (DISK_INFO* di = list; di; di = di->Next) {
    if (static_cast<s32>(di->DiskNumber) == omitted || (di->Flags & DI_REMOTE)) continue;
    for (PART_INFO* p = di->FirstPi; p; p = p->Next) {
      if (!Searchable(p)) continue;
      for (const char* path : kStage2) {
        FILE_BASE* f = nullptr;
        // Any failure to open counts as "not here", so an unreadable partition does not end the
        // search.
        if (zkFileOpen(&f, path, kOpenFlags, p, nullptr, 0) != ZK_OK) continue;
        (void)zkFileClose(f, 0, nullptr);  // a probe: nothing was written
        if (found) {
          *twice = true;
          return nullptr;
        }
        found = p;
        // One hit is enough per partition; trying the second path as well could make a partition
        // holding both files count as two.
        break;
      }
    }
  }
  return found;
}

// grub's own number of a name: Linux number n.
u32 GrubMap(const LINUX_RENUMBER& r, u32 n, u32 oldStage2, u32 newStage2) {
  // For a copy, OldNumber is the source's number after the shift. If the copy is 6 and its source
  // moved from 6 to 7, the name 6 first becomes 7 and then 6, while the name 7 becomes 8.
  u32 m = n;
  if (r.Code == BOOT_CHANGE_COPIED) {
    // Later logicals shift up behind the copy, then the copied one's name moves.
    if (r.NewNumber > 4 && n > 4 && n >= r.NewNumber && n < BOOT_MAX_LINUX_NUMBER) m = n + 1;
    if (r.OldNumber != 0 && m == r.OldNumber) m = r.NewNumber;
  } else {
    m = MapLinuxNumber(r, n);
  }
  // The stage-2 move is applied when the change itself left the number alone, so a number is not
  // mapped twice.
  if (m == n && oldStage2 && newStage2 && oldStage2 != newStage2 && n == oldStage2) m = newStage2;
  return m;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Scans once from left to right for both spellings and copies everything else. For a new logical 6
// on disk 0, "hda6" becomes "hda7" and "(hd0,5)" becomes "(hd0,6)".
bool RenumberGrubText(const std::string& text, u32 diskIndex, const LINUX_RENUMBER& r,
                      u32 oldStage2, u32 newStage2, std::string& out) {
  out.clear();
  bool changed = false;
  const char letter = static_cast<char>('a' + diskIndex);
  // Compared together with the comma behind it, so disk 1 does not match "(hd10,".
  const std::string disk = std::to_string(diskIndex);
  size_t i = 0;
  while (i < text.size()) {
    // "hdaN": Linux names.
    if (diskIndex < 26 && text.compare(i, 2, "hd") == 0 && i + 2 < text.size() &&
        text[i + 2] == letter) {
      size_t e = i + 3;
      while (e < text.size() && Digit(text[e]) && e - i - 3 < 3) ++e;
      // At most three digits are taken; if another digit follows, the run is no partition number
      // and is copied unchanged.
      if (e > i + 3 && (e >= text.size() || !Digit(text[e]))) {
        const u32 n = static_cast<u32>(std::stoul(text.substr(i + 3, e - i - 3)));
        const u32 m = GrubMap(r, n, oldStage2, newStage2);
        out.append(text, i, 3);
        out += std::to_string(m);
        changed |= m != n;
        // Continuing behind the old number keeps the replacement from being scanned and mapped
        // again.
        i = e;
        continue;
      }
    }
    // "(hdD,N)": grub's names, partitions counted from 0.
    if (text.compare(i, 3, "(hd") == 0 && text.compare(i + 3, disk.size(), disk) == 0 &&
        i + 3 + disk.size() < text.size() && text[i + 3 + disk.size()] == ',') {
      const size_t b = i + 4 + disk.size();
      size_t e = b;
      while (e < text.size() && Digit(text[e]) && e - b < 3) ++e;
      if (e > b && e < text.size() && text[e] == ')') {
        // One is added for the Linux count that GrubMap works in, and taken off again when the
        // number is written.
        const u32 n = static_cast<u32>(std::stoul(text.substr(b, e - b))) + 1;
        const u32 m = GrubMap(r, n, oldStage2, newStage2);
        out.append(text, i, b - i);
        out += std::to_string(m - 1);
        changed |= m != n;
        // The closing bracket is left for the plain copy below.
        i = e;
        continue;
      }
    }
    out += text[i++];
  }
  return changed;
}

// ZK_OK with a null disk means there is no grub to update; callers must test the disk as well as
// the status.
ZKSTATUS IsGrubInstalled(DISK_INFO** disk, u32* sector, u32* kind, s32 omitted) {
  *disk = nullptr;
  *sector = *kind = 0;
  DISK_INFO* list = nullptr;
  ZKSTATUS st = zkGetDiskList(&list);
  if (st != ZK_OK) return st;
  DISK_INFO* boot = list;
  while (boot && !(boot->Flags & DI_BIOS_BOOT)) boot = boot->Next;
  if (!boot) {
    DbgLog(4, "IsGrubInstalled: error - boot drive is not found\n");
    return ZK_BAD_PARAMETER;
  }
  // An omitted boot disk is reported as having no grub, so its first sector is not read.
  if (static_cast<s32>(boot->DiskNumber) == omitted) return ZK_OK;
  u8 mbr[512];
  st = phyRead(boot, 0, mbr, 1);
  if (st != ZK_OK) return st;
  if (Get16(mbr + 62) != 0x0203 || Get16(mbr + 510) != 0xAA55) return ZK_OK;
  // The load address tells which stage the first sector starts, and the sector number at byte 68
  // tells where that stage lies.
  const u16 address = Get16(mbr + 66);
  if (address == 0x2000) *kind = GRUB_STAGE15;
  else if (address == 0x8000) *kind = GRUB_STAGE2;
  else return ZK_OK;
  *disk = boot;
  *sector = Get32(mbr + 68);
  return ZK_OK;
}

namespace {
ZKSTATUS RefreshGrubStage15(DISK_INFO* boot, u32 sector, PART_INFO* p, u32* oldStage2,
                            u32* newStage2) {
  u8 s[512];
  // The limit keeps sector + 1 on the disk. A failed read is passed over, leaving both stage-2
  // numbers 0; a failed write further down is returned.
  if (sector >= boot->DiskSects - 1 || phyRead(boot, sector + 1, s, 1) != ZK_OK) return ZK_OK;
  if ((s[16] != 2 && s[16] != 3) || !p) return ZK_OK;
  *oldStage2 = s[25] + 1u;
  *newStage2 = GetLinuxPartitionNumber(p);
  // With equal numbers GrubMap sees no move, so the configuration follows the change alone.
  if (*newStage2 == 0 || *oldStage2 == *newStage2) return ZK_OK;
  // The byte counts partitions from 0: Linux number 6 is stored as 5.
  s[25] = static_cast<u8>(*newStage2 - 1);
  return phyWrite(boot, sector + 1, s, 1);
}

void RefreshGrubStage2(DISK_INFO* boot, u32 sector, u32 number, PART_INFO* p, u32* oldStage2,
                       u32* newStage2) {
  // The refresh applies when the changed partition is the one holding stage 2, is ext2 or ext3 and
  // has no FileSystem attached to its record.
  if (!p || p->FileSystem || GetLinuxPartitionNumber(p) != number ||
      (p->Kind != PK_EXT2 && p->Kind != PK_EXT3))
    return;
  FILESYSTEM_BASE* base = nullptr;
  if (OpenFileSystem(p, &base, FS_MODE_SHARED, 0, nullptr) != ZK_OK) return;
  auto* v = dynamic_cast<EXT2_FILESYSTEM*>(base);
  u32 first = 0;
  if (v && v->Init() == ZK_OK && v->UpdateGrubStage2(&first, oldStage2, newStage2) == ZK_OK &&
      sector != 0) {
    u8 mbr[512];
    if (phyRead(boot, 0, mbr, 1) == ZK_OK) {
      // Only the four bytes with the stage's start sector are replaced, the field IsGrubInstalled
      // reads; the rest of the sector is written back as it was read.
      std::memcpy(mbr + 68, &first, 4);
      (void)phyWrite(boot, 0, mbr, 1);  // the stage-2 refresh passes its failures over
    }
  }
  CloseFileSystem(&base);
}

// One grub.conf renumbered in place; missing, oversized or short-read files are
// passed over.
ZKSTATUS RenumberOneConf(PART_INFO* p, u32 diskIndex, const LINUX_RENUMBER& r, u32 oldStage2,
                         u32 newStage2) {
  // The first path that opens settles the partition: the loop returns from inside, and the second
  // path is tried only when the first fails to open.
  for (const char* path : kConf) {
    FILE_BASE* f = nullptr;
    if (zkFileOpen(&f, path, kOpenFlags, p, nullptr, 0) != ZK_OK) continue;
    ZKSTATUS st = ZK_OK;
    u64 size = 0;
    if (zkFileGetSize(f, &size) == ZK_OK && size > 0 && size <= BOOT_MAX_FILE_SIZE) {
      try {
        std::string text(static_cast<size_t>(size), '\0'), out;
        u32 got = 0;
        const ZKSTATUS rd = zkFileRead(f, text.data(), static_cast<u32>(size), &got);
        // A short-read status is accepted as long as every byte arrived, since got decides whether
        // the text is complete.
        if ((rd == ZK_OK || rd == ZK_FILE_SHORT_READ) && got == size &&
            RenumberGrubText(text, diskIndex, r, oldStage2, newStage2, out)) {
          u32 done = 0;
          st = zkFileSeek(f, 0, 0, FILE_SEEK_BEGIN);
          if (st == ZK_OK) st = zkFileWrite(f, out.data(), static_cast<u32>(out.size()), &done);
          // The size is set only after a complete write, so a partial one does not cut the file at
          // that point.
          if (st == ZK_OK && done == out.size()) st = zkFileSetSize(f, done, 0);
        }
      } catch (const std::bad_alloc&) {
        st = ZK_NO_MEMORY;
      }
    }
    const ZKSTATUS closed = zkFileClose(f, 0, nullptr);
    return st != ZK_OK ? st : closed;
  }
  return ZK_OK;
}

ZKSTATUS RenumberGrubConfigs(u32 diskIndex, const LINUX_RENUMBER& r, u32 oldStage2,
                             u32 newStage2, s32 omitted) {
  DISK_INFO* list = nullptr;
  ZKSTATUS st = zkGetDiskList(&list);
  if (st != ZK_OK) return st;
  for (DISK_INFO* di = list; di; di = di->Next) {
    if (static_cast<s32>(di->DiskNumber) == omitted || (di->Flags & DI_REMOTE)) continue;
    for (PART_INFO* p = di->FirstPi; p; p = p->Next) {
      if (!Searchable(p)) continue;
      st = RenumberOneConf(p, diskIndex, r, oldStage2, newStage2);
      // Other errors concern one partition and must not keep the remaining ones from being
      // updated; lack of memory ends the walk.
      if (st == ZK_NO_MEMORY) return st;
    }
  }
  return ZK_OK;
}
}  // namespace

ZKSTATUS UpdateGrub(u32 diskIndex, const LINUX_RENUMBER& r) {
  const s32 omitted = OmittedDiskIndex();
  DISK_INFO* boot = nullptr;
  u32 sector = 0, kind = 0;
  ZKSTATUS st = IsGrubInstalled(&boot, &sector, &kind, omitted);
  if (st != ZK_OK) return st;
  // Without grub in the boot disk's first sector, no grub.conf is touched, even if one exists.
  if (!boot) return ZK_OK;
  // Two stage-2 files: which one grub loads is not known, so nothing changes.
  bool twice = false;
  PART_INFO* stage2 = FindStage2Partition(omitted, &twice);
  if (twice) return ZK_OK;
  // Zeros mean "no stage-2 move" to GrubMap, and they stay zero when a refresh finds nothing to
  // do.
  u32 oldStage2 = 0, newStage2 = 0;
  if (kind == GRUB_STAGE15) {
    st = RefreshGrubStage15(boot, sector, stage2, &oldStage2, &newStage2);
    if (st != ZK_OK) return st;
  } else {
    // The partition that took the data of a removed one is the one to refresh.
    const u32 number = r.Code == BOOT_CHANGE_REMOVED ? r.Receiver : r.NewNumber;
    RefreshGrubStage2(boot, sector, number, stage2, &oldStage2, &newStage2);
  }
  // Comes last because the refresh above supplies the old and new stage-2 numbers used in the
  // text.
  return RenumberGrubConfigs(diskIndex, r, oldStage2, newStage2, omitted);
}

// Shorthand for changes without a receiver: Receiver is 0 and later logicals are taken to shift.
ZKSTATUS UpdateGrub(u32 code, u32 oldNumber, u32 newNumber, u32 diskIndex) {
  const LINUX_RENUMBER r{code, newNumber, oldNumber, 0, false};
  return UpdateGrub(diskIndex, r);
}
