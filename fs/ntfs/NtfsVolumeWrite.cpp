// The volume's own changes: the boot sector with its backup, serial number,
// geometry and hidden sectors, the label with its mirror copy, the MFT mirror,
// the MFT grown by records, and the $LogFile restart pages' client words.
#include <cstring>
#include <new>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsRunList.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// Most changes here are made in memory first, in boot_ or in an open record, and then written out.
// The setters for serial number, geometry and hidden sectors all leave through WriteBootSector, so
// the backup follows the first copy. LoadMirror fills mirrorRuns_ and mirrorBytes_, which decide
// whether and how far MirrorRecords and UpdateMftMirror write. The label, MFT growth and $LogFile
// work open a record, then its attributes, and close them in the opposite order even after a
// failure, keeping the first error as the result.
constexpr u32 kMirrorRecord = 1;
constexpr u32 kLogFileRecord = 2;
constexpr u32 kVolumeRecord = 3;
constexpr u32 kMirroredRecords = 4;
constexpr u32 kLabelCharsMax = 255;
constexpr u32 kRestartPageBytes = 4096;

}  // namespace

// ---- Boot sector ----

ZKSTATUS NTFS_FILESYSTEM::WriteBootSector() {
  if (!Mounted()) return ZK_NOT_LOADED;
  ZKSTATUS rc = WriteSectors(0, boot_, 1);
  // The backup lies in the partition's last sector, past the clusters.
  const u64 volumeSectors = zkVolumeSectors(pi);
  // The backup is written only when sectors remain after the last whole cluster; otherwise the
  // last sector is file space. With 1000 clusters of 8 sectors, a volume of 8001 sectors gets its
  // backup in sector 8000, while one of 8000 sectors gets none, as sector 7999 belongs to cluster
  // 999.
  if (rc == ZK_OK && pi && clusterCount_ * sectorsPerCluster_ < volumeSectors)
    rc = WriteSectors(volumeSectors - 1, boot_, 1);
  return rc;
}

ZKSTATUS NTFS_FILESYSTEM::SetSerialNumber(u32 serial) {
  if (!Mounted()) return ZK_NOT_LOADED;
  // Zero asks for a generated number, so a caller cannot set a serial of 0 explicitly.
  if (serial == 0) serial = GenerateSerialNumber();
  Put32(boot_ + 72, serial);
  // The NTFS serial takes eight bytes from offset 72; only the low half carries the number, so the
  // high half is cleared to drop any old value.
  Put32(boot_ + 76, 0);
  if (pi) pi->Serial = serial;
  return WriteBootSector();
}

ZKSTATUS NTFS_FILESYSTEM::SetGeometry(u32 heads, u32 sectorsPerTrack) {
  if (!Mounted()) return ZK_NOT_LOADED;
  // Unchanged values return before the range test and before anything is written, the BOOTSECT.DAT
  // copies included.
  if (heads == Get16(boot_ + 26) && sectorsPerTrack == Get16(boot_ + 24)) return ZK_OK;
  // Both boot sector fields are 16 bits wide, so a larger value would be cut off by the casts
  // below.
  if (heads > 0xFFFF || sectorsPerTrack > 0xFFFF) return ZK_BAD_PARAMETER;
  Put16(boot_ + 24, static_cast<u16>(sectorsPerTrack));
  Put16(boot_ + 26, static_cast<u16>(heads));
  ZKSTATUS rc = WriteBootSector();
  if (rc != ZK_OK) return rc;
  // Only a copy that exists is rewritten: opening for writing must not make one.
  for (const char* path : {"\\$WIN_NT$.~BT\\BOOTSECT.DAT", "\\CMDCONS\\BOOTSECT.DAT"}) {
    FILE_BASE* f = nullptr;
    // A path that does not open passes the turn to the next one. The first that opens ends the
    // loop, so at most one copy is rewritten.
    if (zkFileOpen(&f, path, FILE_OPEN_READWRITE, pi, nullptr, 0) != ZK_OK || !f) continue;
    u32 written = 0;
    rc = zkFileWrite(f, boot_, 512, &written);
    const ZKSTATUS closed = zkFileClose(f, 1, nullptr);
    // A write error outranks a close error, and the file is closed in either case.
    return rc != ZK_OK ? rc : closed;
  }
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::UpdateHiddenSectors() {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!pi) return ZK_BAD_PARAMETER;
  // A logical partition on a known disk gets one track's sectors, 63 on a disk with 63 per track,
  // wherever it lies; others get their start sector.
  const u32 hidden = IsLogicalPartition(pi) && pi->Disk ? pi->Disk->SectorsPerTrack : pi->StartSect;
  Put32(boot_ + 28, hidden);
  return WriteBootSector();
}

