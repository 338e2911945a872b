// The partition-level resize of a NetWare partition: its limits, the segment
// arithmetic that says how much each segment gives up, and the resize at the
// end or at the start with the redirection area, the segments and the mirror
// members following.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LibServicesPartChange.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "engine/fsbase/BadSect.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/ExtentCopyList.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareLimits.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareServices.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kChangeFormatted = 6;
// Reruns of the segment arithmetic; each must end lower than the one before.
constexpr int kPlanRounds = 16;

u32 Clamp32(s64 v) { return v < 0 ? 0 : (v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(v)); }

std::vector<VOLUME_SEGMENT*> Segments(PART_INFO* pi) {
  std::vector<VOLUME_SEGMENT*> out;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s && out.size() < NW_TABLE_ENTRIES * 4; s = s->nextInPartition)
    out.push_back(s);
  return out;
}

s64 FloorTo(s64 v, s64 unit) { return unit > 0 ? v / unit * unit : v; }

bool IsPrimary(const PART_INFO* pi) { return pi->MemberFlags & PIM_NW_MIRROR_2; }

// The other members of the partition's mirror group, at most 16.
std::vector<PART_INFO*> MirrorMembers(PART_INFO* pi, ZKSTATUS* rc) {
  std::vector<PART_INFO*> out;
  *rc = ZK_OK;
  u32 position = 0;
  for (u32 k = 0; k < NW_MIRROR_MEMBERS; ++k) {
    PART_INFO* member = nullptr;
    if ((*rc = GetNextMirrorPartition(pi, &member, &position)) != ZK_OK) return out;
    if (position == 0) break;
    if (member && member != pi) out.push_back(member);
  }
  return out;
}

// The partition's header or redirection-area header, as the limits' new sizes
// say: the data size and, for a partition header, the partition size.
ZKSTATUS WriteSizeHeader(NETWARE_FILESYSTEM* fs, u32 dataSize, u32 partitionSize) {
  if (fs->hasArea && fs->area) {
    NwPut32(fs->area->header + 20, dataSize);
    return WriteHotfixSectors(fs->pi, fs->area->header, 0);
  }
  if (!fs->header) return ZK_BAD_REDIRECT_AREA;
  NwPut32(fs->sector0 + 20, partitionSize);
  NW_HANDLE h(fs->pi);
  if (h.rc != ZK_OK) return h.rc;
  return zkLogWrite(h.h, 0, fs->sector0, 1);
}

}  // namespace

ZKSTATUS NETWARE_FILESYSTEM::GetResizeLimits(NETWARE_LIMITS* limits) {
  if (!limits) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = InitIfNeeded();
  if (rc != ZK_OK) return rc;
  u64 maximum = pi->MaxSize;
  u64 minimum = static_cast<u64>(DataStart()) + NW_SYSTEM_SECTORS;
  u64 end = NW_SYSTEM_SECTORS;
  for (VOLUME_SEGMENT* s : Segments(pi)) {
    u32 m = 0;
    if ((rc = s->GetMinimumSize(&m)) != ZK_OK) return rc;
    minimum += m;
    end = static_cast<u64>(s->StartSector()) + s->WholeBlockSectors();
  }
  limits->segmentsEnd = Clamp32(static_cast<s64>(DataStart() + end));
  if (pi->MemberFlags & (PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2)) {
    u8 info[96];
    if ((rc = ReadMirrorInfo(pi, info)) != ZK_OK) return rc;
    for (u32 k = 0; k < NW_MIRROR_MEMBERS; ++k) {
      const u32 id = NwGet32(info + 32 + 4 * k);
      if (id == 0) continue;
      PART_INFO* member = nullptr;
      u32 disk = 0, part = 0;
      if (FindPartInfoById(&member, id, &disk, &part) != ZK_OK || !member || member == pi) continue;
      maximum = std::min<u64>(maximum, member->MaxSize);
      // A member that cannot grow by a whole cylinder keeps the group at its size.
      if (static_cast<u64>(member->MaxSize) < static_cast<u64>(member->NumSects) + member->SectsPerCyl)
        maximum = std::min<u64>(maximum, member->NumSects);
    }
  }
  if (pi->SectsPerCyl) {
    minimum = RoundToCylinder(pi->ToNextCyl, pi->SectsPerCyl, Clamp32(static_cast<s64>(minimum)), ROUND_UP);
    maximum = RoundToCylinder(pi->ToNextCyl, pi->SectsPerCyl, Clamp32(static_cast<s64>(maximum)), ROUND_UP);
  }
  // The grid never lifts the minimum over the size the partition has now.
  minimum = std::min<u64>(minimum, pi->NumSects);
  if (maximum < minimum) maximum = minimum;
  limits->Init(pi, static_cast<u32>(minimum), static_cast<u32>(maximum), pi->NumSects);
  limits->currentAreaSize = limits->newAreaSize = hasArea && area ? area->GetLength() : 0;
  limits->currentDataSize = limits->newDataSize = LogicalDataSize() & ~7u;
  limits->tail = Clamp32(static_cast<s64>(pi->NumSects) - DataStart() - LogicalDataSize());
  return ZK_OK;
}

