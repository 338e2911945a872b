// The FAT file class of the file-access interface: each operation maps onto the
// partition's FAT file-system object, taken and released around the work with the
// volume lock.
#include "fs/fat/FatFile.h"

#include <cstring>
#include <new>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Timer.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/Wildcard.h"
#include "engine/fileaccess/DirSearch.h"
#include "engine/fileaccess/FileSystemUse.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatOpenFile.h"

namespace {

// The label bit 0x08 is left out, so callers do not see it.
constexpr u32 kAttrMask = 0x37;           // read-only, hidden, system, directory, archive
constexpr u32 kAccessRead = FILE_ACCESS_READ | FILE_ACCESS_OPENED;
constexpr u32 kAccessReadWrite = FILE_ACCESS_WRITE | FILE_ACCESS_OPENED;
// A FAT entry's size is 32 bits: a file holds at most 4 GiB - 1 bytes.
constexpr u64 kLargestFile = 0xFFFFFFFF;

// The FAT form of a path: after its drive or partition prefix, one leading '\'
// removed.
const char* StripPath(const char* p) {
  // A null path becomes the empty text and so counts as the root. "C:\DOCS\A.TXT" becomes
  // "DOCS\A.TXT".
  if (!p) return "";
  p = SkipPathPrefix(p);
  if (*p == '\\') ++p;
  return p;
}

// True for "", "\", "X:" and "X:\": the root, which has no entry.
bool IsRootPath(const char* p) { return *StripPath(p) == 0; }

}  // namespace

// A null openFile means "not open" throughout the class, and useCount 0 means that no file system
// is held.
ZKFAT_FILE::ZKFAT_FILE()
    : fileSystem(nullptr), openFile(nullptr), logHandle(-1), volumeWasLocked(0), useCount(0) {}

// Covers an object dropped without Close. The open file is flushed and deleted while the file
// system is still held; after that every outstanding use is given back.
ZKFAT_FILE::~ZKFAT_FILE() {
  if (openFile) {
    (void)openFile->Flush();  // a destructor has nowhere to report: Close does
    delete openFile;
    openFile = nullptr;
  }
  search.Reset();
  while (useCount) (void)UnInitFileSystem();
}

const char* ZKFAT_FILE::FatPath() const { return StripPath(path); }

ZKSTATUS ZKFAT_FILE::Init(const char* newPath, u32 flags, PART_INFO* pi, const char* stream) {
  return InitWithoutStreams(newPath, flags, pi, stream, FILE_KIND_FAT, ZK_BAD_PARAMETER);
}

// Takes one counted use of the partition's file system. A successful call needs one
// UnInitFileSystem; after a failed one the callers here return without releasing.
ZKSTATUS ZKFAT_FILE::InitFileSystem() {
  static TIMER_SITE site("FAT-InitFileSystem");
  return BeginFileSystemUse(site, partition, useCount, fileSystem, logHandle, volumeWasLocked);
}

ZKSTATUS ZKFAT_FILE::InitForWrite() { return InitFileSystemForWrite(fileSystem); }

ZKSTATUS ZKFAT_FILE::UnInitFileSystem() {
  return EndFileSystemUse(useCount, fileSystem, logHandle, volumeWasLocked);
}