// ---- The MFT mirror ----

ZKSTATUS NTFS_FILESYSTEM::MirrorRecords(u32 first, u32 count, const u8* bytes) {
  // LoadMirror leaves the list null for a volume without a usable mirror, and that counts as
  // success here.
  if (!mirrorRuns_) return ZK_OK;
  const u64 end = static_cast<u64>(first + count) * recordBytes_;
  // Records past the mirror's end are dropped, not reported. With a 4096-byte mirror of 1024-byte
  // records, first 2 and count 4 become records 2 and 3; first 4 gives a count of 0. Comparing
  // before subtracting keeps the unsigned difference from wrapping.
  if (end > mirrorBytes_) count = mirrorBytes_ > static_cast<u64>(first) * recordBytes_
                                      ? static_cast<u32>(mirrorBytes_ / recordBytes_) - first
                                      : 0;
  if (!count) return ZK_OK;
  return WriteRuns(mirrorRuns_, static_cast<u64>(first) * recordBytes_, bytes, count * recordBytes_);
}

ZKSTATUS NTFS_FILESYSTEM::LoadMirror() {
  // The old state goes first, so each early return below leaves the volume with no mirror to
  // write.
  FreeNodes(&mirrorRuns_);
  mirrorBytes_ = 0;
  std::vector<u8> record(recordBytes_);
  u32 at = 0, list = 0;
  ZKSTATUS rc = ReadFrs(kMirrorRecord, record.data(), 1);
  if (rc == ZK_OK) rc = CheckRecord(record.data(), recordBytes_, nullptr, &list);
  if (rc == ZK_OK)
    rc = FindAttrInRecord(record.data(), recordBytes_, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, -1, 1, &at);
  // A volume without a usable mirror mounts; it has nothing to keep in step.
  if (rc != ZK_OK || list || !record[at + ATTR_NONRESIDENT]) return ZK_OK;
  const u8* a = record.data() + at;
  RUN_DECODE runs;
  if (DecodePartRuns(a, Get16(a + ATTR_LENGTH), clusterCount_, &runs) != ZK_OK) return ZK_OK;
  u64 bytes = Get64(a + ATTR_INITIALIZED_SIZE);
  // The size may not exceed what the decoded runs cover, or writes would run off the list: two
  // 4096-byte clusters limit an initialized size of 16384 to 8192.
  if (bytes > static_cast<u64>(runs.vcn) * clusterBytes_) bytes = static_cast<u64>(runs.vcn) * clusterBytes_;
  for (const NTFS_RUN* r = runs.first; r; r = r->next)
    if (r->cluster < 0) bytes = 0;   // a mirror with holes is not written
  // The nodes now belong to mirrorRuns_ and are freed by the next LoadMirror. A list with holes is
  // kept too, but its size of 0 makes MirrorRecords clip every request to nothing.
  mirrorRuns_ = runs.first;
  mirrorBytes_ = bytes;
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::UpdateMftMirror(u32* mirrorCluster) {
  if (!Mounted()) return ZK_NOT_LOADED;
  // The MFT bitmap and any open record 0 are written before the records are read back through
  // mftRuns_; otherwise the mirror would receive their older contents.
  ZKSTATUS rc = MftBitmapChanged() ? WriteMftBitmap() : ZK_OK;
  for (NTFS_FRS* f : openRecords_)
    if (rc == ZK_OK && f->Number() == 0) rc = f->Flush();
  if (rc != ZK_OK) return rc;
  u32 mirrored = static_cast<u32>(mirrorBytes_ / recordBytes_);
  // At least four records are read even if the mirror holds fewer, since MirrorRecords clips the
  // count to what fits.
  if (mirrored < kMirroredRecords) mirrored = kMirroredRecords;
  std::vector<u8> records(static_cast<size_t>(mirrored) * recordBytes_);
  rc = ReadRuns(mftRuns_, mftInitialized_, 0, records.data(), static_cast<u32>(records.size()));
  if (rc == ZK_OK) rc = MirrorRecords(0, mirrored, records.data());
  // The caller gets the first cluster of the mirror, or 0 when there is none.
  if (rc == ZK_OK && mirrorCluster) *mirrorCluster = mirrorRuns_ ? static_cast<u32>(mirrorRuns_->cluster) : 0;
  return rc;
}

// ---- Label ----

ZKSTATUS NTFS_FILESYSTEM::SetVolumeLabel(const char16_t* text) {
  if (!Mounted()) return ZK_NOT_LOADED;
  // A null text counts as an empty label, and anything after 255 characters is cut off without an
  // error.
  u32 chars = 0;
  while (text && text[chars] && chars < kLabelCharsMax) ++chars;
  NTFS_FRS* volume = nullptr;
  ZKSTATUS rc = OpenFrs(kVolumeRecord, FRS_MODE_IN_USE, &volume);
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* name = nullptr;
  rc = volume->OpenAttr(ATTR_MODE_EITHER, ATTR_TYPE_VOLUME_NAME, ATTR_ANY_NAME, nullptr, 0, &name);
  // A volume that never had a label has no such attribute, so it is created with the text; an
  // existing one is resized. Sizes are in bytes, so five characters take 10.
  if (rc == ZK_NTFS_NOT_FOUND) {
    rc = volume->OpenAttr(ATTR_MODE_RESIDENT, ATTR_TYPE_VOLUME_NAME, ATTR_NO_NAME, nullptr, 1, &name,
                          2 * chars, text);
  } else if (rc == ZK_OK) {
    rc = name->NonResident() ? ZK_NEEDS_RESIDENT : name->ResizeResidentValue(2 * chars, text);
  }
  if (name) (void)volume->CloseAttr(&name);  // resident: its close writes nothing; the flush below does
  if (rc == ZK_OK) rc = volume->Flush();
  const ZKSTATUS closed = CloseFrs(&volume);
  if (rc == ZK_OK) rc = closed;
  return rc;
}

// ---- Growing the MFT ----

ZKSTATUS NTFS_FILESYSTEM::ExtendMft(u32 more, u32 round) {
  if (!Mounted()) return ZK_NOT_LOADED;
  if (!mftBitmap_ || !VolumeBitmap()) return ZK_NO_BITMAP;
  const u64 old = GetFrsCount();
  // With 100 records, 3 more and rounding, the target is 103 raised to 104, and the bitmap is
  // sized in whole 64-bit units, here 128 bits. A target below 32 becomes 32 whether or not
  // rounding was asked for.
  u64 target = old + more;
  if (target < 32) target = 32;
  else if (round) target = (target + 7) / 8 * 8;
  const u64 bits = (target + 63) / 64 * 64;
  // Record numbers and bit counts are cast to u32 below, so the rounded count must stay under
  // 2^32.
  if (bits >= 0x100000000ull) return ZK_MANY_RECORDS;
  NTFS_FRS* mft = nullptr;
  ZKSTATUS rc = OpenFrs(0, FRS_MODE_IN_USE, &mft);
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* data = nullptr;
  NTFS_ATTR* bitmap = nullptr;
  rc = mft->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data);
  if (rc == ZK_OK)
    rc = mft->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_BITMAP, ATTR_NO_NAME, nullptr, 0, &bitmap);
  // The bitmap first: clusters enough for the bits, then its sizes.
  if (rc == ZK_OK && bitmap->ClusterCount() * clusterBytes_ * 8 < bits) {
    // One 4096-byte cluster holds 32768 bits, so 32832 bits, or 4104 bytes, need two clusters.
    const u64 need = (bits / 8 + clusterBytes_ - 1) / clusterBytes_;
    rc = bitmap->AddClusts(static_cast<u32>(need - bitmap->ClusterCount()));
  }
  if (rc == ZK_OK && mftBitmap_->GetBitCount() < bits) {
    rc = mftBitmap_->SetBitCount(static_cast<u32>(bits));
    mftBitmap_->unitCount = mftBitmap_->lastUsedUnit = mftBitmap_->GetBitCount();
  }
  // Growth within the same 64-bit unit leaves the bitmap on disk alone: 100 to 104 records stay at
  // 128 bits, whereas 136 need 192, which is 24 bytes instead of 16.
  if (rc == ZK_OK && (old + 63) / 64 * 64 < bits) {
    // The new bytes must be zeros on the disk before the size takes them in.
    const u64 oldBytes = bitmap->GetInitializedSize();
    std::vector<u8> zeros(static_cast<size_t>(bits / 8 > oldBytes ? bits / 8 - oldBytes : 0), 0);
    if (!zeros.empty()) rc = bitmap->Write(oldBytes, zeros.data(), static_cast<u32>(zeros.size()));
    if (rc == ZK_OK) rc = bitmap->SetSizes(bits / 8, bitmap->ClusterCount() * clusterBytes_, bits / 8, 1);
  }
  // Then the records' clusters and sizes.
  if (rc == ZK_OK && data->ClusterCount() * clusterBytes_ < target * recordBytes_) {
    // The shortfall is rounded up to whole clusters: 104 records of 1024 bytes need 26 clusters of
    // 4096, so with 25 present one is added.
    u64 add = (target * recordBytes_ - data->ClusterCount() * clusterBytes_ + clusterBytes_ - 1) / clusterBytes_;
    if (!add) add = 1;
    rc = data->AddClusts(static_cast<u32>(add));
  }
  if (rc == ZK_OK) rc = data->SetSizes(target * recordBytes_, data->ClusterCount() * clusterBytes_,
                                       target * recordBytes_, 1);
  if (rc == ZK_OK) rc = data->WriteBackRuns();
  if (rc == ZK_OK) rc = bitmap->WriteBackRuns();
  // The volume follows: its copies of the runs and sizes.
  if (rc == ZK_OK) {
    // Both lists are copied in full before either cached one is freed, so a failed copy leaves the
    // mounted volume's runs as they were.
    NTFS_RUN* runs = nullptr;
    NTFS_RUN* bitmapRuns = nullptr;
    for (const NTFS_RUN* r = data->Runs(); r && rc == ZK_OK; r = r->next)
      rc = InsertNode(&runs, nullptr, r->cluster, r->count, RUN_INSERT_END);
    for (const NTFS_RUN* r = bitmap->Runs(); r && rc == ZK_OK; r = r->next)
      rc = InsertNode(&bitmapRuns, nullptr, r->cluster, r->count, RUN_INSERT_END);
    if (rc == ZK_OK) {
      FreeNodes(&mftRuns_);
      FreeNodes(&mftBitmapRuns_);
      mftRuns_ = runs;
      mftBitmapRuns_ = bitmapRuns;
      mftDataSize_ = mftInitialized_ = target * recordBytes_;
      mftBitmapBytes_ = bitmap->GetDataSize();
      mftWritten_.resize(static_cast<size_t>(mftBitmapBytes_), 0);
    } else {
      FreeNodes(&runs);
      FreeNodes(&bitmapRuns);
    }
  }
  // Every new record an empty one, not in use.
  std::vector<u8> record(recordBytes_);
  // This waits until the cached runs and sizes cover the new numbers, 100 to 103 in a growth from
  // 100 to 104.
  for (u64 n = old; rc == ZK_OK && n < target; ++n) {
    FormatFrs(record.data(), 0, static_cast<u32>(n));
    rc = WriteFrs(static_cast<u32>(n), record.data());
  }
  if (data) (void)mft->CloseAttr(&data);  // written back above, or already failing
  if (bitmap) (void)mft->CloseAttr(&bitmap);  // written back above, or already failing
  const ZKSTATUS closed = CloseFrs(&mft);
  if (rc == ZK_OK) rc = closed;
  // Marked after a failure as well, because clusters may have been allocated before the step that
  // failed.
  MarkMftBitmapChanged();
  MarkVolumeBitmapChanged();
  return rc;
}

