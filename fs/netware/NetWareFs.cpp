/*
 * Reads the layout of a NetWare partition, works out its used and free sectors, checks its
 * segments and volumes, and edits its segment table. Init finds the layout in a redirection area
 * or in a header in sector 0; DataStart, LogicalDataSize and PartitionId then answer from
 * whichever was found, and most other methods build on them. The segment list hangs on the
 * PART_INFO, not on this object, so objects opened on the same partition share it, and
 * WriteVolumeTables turns it into the sector on disk. Changes are made on this partition first and
 * then repeated on the mirror members through ForEachMember.
 */
#include "fs/netware/NetWareFs.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/Bitmap.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareServices.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeDir.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/VolumeSegment.h"
#include "engine/core/MessageIds.h"

namespace {

// Fifteen characters and the closing zero fill the 16 bytes, so the zero is copied into the table
// too.
const char kTableSig[16] = "NetWare Volumes";
constexpr u32 kSeverity = 96;
// Sixteen ids of 4 bytes from offset 32 end at byte 96, exactly the size of mirrorInfo.
constexpr u32 kMirrorMembers = 16;

std::u16string Text(u64 n) {
  std::u16string t;
  for (char c : std::to_string(n)) t += static_cast<char16_t>(c);
  return t;
}

// A finding with its number parameters, each its own text.
ZKSTATUS Report(ERROR_LIST* list, u32 code, u64 a, u64 b) {
  if (!list) return code;
  ERROR_OBJECT* r = new (std::nothrow) UNFIXABLE_ERROR(code, kSeverity);
  if (!r) return ZK_NO_MEMORY;
  for (u64 v : {a, b}) {
    ERROR_TEXT_NODE* node = new (std::nothrow) ERROR_TEXT_NODE;
    // Once the finding has taken the node the pointer is cleared, so the delete below frees only a
    // node that was not added. The finding is then logged without that number.
    if (node && node->SetText(Text(v).c_str(), 0) == ZK_OK && r->texts.Add(node, 0) == ZK_OK) node = nullptr;
    delete node;
  }
  const ZKSTATUS rc = LogError(list, &r, nullptr);
  return (rc == ZK_LIST_LIMIT || rc == ZK_LIST_FULL) ? ZK_TOO_MANY_ERRORS : rc;
}

ZKSTATUS Report(ERROR_LIST* list, u32 code) { return list ? NwReportFinding(list, code, kSeverity) : ZKSTATUS(code); }

// The first sector after the segment, counted from the data start. The sum is 64 bits wide because
// a bad entry's start and length can together pass 32 bits.
u64 End(VOLUME_SEGMENT* s) { return static_cast<u64>(s->StartSector()) + s->GetLength(); }

// The member records listed in the mirror information, this one left out.
template <class F>
ZKSTATUS ForEachMember(NETWARE_FILESYSTEM* fs, F step) {
  ZKSTATUS rc = fs->LoadMirrorInfo();
  if (rc != ZK_OK) return rc;
  for (u32 k = 0; k < kMirrorMembers; ++k) {
    const u32 id = NwGet32(fs->mirrorInfo + 32 + 4 * k);
    if (id == 0) continue;
    PART_INFO* member = nullptr;
    u32 disk = 0, part = 0;
    if (FindPartInfoById(&member, id, &disk, &part) != ZK_OK || !member || member == fs->pi) continue;
    if ((rc = step(member)) != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Copies run by run rather than bit by bit. With bits 3 to 6 set, set is 3 and clear is 7, so
// SetRange(3, 4) is called and the search goes on at 7. A run that reaches the end of the map is
// cut there.
void CopyInto(USAGE_BITMAP* to, Bitmap* from) {
  const u32 bits = from->GetBitCount();
  for (u32 at = 0; at < bits;) {
    const u32 set = from->GetNextSet(at);
    if (set >= bits) break;
    u32 clear = from->GetNextClear(set);
    if (clear > bits) clear = bits;
    to->SetRange(set, clear - set);
    at = clear;
  }
}

// Marks only the part of the range that lies inside the map: with 1000 bits, first 990 and count
// 32 mark 10 bits. The 64-bit arguments keep sums taken from bad entries from wrapping round to
// low sectors before the test.
void SetClipped(Bitmap* b, u64 first, u64 count) {
  const u64 bits = b->GetBitCount();
  if (first >= bits) return;
  if (first + count > bits) count = bits - first;
  // Result dropped: a block that cannot change form for want of memory keeps its bits, as
  // in USAGE_BITMAP::SetBit; the map's makers answer nothing for it yet.
  if (count) (void)b->Set(static_cast<u32>(first), static_cast<u32>(count));
}

}  // namespace

// On success the caller owns the object and gives it back with CloseNetWareFs. On failure *out
// stays null and whatever was opened has been closed again.
ZKSTATUS OpenNetWareFs(PART_INFO* pi, NETWARE_FILESYSTEM** out) {
  *out = nullptr;
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &fs, 0, 0, nullptr);
  if (rc != ZK_OK) return rc;
  // The factory chooses the class from the partition, so the object may belong to another file
  // system; the cast finds that out.
  NETWARE_FILESYSTEM* nfs = dynamic_cast<NETWARE_FILESYSTEM*>(fs);
  if (!nfs) {
    CloseFileSystem(&fs);
    return ZK_NO_MEMORY;
  }
  rc = nfs->InitIfNeeded();
  if (rc != ZK_OK) {
    CloseFileSystem(&fs);
    return rc;
  }
  *out = nfs;
  return ZK_OK;
}

// Accepts a null object, so callers can close after a failed open without a test of their own. The
// caller's pointer is cleared first.
void CloseNetWareFs(NETWARE_FILESYSTEM** fs) {
  FILESYSTEM_BASE* base = *fs;
  *fs = nullptr;
  if (base) CloseFileSystem(&base);
}

NETWARE_FILESYSTEM::NETWARE_FILESYSTEM(PART_INFO* p) : FILESYSTEM_BASE(p) {}

NETWARE_FILESYSTEM::~NETWARE_FILESYSTEM() { (void)NETWARE_FILESYSTEM::UnInit(); }  // always ZK_OK

// Returns the object to its state before Init, which calls this first and can therefore be run
// again. header points into sector0 and is only cleared, while area is owned and deleted.
ZKSTATUS NETWARE_FILESYSTEM::UnInit() {
  EndLending();
  delete area;
  area = nullptr;
  header = nullptr;
  hasArea = 0;
  segmentsLent = 0;
  initDone = 0;
  std::memset(tableHeader, 0, sizeof tableHeader);
  return FILESYSTEM_BASE::UnInit();
}

ZKSTATUS NETWARE_FILESYSTEM::InitIfNeeded() { return initDone ? ZK_OK : Init(); }

// Only ZK_BAD_REDIRECT_AREA from the area's load leads on to the header in sector 0; other
// failures, such as a read error, end Init. A missing volume table is accepted and counts as zero
// segments.
ZKSTATUS NETWARE_FILESYSTEM::Init() {
  (void)UnInit();  // always ZK_OK
  area = new (std::nothrow) REDIRECTION_AREA(pi, 0u);
  if (!area) return ZK_NO_MEMORY;
  ZKSTATUS rc = area->Load();
  if (rc == ZK_OK) {
    hasArea = 1;
  } else if (rc != ZK_BAD_REDIRECT_AREA) {
    (void)UnInit();  // always ZK_OK
    return rc;
  } else {
    // The area has to go before the header is tried, since hasArea and area must agree for the
    // methods that choose between the two layouts.
    delete area;
    area = nullptr;
    NW_HANDLE h(pi);
    if (h.rc != ZK_OK) return h.rc;
    u32 found = 0;
    rc = ReadPartitionHeaderSector(h.h, sector0, &found);
    if (rc != ZK_OK) return rc;
    // A size below the data start and the table sectors leaves no data area.
    if (!found || NwGet32(sector0 + 20) < 32 + NW_SYSTEM_SECTORS) return ZK_BAD_REDIRECT_AREA;
    header = sector0;
  }
  u8 table[512];
  // DataStart() works here only because area or header was set above; before that it would return
  // 0.
  rc = ReadVolumeTable(pi, DataStart(), table);
  if (rc != ZK_OK && rc != ZK_NO_VOLUME_TABLE) {
    (void)UnInit();  // always ZK_OK
    return rc;
  }
  std::memcpy(tableHeader, kTableSig, 16);
  NwPut32(tableHeader + 16, rc == ZK_OK ? VolumeTableEntries(table) : 0);
  std::memcpy(tableHeader + 20, table + 20, 12);
  u32 n = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) ++n;
  // An empty segment list passes whatever the table's count says. Otherwise the two must agree:
  // three segments in the list against a count of 2 end in ZK_SEGMENT_COUNT.
  if (n && n != NwGet32(tableHeader + 16)) {
    (void)UnInit();  // always ZK_OK
    return ZK_SEGMENT_COUNT;
  }
  initDone = 1;
  return ZK_OK;
}

u32 NETWARE_FILESYSTEM::DataStart() const {
  if (header) return 32;
  return area ? area->DataStart() : 0;
}

// In the header layout the stored size includes the 32 sectors before the data start, so 100032
// gives 100000. The subtraction cannot wrap, because Init refuses smaller sizes.
u32 NETWARE_FILESYSTEM::LogicalDataSize() const {
  if (header) return NwGet32(sector0 + 20) - 32;
  return area ? area->DataSize() : 0;
}

u32 NETWARE_FILESYSTEM::PartitionId() const {
  if (header) return NwGet32(sector0 + 24);
  return area ? area->mirrorId : 0;
}

// Bit 2 of the flags marks the blocks in use according to the FAT; without it only the directory
// and FAT blocks of a volume are marked. The map stays with this object in usageMap and the next
// call deletes it, so a caller must not keep it longer than that. On failure both *out and
// usageMap are null.
ZKSTATUS NETWARE_FILESYSTEM::GenerateBitmap(USAGE_BITMAP** out, u32 flags) {
  *out = nullptr;
  delete usageMap;
  usageMap = nullptr;
  const u32 units = pi->Units ? pi->Units : pi->NumSects;
  Bitmap marks;
  ZKSTATUS rc = marks.Create(units, false);
  if (rc != ZK_OK) return rc;
  if (hasArea)
    rc = area->MarkUsed(&marks, 3);
  else
    SetClipped(&marks, 0, NW_SYSTEM_SECTORS + 1);
  const u32 ds = DataStart();
  // Four single sectors, 32 apart, counted from the data start: with a data start of 32 these are
  // 64, 96, 128 and 160.
  for (u32 c = 1; c <= 4; ++c) SetClipped(&marks, static_cast<u64>(ds) + 32 * c, 1);
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s && rc == ZK_OK; s = s->nextInPartition) {
    NETWARE_VOLUME* v = nullptr;
    rc = NetWareOpenVolume(&v, s, PartitionId(), 0);
    if (rc != ZK_OK) break;
    NETWARE_VOLUME_FAT* fat = nullptr;
    // The FAT is relied on only when the volume has its declared number of segments, this segment
    // validates and the FAT loads. Otherwise the whole segment is marked as used, so none of its
    // data passes for free space.
    if (v->segmentsAttached == v->segmentsDeclared && s->Validate(nullptr) == ZK_OK &&
        v->GetFat(&fat) == ZK_OK) {
      if (flags & 2) {
        const u32 spb = s->GetSectorsPerBlock();
        for (u32 k = 0; k < s->Blocks(); ++k) {
          // FAT entries are numbered through the whole volume, sectors from the segment's start.
          // With FirstBlock 100 and 8 sectors per block, k = 3 reads entry 103 and marks the
          // sectors 24 to 31 of the segment.
          const NW_FAT_ENTRY* e = fat->At(s->FirstBlock() + k);
          if (e && e->Link != 0) SetClipped(&marks, s->GetStart() + static_cast<u64>(spb) * k, spb);
        }
        // Home blocks of redirected data hold nothing live.
        if (hasArea) {
          REDIRECTION_AREA copy(*area);
          rc = copy.FreeRedirectedTargets(&marks);
        }
      } else {
        USAGE_BITMAP sys;
        rc = sys.Create(units, false);
        NETWARE_VOLUME_DIRECTORY* dir = nullptr;
        if (rc == ZK_OK) rc = v->GetDirectory(&dir);
        if (rc == ZK_OK) rc = dir->MarkUsed(&sys, this);
        // Released before rc is looked at, so a failed MarkUsed does not keep the directory. The
        // FAT and the volume are likewise released below before the loop ends on an error.
        if (dir) v->ReleaseDirectory(&dir);
        if (rc == ZK_OK) rc = fat->MarkFatBlocks(&sys, this);
        if (rc == ZK_OK)
          for (u32 at = 0; at < units;) {
            const u32 set = sys.GetNextSet(at);
            if (set >= units) break;
            u32 clear = sys.GetNextClear(set);
            if (clear > units) clear = units;
            (void)marks.Set(set, clear - set);  // Result dropped: as in SetClipped
            at = clear;
          }
      }
      v->ReleaseFat(&fat);
    } else {
      SetClipped(&marks, s->GetStart(), s->GetLength());
    }
    (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  }
  // The marks were gathered in a plain Bitmap; the USAGE_BITMAP for the caller is made only now,
  // so an earlier failure has no map to undo.
  USAGE_BITMAP* map = rc == ZK_OK ? new (std::nothrow) USAGE_BITMAP : nullptr;
  if (rc == ZK_OK && (!map || map->Create(units, false) != ZK_OK)) rc = ZK_NO_MEMORY;
  if (rc != ZK_OK) {
    delete map;
    return rc;
  }
  CopyInto(map, &marks);
  map->sectorsPerUnit = 1;
  map->unitCount = units;
  usageMap = map;
  *out = map;
  return ZK_OK;
}

// The second map is made only for flags of exactly 2, with the size of the first and no bits set.
// It is not stored in the object, unlike the first, so the caller has to free it.
ZKSTATUS NETWARE_FILESYSTEM::GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags) {
  if (second) *second = nullptr;
  ZKSTATUS rc = GenerateBitmap(map, flags);
  if (rc != ZK_OK || flags != 2 || !second) return rc;
  USAGE_BITMAP* s = new (std::nothrow) USAGE_BITMAP;
  if (!s || s->Create((*map)->GetBitCount(), false) != ZK_OK) {
    delete s;
    return ZK_NO_MEMORY;
  }
  s->unitCount = (*map)->unitCount;
  s->sectorsPerUnit = (*map)->sectorsPerUnit;
  *second = s;
  return ZK_OK;
}