ZKSTATUS NETWARE_FILESYSTEM::PlanSegmentResize(NETWARE_LIMITS* L, s64 X) {
  const u32 dataSize = LogicalDataSize();
  if (L->newDataSize >= dataSize) return ZK_OK;
  const u32 M = L->Mode() == LIMITS_KEEP_END ? 2 : 1;
  const s64 T8 = L->tail & ~7u;
  const std::vector<VOLUME_SEGMENT*> segs = Segments(pi);
  // Counted from the data start after the area's resize, the area's shift
  // needs no term of its own.
  const s64 base = L->StartShift();
  auto St = [base](const VOLUME_SEGMENT* s) { return static_cast<s64>(s->StartSector()) + base; };
  // Keeping the end, the new data area ends where the old one did plus the
  // tail's whole blocks of 8: the cut is measured there, while the segments
  // stay inside the rounded data size with the tail that the limits allow.
  const s64 front = L->newAreaSize ? L->newAreaSize : 32;
  const s64 short8 = M == 2 ? ((static_cast<s64>(L->NewSize()) - L->tail % 8 - front) % 8 + 8) % 8 : 0;
  const s64 frameEnd = static_cast<s64>(dataSize) + T8 - short8;
  const s64 roomEnd = std::min<s64>(frameEnd, static_cast<s64>(L->tail) + L->currentDataSize);
  const u32 asked = L->newDataSize;
  s64 previousEnd = -1;
  for (int round = 0;; ++round) {
    L->DeleteRecords();
    L->newDataSize = asked;
    // Survey: gaps G and slack S.
    s64 p = NW_SYSTEM_SECTORS, G = 0;
    double S = 0;
    std::vector<s64> slack(segs.size(), 0);
    for (size_t i = 0; i < segs.size(); ++i) {
      VOLUME_SEGMENT* s = segs[i];
      s64 gap = St(s) - p;
      if (i == 0 && M == 1) gap = FloorTo(gap, s->GetSectorsPerBlock());
      G += gap;
      p = St(s) + s->WholeBlockSectors();
      u32 m = 0;
      const ZKSTATUS rc = s->GetMinimumSize(&m);
      if (rc != ZK_OK) return rc;
      slack[i] = static_cast<s64>(s->GetLength()) - m;
      S += static_cast<double>(slack[i]);
    }
    const s64 R0 = M == 2 ? roomEnd - p : static_cast<s64>(dataSize) + base - p + T8;
    s64 R = R0;
    if (M == 2 && !segs.empty()) R = FloorTo(R, segs.back()->GetSectorsPerBlock());
    G += R - X;
    s64 N = M == 2 ? frameEnd - L->newDataSize - G
                   : static_cast<s64>(L->currentDataSize) + base - L->newDataSize + T8 - G;
    const s64 N0 = N;
    // The area's shift; keeping the start it is in the starts already.
    s64 delta = M == 1 ? 0 : static_cast<s64>(L->currentAreaSize) - L->newAreaSize;
    if (!(N > 0 || delta > -N)) delta = 0;
    s64 C = 0, Rm = 0;
    DbgPrintf("\r\n");
    s64 P = 0;
    if (!segs.empty()) {
      if (M == 2) {
        // The last segment's end pushed up by whole blocks of it to the room's
        // end, so that the cursor stays on its block grid.
        P = p + R;
      } else {
        const s64 spb = segs.front()->GetSectorsPerBlock();
        P = NW_SYSTEM_SECTORS + ((St(segs.front()) - NW_SYSTEM_SECTORS) % spb);
      }
    }
    const size_t count = segs.size();
    for (size_t j = 0; j < count; ++j) {
      const size_t i = M == 2 ? count - 1 - j : j;
      VOLUME_SEGMENT* s = segs[i];
      const s64 spb = s->GetSectorsPerBlock();
      const s64 start = St(s);
      const s64 W = s->WholeBlockSectors();
      u32 mm = 0;
      const ZKSTATUS mrc = s->GetMinimumSize(&mm);
      if (mrc != ZK_OK) return mrc;
      const s64 m = mm;
      s64 n = W, rounded = W, attempted = W;
      const bool lastInWalk = j + 1 == count;
      if (N > 0 || C < 0) {
        double ratio = 0;
        const double basis = C < 0 ? S - static_cast<double>(C) : S;
        if (basis > 0) ratio = static_cast<double>(slack[i]) / basis;
        const double cut = N0 >= 0 ? ratio * static_cast<double>(N0) : ratio * static_cast<double>(N);
        s64 c = static_cast<s64>(cut);
        if (cut - static_cast<double>(c) > 0.5) ++c;
        attempted = W - c;
        if (!(c == 0 && lastInWalk)) {
          n = attempted >= m ? FloorTo(attempted, spb) : FloorTo(m, spb);
          rounded = n;
          s64 left = attempted - n + C;
          if (left > 0) {
            const s64 a = FloorTo(left, spb);
            if (a > 0 && n + a <= W && n + a > m) {
              n += a;
              left -= a;
            }
          }
          C = left;
        }
      }
      if (N < 0 && C >= 0) {
        const s64 D = M == 1 ? start - P : P - (start + W);
        if (-N > D) {
          N += D;
          P = M == 1 ? P + D : P - D;
        } else {
          const s64 Y = D + N;
          if (Y > spb) {
            const s64 adj = Y % spb ? spb - Y % spb : 0;
            C += adj;
            P = M == 1 ? P - (adj + N) : P + (adj + N);
            N = adj;
          }
        }
      }
      if (M == 2) P -= n;
      s64 shift = 0;
      if (j + 1 < count) {
        VOLUME_SEGMENT* f = segs[M == 2 ? i - 1 : i + 1];
        const s64 fspb = f->GetSectorsPerBlock();
        const s64 room = M == 2 ? P - (St(f) + f->WholeBlockSectors()) : St(f) - n - P;
        if (N >= 0 || fspb > -N) {
          shift = room % fspb;
          s64 a = FloorTo(shift, spb);
          if (a > 0) {
            if (n + a > rounded) a = (a - fspb) / spb * spb;
            n += a;
            shift = (room - a) % fspb;
            C += shift - a;
            if (M == 2) P -= a;
          }
        }
      }
      char name[16];
      s->GetName(name);
      DbgPrintf("SEGMENT %d OF VOLUME '%s'\r\n", static_cast<int>(s->SegmentNumber()), name);
      DbgPrintf("\t Original segment size: %d\r\n", static_cast<int>(W));
      DbgPrintf("\t      New segment size: %10d\t          Deleted sectors: %10d\r\n", static_cast<int>(n),
                static_cast<int>(W - n));
      DbgPrintf("\t  Rounded segment size: %10d\r\n", static_cast<int>(rounded));
      DbgPrintf("\tAttempted segment size: %10d\tAttempted deleted sectors: %10d\r\n", static_cast<int>(attempted),
                static_cast<int>(W - attempted));
      DbgPrintf("\tNew start sector: %d\r\n", static_cast<int>(P));
      DbgPrintf("\r\n\r\n");
      if (P == start && n == W && (delta == 0 || s != pi->NetWareVolumes)) {
        u32 freeSectors = 0;
        if (s->GetFreeSectors(&freeSectors) == ZK_OK) S -= freeSectors;
      } else {
        if (P < 0 || n <= 0) return ZK_BAD_SEGMENT_LIMITS;
        SEGMENT_RESIZE_RECORD* r = new (std::nothrow) SEGMENT_RESIZE_RECORD(s, NW_RESIZE_BOTH);
        if (!r) return ZK_NO_MEMORY;
        ZKSTATUS rc = s->GetLimits(r, this);
        if (rc != ZK_OK) {
          delete r;
          return rc;
        }
        r->highestStart = static_cast<u32>(std::max<s64>(0, r->highestStart + base));
        r->maximumSize = static_cast<u32>(n);
        r->SetNewSize(static_cast<u32>(n));
        r->lowestStart = static_cast<u32>(P);
        if (M == 2) {
          // Keeping the end, the segments change from the last to the first: the
          // next one is already at its new start when this one moves up to it,
          // and the tail has joined the data area before the last one moves.
          const SEGMENT_RESIZE_RECORD* next = i + 1 < count ? L->GetSegmentRecord(segs[i + 1]->slot) : nullptr;
          if (next || i + 1 == count) {
            s64 high = (next ? static_cast<s64>(next->newStart) : roomEnd) - r->newLength;
            high -= ((high - start) % spb + spb) % spb;
            r->highestStart = static_cast<u32>(high < 0 ? 0 : high);
          }
        }
        // Keeping the end, the segments change before the area moves the data
        // start: their new starts keep the old grid unshifted.
        r->SetNewStart(static_cast<u32>(P), static_cast<s32>(base));
        const s64 len = s->GetLength();
        // The start the record holds, after its alignment and bounds, says
        // whether the segment moves whole or changes in place.
        const s64 at = r->newStart;
        const bool apart = at + n < start || at > start + len;
        r->mode = n == len && apart ? NW_RESIZE_RELOCATE : (M == 2 ? NW_RESIZE_KEEP_END : NW_RESIZE_KEEP_START);
        L->SetSegmentRecord(s->slot, r);
      }
      if (M == 2)
        P -= shift;
      else
        P += n + shift;
      Rm += shift;
      N -= W - n;
    }
    const s64 E = M == 2 ? frameEnd - P + NW_SYSTEM_SECTORS : P;
    if (E <= static_cast<s64>(L->newDataSize)) {
      L->newDataSize &= ~7u;
      return ZK_OK;
    }
    // A rerun only while it can still bring the end down.
    const bool again = Rm != 0 && G != 0 && round + 1 < kPlanRounds && (previousEnd < 0 || E < previousEnd);
    if (!again) {
      // The data area must hold the plan's end: rounded up, never cut below it.
      L->newDataSize = Clamp32((E + 7) & ~7ll);
      return ZK_OK;
    }
    previousEnd = E;
    X = Rm > G ? Rm - G : Rm;
  }
}

