// Changing an NTFS volume's cluster size in place. Everything that can be known
// in advance (the new size's soundness, room, reservations, memory, record room)
// is settled before the first write, and cancel is refused from that write on:
// the volume is in two units between the conversion and the boot sector.
#include "fs/ntfs/NtfsRecluster.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsReclusterWork.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr const char* kLabel = "NTFS Recluster";
constexpr u32 kBitmapRecord = 6;
constexpr u32 kBootRecord = 7;
constexpr u32 kBadRecord = 8;
constexpr char16_t kBadName[] = u"$Bad";

ZKSTATUS Logged(const char* tag, ZKSTATUS rc) {
  if (rc != ZK_OK) DbgPrintf("%s: [%s] error %d\n", kLabel, tag, static_cast<u32>(rc));
  return rc;
}

bool Reserve(NTFS_FILESYSTEM* v, u64 first, u64 count) {
  return !count || v->AddReservedExtent(static_cast<u32>(first), static_cast<u32>(count)) != nullptr;
}

// Growing: the tail past the new end, $Boot's new cluster at 0 and the whole new
// clusters of every bad cluster below the limit, kept from every other run.
ZKSTATUS ReserveForGrowth(RECLUSTER* c) {
  NTFS_FILESYSTEM* v = c->v;
  const u32 d = c->ratio;
  if (c->extra && !Reserve(v, c->limit, c->extra)) return Logged("RECLU11", ZK_STATUS_728);
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* attr = nullptr;
  ZKSTATUS rc = Logged("RECLU11", v->OpenFrsAttr(kBootRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &attr));
  if (rc != ZK_OK) return rc;
  if (attr->NonResident() && attr->Runs() && attr->Runs()->cluster == 0) {
    const u64 end = (attr->Runs()->count + d - 1) / d * d;
    c->bootGroup.push_back({0, static_cast<u32>(end)});
  }
  (void)v->CloseFrsAttr(&frs, &attr);  // read only
  for (const CLUSTER_RANGE& g : c->bootGroup)
    if (!Reserve(v, g.first, g.count)) return Logged("RECLU11", ZK_STATUS_728);
  rc = Logged("RECLU11", v->OpenFrsAttr(kBadRecord, ATTR_TYPE_DATA, 4, kBadName, &frs, &attr));
  if (rc != ZK_OK) return rc;
  for (const NTFS_RUN* r = attr->Runs(); r; r = r->next) {
    if (r->cluster < 0 || static_cast<u64>(r->cluster) >= c->limit) continue;
    u64 a = static_cast<u64>(r->cluster) / d * d;
    u64 e = (static_cast<u64>(r->cluster) + r->count + d - 1) / d * d;
    if (e > c->limit) e = c->limit;
    if (!c->badGroups.empty() && c->badGroups.back().first + c->badGroups.back().count >= a) {
      CLUSTER_RANGE& last = c->badGroups.back();
      if (e > last.first + last.count) last.count = static_cast<u32>(e - last.first);
    } else {
      c->badGroups.push_back({static_cast<u32>(a), static_cast<u32>(e - a)});
    }
  }
  (void)v->CloseFrsAttr(&frs, &attr);  // read only
  // Each reservation checked: a run the allocator may not see is never touched.
  for (const CLUSTER_RANGE& g : c->badGroups)
    if (!Reserve(v, g.first, g.count)) {
      DbgPrintf("%s: [RECLU11] error %d, no reservation left for bad clusters at 0x%lX\n", kLabel,
                static_cast<u32>(ZK_STATUS_728), static_cast<unsigned long>(g.first));
      return ZK_STATUS_728;
    }
  return ZK_OK;
}