// A list with bad sectors in it is refused before any map is made. Flags 3 include bit 2, so the
// map follows the FAT.
ZKSTATUS NETWARE_FILESYSTEM::GenerateBitmapNoBad(USAGE_BITMAP** map, BAD_SECT_LIST* list) {
  *map = nullptr;
  if (list && list->GetCount()) return ZK_TOO_MANY_BAD;
  return GenerateBitmap(map, 3);
}

// Adds the free sectors inside the segments to the room outside them. With 10000 sectors, a data
// start of 32 and a data size of 9965, room is 9968 and tail 3; one segment of 8000 with 500 free
// gives 500 + 9968 - 8000 - 3 = 2465, less NW_SYSTEM_SECTORS. Without segments the system sectors
// count as free. A segment that cannot give its figure makes the result 0.
u32 NETWARE_FILESYSTEM::CountFreeSectors() {
  s64 inside = 0;
  s64 lengths = 0;
  bool any = false;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    u32 f = 0;
    if (s->GetFreeSectors(&f) != ZK_OK) return 0;
    inside += f;
    lengths += s->GetLength();
    any = true;
  }
  const s64 sects = pi->NumSects;
  const s64 ds = DataStart();
  const s64 room = sects > ds ? sects - ds : 0;
  const s64 lds = LogicalDataSize();
  const s64 tail = room > lds ? (room - lds) % 8 : 0;
  const s64 occupied = any ? NW_SYSTEM_SECTORS + lengths : 0;
  s64 result = inside + room - occupied - tail;
  // Bad entries may claim more than the partition holds: the figure stays inside it.
  if (result < 0) result = 0;
  if (result > room) result = room;
  return static_cast<u32>(result);
}