void NETWARE_FILESYSTEM::ShiftSegmentStarts(s64 d) {
  if (d == 0) return;
  for (VOLUME_SEGMENT* s : Segments(pi)) NwPut32(s->entry + 24, Clamp32(static_cast<s64>(s->StartSector()) + d));
}

u32 NETWARE_FILESYSTEM::HighestSegmentEnd() {
  u64 best = DataStart();
  for (VOLUME_SEGMENT* s : Segments(pi))
    best = std::max<u64>(best, static_cast<u64>(DataStart()) + s->StartSector() + s->GetLength());
  return Clamp32(static_cast<s64>(best));
}

ZKSTATUS NETWARE_FILESYSTEM::ResizeMemoryNeeded(NETWARE_LIMITS* limits, u64* bytes) {
  *bytes = 0;
  for (VOLUME_SEGMENT* s : Segments(pi)) {
    SEGMENT_RESIZE_RECORD* r = limits->GetSegmentRecord(s->slot);
    if (!r) continue;
    u64 b = 0;
    const ZKSTATUS rc = s->ResizeMemoryNeeded(r, &b);
    if (rc != ZK_OK) return rc;
    *bytes = std::max(*bytes, b);
  }
  return ZK_OK;
}

ZKSTATUS NETWARE_FILESYSTEM::Format(u32 test, u32 spb, u32* areaSize, const u8* table) {
  FreeNetWareVolumeInfo(pi);
  (void)UnInit();  // always ZK_OK
  ZKSTATUS rc = FormatNetWareAreasDefault(pi, test, spb, areaSize, 0);
  if (rc != ZK_OK) return rc;
  u8 empty[512];
  if (!table) {
    BuildVolumeTableSector(nullptr, empty);
    table = empty;
  }
  if ((rc = WriteVolumeTable(pi, *areaSize, table)) != ZK_OK) return rc;
  if ((rc = ReadNetWareVolumeInfo(pi)) != ZK_OK) return rc;
  if ((rc = Init()) != ZK_OK) return rc;
  zkRecordPartitionChange(kChangeFormatted, pi, 0);
  return ZK_OK;
}

ZKSTATUS NETWARE_FILESYSTEM::Resize(u32, u32 newSects, void* context1, void* context2) {
  if (context1 || context2) return ZK_NOT_SUPPORTED;
  NETWARE_LIMITS limits;
  ZKSTATUS rc = GetResizeLimits(&limits);
  if (rc != ZK_OK) return rc;
  limits.SetSize(newSects, 1);
  if (limits.LastStatus() != ZK_OK) return limits.LastStatus();
  return Resize(&limits, 0, g_ErrorList);
}

ZKSTATUS NETWARE_FILESYSTEM::Resize(NETWARE_LIMITS* L, u32 test, ERROR_LIST* list) {
  ZKSTATUS rc = L->Validate(list);
  if (rc != ZK_OK) return rc;
  // A segment changed in place keeps its sectors per block: a start moved by
  // anything else is refused before anything is written.
  const s64 areaShift = L->StartShift();
  for (VOLUME_SEGMENT* s : Segments(pi))
    if (const SEGMENT_RESIZE_RECORD* r = L->GetSegmentRecord(s->slot))
      if (r->mode != NW_RESIZE_RELOCATE && s->GetSectorsPerBlock() &&
          (static_cast<s64>(r->newStart) - s->StartSector() - areaShift) % s->GetSectorsPerBlock() != 0)
        return ZK_BAD_SEGMENT_LIMITS;
  const bool primary = IsPrimary(pi);
  std::vector<std::unique_ptr<PARTITION_LIMITS>> memberLimits;
  std::vector<PART_INFO*> members;
  if (primary) {
    members = MirrorMembers(pi, &rc);
    if (rc != ZK_OK) return rc;
    // Every member must take the plan before anything is written.
    for (PART_INFO* member : members) {
      PARTITION_LIMITS* base = nullptr;
      rc = enGetResizeLimits(member, &base, 0);
      memberLimits.emplace_back(base);
      if (rc != ZK_OK) return rc;
      NETWARE_LIMITS* ml = dynamic_cast<NETWARE_LIMITS*>(base);
      if (!ml) return ZK_BAD_LIMITS;
      if (L->Mode() == LIMITS_KEEP_END)
        ml->KeepEnd();
      else
        ml->KeepStart();
      // The primary's size as it stands: rounded again, a member's data area
      // would move apart from the primary's.
      ml->SetSize(L->NewSize(), 0);
      if ((ml->newDataSize & ~7u) < L->newDataSize) return ZK_NO_ROOM;
      ml->newDataSize = L->newDataSize;
      ml->newAreaSize = L->newAreaSize;
      for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) {
        SEGMENT_RESIZE_RECORD* theirs = ml->GetSegmentRecord(k);
        SEGMENT_RESIZE_RECORD* mine = L->GetSegmentRecord(k);
        if (!theirs) continue;
        if (!mine) return ZK_BAD_SEGMENT_LIMITS;
        theirs->newLength = mine->newLength;
        theirs->newStart = mine->newStart;
        theirs->mode = mine->mode;
      }
      if ((rc = ml->Validate(list)) != ZK_OK) return rc;
    }
  }
  Progress outer;
  if (primary) outer.SetRange(1, 50);
  {
    Progress inner;
    if (primary) inner.SetTextById(MSG_RESIZING_PRIMARY_PARTITION);
    if (L->Mode() == LIMITS_KEEP_START)
      rc = ResizeAtEnd(L, test, list);
    else if (L->Mode() == LIMITS_KEEP_END)
      rc = ResizeAtStart(L, test, list);
    if (rc == ZK_OK) (void)inner.Done();  // past the first write a cancel is not taken
  }
  if (rc == ZK_OK && primary && !members.empty()) {
    Progress inner;
    inner.SetTextById(MSG_RESIZING_MIRROR_PARTITION);
    outer.SetRange(51, 100);
    for (size_t k = 0; k < members.size() && rc == ZK_OK; ++k) {
      NETWARE_FILESYSTEM* fs = nullptr;
      rc = OpenNetWareFs(members[k], &fs);
      if (rc == ZK_OK) rc = fs->Resize(static_cast<NETWARE_LIMITS*>(memberLimits[k].get()), test, list);
      CloseNetWareFs(&fs);
    }
    if (rc == ZK_OK) (void)inner.Done();  // past the first write a cancel is not taken
  }
  if (rc == ZK_OK) (void)outer.Done();  // past the first write a cancel is not taken
  return rc;
}

