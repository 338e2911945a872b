// The in-memory FAT's disk transfers through a logical-I/O handle.
#include "engine/disk/LogIO.h"
#include "fs/fat/FatTable.h"
#include "engine/core/DbgMgr.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"

// Connects the in-memory FAT to a logical-I/O handle or to a dump file on a host path by wrapping
// either one in a FAT_SECTOR_IO. The handle overloads build a wrapper that lives for one call and
// pass it to the overloads that do the work. A dump takes the same route: its header is written or
// checked here, then WriteEntireFat or ReadFat moves the sectors through FAT_DUMP_IO. Both dump
// calls set outputType to the FAT's own type for the transfer and restore it afterwards, even when
// the transfer fails.
ZKSTATUS FAT_LOG_IO::Read(u32 sector, void* buffer, u32 count) {
  return zkLogRead(handle, sector, buffer, count);
}

ZKSTATUS FAT_LOG_IO::Write(u32 sector, const void* buffer, u32 count) {
  return zkLogWrite(handle, sector, buffer, count);
}

ZKSTATUS FAT_BLOCKS::ReadFat(u32 handle, u32 firstSector) {
  FAT_LOG_IO io(handle);
  return ReadFat(&io, firstSector);
}

ZKSTATUS FAT_BLOCKS::WriteEntireFat(u32 handle, u16 outType, u32 firstSector, u32 sectorsToCover) {
  FAT_LOG_IO io(handle);
  return WriteEntireFat(&io, outType, firstSector, sectorsToCover);
}

ZKSTATUS FAT_BLOCKS::UpdateFat(u32 handle, u32 firstSector, bool clearChanged) {
  FAT_LOG_IO io(handle);
  return UpdateFat(&io, firstSector, clearChanged);
}

namespace {

constexpr u32 kDumpHeaderBytes = 24;

// Sector transfers into a dump file, after its header.
class FAT_DUMP_IO : public FAT_SECTOR_IO {
 public:
  // Borrows the open file: the caller closes it, after the last transfer.
  explicit FAT_DUMP_IO(FILE_BASE* file) : file(file) {}
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override {
    ZKSTATUS rc = Seek(sector);
    if (rc != ZK_OK) return rc;
    u32 done = 0;
    rc = zkFileRead(file, buffer, count * 512, &done);
    if (rc != ZK_OK) return rc;
    // A transfer that reports success but moves fewer bytes still counts as a failure, so a
    // truncated dump cannot pass for a complete FAT.
    return done == count * 512 ? ZK_OK : ZK_FILE_SHORT_READ;
  }
  ZKSTATUS Write(u32 sector, const void* buffer, u32 count) override {
    ZKSTATUS rc = Seek(sector);
    if (rc != ZK_OK) return rc;
    u32 done = 0;
    rc = zkFileWrite(file, buffer, count * 512, &done);
    if (rc != ZK_OK) return rc;
    return done == count * 512 ? ZK_OK : ZK_FILE_SHORT_WRITE;
  }

 private:
  ZKSTATUS Seek(u32 sector) {
    // Sector 0 begins right after the header, so sector 3 is at 24 + 3 * 512 = 1560. The sum is
    // 64-bit and goes to the seek as a low and a high half.
    u64 off = kDumpHeaderBytes + static_cast<u64>(sector) * 512;
    return zkFileSeek(file, static_cast<u32>(off), static_cast<s32>(off >> 32), FILE_SEEK_BEGIN);
  }
  FILE_BASE* file;
};

void PutU16(u8* p, u16 v) { p[0] = static_cast<u8>(v); p[1] = static_cast<u8>(v >> 8); }
void PutU32(u8* p, u32 v) { for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i)); }
u16 GetU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The top byte is widened to u32 before the shift, which keeps a value of 0x80 or more out of the
// sign bit of an int.
u32 GetU32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

}  // namespace