// Copies the figures into the partition record, where they outlive this object. The used figure
// cannot wrap, since the free one never exceeds NumSects.
ZKSTATUS NETWARE_FILESYSTEM::RefreshUsage() {
  std::strcpy(pi->Label, "NETWARE");
  pi->NetWareDataOffset = DataStart();
  pi->Serial = PartitionId();
  pi->FreeSects = CountFreeSectors();
  pi->UsedSects = pi->NumSects - pi->FreeSects;
  // Only a partition with this mirror state passes the refresh on. The call on a member makes the
  // same test with the member's own flags.
  if ((pi->MemberFlags & 3) != PIM_NW_MIRROR_2) return ZK_OK;
  u32 position = 1;
  for (;;) {
    PART_INFO* member = nullptr;
    if (GetNextMirrorPartition(pi, &member, &position) != ZK_OK || position == 0) break;
    if (!member || member == pi) continue;
    NETWARE_FILESYSTEM* fs = nullptr;
    ZKSTATUS rc = OpenNetWareFs(member, &fs);
    if (rc == ZK_OK) rc = fs->RefreshUsage();
    CloseNetWareFs(&fs);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Tests the area first, then the layout of the segments, then the volumes. With a null list the
// first finding is the return value; with a list the check goes on until logging fails or a step
// returns an error.
ZKSTATUS NETWARE_FILESYSTEM::CheckVolumes(ERROR_LIST* list, u32 skipVolumes) {
  ZKSTATUS rc = ZK_OK;
  // "Checking current integrity": the layout's tenth, then a share per volume.
  std::optional<Progress> progress;
  if (pi->NetWareVolumes) {
    progress.emplace();
    progress->SetTextById(MSG_CHECKING_CURRENT_INTEGRITY);
    progress->SetRange(0, 10);
    (void)progress->SetPercent(0);  // progress only: the check's findings decide
  }
  if (hasArea && (rc = area->Check(list)) != ZK_OK) return rc;
  const u64 lds = LogicalDataSize();
  if (lds + DataStart() > pi->NumSects &&
      (rc = Report(list, ZK_AREA_SIZES, lds + DataStart(), pi->NumSects)) != ZK_OK)
    return rc;
  // The first segment is held against the system sectors, later ones against the end of the
  // segment before.
  u64 prevEnd = NW_SYSTEM_SECTORS;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    if (s->StartSector() < prevEnd && (rc = Report(list, ZK_BAD_SEGMENT_START)) != ZK_OK) return rc;
    if (VOLUME_SEGMENT* n = s->nextInPartition) {
      // An overlap is seen from both sides: a segment of 1000 at 2000 followed by one at 2500 is
      // reported here, and again by the test against prevEnd on the next pass.
      if ((s->StartSector() >= n->StartSector() || End(s) > n->StartSector()) &&
          (rc = Report(list, ZK_BAD_SEGMENT_START)) != ZK_OK)
        return rc;
      // A length that reaches the next start by itself cannot fit, wherever this segment begins.
      if (s->GetLength() >= n->StartSector() &&
          (rc = Report(list, ZK_BAD_SEGMENT_LENGTH, s->GetLength(), lds)) != ZK_OK)
        return rc;
    }
    if (End(s) > lds && (rc = Report(list, ZK_BAD_SEGMENT_LENGTH, s->GetLength(), lds)) != ZK_OK)
      return rc;
    prevEnd = End(s);
  }
  if (progress) (void)progress->SetPercent(10);  // progress only: the check's findings decide
  // This pass only counts the different names, since the progress shares below need the total
  // before the first volume is checked.
  char done[NW_TABLE_ENTRIES][16] = {};
  u32 names = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s && names < NW_TABLE_ENTRIES; s = s->nextInPartition) {
    char name[16];
    s->GetName(name);
    bool seen = false;
    for (u32 k = 0; k < names; ++k) seen = seen || std::strcmp(done[k], name) == 0;
    if (!seen) std::memcpy(done[names++], name, 16);
  }
  char checked[NW_TABLE_ENTRIES][16] = {};
  u32 k = 0;
  // A volume may have several segments here, so it is checked once, through the first segment that
  // carries its name.
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s && k < names; s = s->nextInPartition) {
    char name[16];
    s->GetName(name);
    bool seen = false;
    for (u32 j = 0; j < k; ++j) seen = seen || std::strcmp(checked[j], name) == 0;
    if (seen) continue;
    std::memcpy(checked[k++], name, 16);
    DbgPrintf("Validating volume %s\r\n", name);
    // progress is set whenever this loop runs, as both depend on a segment list that is not empty.
    // With three names the ranges end at 40, 70 and 100.
    progress->SetNextRange(10 + 90 * k / names);
    if (skipVolumes) continue;
    NETWARE_VOLUME* v = nullptr;
    if ((rc = NetWareOpenVolume(&v, s, PartitionId(), 0)) != ZK_OK) return rc;
    rc = v->Check(list);
    (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
    if (rc != ZK_OK) return rc;
  }
  if (progress) (void)progress->Done();  // progress only: the check's findings decide
  return ZK_OK;
}