// Shrinking: $Bitmap gets, in old clusters, the room the longer bitmap needs
// (in memory; written before the first record changes).
ZKSTATUS PlanBitmapRoom(RECLUSTER* c, NTFS_RUN** more) {
  NTFS_FILESYSTEM* v = c->v;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* attr = nullptr;
  ZKSTATUS rc = Logged("RECLU46", v->OpenFrsAttr(kBitmapRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &attr));
  if (rc != ZK_OK) return rc;
  const u64 need = (c->w + 63) / 64 * 64 / 8;
  const u64 needBytes = (need + c->newBytes - 1) / c->newBytes * c->newBytes;
  const u64 have = attr->NonResident() ? attr->ClusterCount() * c->oldBytes : 0;
  if (!attr->NonResident()) rc = ZK_NEEDS_RESIDENT;
  else if (have < needBytes)
    rc = v->AllocateRuns(static_cast<u32>((needBytes - have + c->oldBytes - 1) / c->oldBytes), attr->Runs(), 0, 0, 1,
                         more);
  (void)v->CloseFrsAttr(&frs, &attr);  // read only: the room is taken in the bitmap
  if (rc == ZK_PARTITION_FULL) rc = ZK_RECLUSTER_ROOM;
  return Logged("RECLU46", rc);
}

ZKSTATUS AddBitmapRoom(RECLUSTER* c, const NTFS_RUN* more) {
  NTFS_FILESYSTEM* v = c->v;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* attr = nullptr;
  ZKSTATUS rc = Logged("RECLU46", v->OpenFrsAttr(kBitmapRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &attr));
  if (rc != ZK_OK) return rc;
  const u64 data = attr->GetDataSize(), init = attr->GetInitializedSize();
  for (const NTFS_RUN* r = more; r && rc == ZK_OK; r = r->next) rc = attr->AppendRun(r->cluster, r->count);
  if (rc == ZK_OK) rc = attr->SetSizes(data, attr->ClusterCount() * c->oldBytes, init, 1);
  if (rc == ZK_OK) rc = v->WriteVolumeBitmap();
  if (rc == ZK_OK) rc = frs->Flush();
  const ZKSTATUS closed = v->CloseFrsAttr(&frs, &attr);
  return Logged("RECLU47", rc != ZK_OK ? rc : closed);
}

// Growing: the MFT's allocation past its records (its padding to whole new
// clusters) becomes empty records, and the MFT bitmap covers them. Clusters the
// MFT bitmap takes start new clusters. Done in old units before any record changes
// them: the bitmaps reach the disk before record 0 names them.
ZKSTATUS GrowMftIntoSpare(RECLUSTER* c) {
  NTFS_FILESYSTEM* v = c->v;
  NTFS_FRS* mft = nullptr;
  NTFS_ATTR* data = nullptr;
  ZKSTATUS rc = Logged("RECLU16", v->OpenFrsAttr(0, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &mft, &data));
  if (rc != ZK_OK) return rc;
  const u64 records = v->GetFrsCount();
  const u64 room = data->NonResident() ? data->ClusterCount() * c->oldBytes / v->RecordBytes() : records;
  // Record 0 stays open through the growth, so that only the flush below writes it.
  const ZKSTATUS closedData = mft->CloseAttr(&data);
  if (room > records && closedData == ZK_OK) {
    v->SetAllocationGranularity(c->ratio);
    rc = Logged("RECLU16", v->ExtendMft(static_cast<u32>(room - records), 0));
    v->SetAllocationGranularity(0);
    if (rc == ZK_OK && v->MftBitmap()->GetBitCount() < v->GetMftBitmapBits())
      rc = Logged("MFTBMP2", ZK_MFT_BITMAP);
    if (rc == ZK_OK) rc = Logged("MFTBMP3", FlushMovedRecord(v, mft));
    DbgPrintf("%s: MFT of %llu records grown to %llu\n", kLabel, static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(v->GetFrsCount()));
  }
  const ZKSTATUS closed = v->CloseFrs(&mft);
  if (rc == ZK_OK) rc = closedData != ZK_OK ? closedData : closed;
  return rc;
}

