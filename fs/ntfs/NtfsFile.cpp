// The NTFS file class of the file-access interface: each operation maps onto the
// partition's NTFS_FILESYSTEM, taken with the volume lock for as long as needed.
#include "fs/ntfs/NtfsFile.h"

#include <cstring>
#include <new>
#include <string>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/fileaccess/DirSearch.h"
#include "engine/fileaccess/FileSystemUse.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/Wildcard.h"
#include "fs/ntfs/NtfsFileOps.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsOpenFile.h"
#include "fs/ntfs/NtfsSupport.h"
#include "platform/Clock.h"

namespace {

// Write and SetSize test FILE_ACCESS_WRITE in the open's access value; Read asks only for an open
// file.
constexpr u32 kAccessRead = FILE_ACCESS_READ | FILE_ACCESS_OPENED;
constexpr u32 kAccessReadWrite = FILE_ACCESS_WRITE | FILE_ACCESS_OPENED;
// An 8.3 name at its longest: 8 + 1 for the dot + 3 + 1 for the terminator = 13.
constexpr u32 kShortNameBytes = 13;
// Listing modes for RemoveDir, which makes one pass with each.
constexpr u32 kListDosNames = 2;
constexpr u32 kListLongNames = 1;

bool IsDot(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

// "\" alone or a prefix followed by "\" or nothing: the root, which has no entry.
bool IsRootPath(const char* p) { return !*p || !std::strcmp(p, "\\"); }

// A ":" after the prefix names a stream or a device: no path of ours holds one.
bool HasColon(const char* p) { return std::strchr(p, ':') != nullptr; }

// Either name being a dot name is enough to leave the entry out of a search.
bool IsDotEntry(const char* name, const char* shortName) { return IsDot(name) || IsDot(shortName); }

}  // namespace

// NTFS_NO_RECORD marks a path not yet looked up, and a useCount of 0 means that no hold on the
// file system is outstanding.
ZKNTFS_FILE::ZKNTFS_FILE()
    : fileSystem(nullptr), record(NTFS_NO_RECORD), parentRecord(NTFS_NO_RECORD), openFile(nullptr),
      logHandle(-1), volumeWasLocked(0), useCount(0) {
  kind = FILE_KIND_NTFS;
}

// The open file goes first, because closing it needs the file system that the loop then gives
// back. The loop ends only because each release lowers useCount.
ZKNTFS_FILE::~ZKNTFS_FILE() {
  if (openFile) {
    if (fileSystem) (void)fileSystem->CloseFile(openFile);  // a destructor has no result: zkFileClose reports the close
    openFile = nullptr;
  }
  // The result is ignored: a running search's hold is counted in useCount, so the loop below
  // returns it too.
  search.Reset();
  while (useCount) (void)UnInitFileSystem();  // a destructor has no result
}

// A colon ends a prefix only when it comes before the first backslash: "C:\a" gives "\a" and "C:a"
// gives "a", while "\a:b" is returned whole and its colon is left for HasColon to find. A null
// path becomes the empty string. The result points into p, so it lives no longer than p does.
const char* ZKNTFS_FILE::StripPrefix(const char* p) {
  if (!p) return "";
  const char* colon = std::strchr(p, ':');
  const char* slash = std::strchr(p, '\\');
  if (colon && (!slash || colon < slash)) return colon + 1;
  return p;
}

ZKSTATUS ZKNTFS_FILE::Init(const char* newPath, u32 flags, PART_INFO* pi, const char* stream) {
  return InitWithoutStreams(newPath, flags, pi, stream, FILE_KIND_NTFS, ZK_NOT_SUPPORTED);
}

// Each successful call must be matched by one UnInitFileSystem. Holds nest through useCount: an
// open file keeps one while GetAttributes, for example, takes and returns its own. A failure is
// returned by the callers without a release.
ZKSTATUS ZKNTFS_FILE::InitFileSystem() {
  static TIMER_SITE site("NTFS-InitFileSystem");
  return BeginFileSystemUse(site, partition, useCount, fileSystem, logHandle, volumeWasLocked);
}

ZKSTATUS ZKNTFS_FILE::InitForWrite() { return InitFileSystemForWrite(fileSystem); }

ZKSTATUS ZKNTFS_FILE::UnInitFileSystem() {
  return EndFileSystemUse(useCount, fileSystem, logHandle, volumeWasLocked);
}

// Needs fileSystem to be held. The found record is kept, so later calls walk no path; whatever
// makes the path name something else must put NTFS_NO_RECORD back, as Rename, Delete and RemoveDir
// do. On failure both record numbers stay unset.
ZKSTATUS ZKNTFS_FILE::Lookup() {
  if (record != NTFS_NO_RECORD) return ZK_OK;
  const char* p = StripPrefix(path);
  if (HasColon(p)) return ZK_BAD_ENTRY_NAME;
  u32 found = NTFS_NO_RECORD, in = NTFS_NO_RECORD;
  ZKSTATUS rc = fileSystem->FindFileByPath(IsRootPath(p) ? "\\" : p, &found, &in, NTFS_ROOT_RECORD,
                                           &walkInSystem);
  if (rc != ZK_OK) return rc;
  record = found;
  parentRecord = in;
  return ZK_OK;
}

// Gives ZK_OK for an existing entry that may be changed, ZK_FILE_NOT_FOUND for a free name where a
// new entry may go (Open creates on that), and ZK_ACCESS for a protected one. Other lookup errors
// pass through unchanged.
ZKSTATUS ZKNTFS_FILE::LookupForChange(bool rootAllowed) {
  const ZKSTATUS rc = Lookup();
  // The system files, $Extend and all under it, and the root hold the volume
  // together; only the root's attributes and times may change, and no new name
  // goes inside a system directory.
  if (rc == ZK_OK && record < NTFS_FIRST_USER_RECORD)
    return rootAllowed && record == NTFS_ROOT_RECORD ? ZK_OK : ZK_ACCESS;
  if (rc != ZK_OK && rc != ZK_FILE_NOT_FOUND) return rc;
  // The walk of the same path that Lookup made (now or when it found the record)
  // told whether it went through a system directory; no second walk for it.
  return walkInSystem ? ZK_ACCESS : rc;
}

// For paths that LookupForChange does not judge: the target of a rename and the directory about to
// be made.
ZKSTATUS ZKNTFS_FILE::RefuseSystemPath(const char* p) {
  bool system = false;
  const ZKSTATUS rc = fileSystem->IsSystemPath(IsRootPath(p) ? "\\" : p, &system);
  if (rc != ZK_OK) return rc;
  return system ? ZK_ACCESS : ZK_OK;
}

// On success the hold taken here stays until Close; every failure after it was taken gives it
// back. The record comes from a lookup or from creating the file, and OpenFile2 then opens it by
// number.
ZKSTATUS ZKNTFS_FILE::Open() {
  if (openFlags & FILE_OPEN_ALT_MARK) return ZK_BAD_PARAMETER;
  const u32 m = openFlags & FILE_MODE_MASK_ENGINE;
  if (m != FILE_OPEN_READ && m != FILE_OPEN_READWRITE && m != FILE_OPEN_APPEND &&
      m != FILE_OPEN_CREATE_APPEND && m != FILE_OPEN_CREATE_NEW && m != FILE_OPEN_CREATE_ALWAYS) {
    DbgPrintf("Unsupported open mode: 0x%lX\n", static_cast<unsigned long>(m));
    return ZK_BAD_PARAMETER;
  }
  // Only plain reading gets by without the volume being ready for writing; the append and create
  // modes need it even when the file already exists.
  ZKSTATUS rc = m == FILE_OPEN_READ ? InitFileSystem() : InitForWrite();
  if (rc != ZK_OK) return rc;
  const char* p = StripPrefix(path);
  const size_t n = std::strlen(p);
  // Refuses the empty path and one ending in a backslash, which includes the root, before any
  // lookup or creation.
  if (n == 0 || p[n - 1] == '\\' || HasColon(p)) rc = ZK_BAD_ENTRY_NAME;
  bool seekEnd = m == FILE_OPEN_APPEND || m == FILE_OPEN_CREATE_APPEND;
  // These three modes need an existing file, so a missing one fails here with the lookup's status.
  if (rc == ZK_OK && (m == FILE_OPEN_READ || m == FILE_OPEN_READWRITE || m == FILE_OPEN_APPEND)) {
    rc = m == FILE_OPEN_READ ? Lookup() : LookupForChange();
  } else if (rc == ZK_OK) {
    // For the create modes a missing file is the expected case, but the checks on system
    // directories still come first.
    rc = LookupForChange();
    if (rc == ZK_OK && m == FILE_OPEN_CREATE_NEW) {
      DbgPrintf("ZKNTFS_FILE::Open: [Error] FindFile found existing file. Flag == 0x%X, zkRet == %d\n",
                m, static_cast<u32>(ZK_FILE_EXISTS));
      rc = ZK_FILE_EXISTS;
    } else if (rc == ZK_FILE_NOT_FOUND) {
      // The new record numbers are kept as a lookup would keep them, so later calls on this object
      // need no walk.
      u32 made = NTFS_NO_RECORD, in = NTFS_NO_RECORD;
      rc = fileSystem->CreateFile(p, 0, &made, &in, 0);
      if (rc == ZK_OK) {
        record = made;
        parentRecord = in;
      }
    } else if (rc != ZK_OK) {
      DbgPrintf("ZKNTFS_FILE::Open: [Error] FindFile failed. Flag == 0x%X, zkRet == %d\n", m, static_cast<u32>(rc));
    }
  }
  NTFS_OPEN_FILE* f = nullptr;
  if (rc == ZK_OK) rc = OpenFile2(fileSystem, record, &f);
  if (rc != ZK_OK) {
    (void)UnInitFileSystem();  // already failing: the open's status stands
    return rc;
  }
  // Set before the seek below, because Seek and Close both work on the member and not on f.
  openFile = f;
  if (m == FILE_OPEN_READ) f->flags |= NTFS_OPEN_READ_ONLY;
  if (openFlags & FILE_COPY_DEST) f->flags |= NTFS_OPEN_CUT_AT_CLOSE;
  access = m == FILE_OPEN_READ ? kAccessRead : kAccessReadWrite;
  position = 0;
  // Offset 0 from the end puts the position at the file size, so the first write of an append mode
  // starts there.
  if (seekEnd) {
    rc = Seek(0, 0, FILE_SEEK_END);
    if (rc != ZK_OK) {
      (void)Close(0, nullptr);  // already failing: the seek's status stands
      return rc;
    }
  }
  return ZK_OK;
}

// The open file is dropped and the hold returned even when CloseFile fails, so a second Close does
// not touch either again. A failed close outranks a failed release in the result.
ZKSTATUS ZKNTFS_FILE::Close(u32, u8**) {
  ZKSTATUS rc = ZK_OK;
  if (openFile) {
    if (!fileSystem) {
      DbgPrintf("ZKNTFS_FILE::Close - pFs is already NULL\n");
      rc = ZK_FILE_CLOSE_FAILED;
    } else {
      const ZKSTATUS c = fileSystem->CloseFile(openFile);
      if (c != ZK_OK) {
        DbgPrintf("ZKNTFS_FILE::Close - CloseFile returned error %d\n", static_cast<u32>(c));
        rc = ZK_FILE_CLOSE_FAILED;
      }
    }
    openFile = nullptr;
  }
  access = 0;
  // Without an outstanding hold there is nothing to return, as when Close is called on an object
  // that was never opened.
  const ZKSTATUS release = useCount ? UnInitFileSystem() : ZK_OK;
  return rc != ZK_OK ? rc : release;
}

// A request reaching past the end is cut, not refused: at position 90 of 100 bytes, a count of 20
// reads 10, sets *read to 10 and returns ZK_FILE_SHORT_READ. Exactly at the end it reads nothing
// with the same status, unless count is 0, which gives ZK_OK. A position beyond the end gives
// ZK_FILE_SEEK_FAILED.
ZKSTATUS ZKNTFS_FILE::Read(void* buffer, u32 count, u32* read) {
  if (!fileSystem || !openFile || !read) return ZK_BAD_PARAMETER;
  *read = 0;
  // The open file's position is the one that counts; the member of that name is only copied from
  // it after a success.
  const u64 pos = openFile->position;
  const u64 size = fileSystem->GetFileSize(openFile);
  ZKSTATUS result = ZK_OK;
  u32 want = count;
  if (pos > size) {
    result = ZK_FILE_SEEK_FAILED;
    want = 0;
  } else if (pos + count > size) {
    want = static_cast<u32>(size - pos);
    result = ZK_FILE_SHORT_READ;
  }
  ZKSTATUS readError = ZK_OK;
  if (want) {
    readError = fileSystem->Read(openFile, buffer, want);
    if (readError == ZK_OK) {
      *read = want;
      position = openFile->position;
    }
  }
  // A short read is the normal way to meet the end of a file, so it returns before the error
  // messages.
  if (readError == ZK_OK && result == ZK_FILE_SHORT_READ) return result;
  if (readError != ZK_OK || result != ZK_OK) {
    DbgPrintf("ZKNTFS_FILE::Read [Error] Result1 = %lu, Result2 = %lu reading from file %s.\n",
              static_cast<unsigned long>(result), static_cast<unsigned long>(readError), path ? path : "");
    DbgPrintf("   ulReadSize:  %lu\n   (ULONG)TempReadSize:  %lu\n", static_cast<unsigned long>(count),
              static_cast<unsigned long>(want));
    // The file system's own status appears only in the log; callers see ZK_FILE_READ_FAILED for
    // every failed read.
    return readError != ZK_OK ? ZK_FILE_READ_FAILED : result;
  }
  return ZK_OK;
}

// Refused unless Open granted writing. *written is either 0 or the full count, and the file
// system's own status goes only to the log.
ZKSTATUS ZKNTFS_FILE::Write(const void* buffer, u32 count, u32* written) {
  if (!fileSystem || !openFile || !written || !(access & FILE_ACCESS_WRITE)) return ZK_BAD_PARAMETER;
  *written = 0;
  const ZKSTATUS rc = fileSystem->Write(openFile, buffer, count);
  if (rc != ZK_OK) {
    DbgPrintf("ZKNTFS_FILE::Write - Write returned error %d\n", static_cast<u32>(rc));
    return ZK_FILE_WRITE_FAILED;
  }
  *written = count;
  position = openFile->position;
  return ZK_OK;
}

// The two halves form one signed 64-bit offset: low 0xFFFFFFFF with high -1 is -1, which from
// FILE_SEEK_END in a file of 100 bytes gives position 99.
ZKSTATUS ZKNTFS_FILE::Seek(u32 offsetLow, s32 offsetHigh, u32 origin) {
  if (!fileSystem || !openFile) return ZK_BAD_PARAMETER;
  // Positions are 64-bit: NTFS files pass 4 GiB.
  const s64 offset = static_cast<s64>((static_cast<u64>(static_cast<u32>(offsetHigh)) << 32) | offsetLow);
  const s64 size = static_cast<s64>(fileSystem->GetFileSize(openFile));
  s64 target;
  switch (origin) {
    case FILE_SEEK_BEGIN:
      target = offset;
      break;
    case FILE_SEEK_CURRENT:
      target = static_cast<s64>(openFile->position) + offset;
      break;
    case FILE_SEEK_END:
      target = size + offset;
      // Only seeks from the end are stopped at the file size. The other origins may pass it, and a
      // Read there then returns ZK_FILE_SEEK_FAILED.
      if (target > size) return ZK_FILE_SEEK_FAILED;
      break;
    default:
      return ZK_BAD_PARAMETER;
  }
  if (target < 0) return ZK_FILE_SEEK_FAILED;
  // The member position follows only after the file system has accepted the move, so a failed seek
  // leaves it as it was.
  const ZKSTATUS rc = fileSystem->Seek(openFile, static_cast<u64>(target));
  if (rc != ZK_OK) return rc;
  position = static_cast<u64>(target);
  return ZK_OK;
}

ZKSTATUS ZKNTFS_FILE::GetPosition(u64* out) {
  if (!fileSystem || !openFile || !out) return ZK_BAD_PARAMETER;
  *out = openFile->position;
  return ZK_OK;
}

ZKSTATUS ZKNTFS_FILE::Size(u64* out) {
  if (!fileSystem || !openFile || !out) return ZK_BAD_PARAMETER;
  *out = fileSystem->GetFileSize(openFile);
  return ZK_OK;
}

// The halves join as an unsigned size: high 1 and low 0 ask for 4 GiB.
ZKSTATUS ZKNTFS_FILE::SetSize(u32 sizeLow, u32 sizeHigh) {
  if (!fileSystem || !openFile || !(access & FILE_ACCESS_WRITE)) return ZK_BAD_PARAMETER;
  return fileSystem->SetFileSize(openFile, static_cast<u64>(sizeHigh) << 32 | sizeLow);
}

// The root is answered without taking the volume, since it has no directory entry to look up; an
// empty path counts as the root. For others a found record stays cached after the hold is
// returned, and Delete and RemoveDir profit from that in their own lookup.
ZKSTATUS ZKNTFS_FILE::GetAttributes(u32* attributes) {
  if (!attributes) return ZK_BAD_PARAMETER;
  *attributes = 0;
  const char* p = StripPrefix(path);
  if (IsRootPath(p)) {
    *attributes = ZK_ATTR_DIRECTORY | ZK_ATTR_SYSTEM;
    return ZK_OK;
  }
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  u32 flags = 0;
  rc = Lookup();
  if (rc == ZK_OK) rc = fileSystem->GetAttributes(record, &flags);
  // The NTFS flags are translated only after success, so a failed call leaves *attributes at 0.
  if (rc == ZK_OK) *attributes = NtfsFlagsToFileAttributes(flags);
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

ZKSTATUS ZKNTFS_FILE::SetAttributes(u32 attributes) {
  ZKSTATUS rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  // True lets the root itself through; the other system records are still refused.
  rc = LookupForChange(true);
  // The last argument tells the file system whether this object has the file open: 0 when it has,
  // 1 when not. SetDateTime does the same.
  if (rc == ZK_OK)
    rc = fileSystem->SetAttributes(record, FileAttributesToNtfsFlags(attributes), openFile ? 0 : 1);
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// Times are read into locals first, so a failed lookup or read leaves the caller's values
// untouched. Each pointer may be null when that time is not wanted.
ZKSTATUS ZKNTFS_FILE::GetDateTime(u64* creation, u64* lastAccess, u64* modification, u64* fourth) {
  u64 c = 0, a = 0, m = 0, ch = 0;
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  rc = Lookup();
  if (rc == ZK_OK) rc = fileSystem->GetDateTime(record, &c, &a, &m, &ch);
  if (rc == ZK_OK) {
    if (creation) *creation = c;
    if (lastAccess) *lastAccess = a;
    if (modification) *modification = m;
    if (fourth) *fourth = ch;
  }
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

ZKSTATUS ZKNTFS_FILE::SetDateTime(u64 creation, u64 lastAccess, u64 modification, u64 fourth) {
  ZKSTATUS rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  rc = LookupForChange(true);
  if (rc == ZK_OK)
    rc = fileSystem->SetDateTime(record, creation, lastAccess, modification, fourth, openFile ? 0 : 1);
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// The buffer must have room for kShortNameBytes. The name is asked for by path, so no Lookup is
// made and the cached record stays as it was.
ZKSTATUS ZKNTFS_FILE::GetShortName(char* buffer) {
  if (!buffer) return ZK_BAD_PARAMETER;
  const char* p = StripPrefix(path);
  if (HasColon(p)) return ZK_BAD_ENTRY_NAME;
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  rc = fileSystem->GetShortName(p, kShortNameBytes, buffer);
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

ZKSTATUS ZKNTFS_FILE::SetShortName(const char*) { return ZK_OK; }

// Both paths lose their prefix and are taken on this object's partition. The source must pass
// LookupForChange; a target with a directory part is checked separately.
ZKSTATUS ZKNTFS_FILE::Rename(const char* newPath, u32 setShortName, char* shortNameBuffer) {
  if (!newPath) return ZK_BAD_PARAMETER;
  const char* to = StripPrefix(newPath);
  if (HasColon(to) || HasColon(StripPrefix(path))) return ZK_BAD_ENTRY_NAME;
  ZKSTATUS rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  rc = LookupForChange();
  // A bare new name stays in the source's directory, judged above.
  if (rc == ZK_OK && std::strchr(to, '\\')) rc = RefuseSystemPath(to);
  if (rc == ZK_OK) {
    rc = fileSystem->Rename(StripPrefix(path), to, nullptr);
    if (rc != ZK_OK) DbgPrintf("ZKNTFS_FILE::Rename: [Error] RenameFile failed. zkRet == %d\n", static_cast<u32>(rc));
  }
  // The short name is fetched only when it is asked for and a buffer is given; that buffer needs
  // kShortNameBytes. It is looked up under the new path, as the old one is gone by now.
  if (rc == ZK_OK && setShortName && shortNameBuffer) {
    rc = fileSystem->GetShortName(to, kShortNameBytes, shortNameBuffer);
    if (rc != ZK_OK) DbgPrintf("ZKNTFS_FILE::Rename: [Error] GetShortName failed. zkRet == %d\n", static_cast<u32>(rc));
  }
  // The path now names another entry, or none.
  record = parentRecord = NTFS_NO_RECORD;
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// The status is the answer: ZK_OK for a directory, ZK_NOT_DIRECTORY for anything else found. A
// missing path or file is reported as ZK_BAD_ENTRY_NAME.
ZKSTATUS ZKNTFS_FILE::IsDirectory() {
  u32 attributes = 0;
  ZKSTATUS rc = GetAttributes(&attributes);
  if (rc == ZK_PATH_NOT_FOUND || rc == ZK_FILE_NOT_FOUND) return ZK_BAD_ENTRY_NAME;
  if (rc != ZK_OK) return rc;
  return (attributes & ZK_ATTR_DIRECTORY) ? ZK_OK : ZK_NOT_DIRECTORY;
}

// The name is not expected to exist, so there is no Lookup; RefuseSystemPath alone keeps the new
// directory out of system directories.
ZKSTATUS ZKNTFS_FILE::CreateDir() {
  const char* p = StripPrefix(path);
  if (HasColon(p)) return ZK_BAD_ENTRY_NAME;
  ZKSTATUS rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  u32 made = NTFS_NO_RECORD, in = NTFS_NO_RECORD;
  rc = RefuseSystemPath(p);
  if (rc == ZK_OK) rc = fileSystem->CreateDirectory(p, 0, &made, &in, nullptr);
  if (rc != ZK_OK) DbgPrintf("ZKNTFS_FILE::CreateDir: [Error] CreateDirectory failed. zkRet == %d\n", static_cast<u32>(rc));
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// The kind of entry is settled under a hold for reading, so a directory is turned away with
// ZK_NOT_FILE before the volume is made ready for writing. The root ends there too.
ZKSTATUS ZKNTFS_FILE::Delete() {
  u32 attributes = 0;
  ZKSTATUS rc = GetAttributes(&attributes);
  if (rc != ZK_OK) return rc;
  if (attributes & ZK_ATTR_DIRECTORY) return ZK_NOT_FILE;
  rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  rc = LookupForChange();
  if (rc == ZK_OK) {
    rc = fileSystem->DeleteFile(StripPrefix(path));
    if (rc != ZK_OK) DbgPrintf("ZKNTFS_FILE::Delete: [Error] DeleteFile failed. zkRet == %d\n", static_cast<u32>(rc));
  }
  // The record number no longer belongs to this path; kept, it would make the next Lookup succeed
  // without looking.
  if (rc == ZK_OK) record = parentRecord = NTFS_NO_RECORD;
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// What cannot be found out is no error here: the room then stays all zeros, and the status is only
// that of taking and returning the file system. The held clusters are those the file at this path
// already has, since a copy over it can use them again.
ZKSTATUS ZKNTFS_FILE::RoomFor(u64 size, FILE_ROOM* room) {
  if (!room) return ZK_BAD_PARAMETER;
  *room = FILE_ROOM{};
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  // A volume that takes no write refuses the copy for that, not for its room.
  bool known = fileSystem->WriteRefusal() == ZK_OK;
  NTFS_OPEN_FILE* f = openFile;
  // An open file is used as it stands; otherwise the path is opened just for this query.
  if (known && !f) {
    rc = Lookup();
    if (rc == ZK_OK) rc = OpenFile2(fileSystem, record, &f);
    if (rc == ZK_OK) f->flags |= NTFS_OPEN_READ_ONLY;
    // A file that is not there yet holds nothing.
    known = rc == ZK_OK || rc == ZK_FILE_NOT_FOUND;
  }
  u64 held = 0;
  // Resident data sits in the file record and holds no clusters. A negative cluster marks a run
  // with no space behind it, so runs of 8, 4 (negative) and 2 clusters count as 10 held.
  if (known && f && f->data && f->data->NonResident()) {
    for (const NTFS_RUN* r = f->data->Runs(); r; r = r->next)
      if (r->cluster >= 0) held += r->count;
  }
  // Only the handle opened for this query is closed; the object's own stays with it.
  if (f && f != openFile) (void)fileSystem->CloseFile(f);  // opened read-only for the query
  u64 free = 0;
  if (known && fileSystem->CountFreeClusters(&free) == ZK_OK) {
    room->unitBytes = fileSystem->ClusterBytes();
    room->freeUnits = free;
    room->heldUnits = held;
    // A size no larger than a file record is counted as needing no clusters, since NTFS can keep
    // small data inside the record.
    room->neededUnits = size > fileSystem->RecordBytes() ? fileSystem->BytesToClusters(size) : 0;
  }
  return UnInitFileSystem();
}

// The root passes the directory test but is then refused by LookupForChange, called here without
// leave for the root. Everything from the lookup to the delete runs under one hold, so the
// emptiness check and the removal see the same volume.
ZKSTATUS ZKNTFS_FILE::RemoveDir() {
  u32 attributes = 0;
  ZKSTATUS rc = GetAttributes(&attributes);
  if (rc != ZK_OK) return rc;
  if (!(attributes & ZK_ATTR_DIRECTORY)) return ZK_NOT_DIRECTORY;
  rc = InitForWrite();
  if (rc != ZK_OK) return rc;
  rc = LookupForChange();
  const char* p = StripPrefix(path);
  // DOS names first, then long names: an entry of either kind makes it non-empty.
  for (u32 mode : {kListDosNames, kListLongNames}) {
    // Stops for a failed lookup as well as for a first pass that failed or found an entry.
    if (rc != ZK_OK) break;
    DIR_LIST* list = new (std::nothrow) DIR_LIST;
    if (!list) {
      rc = ZK_NO_MEMORY;
      break;
    }
    rc = fileSystem->ReadDirectory(list, p, mode);
    // The first real entry sets ZK_DIR_NOT_EMPTY, which also ends the loop. "." and ".." are
    // passed over only when they are marked as directories.
    for (u32 i = 0; rc == ZK_OK && i < list->GetCount(); ++i) {
      char name[260];
      u32 a = 0;
      rc = list->GetAt(i, name, sizeof name, &a);
      if (rc == ZK_OK && !(IsDot(name) && (a & ZK_ATTR_DIRECTORY))) rc = ZK_DIR_NOT_EMPTY;
    }
    delete list;
  }
  if (rc == ZK_OK) {
    rc = fileSystem->DeleteFile(p);
    if (rc != ZK_OK) DbgPrintf("ZKNTFS_FILE::RemoveDir: [Error] RmDir failed. zkRet == %d\n", static_cast<u32>(rc));
  }
  if (rc == ZK_OK) record = parentRecord = NTFS_NO_RECORD;
  const ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

// Tells whether a search was running, so that FSFindClose returns its hold exactly once. The end
// status is left alone, as it is read only while active is set.
bool NTFS_SEARCH::Reset() {
  const bool held = active;
  text.clear();
  found.clear();
  next = 0;
  active = false;
  return held;
}

namespace {

// Copies at most size - 1 bytes and terminates, as a directory list hands names out.
void CopyCut(char* to, size_t size, const char* from) {
  // Size must be at least 1: with 0, size - 1 would wrap round and nothing would be cut.
  size_t n = std::strlen(from);
  if (n > size - 1) n = size - 1;
  std::memcpy(to, from, n);
  to[n] = 0;
}

// Collects what a search through a directory list (all entries, then the matching
// ones, then each as find information) would hand out, in one pass: names cut to
// the find information's room, the dot entries and the names the wildcard misses
// (long and short) left out, the times as the local records give them back.
struct SEARCH_FILL {
  NTFS_SEARCH* search;
  const char* wild;
  LOCAL_TIME_ROUND_TRIP roundTrip;
  u32 listed = 0;   // entries of the whole directory

  // An entry left out still returns ZK_OK; only a lack of memory gives an error.
  ZKSTATUS Take(const NTFS_LISTED& e) {
    char name[sizeof(FILE_FIND_INFO::name)], shortName[sizeof(FILE_FIND_INFO::shortName)];
    CopyCut(name, sizeof name, e.name);
    // An entry without a short name shows its long name here, cut to the shorter room.
    CopyCut(shortName, sizeof shortName, e.shortName ? e.shortName : e.name);
    bool converted = true;
    NTFS_SEARCH::FOUND f{};
    platform::ZoneBiasHold oneZone;   // the entry's times under one reading of the zone
    f.modified = roundTrip(e.modified, &converted);
    if (!converted) DbgPrintf("TraverseIndexBuffer [Warning] Failed to get modification time for %s\n", e.name);
    f.created = roundTrip(e.created, &converted);
    if (!converted) DbgPrintf("TraverseIndexBuffer [Warning] Failed to get creation time for %s\n", e.name);
    f.accessed = roundTrip(e.accessed, &converted);
    if (!converted) DbgPrintf("TraverseIndexBuffer [Warning] Failed to get last access time for %s\n", e.name);
    // Counted before the filters, so FSFindFirst can tell a directory that gave some entries
    // before an error from one that gave none.
    ++listed;
    if (IsDotEntry(name, shortName)) return ZK_OK;
    // One matching name is enough: "REPORT~1.*" finds a file by its short name though its long
    // name misses. An empty short name is not tried.
    if (WildcardMatch(wild, name, WILD_MODE_NOCASE) != WILD_MATCH &&
        (!shortName[0] || WildcardMatch(wild, shortName, WILD_MODE_NOCASE) != WILD_MATCH))
      return ZK_OK;
    f.attributes = e.attributes;
    f.size = e.size;
    // Names go into one shared string and are kept as offsets, because growing it may move the
    // text. Each keeps its terminator: "ab" at offset 0 takes 3 bytes, so its short name starts at
    // 3. A failed allocation is turned into a status here, so no exception passes through the
    // directory walk.
    try {
      f.name = static_cast<u32>(search->text.size());
      search->text.append(name, std::strlen(name) + 1);
      f.shortName = static_cast<u32>(search->text.size());
      search->text.append(shortName, std::strlen(shortName) + 1);
      search->found.push_back(f);
    } catch (const std::bad_alloc&) {
      return ZK_NO_MEMORY;
    }
    return ZK_OK;
  }
};

// The stored names can be read as C strings because Take saved their terminators.
void FillFound(const NTFS_SEARCH& s, const NTFS_SEARCH::FOUND& f, FILE_FIND_INFO* info) {
  std::memset(info, 0, sizeof *info);
  CopyCut(info->name, sizeof info->name, s.text.data() + f.name);
  CopyCut(info->shortName, sizeof info->shortName, s.text.data() + f.shortName);
  info->attributes = f.attributes;
  info->size = f.size;
  info->creationTime = f.created;
  info->modificationTime = f.modified;
  info->lastAccessTime = f.accessed;
}

}  // namespace

// Reads the whole directory at once and hands out the first match; FSFindNext serves the rest from
// memory. The hold is kept only when something was found, and lasts until the search is closed or
// runs out.
ZKSTATUS ZKNTFS_FILE::FSFindFirst(const char* pattern, FILE_FIND_INFO* info, u32 value) {
  if (!pattern || !info) return ZK_BAD_PARAMETER;
  std::memset(info, 0, sizeof *info);
  // A new search replaces a running one, whose hold would otherwise remain in useCount.
  if (search.active) FSFindClose();
  char dir[1024];
  char wild[260];
  if (!SplitSearchPattern(StripPrefix(pattern), dir, sizeof dir, wild, sizeof wild)) return ZK_BAD_PARAMETER;
  if (HasColon(dir)) return ZK_BAD_ENTRY_NAME;
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  // Entries read before a damaged part of the directory are found, and the
  // search then ends with the damage's status instead of at-end.
  ZKSTATUS end = ZK_AT_END;
  // Take reaches this object through the callback's user pointer. The pattern is only pointed to,
  // so wild must outlive the listing, which it does within this call.
  SEARCH_FILL fill{&search, wild, {}};
  rc = fileSystem->ReadDirectory(dir, value == ~0u ? LIST_WITH_SHORT_NAMES : value,
                                 [](const NTFS_LISTED& e, void* user) {
                                   return static_cast<SEARCH_FILL*>(user)->Take(e);
                                 },
                                 &fill);
  if (rc != ZK_OK) DbgPrintf("ZKNTFS_FILE::FSFindFirst() - Call to GetDirList() failed - zkRet = %d\n", static_cast<u32>(rc));
  // Running out of memory is left as a failure, since the list would then be incomplete without
  // the directory being damaged.
  if (rc != ZK_OK && rc != ZK_NO_MEMORY && fill.listed > 0) {
    end = rc;
    rc = ZK_OK;
  }
  // With no match, the result is ZK_AT_END, or the damage's status when the listing broke off.
  if (rc == ZK_OK && search.found.empty()) rc = end;
  if (rc == ZK_OK) {
    FillFound(search, search.found[0], info);
    search.next = 1;
    search.end = end;
    search.active = true;
  } else {
    search.Reset();
    (void)UnInitFileSystem();  // already failing: the search's status stands
  }
  return rc;
}

// After the last match the search closes itself and returns its end status once; a further call
// finds no search and gives ZK_BAD_PARAMETER. In both cases info is cleared.
ZKSTATUS ZKNTFS_FILE::FSFindNext(FILE_FIND_INFO* info) {
  if (!info) return ZK_BAD_PARAMETER;
  if (search.active && search.next < search.found.size()) {
    FillFound(search, search.found[search.next++], info);   // clears info first
    return ZK_OK;
  }
  std::memset(info, 0, sizeof *info);
  if (!search.active) return ZK_BAD_PARAMETER;
  const ZKSTATUS end = search.end;
  FSFindClose();
  return end;
}

void ZKNTFS_FILE::FSFindClose() {
  // Only a running search holds the file system.
  if (search.Reset()) (void)UnInitFileSystem();  // a search only reads: giving the file system back writes nothing of it
}