namespace {

// The segments' part of a shrinking data area, walking them in partition order
// or backwards: each record carried out, its volume checked.
ZKSTATUS ResizeSegments(NETWARE_FILESYSTEM* fs, NETWARE_LIMITS* L, u32 test, ERROR_LIST* list, bool backwards,
                        Progress* progress) {
  std::vector<VOLUME_SEGMENT*> segs = Segments(fs->pi);
  if (backwards) std::reverse(segs.begin(), segs.end());
  u64 Sc = 0, Sn = 0, Su = 0;
  for (VOLUME_SEGMENT* s : segs)
    if (SEGMENT_RESIZE_RECORD* r = L->GetSegmentRecord(s->slot)) {
      Sc += r->currentLength;
      Sn += r->newLength;
      Su += s->GetUsedSectors();
    }
  u32 percent = 0;
  ZKSTATUS rc = ZK_OK;
  for (VOLUME_SEGMENT* s : segs) {
    if (s->GetLength() != s->WholeBlockSectors()) {
      s->SetLength(s->WholeBlockSectors());
      if ((rc = fs->WriteVolumeTables(1)) != ZK_OK) return rc;
      if (progress) (void)progress->DisallowCancel();  // from here on a cancel is not taken
    }
    SEGMENT_RESIZE_RECORD* r = L->GetSegmentRecord(s->slot);
    if (!r) continue;
    u64 share = 0;
    if (Sc == Sn)
      share = Su ? static_cast<u64>(s->GetUsedSectors()) * 100 / Su : 0;
    else if (Sc > Sn && r->currentLength >= r->newLength)
      share = static_cast<u64>(r->currentLength - r->newLength) * 100 / (Sc - Sn);
    u32 endPercent = static_cast<u32>(std::min<u64>(100, percent + share));
    if (endPercent == 0) endPercent = 1;
    // The segment's own start now (the area may have moved the data start).
    r->currentStart = s->StartSector();
    r->currentLength = s->GetLength();
    if (progress) progress->SetRange(percent, endPercent);
    if (r->mode == NW_RESIZE_RELOCATE) {
      // Moved whole into the room the plan gave it.
      FREE_REGION region;
      region.SetOwner(fs->pi);
      region.SetStart(fs->DataStart() + r->newStart);
      region.SetLength(r->newLength);
      Progress moving;
      moving.SetTextById(MSG_RESIZING_SEGMENT);
      rc = fs->MoveSegment(s, &region, test);
    } else {
      rc = s->ResizeMove(r, MSG_RESIZING_SEGMENT, test);
    }
    if (rc != ZK_OK) return rc;
    if (progress) (void)progress->DisallowCancel();  // from here on a cancel is not taken
    percent = endPercent;
    if (s->volume && (rc = s->volume->Check(list)) != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Volume-table copies of the layout at newStart that do not fall on a copy of
// the layout at oldStart nor on a spare block in use: written before the header
// that moves the data start, so that either header finds a table.
ZKSTATUS WriteTablesAhead(NETWARE_FILESYSTEM* fs, u32 oldStart, u32 newStart, const u8* sector) {
  NW_HANDLE h(fs->pi);
  if (h.rc != ZK_OK) return h.rc;
  REDIRECTION_TABLE* rt = nullptr;
  if (fs->area && fs->area->GetRedirectionTable(&rt) != ZK_OK) rt = nullptr;
  const u32 spb = fs->area ? fs->area->GetSectorsPerBlock() : 0;
  for (u32 k = 0; k < 4; ++k) {
    const u32 at = newStart + 32 * (k + 1);
    bool onOld = false;
    for (u32 j = 0; j < 4; ++j) onOld |= at == oldStart + 32 * (j + 1);
    if (onOld) continue;
    if (at < oldStart) {
      // Inside the area being given up: only over a free spare block.
      if (!rt || !spb || rt->Entry(at / spb) != 0) continue;
    }
    const ZKSTATUS rc = zkLogWrite(h.h, at, sector, 1);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// The redirection area resized where it lies, the data start following: the
// table at the new data start first where it falls on nothing in use, then the
// area's new header, then the rest of the table.
ZKSTATUS ResizeAreaInPlace(NETWARE_FILESYSTEM* fs, u32 curArea, u32 newArea, Progress* progress) {
  ZKSTATUS rc = ZK_OK;
  if (fs->hasArea && fs->area && newArea != curArea) {
    const u32 d = fs->DataStart();
    const u32 d2 = fs->area->GetStart() + newArea;
    // The table at the new data start first, where it falls on nothing in use.
    fs->ShiftSegmentStarts(static_cast<s64>(d) - d2);
    u8 sector[512];
    BuildVolumeTableSector(fs->pi->NetWareVolumes, sector);
    std::memcpy(sector + 20, fs->tableHeader + 20, 12);
    rc = WriteTablesAhead(fs, d, d2, sector);
    if (rc != ZK_OK) {
      fs->ShiftSegmentStarts(static_cast<s64>(d2) - d);
      return rc;
    }
    (void)progress->DisallowCancel();  // from here on a cancel is not taken
    NW_AREA_RESIZE sizes{newArea, curArea};
    if ((rc = fs->area->Resize(sizes)) != ZK_OK) {
      fs->ShiftSegmentStarts(static_cast<s64>(d2) - d);
      return rc;
    }
    fs->pi->NetWareDataOffset = fs->DataStart();
    // Not to the mirror members: their data start moves when their own turn
    // comes, and a table at this one's would fall on their area.
    if ((rc = fs->WriteVolumeTables(0)) != ZK_OK) return rc;
    if (d > d2 && (rc = fs->area->ShiftDataTargets(0, d - d2)) != ZK_OK) return rc;
  }
  return ZK_OK;
}

}  // namespace

ZKSTATUS NETWARE_FILESYSTEM::ResizeAtEnd(NETWARE_LIMITS* L, u32 test, ERROR_LIST* list) {
  Progress progress;
  ZKSTATUS rc = ZK_OK;
  const u32 curArea = L->currentAreaSize, newArea = L->newAreaSize;
  if (!hasArea && newArea != 0) return ZK_BAD_LIMITS;   // the area never grows at the end
  if ((rc = ResizeAreaInPlace(this, curArea, newArea, &progress)) != ZK_OK) return rc;
  const bool shrink = (L->newDataSize & ~7u) < (L->currentDataSize & ~7u);
  if (shrink) {
    if ((rc = ResizeSegments(this, L, test, list, false, &progress)) != ZK_OK) return rc;
  } else if (VOLUME_SEGMENT* last = pi->NetWareVolumes) {
    while (last->nextInPartition) last = last->nextInPartition;
    if (last->GetLength() != last->WholeBlockSectors()) {
      last->SetLength(last->WholeBlockSectors());
      if ((rc = WriteVolumeTables(1)) != ZK_OK) return rc;
      (void)progress.DisallowCancel();  // from here on a cancel is not taken
    }
  }
  // Shrinking, the smaller data size is on disk before the entry is cut;
  // growing, the entry holds the larger one before the header claims it.
  const u32 newSize = L->NewSize();
  const bool cutEntry = newSize < pi->NumSects;
  if (cutEntry) {
    if ((rc = WriteSizeHeader(this, L->newDataSize, newSize)) != ZK_OK) return rc;
    (void)progress.DisallowCancel();  // from here on a cancel is not taken
    if ((rc = ResizePartitionEntry(pi, newSize)) != ZK_OK) return rc;
  } else {
    if (newSize != pi->NumSects) {
      if ((rc = ResizePartitionEntry(pi, newSize)) != ZK_OK) return rc;
      (void)progress.DisallowCancel();  // from here on a cancel is not taken
    }
    if ((rc = WriteSizeHeader(this, L->newDataSize, newSize)) != ZK_OK) return rc;
  }
  if (hasArea && area && shrink && L->currentDataSize > L->newDataSize)
    rc = area->RemoveDataRange(L->newDataSize, L->currentDataSize - L->newDataSize);
  if (rc == ZK_OK) (void)progress.Done();  // past the first write a cancel is not taken
  return rc;
}

namespace {

// A tail of more than 7 sectors after the data area joins it, in whole blocks
// of 8 (the area's data size, or the header's size field, grows); once joined,
// less than 8 are left and nothing more is done.
ZKSTATUS JoinTail(NETWARE_FILESYSTEM* fs, Progress* progress) {
  u8* field = fs->header ? fs->sector0 + 20 : fs->hasArea && fs->area ? fs->area->header + 20 : nullptr;
  if (!field) return ZK_OK;
  const s64 tail = static_cast<s64>(fs->pi->NumSects) - fs->DataStart() - fs->LogicalDataSize();
  if (tail <= 7) return ZK_OK;
  const u32 size = NwGet32(field);
  NwPut32(field, size + static_cast<u32>(tail & ~7ll));
  const ZKSTATUS rc = WriteAreaHeader(fs);
  if (rc != ZK_OK) {
    NwPut32(field, size);
    return rc;
  }
  (void)progress->DisallowCancel();  // from here on a cancel is not taken
  return ZK_OK;
}

// The partition record back at its old place and size after a failure before
// or at the entry write; the file system reread from the untouched old layout.
void RestoreRecord(NETWARE_FILESYSTEM* fs, u32 start, u32 sects, u32 maxSize) {
  fs->pi->StartSect = start;
  fs->pi->NumSects = sects;
  fs->pi->MaxSize = maxSize;
  (void)fs->Init();  // already failing: the first status stands; the next InitIfNeeded rereads
}

// The entry's start moved up to `newStart` and its size set to `newSize`; on a
// failure the record is put back as it was and the caller rereads what it must.
ZKSTATUS MoveEntryStart(PART_INFO* pi, u32 newStart, u32 newSize) {
  const u32 oldStart = pi->StartSect, oldSects = pi->NumSects, oldMax = pi->MaxSize;
  const u32 cut = newStart - oldStart;
  pi->StartSect = newStart;
  pi->MaxSize = oldMax > cut ? oldMax - cut : newSize;
  const ZKSTATUS rc = ResizePartitionEntry(pi, newSize);
  if (rc != ZK_OK) {
    pi->StartSect = oldStart;
    pi->MaxSize = oldMax;
    pi->NumSects = oldSects;
  }
  return rc;
}

// `count` sectors at `from` copied to sector 0 of the partition (the ranges do
// not overlap); test: the target read-tested first.
ZKSTATUS CopyFrontSectors(PART_INFO* pi, u32 from, u32 count, u32 test) {
  NW_HANDLE h(pi);
  if (h.rc != ZK_OK) return h.rc;
  ZKSTATUS rc = ZK_OK;
  if (test) {
    BAD_SECT_LIST bad;
    rc = bad.TestSects(h.h, 0, count, MSG_CHECKING_BAD_SECTORS, 1);
    if (rc == ZK_OK && bad.GetCount()) rc = ZK_TOO_MANY_BAD;
    if (rc != ZK_OK) return rc;
  }
  constexpr u32 kChunk = 256;
  std::vector<u8> buffer(kChunk * 512);
  for (u32 done = 0; done < count && rc == ZK_OK; done += kChunk) {
    const u32 n = std::min(kChunk, count - done);
    rc = zkLogRead(h.h, from + done, buffer.data(), n);
    if (rc == ZK_OK) rc = zkLogWrite(h.h, done, buffer.data(), n);
  }
  return rc;
}

// Growing at the front: the end and every segment keep their place on the
// disk, so the segment starts grow by the data start's move. The new front (the
// area copied there, a new area, or the header) with the tables at the new data
// start and the shifted redirections is written into the room before the
// partition, which the old layout does not use; only then does the entry move.
ZKSTATUS GrowAtFront(NETWARE_FILESYSTEM* fs, NETWARE_LIMITS* L, u32 test, Progress* progress) {
  PART_INFO* pi = fs->pi;
  const u32 oldStart = pi->StartSect, oldSects = pi->NumSects, oldMax = pi->MaxSize;
  const u32 newStart = L->NewStart(), newSize = L->NewSize(), grow = oldStart - newStart;
  if (static_cast<u64>(oldStart) + oldSects != static_cast<u64>(newStart) + newSize) return ZK_BAD_LIMITS;
  const bool hadArea = fs->hasArea && fs->area;
  if (!hadArea && !fs->header) return ZK_BAD_REDIRECT_AREA;
  const u32 oldArea = hadArea ? fs->area->GetLength() : 0;
  u32 newArea = L->newAreaSize;
  if (hadArea && (newArea & 7) != (oldArea & 7)) newArea = (newArea & ~7u) | (oldArea & 7);
  // Growing keeps the area as it is: limits asking otherwise are refused.
  if (hadArea && newArea != oldArea) return ZK_BAD_LIMITS;
  const u32 front = newArea ? newArea : 32, newData = L->newDataSize;
  if (static_cast<u64>(front) + newData > newSize) return ZK_BAD_LIMITS;
  // The new front and its table sectors lie wholly before the old partition.
  if (static_cast<u64>(grow) < static_cast<u64>(front) + NW_SYSTEM_SECTORS) return ZK_BAD_LIMITS;
  const s64 shift = static_cast<s64>(grow) + fs->DataStart() - front;
  for (VOLUME_SEGMENT* s : Segments(pi))
    if (static_cast<s64>(s->StartSector()) + shift + s->GetLength() > static_cast<s64>(newData))
      return ZK_BAD_SEGMENT_LIMITS;
  ZKSTATUS rc = ZK_OK;
  if (hadArea && (rc = fs->area->LoadRedirectionTable()) != ZK_OK) return rc;
  u8 table[512];
  fs->ShiftSegmentStarts(shift);
  BuildVolumeTableSector(pi->NetWareVolumes, table);
  std::memcpy(table + 20, fs->tableHeader + 20, 12);
  fs->ShiftSegmentStarts(-shift);
  u8 head[512];
  std::unique_ptr<REDIRECTION_AREA> made;
  // The record covers the new range from here on: the handle reaches the room
  // before the old start.
  pi->StartSect = newStart;
  pi->NumSects = newSize;
  pi->MaxSize = oldMax + grow;
  if (hadArea) {
    // The whole area, spares and all, to the new front: it lies before the old
    // partition, so nothing the old layout reads is overwritten.
    rc = CopyFrontSectors(pi, grow, oldArea, test);
    if (rc == ZK_OK) {
      fs->area->SetStart(0);
      NwPut32(fs->area->header + 20, newData);
      // Every home block keeps its place on the disk.
      if (shift > 0) rc = fs->area->ShiftDataTargets(0, static_cast<u32>(shift));
    }
    std::memcpy(head, fs->area->header, sizeof head);
  } else if (newArea) {
    rc = FormatNetWareAreas(pi, test, 8, newArea, 0);
    if (rc == ZK_OK) {
      made.reset(new (std::nothrow) REDIRECTION_AREA(pi, 0u));
      rc = made ? made->Load() : ZK_NO_MEMORY;
    }
    if (rc == ZK_OK) {
      NwPut32(made->header + 20, newData);
      std::memcpy(head, made->header, sizeof head);
    }
  } else {
    std::memcpy(head, fs->sector0, sizeof head);
    NwPut32(head + 20, 32 + newData);
  }
  if (rc == ZK_OK) {
    NW_HANDLE h(pi);
    rc = h.rc;
    if (rc == ZK_OK) rc = WriteVolumeTable(h.h, front, table);
    if (rc == ZK_OK) rc = newArea ? WriteHotfixSectors(h.h, head, 0) : zkLogWrite(h.h, 0, head, 1);
  }
  if (rc == ZK_OK) {
    (void)progress->DisallowCancel();  // from here on a cancel is not taken
    rc = ResizePartitionEntry(pi, newSize);
  }
  if (rc != ZK_OK) {
    RestoreRecord(fs, oldStart, oldSects, oldMax);
    return rc;
  }
  if (hadArea) {
    std::memcpy(fs->area->header, head, sizeof head);
  } else if (made) {
    fs->area = made.release();
    fs->hasArea = 1;
    fs->header = nullptr;
  } else {
    std::memcpy(fs->sector0, head, sizeof head);
  }
  fs->ShiftSegmentStarts(shift);
  pi->NetWareDataOffset = fs->DataStart();
  (void)progress->Done();  // past the first write a cancel is not taken
  return ZK_OK;
}

// A partition with the header and no area whose start moves up to a size that
// wants an area: the area is made at the new front with the table after it,
// all on sectors the old layout does not use; then the entry moves.
ZKSTATUS MakeAreaAtStart(NETWARE_FILESYSTEM* fs, NETWARE_LIMITS* L, u32 test, Progress* progress) {
  PART_INFO* pi = fs->pi;
  const u32 oldStart = pi->StartSect, oldSects = pi->NumSects;
  const u32 newStart = L->NewStart(), newSize = L->NewSize(), newArea = L->newAreaSize, newData = L->newDataSize;
  if (!fs->header) return ZK_BAD_REDIRECT_AREA;
  const u32 cut = newStart - oldStart;
  if (static_cast<u64>(oldStart) + oldSects != static_cast<u64>(newStart) + newSize) return ZK_BAD_LIMITS;
  if (static_cast<u64>(newArea) + newData > newSize) return ZK_BAD_LIMITS;
  // The new front lies past the old header and table sectors, and before every
  // segment; every segment ends inside the new data area.
  if (cut < 32 + NW_SYSTEM_SECTORS) return ZK_BAD_SEGMENT_LIMITS;
  const s64 moved = static_cast<s64>(cut) + newArea - fs->DataStart();
  for (VOLUME_SEGMENT* s : Segments(pi)) {
    if (static_cast<s64>(s->StartSector()) - moved < NW_SYSTEM_SECTORS) return ZK_BAD_SEGMENT_LIMITS;
    if (static_cast<s64>(s->StartSector()) + s->GetLength() - moved > static_cast<s64>(newData))
      return ZK_BAD_SEGMENT_LIMITS;
  }
  ZKSTATUS rc = FormatNetWareAreas(pi, test, 8, newArea, cut);
  if (rc != ZK_OK) return rc;
  (void)progress->DisallowCancel();  // from here on a cancel is not taken
  std::unique_ptr<REDIRECTION_AREA> made(new (std::nothrow) REDIRECTION_AREA(pi, cut));
  if (!made) return ZK_NO_MEMORY;
  if ((rc = made->Load()) != ZK_OK) return rc;
  NwPut32(made->header + 20, newData);
  u8 hotfix[512];
  std::memcpy(hotfix, made->header, sizeof hotfix);
  u8 table[512];
  fs->ShiftSegmentStarts(-moved);
  BuildVolumeTableSector(pi->NetWareVolumes, table);
  std::memcpy(table + 20, fs->tableHeader + 20, 12);
  fs->ShiftSegmentStarts(moved);
  {
    NW_HANDLE h(pi);
    if (h.rc != ZK_OK) return h.rc;
    rc = WriteVolumeTable(h.h, cut + newArea, table);
    if (rc == ZK_OK) rc = WriteHotfixSectors(h.h, hotfix, cut);
  }
  if (rc != ZK_OK) return rc;
  if ((rc = MoveEntryStart(pi, newStart, newSize)) != ZK_OK) {
    (void)fs->Init();  // already failing: the first status stands; the next InitIfNeeded rereads
    return rc;
  }
  std::memcpy(made->header, hotfix, sizeof hotfix);
  made->SetStart(0);
  fs->area = made.release();
  fs->hasArea = 1;
  fs->header = nullptr;
  fs->ShiftSegmentStarts(-moved);
  pi->NetWareDataOffset = fs->DataStart();
  (void)progress->Done();  // past the first write a cancel is not taken
  return ZK_OK;
}

}  // namespace

ZKSTATUS NETWARE_FILESYSTEM::ResizeAtStart(NETWARE_LIMITS* L, u32 test, ERROR_LIST* list) {
  Progress progress;
  const u32 oldStart = pi->StartSect, newStart = L->NewStart(), newSize = L->NewSize();
  const bool shrink = (L->newDataSize & ~7u) < (L->currentDataSize & ~7u);
  bool records = false;
  for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) records |= L->GetSegmentRecord(k) != nullptr;
  // Segments grown in place at the start are not done here.
  if (records && !shrink) return ZK_NOT_SUPPORTED;
  if (shrink) {
    // Every segment must end up past the new front (header or area, and the
    // system sectors): a plan that leaves one in the cut is refused first.
    // An area made here takes the asked size at the cut; the segments then end
    // inside the new data area.
    const bool making = !hasArea && L->newAreaSize;
    const u32 frontSize = hasArea ? L->newAreaSize & ~7u : making ? L->newAreaSize : 32;
    const u64 front = static_cast<u64>(newStart - oldStart) + frontSize + NW_SYSTEM_SECTORS;
    for (VOLUME_SEGMENT* s : Segments(pi)) {
      const SEGMENT_RESIZE_RECORD* r = L->GetSegmentRecord(s->slot);
      const u64 at = static_cast<u64>(DataStart()) + (r ? r->newStart : s->StartSector());
      if (at < front) return ZK_BAD_SEGMENT_LIMITS;
      if (making && at + (r ? r->newLength : s->GetLength()) - (front - NW_SYSTEM_SECTORS) > L->newDataSize)
        return ZK_BAD_SEGMENT_LIMITS;
    }
    // The plan counts the tail as data room: it joins first.
    ZKSTATUS rc = JoinTail(this, &progress);
    if (rc != ZK_OK) return rc;
    // The segments give up their room walking from the last to the first.
    rc = ResizeSegments(this, L, test, list, true, &progress);
    if (rc != ZK_OK) return rc;
  }
  if (newStart < oldStart) return GrowAtFront(this, L, test, &progress);
  if (!hasArea && L->newAreaSize) return MakeAreaAtStart(this, L, test, &progress);
  if (hasArea) return ShrinkAreaPartitionAtStart(L, test, &progress);
  if (!header) return ZK_BAD_REDIRECT_AREA;
  const u32 cut = newStart - oldStart;
  if (cut == 0) return ZK_OK;
  if (static_cast<u64>(oldStart) + pi->NumSects != static_cast<u64>(newStart) + newSize) return ZK_BAD_LIMITS;
  // Every segment keeps its place on the disk: the room before the first must
  // hold the cut.
  for (VOLUME_SEGMENT* s : Segments(pi))
    if (s->StartSector() < NW_SYSTEM_SECTORS + static_cast<u64>(cut)) return ZK_BAD_SEGMENT_LIMITS;
  const u32 sizeField = NwGet32(sector0 + 20);
  if (sizeField <= cut + 32 + NW_SYSTEM_SECTORS) return ZK_BAD_LIMITS;
  // The new layout, built in memory: header and table at the new start.
  u8 head[512];
  std::memcpy(head, sector0, sizeof head);
  NwPut32(head + 20, sizeField - cut);
  ShiftSegmentStarts(-static_cast<s64>(cut));
  u8 table[512];
  BuildVolumeTableSector(pi->NetWareVolumes, table);
  std::memcpy(table + 20, tableHeader + 20, 12);
  ShiftSegmentStarts(cut);
  ZKSTATUS rc = ZK_OK;
  {
    NW_HANDLE h(pi);
    if (h.rc != ZK_OK) return h.rc;
    // Copies of the new table that fall on nothing the old layout reads, then
    // the new header (it may fall on one old copy: three stay).
    for (u32 k = 0; k < 4 && rc == ZK_OK; ++k) {
      const u32 at = cut + 32 + 32 * (k + 1);
      bool onOld = false;
      for (u32 j = 0; j < 4; ++j) onOld |= at == 32 + 32 * (j + 1);
      if (!onOld) rc = zkLogWrite(h.h, at, table, 1);
    }
    if (rc == ZK_OK) rc = zkLogWrite(h.h, cut, head, 1);
  }
  if (rc != ZK_OK) return rc;
  (void)progress.DisallowCancel();  // from here on a cancel is not taken
  if ((rc = MoveEntryStart(pi, newStart, newSize)) != ZK_OK) return rc;
  std::memcpy(sector0, head, sizeof head);
  ShiftSegmentStarts(-static_cast<s64>(cut));
  pi->NetWareDataOffset = DataStart();
  if ((rc = WriteVolumeTables(1)) != ZK_OK) return rc;
  (void)progress.Done();  // past the first write a cancel is not taken
  return ZK_OK;
}

// The area partition's start moves up: the area, resized in place first, is
// copied to the new front with the new table after it, all onto free sectors of
// the old layout; the entry then moves, and the old front is let go.
ZKSTATUS NETWARE_FILESYSTEM::ShrinkAreaPartitionAtStart(NETWARE_LIMITS* L, u32 test, Progress* progress) {
  const u32 oldStart = pi->StartSect, newStart = L->NewStart(), newSize = L->NewSize();
  const u32 cut = newStart - oldStart;
  if (cut == 0) return ZK_OK;
  if (static_cast<u64>(oldStart) + pi->NumSects != static_cast<u64>(newStart) + newSize) return ZK_BAD_LIMITS;
  u32 redirected = 0;
  ZKSTATUS rc = area->CountRedirected(&redirected);
  if (rc != ZK_OK) return rc;
  u32 newArea = L->newAreaSize;
  const u32 curArea = area->GetLength();
  if ((newArea & 7) != (curArea & 7)) {
    // The area keeps the low bits of its size. Its end is the new data start,
    // and the segments keep their sectors: of the sizes with those bits next to
    // the asked one, the one that keeps every segment inside the new data area.
    const u32 same = (newArea & ~7u) | (curArea & 7);
    const u32 tries[3] = {same, same + 8, same >= 8 ? same - 8 : same};
    newArea = same;
    for (u32 a : tries) {
      if (static_cast<u64>(a) + L->newDataSize > newSize) continue;
      const s64 front = static_cast<s64>(cut) + a - DataStart();
      bool fits = true;
      for (VOLUME_SEGMENT* s : Segments(pi)) {
        const s64 at = static_cast<s64>(s->StartSector()) - front;
        fits = fits && at >= NW_SYSTEM_SECTORS && at + s->GetLength() <= static_cast<s64>(L->newDataSize);
      }
      if (fits) {
        newArea = a;
        break;
      }
    }
  }
  // The copy of the area and the table after it land where the old layout has
  // nothing: every segment starts past them.
  const u64 newFrontEnd = static_cast<u64>(cut) + newArea + NW_SYSTEM_SECTORS;
  for (VOLUME_SEGMENT* s : Segments(pi))
    if (static_cast<u64>(DataStart()) + s->StartSector() < newFrontEnd) return ZK_BAD_SEGMENT_LIMITS;
  if (static_cast<u64>(cut) < static_cast<u64>(curArea) + NW_SYSTEM_SECTORS) return ZK_BAD_SEGMENT_LIMITS;
  // Every segment, keeping its place on the disk, ends inside the new data area.
  const s64 moved = static_cast<s64>(cut) + newArea - curArea;
  for (VOLUME_SEGMENT* s : Segments(pi))
    if (static_cast<s64>(s->StartSector()) + s->GetLength() - moved > static_cast<s64>(L->newDataSize))
      return ZK_BAD_SEGMENT_LIMITS;
  // A shrinking data area takes in the tail first.
  if (L->newDataSize < L->currentDataSize && (rc = JoinTail(this, progress)) != ZK_OK) return rc;
  if ((rc = ResizeAreaInPlace(this, curArea, newArea, progress)) != ZK_OK) return rc;
  // The area's blocks in use (headers, tables) copied to the new front.
  FREE_REGION region;
  region.SetOwner(pi);
  region.SetStart(cut);
  region.SetLength(area->GetLength());
  {
    REDIRECTED_COPY_LIST copies;
    const u32 blockBytes = area->GetSectorsPerBlock() * 512;
    if ((rc = copies.SetupBuffers(blockBytes, 0, blockBytes)) != ZK_OK) return rc;
    if ((rc = CopyAreaBlocks(area, &region, &copies, test)) != ZK_OK) return rc;
  }
  (void)progress->DisallowCancel();  // from here on a cancel is not taken
  // The redirections follow their home blocks, which keep their place on the
  // disk: they count from the new data start, those before it go. The copy's
  // tables get them before the entry moves.
  if (redirected) {
    if ((rc = area->LoadRedirectionTable()) != ZK_OK || (rc = area->LoadErrorTable()) != ZK_OK) return rc;
    REDIRECTION_TABLE* rt = area->redirection;
    bool cleared = false;
    for (u32 i = 0; i < rt->count; ++i) {
      const u32 v = rt->entries[i];
      if (!REDIRECTION_TABLE::InUse(v)) continue;
      if (v < cut) {
        area->ClearEntry(i);
        cleared = true;
      } else {
        rt->SetEntry(i, v - cut);
      }
    }
    // The spares in use stay first, moved inside the copy.
    area->SetStart(cut);
    if (cleared) rc = area->Compact();
    if (rc == ZK_OK) rc = area->WriteTables();
    area->SetStart(0);
    if (rc != ZK_OK) {
      (void)Init();  // already failing: the first status stands; the next InitIfNeeded rereads
      return rc;
    }
  }
  // Its header with the new data size, and the table, at the new front.
  u8 hotfix[512];
  std::memcpy(hotfix, area->sector, sizeof hotfix);
  NwPut32(hotfix + 20, L->newDataSize);
  const s64 shift = -static_cast<s64>(cut);
  ShiftSegmentStarts(shift);
  u8 table[512];
  BuildVolumeTableSector(pi->NetWareVolumes, table);
  std::memcpy(table + 20, tableHeader + 20, 12);
  ShiftSegmentStarts(-shift);
  {
    NW_HANDLE h(pi);
    if (h.rc != ZK_OK) return h.rc;
    const u32 dataStart = cut + area->GetLength();
    for (u32 k = 0; k < 4 && rc == ZK_OK; ++k) rc = zkLogWrite(h.h, dataStart + 32 * (k + 1), table, 1);
    if (rc == ZK_OK) rc = WriteHotfixSectors(h.h, hotfix, cut);
  }
  if (rc != ZK_OK) {
    if (redirected) (void)Init();  // already failing: the first status stands; the next InitIfNeeded rereads
    return rc;
  }
  if ((rc = MoveEntryStart(pi, newStart, newSize)) != ZK_OK) {
    if (redirected) (void)Init();  // already failing: the first status stands; the next InitIfNeeded rereads
    return rc;
  }
  std::memcpy(area->sector, hotfix, sizeof hotfix);
  ShiftSegmentStarts(shift);
  pi->NetWareDataOffset = DataStart();
  if ((rc = WriteVolumeTables(0)) != ZK_OK) return rc;
  (void)progress->Done();  // past the first write a cancel is not taken
  return ZK_OK;
}

ZKSTATUS NETWARE_FILESYSTEM::ResizeSegment(u32 slot, SEGMENT_RESIZE_RECORD* record, u32 test) {
  VOLUME_SEGMENT* s = FindSegmentBySlot(pi->NetWareVolumes, slot);
  if (!s || !record) return ZK_SEGMENT_NOT_FOUND;
  const bool primary = IsPrimary(pi);
  Progress progress;
  if (primary) progress.SetRange(1, 50);
  ZKSTATUS rc = s->ResizeMove(record, MSG_RESIZING_SEGMENT, test);
  if (rc != ZK_OK || !primary) return rc;
  PART_INFO* member = nullptr;
  u32 position = 1;
  if ((rc = GetNextMirrorPartition(pi, &member, &position)) != ZK_OK) return rc;
  if (!member || member == pi) return ZK_OK;
  NETWARE_FILESYSTEM* fs = nullptr;
  if ((rc = OpenNetWareFs(member, &fs)) != ZK_OK) return rc;
  VOLUME_SEGMENT* theirs = FindSegmentBySlot(member->NetWareVolumes, slot);
  if (!theirs) {
    CloseNetWareFs(&fs);
    return ZK_SEGMENT_NOT_FOUND;
  }
  SEGMENT_RESIZE_RECORD copy(theirs, *record);
  progress.SetRange(51, 100);
  rc = fs->ResizeSegment(slot, &copy, test);
  CloseNetWareFs(&fs);
  return rc;
}