// The bitmap at the new granularity, B bits; 728 for an old run off the grid.
ZKSTATUS BuildBitmap(RECLUSTER* c, std::vector<u8>* bits) {
  USAGE_BITMAP* old = c->v->VolumeBitmap();
  const u64 B = bits->size() * 8;
  const u32 r = c->ratio;
  auto set = [&](u64 k) { (*bits)[k / 8] = static_cast<u8>((*bits)[k / 8] | (1u << (k % 8))); };
  for (u64 k = 0; k < c->w; ++k) {
    if (c->growing) {
      const bool used = old->IsSet(static_cast<u32>(k * r));
      for (u32 i = 1; i < r; ++i)
        if (old->IsSet(static_cast<u32>(k * r + i)) != used) {
          DbgPrintf("%s: [%s] error %d bit 0x%lX\n", kLabel, used ? "RECLU34" : "RECLU33", static_cast<u32>(ZK_STATUS_728),
                    static_cast<unsigned long>(k * r + i));
          return ZK_STATUS_728;
        }
      if (used) set(k);
    } else if (k / r < c->oldCount && old->IsSet(static_cast<u32>(k / r))) {
      set(k);
    }
  }
  for (const CLUSTER_RANGE& cut : c->bitmapCut)
    for (u64 k = cut.first; k < static_cast<u64>(cut.first) + cut.count && k < c->w; ++k)
      (*bits)[k / 8] = static_cast<u8>((*bits)[k / 8] & ~(1u << (k % 8)));
  for (u64 k = c->w; k < B; ++k) set(k);
  return ZK_OK;
}

// $Bitmap's new runs from record 6 as the conversion wrote it; the bitmap written
// through them.
ZKSTATUS WriteNewBitmap(RECLUSTER* c, const std::vector<u8>& bits) {
  NTFS_FILESYSTEM* v = c->v;
  std::vector<u8> rec(v->RecordBytes());
  ZKSTATUS rc = v->ReadFrs(kBitmapRecord, rec.data(), 1);
  u32 at = 0;
  if (rc == ZK_OK) rc = FindAttrInRecord(rec.data(), v->RecordBytes(), ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1, 0, &at);
  if (rc != ZK_OK) return rc;
  const u8* a = rec.data() + at;
  if (!a[ATTR_NONRESIDENT]) return ZK_NEEDS_RESIDENT;
  RUN_DECODE st;
  if ((rc = DecodePartRuns(a, Get32(a + ATTR_LENGTH), c->w, &st)) != ZK_OK) return rc;
  std::vector<u8> image((bits.size() + 511) / 512 * 512, 0);
  std::memcpy(image.data(), bits.data(), bits.size());
  u64 done = 0;
  for (const NTFS_RUN* r = st.first; r && rc == ZK_OK && done < image.size(); r = r->next) {
    const u64 runBytes = static_cast<u64>(r->count) * c->newBytes;
    if (r->cluster < 0) {
      rc = ZK_HOLE;
      break;
    }
    u64 bytes = image.size() - done;
    if (bytes > runBytes) bytes = runBytes;
    rc = zkLogWrite(static_cast<u32>(v->handle), static_cast<u32>(static_cast<u64>(r->cluster) * c->I),
                    image.data() + done, static_cast<u32>(bytes / 512));
    done += runBytes;
  }
  FreeNodes(&st.first);
  if (rc == ZK_OK && done < image.size()) rc = ZK_HOLE;
  return rc;
}

// The boot sector in new units: sectors per cluster, the size bytes, the MFT's
// and the mirror's first clusters; the backup first, sector 0 last.
ZKSTATUS WriteNewBoot(RECLUSTER* c, PART_INFO* pi) {
  NTFS_FILESYSTEM* v = c->v;
  u8 boot[512];
  std::memcpy(boot, v->BootSector(), sizeof boot);
  auto conv = [&](u64 lcn) { return c->growing ? lcn / c->ratio : lcn * c->ratio; };
  boot[13] = static_cast<u8>(c->I);
  Put64(boot + 48, conv(v->MftFirstCluster()));
  Put64(boot + 56, conv(v->MirrorFirstCluster()));
  boot[64] = RecordSizeByte(v->RecordBytes(), c->newBytes, 1);
  boot[68] = RecordSizeByte(v->IndexBlockBytes(), c->newBytes, 1);
  const u64 total = Get64(boot + 40);
  ZKSTATUS rc = ZK_OK;
  if (total < pi->NumSects) rc = zkLogWrite(static_cast<u32>(v->handle), static_cast<u32>(total), boot, 1);
  if (rc == ZK_OK) rc = zkLogWrite(static_cast<u32>(v->handle), 0, boot, 1);
  return rc;
}