// Stops at the first spanned volume. If a volume cannot be opened the flag is still 0, so the
// return code must be looked at before the flag.
ZKSTATUS NETWARE_FILESYSTEM::HasSpannedVolume(u32* flag) {
  *flag = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s && !*flag; s = s->nextInPartition) {
    NETWARE_VOLUME* v = nullptr;
    const ZKSTATUS rc = NetWareOpenVolume(&v, s, PartitionId(), 0);
    if (rc != ZK_OK) return rc;
    if (v->IsSpanned()) *flag = 1;
    (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  }
  return ZK_OK;
}

namespace {

// Entries go to the place their slot names, not in list order, so the slots must be different and
// up to date before a write. The signature is laid over the copied header bytes, so it is right
// even when tableHeader holds zeros.
void BuildSector(const u8* tableHeader, VOLUME_SEGMENT* list, u8* out) {
  std::memset(out, 0, 512);
  std::memcpy(out, tableHeader, 32);
  std::memcpy(out, kTableSig, 16);
  u32 n = 0;
  for (VOLUME_SEGMENT* s = list; s; s = s->nextInPartition, ++n)
    if (s->slot < NW_TABLE_ENTRIES) std::memcpy(out + 32 + NW_ENTRY_BYTES * s->slot, s->entry, NW_ENTRY_BYTES);
  NwPut32(out + 16, n > NW_TABLE_ENTRIES ? NW_TABLE_ENTRIES : n);
}

}  // namespace

