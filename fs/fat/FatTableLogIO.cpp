// The in-memory FAT's disk transfers through a logical-I/O handle.
#include "engine/disk/LogIO.h"
#include "fs/fat/FatTable.h"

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