ZKSTATUS Run(RECLUSTER* c, PART_INFO* pi, Progress* main) {
  NTFS_FILESYSTEM* v = c->v;
  USAGE_BITMAP* map = v->VolumeBitmap();
  // Room.
  const u64 inUse = v->MftBitmap()->GetSetCount(0, static_cast<u32>(v->MftBitmap()->GetBitCount() - 1), 0xFFFFFFFF);
  const u64 free = map->GetClearCount(0, static_cast<u32>(c->oldCount - 1), 0xFFFFFFFF);
  u64 need = 0;
  if (c->growing) {
    need = 2 * inUse * c->ratio;
  } else {
    NTFS_FRS* frs = nullptr;
    NTFS_ATTR* attr = nullptr;
    if (v->OpenFrsAttr(kBitmapRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &attr) == ZK_OK) {
      need = attr->GetAllocatedSize() / c->newBytes;
      (void)v->CloseFrsAttr(&frs, &attr);  // read only
    }
  }
  if (free < need) {
    DbgPrintf("%s: Not enough free space on partition to change cluster size\n", kLabel);
    return Logged("RECLU10", ZK_RECLUSTER_ROOM);
  }
  // Everything else known in advance.
  const u64 B = (c->w + 63) / 64 * 64;
  std::vector<u8> bits;
  try {
    bits.assign(static_cast<size_t>(B / 8), 0);
  } catch (const std::bad_alloc&) {
    return Logged(c->growing ? "RECLU31" : "RECLU41", ZK_NO_MEMORY);
  }
  ZKSTATUS rc = ZK_OK;
  NTFS_RUN* more = nullptr;
  if (c->growing) {
    rc = ReserveForGrowth(c);
  } else {
    rc = PlanBitmapRoom(c, &more);
    if (rc == ZK_OK) rc = Logged("RECLU10", ReclusterCheckRoom(c));
  }
  if (rc == ZK_OK && (rc = main->CheckForUserInput()) != ZK_OK) rc = Logged("RECLU02", rc);
  if (rc != ZK_OK) {
    if (more) (void)v->ReleaseRuns(more);  // already failing: the first status stands
    FreeNodes(&more);
    v->ForgetBitmapChanges();
    return rc;
  }
  // From the first write on the work runs to its end.
  (void)main->DisallowCancel();  // from here no cancel is taken
  (void)main->SetPercent(1);  // from here no cancel is taken
  main->SetRange(1, 50);
  {
    Progress child;
    c->progress = &child;
    if (c->growing) {
      child.SetTextById(MSG_ALIGNING_DATA);
      v->SetAllocationGranularity(c->ratio);
      rc = Logged("RECLU11", ReclusterAlignPass(c, 0, 100));
      v->SetAllocationGranularity(0);
      if (rc == ZK_OK) rc = GrowMftIntoSpare(c);
    } else {
      if (more) rc = AddBitmapRoom(c, more);
      FreeNodes(&more);
      if (rc == ZK_OK && c->J <= 8) {
        child.SetTextById(MSG_DECOMPRESSING_FILES);
        rc = Logged("RECLU16", ReclusterDecompressPass(c, 0, 100));
      }
    }
    (void)child.Done();  // progress only: the pass's status stands
    c->progress = nullptr;
  }
  // Every record must convert (grid, room) before the first record changes units:
  // a refusal here leaves a sound old-unit volume.
  if (rc == ZK_OK && c->growing) rc = Logged("RECLU21", ReclusterCheckRoom(c));
  if (rc != ZK_OK) return rc;
  DbgPrintf("%s: first pass done, %llu writes\n", kLabel, static_cast<unsigned long long>(phyWriteCount() - c->writesAtStart));
  v->ClearReservedExtents();
  main->SetRange(50, 95);
  {
    Progress child;
    c->progress = &child;
    child.SetTextById(MSG_CHANGING_STRUCTURES);
    rc = Logged("RECLU21", ReclusterConvertPass(c, 0, 100));
    if (rc == ZK_OK) rc = BuildBitmap(c, &bits);
    (void)child.Done();  // progress only: the pass's status stands
    c->progress = nullptr;
  }
  if (rc != ZK_OK) return rc;
  if ((rc = Logged("RECLU51", WriteNewBitmap(c, bits))) != ZK_OK) return rc;
  if ((rc = main->SetPercent(98)) != ZK_OK) return rc;
  if ((rc = Logged("BOOT106", WriteNewBoot(c, pi))) != ZK_OK) return rc;
  u64 freeNew = 0;
  for (u64 k = 0; k < c->w; ++k)
    if (!(bits[k / 8] & (1u << (k % 8)))) ++freeNew;
  pi->FreeSects = static_cast<u32>(freeNew * c->I);
  pi->SectsPerUnit = c->I;
  (void)main->SetPercent(100);  // the work is done: progress only
  return ZK_OK;
}

}  // namespace