// This partition's table is written first, and if that fails the members are left alone. A
// member's table holds its own segments, but the header bytes come from this object.
ZKSTATUS NETWARE_FILESYSTEM::WriteVolumeTables(u32 mirrors) {
  u8 sector[512];
  BuildSector(tableHeader, pi->NetWareVolumes, sector);
  ZKSTATUS rc = WriteVolumeTable(pi, DataStart(), sector);
  if (rc != ZK_OK || !mirrors || !(pi->MemberFlags & 3)) return rc;
  ZKSTATUS last = ZK_OK;
  rc = ForEachMember(this, [&](PART_INFO* member) {
    u8 theirs[512];
    BuildSector(tableHeader, member->NetWareVolumes, theirs);
    // At the partner's own data start: while a resize at the start runs, one
    // member's data start has moved and the other's not yet, and this one's
    // would fall inside the partner's segments.
    const u32 at = member->NetWareDataOffset ? member->NetWareDataOffset : DataStart();
    return last = WriteVolumeTable(member, at, theirs);
  });
  return rc != ZK_OK ? rc : last;
}

std::string NETWARE_FILESYSTEM::PrintSegmentTable() {
  u32 n = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) ++n;
  char line[96];
  std::snprintf(line, sizeof line, "\nNumber of Segment Entries: %u\n", n);
  std::string text = line;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    if (s == pi->NetWareVolumes) text += "Name               Segs Start Sect Sect in Seg\n";
    char name[16];
    s->GetName(name);
    std::snprintf(line, sizeof line, "%-15s(%u) %4u %10u  %10u\n", name, s->SegmentNumber(), s->SegmentCount(),
                  s->StartSector(), s->GetLength());
    text += line;
  }
  return text;
}

