/*
 * Reads and writes the control sectors of a NetWare partition and keeps the mirror lists of
 * related partitions in step. Hotfix and mirror sectors exist in four copies: reads choose one by
 * signature and update counter, and the write helpers step the counter before writing the four.
 * Formatting builds both sectors and the tables from scratch, while the mirror routines turn the
 * identifiers in a sector's list into records by searching the global disk list. Breaking a mirror
 * updates the other members and leaving it updates the partition itself, so the break must come
 * first. The last routines keep a record of partition growth.
 */
#include "fs/netware/NetWareArea.h"

#include <cstring>
#include <ctime>

#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/NetWareServices.h"

namespace {

const char kHeaderSig[] = "Nw_PaRtItIoN";
const char kHotfixSig[] = "HOTFIX00";
const char kMirrorSig[] = "MIRROR00";
const char kNssSig[] = "NSS_MEDIA_EXPAND";

// The newest valid copy of four: signature present, counter non-zero and newer
// than the copy found so far (of equal counters the earlier wins).
ZKSTATUS NewestCopy(u32 handle, const char* sig, const u32 (&sectors)[4], u8* out, u32* found) {
  *found = 0;
  u8 copy[512];
  u16 best = 0;
  for (u32 s : sectors) {
    const ZKSTATUS rc = zkLogRead(handle, s, copy, 1);
    // One unreadable copy fails the whole search, even when a valid copy was already found.
    if (rc != ZK_OK) return rc;
    if (std::memcmp(copy, sig, 8) != 0) continue;
    const u16 c = NwGet16(copy + 14);
    if (c == 0) continue;
    // With counters 65534, 65535, 1 and 65535 the third copy wins, since 1 follows 65535.
    if (*found && !CounterNewer(c, best)) continue;
    std::memcpy(out, copy, 512);
    best = c;
    *found = 1;
  }
  // Finding no valid copy is not an error: callers must look at found before they use the sector.
  return ZK_OK;
}

// Stops at the first failed write. Copies already written then carry the newer counter, so
// NewestCopy prefers them to the old ones.
ZKSTATUS WriteFour(u32 handle, const u32 (&sectors)[4], const u8* sector) {
  for (u32 s : sectors) {
    const ZKSTATUS rc = zkLogWrite(handle, s, sector, 1);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

void HotfixSectors(u32 areaStart, u32 (&s)[4]) {
  for (u32 i = 0; i < 4; ++i) s[i] = areaStart + 32 * (i + 1);
}
// Each of these is the sector right after a hotfix copy of an area that starts at 0: 32 and 33, 64
// and 65, and so on.
constexpr u32 kMirrorSectors[4] = {33, 65, 97, 129};

// For 8 sectors per block the bytes are 8, 248, 3 and 7. The shift and the mask in the last byte
// are exact only for a power of two.
void PutBlockBytes(u8* p, u32 spb) {
  u8 shift = 0;
  while ((1u << shift) < spb) ++shift;
  p[0] = static_cast<u8>(spb);
  p[1] = static_cast<u8>(256 - spb);
  p[2] = shift;
  p[3] = static_cast<u8>(spb - 1);
}

// Visits records in list order, with disk numbers from 1 and partition numbers that restart at 1
// on each disk. The walk ends when f returns true.
template <class F>
void ForEachRecord(F f) {
  u32 d = 0;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    ++d;
    u32 p = 0;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (f(pi, d, ++p)) return;
  }
}

// Null means no such record. The null test by the caller matters, because FindPartInfoById reports
// ZK_OK for a miss too. Identifier 0 marks an empty list entry and is never looked up.
PART_INFO* RecordOf(u32 id) {
  PART_INFO* pi = nullptr;
  u32 d = 0, p = 0;
  if (id == 0 || FindPartInfoById(&pi, id, &d, &p) != ZK_OK) return nullptr;
  return pi;
}

ZKSTATUS ReadList(PART_INFO* pi, u8* sector) {
  u32 found = 0;
  const ZKSTATUS rc = ReadMirrorSector(pi, sector, &found);
  if (rc != ZK_OK) return rc;
  return found ? ZK_OK : ZK_NO_MIRROR_INFO;
}

// The sixteen identifiers fill bytes 32 to 95 of a mirror sector, in order, and the first 0 ends
// the list.
u32 ListEntry(const u8* sector, u32 i) { return NwGet32(sector + 32 + 4 * i); }

}  // namespace

// h is declared before rc in the class, so it is zeroed before zkLogOpen fills it. In the other
// order its initializer would wipe out the opened handle.
NW_HANDLE::NW_HANDLE(PART_INFO* pi) : rc(zkLogOpen(pi, &h)) {}
// rc also records whether there is a handle to close, so users must not store other results in it.
NW_HANDLE::~NW_HANDLE() {
  if (rc == ZK_OK) (void)zkLogClose(h);  // an open handle: it closes
}

u16 NextUpdateCounter(u16 c) { return c >= 65535 ? 1 : static_cast<u16>(c + 1); }

bool CounterNewer(u16 a, u16 b) {
  // A zero counter is older than any non-zero one, and two zeros are not newer than each other.
  if (a == 0 || b == 0) return a != 0 && b == 0;
  // Distance from b forward to a on the ring 1..65535.
  const u32 d = (static_cast<u32>(a) + 65535 - b) % 65535;
  // For a = 3 and b = 65533 the distance is 5, so a is newer; the other way round it is 65530. The
  // ring has an odd size, so of two different counters exactly one is newer.
  return d != 0 && d < 32768;
}

// Each entry is 16 bytes, four copies of one table block's location, and its first location
// decides whether it counts.
u32 ListedTableBlocks(const u8* sector) {
  u32 k = 0;
  while (k < NW_MAX_TABLE_BLOCKS && NwGet32(sector + 28 + 16 * k) != 0) ++k;
  return k;
}

bool HotfixSectorSound(const u8* s, u32 partitionSects, u32 areaStart) {
  const u32 spb = s[16];
  if (spb < 1 || spb > 128) return false;
  // Held in 64 bits so that the sums below cannot wrap and slip past the limits.
  const u64 area = NwGet32(s + 24);
  if (static_cast<u64>(areaStart) + area > partitionSects) return false;
  const u32 listed = ListedTableBlocks(s);
  for (u32 k = 0; k < listed; ++k)
    for (u32 c = 0; c < 4; ++c) {
      // Locations are relative to the area, not to the partition, so they are compared with the
      // area's length.
      const u64 loc = NwGet32(s + 28 + 16 * k + 4 * c);
      if (loc < NW_SYSTEM_SECTORS || loc + spb > area) return false;
    }
  return true;
}

// The signature starts at byte 1, and the 13 bytes compared take in its terminating zero.
ZKSTATUS ReadPartitionHeaderSector(u32 handle, u8* sector, u32* found) {
  *found = 0;
  const ZKSTATUS rc = zkLogRead(handle, 0, sector, 1);
  if (rc != ZK_OK) return rc;
  *found = std::memcmp(sector + 1, kHeaderSig, 13) == 0;
  return ZK_OK;
}

// A partition without the header gives ZK_OK and 128 zero bytes.
ZKSTATUS NetWareReadPartitionHeader(PART_INFO* pi, u8* header128) {
  std::memset(header128, 0, 128);
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  u8 sector[512];
  u32 found = 0;
  const ZKSTATUS rc = ReadPartitionHeaderSector(h.h, sector, &found);
  if (rc == ZK_OK && found) std::memcpy(header128, sector, 128);
  return rc;
}

ZKSTATUS ReadHotfixSector(u32 handle, u8* sector, u32* found, u32 areaStart) {
  u32 s[4];
  HotfixSectors(areaStart, s);
  return NewestCopy(handle, kHotfixSig, s, sector, found);
}

ZKSTATUS ReadHotfixSector(PART_INFO* pi, u8* sector, u32* found, u32 areaStart) {
  *found = 0;
  NW_HANDLE h(pi);
  return h.rc != ZK_OK ? h.rc : ReadHotfixSector(h.h, sector, found, areaStart);
}

// The 44 bytes are the fixed fields up to byte 27 and the first table entry, at 28 to 43.
ZKSTATUS ReadHotfixHeader(PART_INFO* pi, u8* header44, u32 areaStart) {
  std::memset(header44, 0, 44);
  u8 sector[512];
  u32 found = 0;
  const ZKSTATUS rc = ReadHotfixSector(pi, sector, &found, areaStart);
  if (rc == ZK_OK && found) std::memcpy(header44, sector, 44);
  return rc;
}

// Steps the counter in the caller's buffer, so a second write from the same buffer is newer again.
ZKSTATUS WriteHotfixSectors(u32 handle, u8* sector, u32 areaStart) {
  NwPut16(sector + 14, NextUpdateCounter(NwGet16(sector + 14)));
  u32 s[4];
  HotfixSectors(areaStart, s);
  return WriteFour(handle, s, sector);
}

ZKSTATUS WriteHotfixSectors(PART_INFO* pi, u8* sector, u32 areaStart) {
  NW_HANDLE h(pi);
  return h.rc != ZK_OK ? h.rc : WriteHotfixSectors(h.h, sector, areaStart);
}

ZKSTATUS ReadMirrorSector(u32 handle, u8* sector, u32* found) {
  return NewestCopy(handle, kMirrorSig, kMirrorSectors, sector, found);
}

ZKSTATUS ReadMirrorSector(PART_INFO* pi, u8* sector, u32* found) {
  *found = 0;
  NW_HANDLE h(pi);
  return h.rc != ZK_OK ? h.rc : ReadMirrorSector(h.h, sector, found);
}

ZKSTATUS ReadMirrorInfo(PART_INFO* pi, u8* info96) {
  std::memset(info96, 0, 96);
  u8 sector[512];
  u32 found = 0;
  const ZKSTATUS rc = ReadMirrorSector(pi, sector, &found);
  if (rc == ZK_OK && found) std::memcpy(info96, sector, 96);
  return rc;
}

// A mirror sector has a second counter at byte 22, which moves along with the one at 14.
ZKSTATUS WriteMirrorSectors(u32 handle, u8* sector) {
  NwPut16(sector + 14, NextUpdateCounter(NwGet16(sector + 14)));
  NwPut16(sector + 22, NextUpdateCounter(NwGet16(sector + 22)));
  return WriteFour(handle, kMirrorSectors, sector);
}

ZKSTATUS WriteMirrorSectors(PART_INFO* pi, u8* sector) {
  NW_HANDLE h(pi);
  return h.rc != ZK_OK ? h.rc : WriteMirrorSectors(h.h, sector);
}

// The sectors lose their signatures, so later reads find no copy. The counters stepped in the
// shared buffer do not matter without a signature.
ZKSTATUS NetWareClearAreaSectors(PART_INFO* pi) {
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  u8 blank[512] = {};
  ZKSTATUS rc = WriteHotfixSectors(h.h, blank, 0);
  if (rc == ZK_OK) rc = WriteMirrorSectors(h.h, blank);
  return rc;
}

// The share of blocks falls as partitions grow, and the added constants make the bands meet: 25600
// blocks give 52 + 460 = 512, the same as 2 percent would. Doubling is done in 64 bits because 2n
// can exceed a u32.
u32 DefaultRedirectionBlocks(u32 n) {
  auto up = [](u64 a, u64 b) { return static_cast<u32>((a + b - 1) / b); };
  const u64 twice = 2ull * n;
  if (n < 31) return 0;
  if (n < 1550) return 31;
  if (n < 25600) return up(twice, 100);
  if (n < 262144) return up(twice, 1000) + 460;
  if (n < 26214400) return up(twice, 10000) + 932;
  if (n < 1253500000) return up(twice, 100000) + 5650;
  return 30720;
}

// Parameters, layout and handle are settled before the first write, so a failure there leaves the
// disk as it was.
ZKSTATUS FormatNetWareAreas(PART_INFO* pi, u32, u32 spb, u32 areaSize, u32 areaStart) {
  if (!pi || spb < 1 || spb > 128 || (spb & (spb - 1))) return ZK_BAD_PARAMETER;
  // For 80000 sectors this is 10000 blocks, so 200 redirection blocks or 1600 sectors, which
  // leaves 78400 for data. Under 31 blocks the default is 0 and the size check below refuses it.
  if (areaSize == 0) areaSize = DefaultRedirectionBlocks(pi->NumSects / 8) * 8;
  const u32 rounded = pi->NumSects & ~7u;
  // An area that does not fit before the partition's end would leave no data area.
  if (static_cast<u64>(areaStart) + areaSize > rounded || areaSize < NW_SYSTEM_SECTORS)
    return ZK_BAD_PARAMETER;
  const u32 id = pi->Serial ? pi->Serial : NewNetWarePartitionId(0);

  u8 hotfix[512] = {};
  std::memcpy(hotfix, kHotfixSig, 8);
  NwPut32(hotfix + 8, id);
  NwPut16(hotfix + 14, 1);
  PutBlockBytes(hotfix + 16, spb);
  NwPut32(hotfix + 20, rounded - areaSize);
  NwPut32(hotfix + 24, areaSize);
  ZKSTATUS rc = LayoutTableBlocks(hotfix);
  if (rc != ZK_OK) return rc;

  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;

  u8 mirror[512] = {};
  std::memcpy(mirror, kMirrorSig, 8);
  NwPut32(mirror + 8, id);
  NwPut16(mirror + 14, 1);
  PutBlockBytes(mirror + 16, spb);
  NwPut16(mirror + 22, 1);
  NwPut32(mirror + 24, 8144);
  // Identifiers up to id + 9 belong to this partition, which is why NewNetWarePartitionId goes 10
  // above the highest one.
  NwPut32(mirror + 28, id + 9);
  // The new partition's list names just itself: it is in no mirror group yet.
  NwPut32(mirror + 32, id);
  u32 failed = 0;
  // A failed copy is tolerated while another succeeds. Its bit goes into the sector, so copies
  // written afterwards carry it: if the second fails, the last two hold 2.
  for (u32 i = 0; i < 4; ++i)
    if (zkLogWrite(h.h, areaStart + kMirrorSectors[i], mirror, 1) != ZK_OK) {
      failed |= 1u << i;
      mirror[12] = static_cast<u8>(failed);
    }
  if (failed == 0xF) return ZK_BAD_SYSTEM_AREA;

  // The tables go out before the header that lists them.
  REDIRECTION_TABLE redirection(pi);
  ERROR_TABLE errors(pi);
  if (redirection.Allocate(hotfix) != ZK_OK || errors.Allocate(hotfix) != ZK_OK)
    return ZK_NO_MEMORY;
  // Must come before Write, or the marks would not reach the disk.
  redirection.MarkSystemBlocks(hotfix);
  rc = redirection.Write(hotfix, 0, areaStart);
  if (rc != ZK_OK) return rc;
  rc = errors.Write(hotfix, 0, areaStart);
  if (rc != ZK_OK) return rc;

  u32 s[4];
  HotfixSectors(areaStart, s);
  failed = 0;
  for (u32 i = 0; i < 4; ++i)
    if (zkLogWrite(h.h, s[i], hotfix, 1) != ZK_OK) {
      failed |= 1u << i;
      NwPut16(hotfix + 12, static_cast<u16>(failed));
    }
  if (failed == 0xF) return ZK_BAD_SYSTEM_AREA;
  // Set last, so that a failed format leaves the record's identifier unchanged.
  pi->Serial = id;
  return ZK_OK;
}

ZKSTATUS FormatNetWareAreasDefault(PART_INFO* pi, u32 flag, u32 spb, u32* areaSize,
                                   u32 areaStart) {
  if (!pi || !areaSize) return ZK_BAD_PARAMETER;
  // Chosen here as well, so that the caller learns the size used.
  if (*areaSize == 0) *areaSize = DefaultRedirectionBlocks(pi->NumSects / 8) * 8;
  return FormatNetWareAreas(pi, flag, spb, *areaSize, areaStart);
}

ZKSTATUS GetHighestNetWarePartitionId(u32* id) {
  *id = 0;
  ForEachRecord([id](PART_INFO* pi, u32, u32) {
    if (pi->Kind == PK_NETWARE && pi->Serial > *id) *id = pi->Serial;
    return false;
  });
  return ZK_OK;
}

// Packs UTC date and time in the DOS format, date in the upper half. 12:34:56 gives 12 * 2048 + 34
// * 32 + 28 = 25692 in the lower half. A given time is converted as it is; only the current time
// is checked against identifiers in use.
u32 NewNetWarePartitionId(u32 unixTime) {
  const bool now = unixTime == 0;
  const std::time_t t = now ? std::time(nullptr) : static_cast<std::time_t>(unixTime);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A leap second of 60 counts as 58, and years before 1980 count as 1980 below.
  const u32 second = tm.tm_sec > 58 ? 58 : tm.tm_sec;
  const u32 time = tm.tm_hour * 2048 + tm.tm_min * 32 + second / 2;
  const u32 year = tm.tm_year + 1900 < 1980 ? 0 : tm.tm_year + 1900 - 1980;
  const u32 date = year * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday;
  u32 id = (date << 16) | time;
  if (now) {
    u32 highest = 0;
    (void)GetHighestNetWarePartitionId(&highest);  // always ZK_OK
    // With 1000 as the highest identifier, a clock value of 1009 or less becomes 1010.
    if (highest && static_cast<u64>(highest) + 9 >= id) id = highest + 10;
  }
  return id;
}

// Returns ZK_OK even without a match and leaves *pi as it was: null after a full search, or the
// starting record after a continued one.
ZKSTATUS FindPartInfoById(PART_INFO** pi, u32 id, u32* diskNumber, u32* partNumber) {
  PART_INFO* after = *pi;
  bool searching = after == nullptr;
  ForEachRecord([&](PART_INFO* p, u32 d, u32 n) {
    if (!searching) {
      // The starting record itself is no candidate; matching begins with the one after it.
      searching = p == after;
      return false;
    }
    if (p->Serial != id) return false;
    *pi = p;
    *diskNumber = d;
    *partNumber = n;
    return true;
  });
  return ZK_OK;
}

ZKSTATUS GetFirstMirrorPartition(PART_INFO* pi, PART_INFO** out) {
  *out = nullptr;
  u8 m[512];
  const ZKSTATUS rc = ReadList(pi, m);
  if (rc != ZK_OK) return rc;
  *out = RecordOf(ListEntry(m, 0));
  return *out ? ZK_OK : ZK_PRIMARY_NOT_FOUND;
}

// The caller starts with *position 0 and calls again for each entry. A null *out with position
// back at 0 is the end of the list; a null with position moved on is a listed member that has no
// record. After a full list of 16 the end is reported as ZK_MIRROR_NOT_FOUND.
ZKSTATUS GetNextMirrorPartition(PART_INFO* pi, PART_INFO** out, u32* position) {
  *out = nullptr;
  if (*position >= NW_MIRROR_MEMBERS) {
    *position = 0;
    return ZK_MIRROR_NOT_FOUND;
  }
  u8 m[512];
  const ZKSTATUS rc = ReadList(pi, m);
  if (rc != ZK_OK) return rc;
  const u32 id = ListEntry(m, *position);
  if (id == 0) {
    *position = 0;
    return ZK_OK;
  }
  *out = RecordOf(id);
  ++*position;
  return ZK_OK;
}

ZKSTATUS GetMirrorPartner(PART_INFO* pi, PART_INFO** out, u32* diskNumber, u32* partNumber) {
  *out = nullptr;
  if (!(pi->MemberFlags & PIM_NW_MIRROR_2)) return ZK_MIRROR_NOT_FOUND;
  u8 m[512];
  const ZKSTATUS rc = ReadList(pi, m);
  if (rc != ZK_OK) return rc;
  const u32 id = ListEntry(m, 1);
  PART_INFO* found = nullptr;
  if (id == 0 || FindPartInfoById(&found, id, diskNumber, partNumber) != ZK_OK || !found)
    return ZK_MIRROR_NOT_FOUND;
  *out = found;
  return ZK_OK;
}

// Takes pi out of the other members' lists and leaves its own sector alone. It finds them through
// pi's list, so it must run before LeaveMirrorGroup shortens that list. A failure part way leaves
// earlier members already rewritten.
ZKSTATUS BreakNetWareMirror(PART_INFO* pi) {
  u8 own[512];
  ZKSTATUS rc = ReadList(pi, own);
  if (rc != ZK_OK) return rc;
  const u32 id = pi->Serial;
  u8 last[512];
  PART_INFO* lastMember = nullptr;
  for (u32 i = 0; i < NW_MIRROR_MEMBERS && ListEntry(own, i); ++i) {
    const u32 other = ListEntry(own, i);
    if (other == id) continue;
    PART_INFO* member = RecordOf(other);
    if (!member) continue;
    u8 m[512];
    rc = ReadList(member, m);
    if (rc != ZK_OK) return rc;
    u32 list[NW_MIRROR_MEMBERS + 1] = {};
    u32 k = 0;
    for (u32 j = 0; j < NW_MIRROR_MEMBERS; ++j)
      if (ListEntry(m, j) != id) list[k++] = ListEntry(m, j);
    for (u32 j = 0; j < NW_MIRROR_MEMBERS; ++j) NwPut32(m + 32 + 4 * j, list[j]);
    rc = WriteMirrorSectors(member, m);
    if (rc != ZK_OK) return rc;
    std::memcpy(last, m, 512);
    lastMember = member;
  }
  if (!lastMember) return ZK_OK;
  // A second entry means a group remains, and its first member gets the primary flag. Otherwise
  // the one member left is no longer mirrored.
  if (ListEntry(last, 1)) {
    PART_INFO* primary = RecordOf(ListEntry(last, 0));
    if (primary) primary->MemberFlags |= PIM_NW_MIRROR_2;
  } else {
    lastMember->MemberFlags &= ~(PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2);
  }
  return ZK_OK;
}

ZKSTATUS JoinMirrorGroup(PART_INFO* primary, PART_INFO* member) {
  u8 r[512], n[512];
  ZKSTATUS rc = ReadList(primary, r);
  if (rc == ZK_OK) rc = ReadList(member, n);
  if (rc != ZK_OK) return rc;
  // The identifier comes from the member's own sector, not from its record.
  const u32 id = NwGet32(n + 8);
  u32 slot = NW_MIRROR_MEMBERS;
  bool listed = false;
  for (u32 i = 0; i < NW_MIRROR_MEMBERS; ++i) {
    if (ListEntry(r, i) == id) listed = true;
    if (ListEntry(r, i) == 0 && slot == NW_MIRROR_MEMBERS) slot = i;
  }
  // A full group has no room for another member: refuse before anything is written.
  if (!listed) {
    if (slot == NW_MIRROR_MEMBERS) return ZK_MIRROR_NOT_FOUND;
    NwPut32(r + 32 + 4 * slot, id);
  }
  // Every member must be found and readable before any member is rewritten.
  PART_INFO* members[NW_MIRROR_MEMBERS] = {};
  u32 count = 0;
  for (; count < NW_MIRROR_MEMBERS && ListEntry(r, count); ++count) {
    members[count] = RecordOf(ListEntry(r, count));
    if (!members[count]) return ZK_MIRROR_NOT_FOUND;
    u8 m[512];
    rc = ReadList(members[count], m);
    if (rc != ZK_OK) return rc;
  }
  // Only the list bytes are replaced, so each member keeps its own identifier and counters. The
  // sector is read again because the check above kept no copy.
  for (u32 i = 0; i < count; ++i) {
    u8 m[512];
    rc = ReadList(members[i], m);
    if (rc != ZK_OK) return rc;
    std::memcpy(m + 32, r + 32, 4 * NW_MIRROR_MEMBERS);
    rc = WriteMirrorSectors(members[i], m);
    if (rc != ZK_OK) return rc;
    members[i]->MemberFlags |=
        (i == 0 && ListEntry(r, 0) == NwGet32(m + 8)) ? PIM_NW_MIRROR_2 : PIM_NW_MIRROR_1;
  }
  return ZK_OK;
}

// Makes pi a group of one, with its own identifier as the sole entry. The other members' lists are
// not touched.
ZKSTATUS LeaveMirrorGroup(PART_INFO* pi) {
  u8 m[512];
  ZKSTATUS rc = ReadList(pi, m);
  if (rc != ZK_OK) return rc;
  std::memset(m + 32, 0, 4 * NW_MIRROR_MEMBERS);
  NwPut32(m + 32, NwGet32(m + 8));
  rc = WriteMirrorSectors(pi, m);
  if (rc == ZK_OK) pi->MemberFlags &= ~(PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2);
  return rc;
}

ZKSTATUS ReadNssExpandRecord(PART_INFO* pi, u32* sectorsAdded) {
  *sectorsAdded = 0;
  if (pi->Type != 0x69 || pi->NumSects == 0) return ZK_OK;
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  u8 s[512];
  const ZKSTATUS rc = zkLogRead(h.h, pi->NumSects - 1, s, 1);
  if (rc != ZK_OK) return rc;
  // The signature must stand at both ends of the partition's last sector; otherwise the growth is
  // reported as 0.
  if (std::memcmp(s, kNssSig, 16) == 0 && std::memcmp(s + 496, kNssSig, 16) == 0)
    *sectorsAdded = NwGet32(s + 20);
  return ZK_OK;
}

ZKSTATUS WriteNssExpandRecord(PART_INFO* pi, u32 previous) {
  if (pi->Type != 0x69) return ZK_OK;
  // Keeps previous - 8 from wrapping below 0 and inside the partition.
  if (previous < 8 || previous > pi->NumSects) return ZK_BAD_PARAMETER;
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  u8 mbr[512], s[512];
  ZKSTATUS rc = phyReadNoOverride(pi->Disk, 0, mbr, 1);
  if (rc == ZK_OK) rc = zkLogWrite(h.h, 1, mbr, 1);
  if (rc == ZK_OK) rc = zkLogReadNoOverride(h.h, previous - 8, s, 1);
  if (rc != ZK_OK) return rc;
  // Copies the four 16-byte partition table entries from the disk's first sector, so this must be
  // repeated whenever that table changes.
  std::memcpy(s + 80, mbr + 446, 64);
  rc = zkLogWrite(h.h, previous - 8, s, 1);
  // Without growth the work ends here. Growing from 1000 to 1500 sectors updates sector 992 and
  // then puts a record of 500 added sectors in sector 1499.
  if (rc != ZK_OK || pi->NumSects <= previous) return rc;
  std::memset(s, 0, 512);
  const u32 bps = pi->BytesPerSect ? pi->BytesPerSect : 512;
  const u32 added = pi->NumSects - previous;
  std::memcpy(s, kNssSig, 16);
  NwPut32(s + 16, bps);
  NwPut32(s + 20, added);
  NwPut32(s + 24, added * bps);
  NwPut32(s + 28, 512);
  std::memcpy(s + 496, kNssSig, 16);
  return zkLogWrite(h.h, pi->NumSects - 1, s, 1);
}