// On success the file system stays held until Close; on failure the use is given back before
// returning. Modes other than plain reading take it for writing. The create modes first make the
// entry and then open it like an existing one, differing in how they treat ZK_FILE_EXISTS.
ZKSTATUS ZKFAT_FILE::Open() {
  const u32 m = openFlags;
  if (m & FILE_OPEN_ALT_MARK) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = (m & FILE_MODE_MASK_ENGINE) == FILE_OPEN_READ ? InitFileSystem() : InitForWrite();
  if (rc != ZK_OK) return rc;
  const char* p = FatPath();
  bool create = false, seekEnd = false, failIfExists = false, tolerateExists = false;
  u32 newAccess = kAccessReadWrite;
  switch (m & FILE_MODE_MASK_ENGINE) {
    case FILE_OPEN_READ:
      newAccess = kAccessRead;
      break;
    case FILE_OPEN_READWRITE:
      break;
    case FILE_OPEN_APPEND:
      seekEnd = true;
      break;
    case FILE_OPEN_CREATE_APPEND:
      // An entry that already exists is no error in this mode; it is opened and written from its
      // end.
      create = tolerateExists = seekEnd = true;
      break;
    case FILE_OPEN_CREATE_NEW:
      create = failIfExists = true;
      break;
    case FILE_OPEN_CREATE_ALWAYS:
      create = tolerateExists = true;
      break;
    default:
      DbgPrintf("Unsupported open mode: 0x%lX\n", m);
      (void)UnInitFileSystem();  // already failing: the first status stands
      return ZK_BAD_PARAMETER;
  }
  if (create) {
    rc = fatfs::CreateFile(fileSystem, p, FAT_ATTR_ARCHIVE);
    if (rc == ZK_FILE_EXISTS && failIfExists) {
      (void)UnInitFileSystem();  // already failing: the first status stands
      return ZK_FILE_EXISTS;
    }
    if (rc == ZK_FILE_EXISTS && tolerateExists) rc = ZK_OK;
    if (rc != ZK_OK) {
      DbgPrintf("ZKFAT_FILE::Open: ERROR! FileCreate failed. Flag == 0x%X, zkRet == %d\n", m, static_cast<u32>(rc));
      (void)UnInitFileSystem();  // already failing: the first status stands
      return rc;
    }
  }
  FAT_OPEN_FILE* f = nullptr;
  rc = fatfs::OpenFile(fileSystem, p, &f, 0);
  if (rc != ZK_OK) {
    (void)UnInitFileSystem();  // already failing: the first status stands
    return rc;
  }
  // The FAT and the entry go to the disk at Close (or Flush), not once per write.
  f->deferred = 1;
  // Stored before the seek, so that Close can free it if the seek fails.
  openFile = f;
  access = newAccess;
  position = 0;
  if (seekEnd) {
    rc = Seek(0, 0, FILE_SEEK_END);
    if (rc != ZK_OK) {
      (void)Close(0, nullptr);  // already failing: the first status stands
      return rc;
    }
  }
  return ZK_OK;
}