// Changes the segment records and makes no call to WriteVolumeTables. The same slot is looked up
// on the members, so their slots must match; a member without it ends the walk, with the earlier
// ones already renamed.
ZKSTATUS NETWARE_FILESYSTEM::SetSegmentName(const char* name, u32 slot) {
  VOLUME_SEGMENT* s = FindSegmentBySlot(pi->NetWareVolumes, slot);
  if (!s) return ZK_SEGMENT_NOT_FOUND;
  s->SetName(name);
  if (!(pi->MemberFlags & 3)) return ZK_OK;
  return ForEachMember(this, [&](PART_INFO* member) {
    VOLUME_SEGMENT* m = FindSegmentBySlot(member->NetWareVolumes, slot);
    if (!m) return ZK_SEGMENT_NOT_FOUND;
    m->SetName(name);
    return ZK_OK;
  });
}

// Slots that a caller kept from before an add or a delete may now name another segment: after slot
// 1 of 0, 1, 2 is deleted, the old 2 is 1.
void NETWARE_FILESYSTEM::RenumberSlots() {
  u32 n = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) s->slot = n++;
  NwPut32(tableHeader + 16, n);
}

// Takes a raw table entry with the start at offset 24 and the length at 28, both counted from the
// data start. The list is changed first, then the mirror members, then the tables are written. If
// a member fails, the new segment is already in this partition's list and in *out.
ZKSTATUS NETWARE_FILESYSTEM::AddSegment(const u8* e, VOLUME_SEGMENT** out) {
  if (out) *out = nullptr;
  const u64 start = NwGet32(e + 24);
  const u64 end = start + NwGet32(e + 28);
  if (start < NW_SYSTEM_SECTORS || end == start || end > LogicalDataSize()) return ZK_BAD_SEGMENT_LENGTH;
  u32 slot = 0;
  u32 count = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition, ++count) {
    // Against an existing segment from 1000 to 2000, a start of 1500 is a bad start, while 500 to
    // 1500 and 500 to 2500 are bad lengths. An end of exactly 1000 only touches it and is
    // accepted.
    if (start >= s->StartSector() && start < End(s)) return ZK_BAD_SEGMENT_START;
    if ((end > s->StartSector() && end <= End(s)) || (start < s->StartSector() && end > End(s)))
      return ZK_BAD_SEGMENT_LENGTH;
    // Segments that end at or before the new start come ahead of it, so their number is its slot.
    if (End(s) <= start) ++slot;
  }
  if (count >= NW_TABLE_ENTRIES) return ZK_SEGMENT_COUNT;
  VOLUME_SEGMENT* seg = new (std::nothrow) VOLUME_SEGMENT(pi, e, slot);
  if (!seg) return ZK_NO_MEMORY;
  VOLUME_SEGMENT* list = pi->NetWareVolumes;
  ZKSTATUS rc = InsertSegmentByStart(seg, &list);
  pi->NetWareVolumes = list;
  if (rc != ZK_OK) {
    delete seg;
    return rc;
  }
  if (out) *out = seg;
  RenumberSlots();
  if ((pi->MemberFlags & 3) == PIM_NW_MIRROR_2) {
    rc = ForEachMember(this, [&](PART_INFO* member) {
      NETWARE_FILESYSTEM* fs = nullptr;
      ZKSTATUS r = OpenNetWareFs(member, &fs);
      if (r == ZK_OK) r = fs->AddSegment(e, nullptr);
      CloseNetWareFs(&fs);
      return r;
    });
    if (rc != ZK_OK) return rc;
  }
  return WriteVolumeTables(1);
}