ZKSTATUS FAT_BLOCKS::WriteFatToFile(const char* fileName) {
  if (!fileName || !*fileName) return ZK_BAD_PARAMETER;
  if (!loaded) return ZK_BAD_PARAMETER;
  const u32 n = entryCount;
  u32 fragmented = 0, breaks = 0;
  // Chains are walked with a step bound so a cycle cannot hang the writer.
  for (u32 head = 2; head < n; ++head) {
    if (!IsUsed(head) || !IsChainHead(head)) continue;
    u32 c = head, steps = 0, chainBreaks = 0;
    while (steps++ < n) {
      u32 next = GetNextCluster(c);
      // Free entries, end marks and bad marks all fall outside 2 .. n-1, so this one test ends the
      // walk for each of them.
      if (next < 2 || next >= n) break;
      // A break is a link that does not lead to the very next cluster: 5, 6, 9, 10 has one break
      // (6 to 9) and counts as one fragmented chain.
      if (next != c + 1) ++chainBreaks;
      c = next;
    }
    breaks += chainBreaks;
    if (chainBreaks) ++fragmented;
  }
  u8 header[kDumpHeaderBytes] = {};
  PutU16(header, static_cast<u16>(kDumpHeaderBytes));
  PutU16(header + 2, fatType);
  PutU32(header + 4, n);
  // With two entries or fewer there is no data cluster, and n - 1 would lie below the first bound.
  PutU32(header + 8, n > 2 ? CountUsedClusters(2, n - 1) : 0);
  PutU32(header + 12, GetChainCount());
  PutU32(header + 16, fragmented);
  PutU32(header + 20, breaks);

  FILE_BASE* f = nullptr;
  ZKSTATUS rc = zkFileOpen(&f, fileName, FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, 0);
  if (rc != ZK_OK || !f) return rc != ZK_OK ? rc : ZK_FILE_CREATE_FAILED;
  u32 done = 0;
  rc = zkFileWrite(f, header, kDumpHeaderBytes, &done);
  if (rc == ZK_OK && done != kDumpHeaderBytes) rc = ZK_FILE_SHORT_WRITE;
  if (rc == ZK_OK) {
    FAT_DUMP_IO io(f);
    const u16 savedOutput = outputType;
    outputType = fatType;
    rc = WriteEntireFat(&io, fatType, 0, 0);
    outputType = savedOutput;
  }
  // The file is closed on success and failure alike; a close error is returned only when nothing
  // failed earlier.
  ZKSTATUS rcClose = zkFileClose(f, 1, nullptr);
  return rc != ZK_OK ? rc : rcClose;
}

ZKSTATUS FAT_BLOCKS::ReadFatFromFile(const char* fileName) {
  if (!fileName || !*fileName) return ZK_BAD_PARAMETER;
  DbgPrintf("\nReading FAT from file %s", fileName);
  FILE_BASE* f = nullptr;
  ZKSTATUS rc = zkFileOpen(&f, fileName, FILE_OPEN_READ, nullptr, nullptr, 0);
  if (rc != ZK_OK || !f) return rc != ZK_OK ? rc : ZK_FILE_OPEN_FAILED;
  u8 header[kDumpHeaderBytes] = {};
  u32 done = 0;
  u64 size = 0;
  rc = zkFileRead(f, header, kDumpHeaderBytes, &done);
  if (rc == ZK_OK && done != kDumpHeaderBytes) rc = ZK_FILE_SHORT_READ;
  if (rc == ZK_OK) rc = zkFileGetSize(f, &size);
  if (rc == ZK_OK) {
    const u16 hsize = GetU16(header), type = GetU16(header + 2);
    const u32 n = GetU32(header + 4);
    // Runs before ReadFat, so a mismatched dump leaves the table untouched. Since n must equal
    // entryCount, the length check that follows works with the table's own size; a longer file is
    // accepted.
    if (hsize != kDumpHeaderBytes || type < 1 || type > 3 || type != fatType || n != entryCount)
      rc = ZK_BAD_PARAMETER;
    else if (size < kDumpHeaderBytes + static_cast<u64>(FatSectorsFor(type, n)) * 512)
      rc = ZK_FILE_SHORT_READ;
  }
  if (rc == ZK_OK) {
    FAT_DUMP_IO io(f);
    const u16 savedOutput = outputType;
    outputType = fatType;
    rc = ReadFat(&io, 0);
    outputType = savedOutput;
  }
  ZKSTATUS rcClose = zkFileClose(f, 0, nullptr);
  return rc != ZK_OK ? rc : rcClose;
}