// Flushing comes before the release because it needs the file system. The use is given back even
// when the flush fails, and the flush status wins, since it tells of lost data.
ZKSTATUS ZKFAT_FILE::Close(u32, u8**) {
  ZKSTATUS rc = ZK_OK;
  if (openFile) {
    rc = openFile->Flush();
    delete openFile;
    openFile = nullptr;
  }
  access = 0;
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// Cuts the request to what the file holds. With size 1,000 and position 900, a count of 200 reads
// 100 bytes and returns ZK_FILE_SHORT_READ with *read = 100. At the very end it reads nothing and
// returns the same status. A position past the end is a seek error.
ZKSTATUS ZKFAT_FILE::Read(void* buffer, u32 count, u32* read) {
  if (!openFile || !buffer || !read) return ZK_BAD_PARAMETER;
  *read = 0;
  const u32 pos = openFile->position;
  const u32 size = openFile->FileSize();
  ZKSTATUS result = ZK_OK;
  u32 want = count;
  if (pos > size) {
    result = ZK_FILE_SEEK_FAILED;
    want = 0;
  } else if (static_cast<u64>(pos) + count > size) {
    // The sum was formed in 64 bits, so a count near 4 GiB cannot wrap round and pass as a small
    // one.
    want = size - pos;
    result = ZK_FILE_SHORT_READ;
  }
  ZKSTATUS r2 = ZK_OK;
  if (want) {
    r2 = fatfs::Read(fileSystem, openFile, buffer, want, count);
    if (r2 != ZK_OK) {
      result = ZK_FILE_READ_FAILED;
      // A failed read may have moved the position; putting it back lets the caller try the same
      // range again.
      openFile->position = pos;
    } else {
      *read = want;
      position += want;
    }
  }
  if (result != ZK_OK && result != ZK_FILE_SHORT_READ) {
    DbgPrintf("ZKFAT_FILE::Read [Error] Result1 = %lu, Result2 = %lu reading from file %s.\n",
              static_cast<u32>(result), static_cast<u32>(r2), path ? path : "");
    DbgPrintf("   ulReadSize:  %lu\n", count);
    DbgPrintf("   (ULONG)TempReadSize:  %lu\n", want);
  }
  return result;
}

// Needs a file opened in one of the writing modes. A count of 0 succeeds without touching the
// volume. Failures come back as ZK_FILE_WRITE_FAILED, and the underlying status goes to the debug
// output.
ZKSTATUS ZKFAT_FILE::Write(const void* buffer, u32 count, u32* written) {
  if (!openFile || !buffer || !written || !(access & FILE_ACCESS_WRITE)) return ZK_BAD_PARAMETER;
  *written = 0;
  if (count == 0) return ZK_OK;
  ZKSTATUS rc = fatfs::Write(fileSystem, openFile, buffer, count);
  if (rc != ZK_OK) {
    DbgPrintf("ZKFAT_FILE::Write: FAT_FILESYSTEM::Write failed. zkRet == %d\n", static_cast<u32>(rc));
    return ZK_FILE_WRITE_FAILED;
  }
  *written = count;
  position += count;
  return ZK_OK;
}

// The two halves form one signed 64-bit offset. To go back 10 bytes pass offsetLow 0xFFFFFFF6 with
// offsetHigh -1: from the end of a 1,000-byte file that gives 990. With offsetHigh 0 the same low
// half would mean almost 4 GiB forward.
ZKSTATUS ZKFAT_FILE::Seek(u32 offsetLow, s32 offsetHigh, u32 origin) {
  if (!openFile) return ZK_BAD_PARAMETER;
  // A positive high half is at least 4 GiB forward, beyond any FAT position whatever the origin.
  if (offsetHigh > 0) return ZK_FILE_SEEK_FAILED;
  // Going through unsigned types avoids shifting a negative number.
  const s64 offset = static_cast<s64>((static_cast<u64>(static_cast<u32>(offsetHigh)) << 32) | offsetLow);
  s64 base;
  switch (origin) {
    case FILE_SEEK_BEGIN:
      base = 0;
      break;
    case FILE_SEEK_CURRENT:
      base = static_cast<s64>(openFile->position);
      break;
    case FILE_SEEK_END:
      base = static_cast<s64>(openFile->FileSize());
      break;
    default:
      return ZK_BAD_PARAMETER;
  }
  const s64 target = base + offset;
  // The position is kept in 32 bits, so the target is checked before the cast narrows it.
  if (target < 0 || target > 0xFFFFFFFFLL) return ZK_FILE_SEEK_FAILED;
  ZKSTATUS rc = fatfs::Seek(fileSystem, openFile, static_cast<u32>(target));
  if (rc != ZK_OK) return rc;
  position = static_cast<u64>(target);
  return ZK_OK;
}

ZKSTATUS ZKFAT_FILE::GetPosition(u64* out) {
  if (!openFile || !out) return ZK_BAD_PARAMETER;
  *out = openFile->position;
  return ZK_OK;
}

ZKSTATUS ZKFAT_FILE::Size(u64* out) {
  if (!openFile || !out) return ZK_BAD_PARAMETER;
  *out = openFile->FileSize();
  return ZK_OK;
}

ZKSTATUS ZKFAT_FILE::SetSize(u32 sizeLow, u32 sizeHigh) {
  if (!openFile) return ZK_BAD_PARAMETER;
  // Past kLargestFile.
  if (sizeHigh) return ZK_FILE_TOO_LARGE;
  return fatfs::SetFileSize(fileSystem, openFile, sizeLow);
}

// Works on an open file as well as a closed one. The root has no entry to read, so its attributes
// are fixed, but the file system is still taken and released so that a volume that cannot be
// opened gives an error.
ZKSTATUS ZKFAT_FILE::GetAttributes(u32* attributes) {
  if (!attributes) return ZK_BAD_PARAMETER;
  *attributes = 0;
  if (IsRootPath(path)) {
    ZKSTATUS rc = InitFileSystem();
    if (rc != ZK_OK) return rc;
    *attributes = ZK_ATTR_DIRECTORY | ZK_ATTR_SYSTEM;
    return UnInitFileSystem();
  }
  if (openFile) {
    *attributes = openFile->Attributes() & kAttrMask;
    return ZK_OK;
  }
  const u32 savedFlags = openFlags;
  // Open goes by openFlags, and a create mode left there would make the file that is just being
  // asked about. The caller's flags are put back before the status is looked at.
  openFlags = FILE_OPEN_READ;
  ZKSTATUS rc = Open();
  openFlags = savedFlags;
  if (rc != ZK_OK) return rc;
  *attributes = openFile->Attributes() & kAttrMask;
  return Close(0, nullptr);
}

// A file that is not open is opened for this call alone and closed again.
ZKSTATUS ZKFAT_FILE::SetAttributes(u32 attributes) {
  const bool temporary = !openFile;
  if (temporary) {
    const u32 savedFlags = openFlags;
    openFlags = FILE_OPEN_READ;
    ZKSTATUS rc = Open();
    openFlags = savedFlags;
    if (rc != ZK_OK) return rc;
  }
  // The directory and label bits are the entry's own: a caller cannot turn a
  // directory into a file.
  const u8 keep = openFile->Attributes() & (FAT_ATTR_DIRECTORY | FAT_ATTR_LABEL | 0xC0);
  // Of the caller's bits 0x27 remain. A directory 0x10 given 0x01 becomes 0x11; a plain file given
  // 0x31 becomes 0x21 and stays a file.
  const u8 set = static_cast<u8>(attributes & (kAttrMask & ~FAT_ATTR_DIRECTORY));
  // The temporary open is a reading one and does not ask whether the volume accepts writes, so
  // that is asked here.
  ZKSTATUS rc = fileSystem->WriteRefusal();
  if (rc == ZK_OK) rc = openFile->SetAttributes(static_cast<u8>(keep | set));
  if (temporary) {
    // The entry was opened deferred, so the change may reach the disk only in this Close; its
    // status therefore counts.
    ZKSTATUS c = Close(0, nullptr);
    if (rc == ZK_OK) rc = c;
  }
  return rc;
}

ZKSTATUS ZKFAT_FILE::GetDateTime(u64* creation, u64* lastAccess, u64* modification, u64* fourth) {
  // Checked before the temporary open, so a bad call has nothing to undo.
  if (!creation || !lastAccess || !modification) return ZK_BAD_PARAMETER;
  const bool temporary = !openFile;
  if (temporary) {
    const u32 savedFlags = openFlags;
    openFlags = FILE_OPEN_READ;
    ZKSTATUS rc = Open();
    openFlags = savedFlags;
    if (rc != ZK_OK) return rc;
  }
  ZKSTATUS rc = openFile->GetDateTime(creation, lastAccess, modification, fourth);
  if (temporary) {
    ZKSTATUS c = Close(0, nullptr);
    if (rc == ZK_OK) rc = c;
  }
  return rc;
}

// Three times are passed on to the entry. As in SetAttributes, the temporary open is for reading,
// so the volume's refusal is asked separately.
ZKSTATUS ZKFAT_FILE::SetDateTime(u64 creation, u64 lastAccess, u64 modification, u64) {
  const bool temporary = !openFile;
  if (temporary) {
    const u32 savedFlags = openFlags;
    openFlags = FILE_OPEN_READ;
    ZKSTATUS rc = Open();
    openFlags = savedFlags;
    if (rc != ZK_OK) return rc;
  }
  ZKSTATUS rc = fileSystem->WriteRefusal();
  if (rc == ZK_OK) rc = openFile->SetDateTime(creation, lastAccess, modification);
  if (temporary) {
    ZKSTATUS c = Close(0, nullptr);
    if (rc == ZK_OK) rc = c;
  }
  return rc;
}

// Works by path with its own use of the file system, so the file need not be open. The release is
// done on failure too, and the first error is returned.
ZKSTATUS ZKFAT_FILE::GetShortName(char* buffer) {
  if (!buffer) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  rc = fatfs::GetShortName(fileSystem, FatPath(), buffer);
  if (rc != ZK_OK) DbgPrintf("ZKFAT_FILE::GetShortName: ERROR! GetSFNForLFN failed. zkRet == %d\n", static_cast<u32>(rc));
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

ZKSTATUS ZKFAT_FILE::SetShortName(const char* shortName) {
  if (!shortName) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  rc = fatfs::SetSFNForLFN(fileSystem, FatPath(), shortName);
  if (rc != ZK_OK) DbgPrintf("ZKFAT_FILE::SetShortName: ERROR! SetSFNForLFN failed. zkRet == %d\n", static_cast<u32>(rc));
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// shortNameBuffer works both ways: with setShortName it brings the wanted short name, and after
// success it receives the name the entry really has. A failure in the short-name steps does not
// undo the rename. The object's own path is not changed here.
ZKSTATUS ZKFAT_FILE::Rename(const char* newPath, u32 setShortName, char* shortNameBuffer) {
  if (!newPath) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  const char* target = StripPath(newPath);
  rc = fatfs::Rename(fileSystem, FatPath(), target, 0);
  if (rc != ZK_OK) {
    DbgPrintf("ZKFAT_FILE::Rename: ERROR! FileRename failed. zkRet == %d\n", static_cast<u32>(rc));
  } else if (setShortName && shortNameBuffer) {
    // From here on the entry is found under its new path.
    rc = fatfs::SetSFNForLFN(fileSystem, target, shortNameBuffer);
    if (rc != ZK_OK) DbgPrintf("ZKFAT_FILE::Rename: ERROR! SetSFNForLFN failed. zkRet == %d\n", static_cast<u32>(rc));
  }
  if (rc == ZK_OK && shortNameBuffer) {
    rc = fatfs::GetShortName(fileSystem, target, shortNameBuffer);
    if (rc != ZK_OK) DbgPrintf("ZKFAT_FILE::Rename: ERROR! GetSFNForLFN failed. zkRet == %d\n", static_cast<u32>(rc));
  }
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// The status is the answer: ZK_OK for a directory, ZK_NOT_DIRECTORY for a file. A missing file or
// path is reported as ZK_BAD_ENTRY_NAME.
ZKSTATUS ZKFAT_FILE::IsDirectory() {
  u32 attributes = 0;
  ZKSTATUS rc = GetAttributes(&attributes);
  if (rc == ZK_FILE_NOT_FOUND || rc == ZK_PATH_NOT_FOUND) return ZK_BAD_ENTRY_NAME;
  if (rc != ZK_OK) return rc;
  return (attributes & ZK_ATTR_DIRECTORY) ? ZK_OK : ZK_NOT_DIRECTORY;
}

// A directory is made by the same call as a file; the attribute makes the difference.
ZKSTATUS ZKFAT_FILE::CreateDir() {
  ZKSTATUS rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  rc = fatfs::CreateFile(fileSystem, FatPath(), FAT_ATTR_DIRECTORY);
  if (rc != ZK_OK)
    DbgPrintf("ZKFAT_FILE::CreateDir: ERROR! MkDir failed making %s. zkRet == %d\n", path, static_cast<u32>(rc));
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// The attributes are read first, in a use of their own, so that a directory is turned away before
// the volume is taken for writing. RemoveDir handles directories.
ZKSTATUS ZKFAT_FILE::Delete() {
  u32 attributes = 0;
  ZKSTATUS rc = GetAttributes(&attributes);
  if (rc != ZK_OK) return rc;
  if (attributes & ZK_ATTR_DIRECTORY) return ZK_NOT_FILE;
  rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  rc = fatfs::DeleteFile(fileSystem, FatPath(), 0);
  if (rc != ZK_OK) DbgPrintf("ZKFAT_FILE::Delete: ERROR! FileDelete failed. zkRet == %d\n", static_cast<u32>(rc));
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// Tells what a file of the given size would need. When that cannot be found out the result is
// still ZK_OK with room left at its defaults, so the caller has to look at room and not at the
// status alone.
ZKSTATUS ZKFAT_FILE::RoomFor(u64 size, FILE_ROOM* room) {
  if (!room) return ZK_BAD_PARAMETER;
  *room = FILE_ROOM{};
  if (IsRootPath(path)) return ZK_OK;
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  FAT_VOLUME_INFO* v = fileSystem->volumeInfo;
  FAT_OPEN_FILE* f = openFile;
  if (v && !f) {
    rc = fatfs::OpenFile(fileSystem, FatPath(), &f, 0);
    // A file that is not there yet holds nothing.
    if (rc == ZK_FILE_NOT_FOUND) rc = ZK_OK;
  }
  u32 held = 0;
  // A volume that takes no write refuses the copy for that, not for its room.
  bool known = v && rc == ZK_OK && !(f && f->IsDirectoryOrLabel()) && fileSystem->WriteRefusal() == ZK_OK;
  // An empty file has start cluster 0 and no chain to count.
  if (known && f && f->StartCluster() != 0) known = v->GetChainLength(f->StartCluster(), &held) == ZK_OK;
  // Frees just the file opened for this call, not the object's own, and does so while the file
  // system is still held.
  if (f != openFile) delete f;
  if (known) {
    room->unitBytes = static_cast<u64>(v->sectorsPerCluster) * FAT_SECTOR_BYTES;
    room->freeUnits = v->GetFreeClusterCount();
    room->heldUnits = held;
    // Rounds up to whole clusters: 10,000 bytes in clusters of 4,096 need (10,000 + 4,095) / 4,096
    // = 3.
    room->neededUnits = (size + room->unitBytes - 1) / room->unitBytes;
    room->maxFileBytes = kLargestFile;
  }
  // A failed open is not reported; it merely leaves the room unknown.
  return UnInitFileSystem();
}

// Removes a directory only when its listing shows nothing but the dot entries. The listing and the
// removal share one use of the file system.
ZKSTATUS ZKFAT_FILE::RemoveDir() {
  u32 attributes = 0;
  ZKSTATUS rc = GetAttributes(&attributes);
  if (rc != ZK_OK) return rc;
  if (!(attributes & ZK_ATTR_DIRECTORY)) return ZK_NOT_DIRECTORY;
  // The root has no entry to remove.
  if (IsRootPath(path)) return ZK_BAD_PARAMETER;
  rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  DIR_LIST* list = new (std::nothrow) DIR_LIST;
  if (!list) {
    (void)UnInitFileSystem();  // already failing: the first status stands
    return ZK_NO_MEMORY;
  }
  rc = fatfs::ListDirectory(fileSystem, list, FatPath(), 2);
  for (u32 i = 0; rc == ZK_OK && i < list->GetCount(); ++i) {
    const char* name = nullptr;
    u32 a = 0;
    char buffer[260];
    (void)list->GetAt(i, buffer, sizeof buffer, &a);  // an index below the count: always ZK_OK
    name = buffer;
    const bool dot = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
    // A dot name counts as harmless only together with the directory bit. The first other entry
    // sets the status, which also ends the loop and skips the removal.
    if (!(dot && (a & ZK_ATTR_DIRECTORY))) rc = ZK_DIR_NOT_EMPTY;
  }
  delete list;
  if (rc == ZK_OK) {
    rc = fatfs::DeleteFile(fileSystem, FatPath(), 0);
    if (rc != ZK_OK) DbgPrintf("ZKFAT_FILE::RemoveDir: ERROR! RmDir failed. zkRet == %d\n", static_cast<u32>(rc));
  }
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

namespace {
bool IsShortDot(const char*, const char* shortName) {
  // The dot entries by their 8.3 text: a long name "." or ".." from the image is
  // passed on, for the callers to refuse.
  return !std::strcmp(shortName, ".") || !std::strcmp(shortName, "..");
}
}  // namespace

// Reads the whole directory at once and hands the matches to search. After success the file system
// stays held for the search; after failure it is released here. info is cleared first, so a failed
// call leaves it empty.
ZKSTATUS ZKFAT_FILE::FSFindFirst(const char* pattern, FILE_FIND_INFO* info, u32 value) {
  if (!pattern || !info) return ZK_BAD_PARAMETER;
  std::memset(info, 0, sizeof *info);
  // An earlier search is closed first, because it still has its own use of the file system.
  if (search.Active()) FSFindClose();
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  char dir[1024];
  char wild[260];
  DIR_LIST* all = nullptr;
  // Fails when the pattern cannot be split into the two buffers; all stays null then, and deleting
  // it later does nothing.
  if (!SplitSearchPattern(SkipPathPrefix(pattern), dir, sizeof dir, wild, sizeof wild)) {
    rc = ZK_BAD_PARAMETER;
  } else {
    all = new (std::nothrow) DIR_LIST;
    if (!all) rc = ZK_NO_MEMORY;
  }
  // A chain that breaks or loops still leaves the entries read before it: they
  // are found, and the search ends with the chain's status instead of at-end.
  ZKSTATUS end = ZK_AT_END;
  if (rc == ZK_OK) {
    all->SetDetailsWanted(1);
    rc = fatfs::ListDirectory(fileSystem, all, dir, value ? value : 1);
    if (rc != ZK_OK) DbgPrintf("ZKFAT_FILE::FSFindFirst() - Call to GetDirList() failed - zkRet = %d\n", static_cast<u32>(rc));
    // With no entry read before the break there is nothing to show, and the error is returned at
    // once.
    if (rc == ZK_INVALID_CLUSTER && all->GetCount() > 0) {
      end = rc;
      rc = ZK_OK;
    }
  }
  if (rc == ZK_OK) rc = search.Begin(all, wild, {IsShortDot, true, false, kAttrMask}, end, info);
  // Begin no longer needs the list once it has returned.
  delete all;
  if (rc != ZK_OK) (void)UnInitFileSystem();  // already failing: the first status stands
  return rc;
}

// The file object is passed along because the use taken by FSFindFirst is still open.
ZKSTATUS ZKFAT_FILE::FSFindNext(FILE_FIND_INFO* info) { return search.FileFindNext(*this, info); }

void ZKFAT_FILE::FSFindClose() { search.FileFindClose(*this); }