// The segment is unlinked before it is deleted, so the list never points to freed memory.
ZKSTATUS NETWARE_FILESYSTEM::DeleteSegment(u32 slot) {
  VOLUME_SEGMENT* s = FindSegmentBySlot(pi->NetWareVolumes, slot);
  if (!s) return ZK_SEGMENT_NOT_FOUND;
  VOLUME_SEGMENT* list = pi->NetWareVolumes;
  UnlinkSegmentFromPartition(s, &list);
  pi->NetWareVolumes = list;
  delete s;
  RenumberSlots();
  ZKSTATUS rc = ZK_OK;
  if ((pi->MemberFlags & 3) == PIM_NW_MIRROR_2) {
    rc = ForEachMember(this, [&](PART_INFO* member) {
      NETWARE_FILESYSTEM* fs = nullptr;
      ZKSTATUS r = OpenNetWareFs(member, &fs);
      // Uses the slot number from before the renumbering here; the member looks it up in its own
      // list, which still has the segment.
      if (r == ZK_OK) r = fs->DeleteSegment(slot);
      CloseNetWareFs(&fs);
      return r;
    });
    if (rc != ZK_OK) return rc;
  }
  rc = WriteVolumeTables(1);
  // Comes last so that the free figure already counts the room the segment gave up.
  if (rc == ZK_OK) rc = RefreshUsage();
  return rc;
}

ZKSTATUS NETWARE_FILESYSTEM::ReadSectors(u32 sector, u32 count, void* buffer) {
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  return zkLogRead(h.h, sector, buffer, count);
}

// Writes to the same sector number on the members, with no allowance for a different data start. A
// failed write here leaves the members untouched.
ZKSTATUS NETWARE_FILESYSTEM::WriteSectorsToMirrors(u32 sector, u32 count, const void* buffer) {
  ZKSTATUS rc;
  {
    NW_HANDLE h(pi);
    if (h.rc != ZK_OK) return h.rc;
    rc = zkLogWrite(h.h, sector, buffer, count);
  }
  if (rc != ZK_OK || !(pi->MemberFlags & 3)) return rc;
  return ForEachMember(this, [&](PART_INFO* member) {
    NW_HANDLE m(member);
    return m.rc != ZK_OK ? m.rc : zkLogWrite(m.h, sector, buffer, count);
  });
}

// Keeps no position of its own: the caller hands back the region it last received, and the search
// goes on after it. With a data start of 32, segments of 500 at 1000 and 1000 at 2000, and a
// region that ended at 1032, the next one is 1532 with 500 sectors.
ZKSTATUS NETWARE_FILESYSTEM::NextFreeRegion(FREE_REGION* r) {
  const u64 ds = DataStart();
  const u64 limit = ds + LogicalDataSize();
  const u64 end = static_cast<u64>(r->GetStart()) + r->GetLength();
  u64 p = ds + NW_SYSTEM_SECTORS;
  VOLUME_SEGMENT* prev = nullptr;
  auto take = [&](u64 at, u64 length, VOLUME_SEGMENT* next) {
    r->SetOwner(pi);
    r->SetStart(static_cast<u32>(at));
    r->SetLength(static_cast<u32>(length));
    r->before = prev;
    r->after = next;
    return ZK_OK;
  };
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    const u64 start = ds + s->StartSector();
    // A gap whose closing segment starts at or before the old region's end was already given out.
    // Gaps of 7 sectors or fewer are passed over.
    if (start > p && start - p > 7 && start > end) return take(p, start - p, s);
    // p only moves forward, so a segment lying inside an earlier one does not open a false gap.
    if (start + s->GetLength() > p) p = start + s->GetLength();
    prev = s;
  }
  // The room after the last segment is offered once: after that the region starts at p and the
  // test fails.
  if (limit > p && limit - p >= 8 && r->GetStart() < p && (r->GetLength() == 0 || end <= p))
    return take(p, limit - p, nullptr);
  return ZK_NO_SUCH_REGION;
}