// ---- $LogFile ----

ZKSTATUS NTFS_FILESYSTEM::ResetLogFileClients() {
  if (!Mounted()) return ZK_NOT_LOADED;
  NTFS_FRS* log = nullptr;
  ZKSTATUS rc = OpenFrs(kLogFileRecord, FRS_MODE_IN_USE, &log);
  if (rc != ZK_OK) return rc;
  NTFS_ATTR* data = nullptr;
  rc = log->OpenAttr(ATTR_MODE_NONRESIDENT, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, 0, &data);
  std::vector<u8> pages(2 * kRestartPageBytes);
  u32 got = 0;
  if (rc == ZK_OK) rc = data->Read(0, pages.data(), static_cast<u32>(pages.size()), &got);
  if (rc == ZK_OK && got != pages.size()) rc = ZK_BAD_RESTART_SIGNATURE;
  // Both pages checked before either is written.
  for (u32 p = 0; p < 2 && rc == ZK_OK; ++p) {
    u8* page = pages.data() + p * kRestartPageBytes;
    if (std::memcmp(page, "RSTR", 4) != 0) {
      rc = ZK_BAD_RESTART_SIGNATURE;
      break;
    }
    // The fixup array must start at byte 30 and hold nine words: the sequence number and one word
    // for each of the page's eight sectors.
    if (Get16(page + 4) != 30 || Get16(page + 6) != kRestartPageBytes / 512 + 1) {
      rc = ZK_FIXUP;
      break;
    }
    rc = RemoveFixups(page, page + 30, kRestartPageBytes / 512);
    if (rc != ZK_OK) break;
    // These bounds keep the 16-bit read at area + 22 and the 32-bit write at client + 20 inside
    // the page. An area at 48 with a client offset of 64 puts the client at 112 and the cleared
    // word at 132.
    const u32 area = Get16(page + 24);
    if (area + 24 > kRestartPageBytes) {
      rc = ZK_BAD_RESTART_SIGNATURE;
      break;
    }
    const u32 client = area + Get16(page + area + 22);
    if (client + 24 > kRestartPageBytes) rc = ZK_BAD_RESTART_SIGNATURE;
  }
  for (u32 p = 0; p < 2 && rc == ZK_OK; ++p) {
    u8* page = pages.data() + p * kRestartPageBytes;
    const u32 area = Get16(page + 24);
    Put32(page + area + Get16(page + area + 22) + 20, 0);
    // The pages were checked with fixups removed, so they must be applied again before the write,
    // or the next reader would find torn sectors.
    ApplyFixups(page, page + 30, kRestartPageBytes / 512);
  }
  if (rc == ZK_OK) rc = data->Write(0, pages.data(), static_cast<u32>(pages.size()));
  if (data) (void)log->CloseAttr(&data);  // its data is written; runs are unchanged
  const ZKSTATUS closed = CloseFrs(&log);
  if (rc == ZK_OK) rc = closed;
  return rc;
}
