// Blocks kept through an attribute with update-sequence fix-ups: index buffers of
// a directory's $INDEX_ALLOCATION and the pages of $LogFile.
#include <cstring>

#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// Reads and writes whole blocks in the on-disk form that guards each sector with an update
// sequence. A read goes through the attribute's Read, then the header check, then the removal of
// the fix-ups, so callers get plain data. A write runs the same check first, applies the fix-ups
// and stores the block. The last two methods convert index block numbers to bytes and block sizes
// to VCN steps.
constexpr u32 kLogPage = 4096;

// Signature, update-sequence offset and count of a block in memory.
ZKSTATUS CheckBlock(const u8* b, u32 size, const char* signature, u32 usaOffset, ZKSTATUS signatureFault) {
  if (size < NTFS_SECTOR_BYTES || size % NTFS_SECTOR_BYTES) return ZK_BAD_PARAMETER;
  if (std::memcmp(b, signature, 4) != 0) return signatureFault;
  // One entry per sector plus the sequence number itself: with 512-byte sectors a 4096-byte block
  // needs 9.
  const u32 count = size / NTFS_SECTOR_BYTES + 1;
  if (Get16(b + 4) != usaOffset || Get16(b + 6) != count) return ZK_FIXUP;
  return ZK_OK;
}

}  // namespace

ZKSTATUS NTFS_ATTR::ReadBlock(u64 offset, u32 size, u8* buffer, const char* signature, u32 usaOffset,
                              ZKSTATUS signatureFault) {
  if (!buffer) return ZK_BAD_PARAMETER;
  u32 got = 0;
  ZKSTATUS rc = Read(offset, buffer, size, &got);
  if (rc != ZK_OK) return rc;
  // A short read counts as a bad signature, because the rest of the buffer holds nothing from the
  // disk.
  if (got != size) return signatureFault;
  if ((rc = CheckBlock(buffer, size, signature, usaOffset, signatureFault)) != ZK_OK) return rc;
  return RemoveFixups(buffer, buffer + usaOffset, size / NTFS_SECTOR_BYTES);
}

ZKSTATUS NTFS_ATTR::WriteBlock(u64 offset, u32 size, u8* buffer, const char* signature, u32 usaOffset,
                               ZKSTATUS signatureFault) {
  if (!buffer) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = CheckBlock(buffer, size, signature, usaOffset, signatureFault);
  if (rc != ZK_OK) return rc;
  const u32 sectors = size / NTFS_SECTOR_BYTES;
  // The caller's buffer holds the on-disk form until RemoveFixups restores it, even after a failed
  // Write, so nothing else may use it meanwhile.
  ApplyFixups(buffer, buffer + usaOffset, sectors);
  rc = Write(offset, buffer, size);
  (void)RemoveFixups(buffer, buffer + usaOffset, sectors);  // undoes the fix-ups just applied: they match
  return rc;
}

ZKSTATUS NTFS_ATTR::ReadIndexBlock(u64 offset, u32 size, u8* buffer) {
  return ReadBlock(offset, size, buffer, "INDX", 40, ZK_BAD_INDEX_SIGNATURE);
}

ZKSTATUS NTFS_ATTR::WriteIndexBlock(u64 offset, u32 size, u8* buffer) {
  return WriteBlock(offset, size, buffer, "INDX", 40, ZK_BAD_INDEX_SIGNATURE);
}

ZKSTATUS NTFS_ATTR::ReadLogRecordPage(u32 n, u8* buffer) {
  // Widening n first keeps the product in 64 bits; page 1048576 already starts at 4 GiB.
  return ReadBlock(static_cast<u64>(n) * kLogPage, kLogPage, buffer, "RCRD", 40, ZK_BAD_LOG_RECORD_SIGNATURE);
}

ZKSTATUS NTFS_ATTR::ReadRestartPage(u32 n, u8* buffer) {
  return ReadBlock(static_cast<u64>(n) * kLogPage, kLogPage, buffer, "RSTR", 30, ZK_BAD_RESTART_SIGNATURE);
}

ZKSTATUS NTFS_ATTR::WriteRestartPage(u32 n, u8* buffer) {
  return WriteBlock(static_cast<u64>(n) * kLogPage, kLogPage, buffer, "RSTR", 30, ZK_BAD_RESTART_SIGNATURE);
}

u64 NTFS_ATTR::IndexBlockOffset(u64 vcn) const {
  const u32 cb = frs_ ? frs_->Volume()->ClusterBytes() : 0;
  // VCNs count clusters up to 4096 bytes and sectors above that: VCN 3 is byte 6144 with 2048-byte
  // clusters, but 1536 with 8192-byte clusters and 512-byte sectors.
  return vcn * (cb <= 4096 ? cb : NTFS_SECTOR_BYTES);
}

u32 NTFS_ATTR::IndexBlockUnits() const {
  if (!frs_) return 0;
  const u32 cb = frs_->Volume()->ClusterBytes();
  const u32 ib = frs_->Volume()->IndexBlockBytes();
  // A 4096-byte index block takes 2 units with 2048-byte clusters and 8 sectors with 8192-byte
  // ones.
  return ib < cb ? ib / NTFS_SECTOR_BYTES : ib / cb;
}