// A nonzero first id means the information is already loaded; until then each call reads it again.
ZKSTATUS NETWARE_FILESYSTEM::LoadMirrorInfo() {
  if (NwGet32(mirrorInfo + 32) != 0) return ZK_OK;
  return ReadMirrorInfo(pi, mirrorInfo);
}

// Clearing the first id makes the next LoadMirrorInfo read the disk, which is needed once the
// group has changed.
ZKSTATUS NETWARE_FILESYSTEM::ClearMirrorInfo() {
  std::memset(mirrorInfo, 0, sizeof mirrorInfo);
  return ZK_OK;
}

// Joins the segment names with commas and cuts the text to fit the buffer, at 120 characters at
// most. With a length of 8, the names AAAA and BBBB give "AAAA, B" and the closing zero. A null
// buffer or zero length is accepted and nothing is written.
ZKSTATUS NETWARE_FILESYSTEM::GetVolumeLabel(char* buffer, u32 length) {
  if (!buffer || !length) return ZK_OK;
  const u32 limit = length - 1 < 120 ? length - 1 : 120;
  std::string label;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    char piece[32];
    s->GetNameWithNumber(piece);
    std::string add = (label.empty() ? "" : ", ") + std::string(piece);
    if (label.size() + add.size() > limit) add.resize(limit - label.size());
    label += add;
    if (label.size() >= limit) break;
  }
  std::memcpy(buffer, label.c_str(), label.size() + 1);
  return ZK_OK;
}

// *freeSects is set even on failure, and may then be the figure the record held before, so the
// return code decides whether it is fresh.
ZKSTATUS NetWareRefreshUsage(PART_INFO* pi, u32* freeSects) {
  NETWARE_FILESYSTEM* fs = nullptr;
  ZKSTATUS rc = OpenNetWareFs(pi, &fs);
  if (rc == ZK_OK) rc = fs->RefreshUsage();
  CloseNetWareFs(&fs);
  *freeSects = pi->FreeSects;
  return rc;
}

// A null object or one of another file system gets ZK_NO_MEMORY, the same code as in
// OpenNetWareFs.
ZKSTATUS NetWareCheckPartition(FILESYSTEM_BASE* fs, ERROR_LIST* list) {
  NETWARE_FILESYSTEM* nfs = dynamic_cast<NETWARE_FILESYSTEM*>(fs);
  if (!nfs) return ZK_NO_MEMORY;
  // No NetWare repair exists: the volumes are always checked.
  return nfs->CheckVolumes(list, 0);
}

// Takes the first segment anew on each pass, because deleting its volume can remove further
// segments from the list.
ZKSTATUS NetWareDeleteVolumesOf(PART_INFO* pi) {
  while (pi->NetWareVolumes) {
    VOLUME_SEGMENT* s = pi->NetWareVolumes;
    NETWARE_VOLUME* v = nullptr;
    ZKSTATUS rc = NetWareOpenVolume(&v, s, pi->Serial, 0);
    if (rc == ZK_OK) rc = NetWareDeleteVolume(&v);
    // Tests v because both a failed open and the delete may leave it null.
    if (v) (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
    if (rc != ZK_OK) return rc;
    // A delete that left this partition's first segment would never end.
    if (pi->NetWareVolumes == s) return ZK_SEGMENT_NOT_FOUND;
  }
  return ZK_OK;
}

// Gives no result: if the partition cannot be opened its marks stay as they were, and a failed
// search for spanned volumes changes none of the spanning marks.
void NetWareLegalMarks(PART_INFO* pi) {
  NETWARE_FILESYSTEM* fs = nullptr;
  if (OpenNetWareFs(pi, &fs) != ZK_OK) return;
  if (!fs->hasArea) pi->MemberFlags &= ~PIM_LEGAL_10000;
  u32 spanned = 0;
  if (fs->HasSpannedVolume(&spanned) == ZK_OK && spanned) {
    pi->Flags &= ~0x20000u;
    pi->MemberFlags |= PIM_NW_MIXED_BLOCKS;
  }
  CloseNetWareFs(&fs);
}