ZKSTATUS ReclusterSetUp(NTFS_FILESYSTEM* v, u32 newClusterBytes, RECLUSTER* c) {
  c->v = v;
  c->newBytes = newClusterBytes;
  c->oldBytes = v->ClusterBytes();
  c->J = c->oldBytes / 512;
  c->I = newClusterBytes / 512;
  c->oldCount = v->ClusterCount();
  if (c->I == c->J) return ZK_UNCHANGED;
  if (!c->I || !c->J || (c->I & (c->I - 1)) || (c->J & (c->J - 1))) return ZK_BAD_PARAMETER;
  c->growing = c->I > c->J;
  c->ratio = c->growing ? c->I / c->J : c->J / c->I;
  c->w = Get64(v->BootSector() + 40) / c->I;
  if (c->growing) {
    if (c->w * c->ratio > c->oldCount) c->w = c->oldCount / c->ratio;
    c->limit = c->w * c->ratio;
    c->extra = c->oldCount - c->limit;
  } else {
    if (c->w < c->oldCount * c->ratio) c->w = c->oldCount * c->ratio;
    c->limit = c->w;
    c->extra = c->w - c->oldCount * c->ratio;
  }
  DbgPrintf("%s: from %lu to %lu bytes per cluster, %lu clusters\n", kLabel, static_cast<unsigned long>(c->oldBytes),
            static_cast<unsigned long>(c->newBytes), static_cast<unsigned long>(c->w));
  return c->w > 0xFFFFFFFFull || c->w < 16 ? ZK_BAD_PARAMETER : ZK_OK;
}

ZKSTATUS ntfsRecluster(PART_INFO* pi, u32 newClusterBytes) {
  if (newClusterBytes < 512 || newClusterBytes > 65536 || (newClusterBytes & (newClusterBytes - 1))) {
    DbgPrintf("%s: cluster size %lu refused\n", kLabel, static_cast<unsigned long>(newClusterBytes));
    return ZK_BAD_PARAMETER;
  }
  if (!pi) return Logged("RECLU01", ZK_NO_OBJECT);
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, PK_NTFS, nullptr);
  if (rc != ZK_OK || !base) return Logged("RECLU01", ZK_NO_OBJECT);
  NTFS_FILESYSTEM* v = dynamic_cast<NTFS_FILESYSTEM*>(base);
  if (!v) {
    CloseFileSystem(&base);
    return Logged("RECLU01", ZK_NO_OBJECT);
  }
  rc = Logged("RECLU02", v->Init());
  if (rc == ZK_OK && (!v->VolumeBitmap() || !v->MftBitmap())) rc = Logged("RECLU02", ZK_NO_BITMAP);
  if (rc == ZK_OK) {
    RECLUSTER c;
    rc = ReclusterSetUp(v, newClusterBytes, &c);
    if (rc == ZK_OK) {
      Progress* main = new (std::nothrow) Progress;
      if (!main) {
        rc = ZK_NO_MEMORY;
      } else {
        (void)main->SetPercent(1);  // progress only: Run looks for a cancel before the first write
        c.writesAtStart = phyWriteCount();
        rc = Run(&c, pi, main);
        (void)main->Done();  // progress only: Run's status stands
        delete main;
      }
    }
  }
  v->ForgetBitmapChanges();
  v->ClearReservedExtents();
  v->ClearClusterCache();
  (void)v->UnInit();  // answers 0: its write failures are logged
  CloseFileSystem(&base);
  return rc;
}
