// The base file class and the choice of the file object for a path.
#include "engine/fileaccess/FileBase.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fileaccess/FileCache.h"
#include "engine/fileaccess/FileProfile.h"
#include "engine/fileaccess/WinFile.h"
#include "fs/ext2/Ext2FileFactory.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/fat/FatFileFactory.h"
#include "fs/ntfs/NtfsFileFactory.h"
#include "platform/Drives.h"
#include "platform/Files.h"

namespace {

// Returns a malloc copy that the caller releases with free, or null when memory runs out. The text
// must not be null.
char* CopyString(const char* text) {
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Both path pointers start as null because Init and the destructor free them without a test, so an
// object on which Init was never called can still be deleted.
FILE_BASE::FILE_BASE()
    : path(nullptr), openFlags(0), partition(nullptr), fullPath(nullptr), position(0),
      access(0), kind(0) {}

FILE_BASE::~FILE_BASE() {
  std::free(path);
  std::free(fullPath);
}

// For file classes without named streams: a stream request gets the caller's chosen status back
// before any member changes, and anything else goes to the base Init with no stream.
ZKSTATUS FILE_BASE::InitWithoutStreams(const char* newPath, u32 flags, PART_INFO* pi, const char* stream,
                                       u32 fileKind, ZKSTATUS streamAnswer) {
  if (stream) return streamAnswer;
  kind = fileKind;
  return FILE_BASE::Init(newPath, flags, pi, nullptr);
}

// Keeps two owned copies, the path as passed and fullPath with the drive letter in front where one
// applies. It can be called again, since the old copies are freed first; for that reason newPath
// must not point into this object's own path. A failure part way leaves the new path in place
// beside older flags or an empty fullPath.
ZKSTATUS FILE_BASE::Init(const char* newPath, u32 flags, PART_INFO* pi, const char* stream) {
  if (!newPath) return ZK_BAD_PARAMETER;
  std::free(path);
  path = CopyString(newPath);
  if (!path) return ZK_NO_MEMORY;
  if (stream) {
    DbgPrintf("FILE_BASE::Init: [Error] - Opening named data streams not currently supported.\n");
    return ZK_NOT_SUPPORTED;
  }
  openFlags = flags;
  partition = pi;
  std::free(fullPath);
  fullPath = nullptr;
  // A ":" anywhere makes the path count as complete, and a partition with letter '*' has no prefix
  // to add. With letter C, "dir\a.txt" becomes "C:\dir\a.txt" and "\a.txt" becomes "C:\a.txt".
  if (!std::strchr(newPath, ':') && pi && pi->DriveLetter != '*') {
    size_t n = std::strlen(newPath);
    // Room for the letter, ":", a possible "\" and the final zero on top of the n characters.
    fullPath = static_cast<char*>(std::malloc(n + 4));
    if (!fullPath) return ZK_NO_MEMORY;
    char* p = fullPath;
    *p++ = pi->DriveLetter;
    *p++ = ':';
    if (newPath[0] != '\\') *p++ = '\\';
    std::memcpy(p, newPath, n + 1);
  } else {
    fullPath = CopyString(newPath);
    if (!fullPath) return ZK_NO_MEMORY;
  }
  return ZK_OK;
}

// The set-up and tear-down steps succeed by default, so a class that needs neither still passes
// InitFileAccess and ReleaseFileObject. The file operations below refuse until a class overrides
// them.
ZKSTATUS FILE_BASE::InitFileSystem() { return ZK_OK; }
ZKSTATUS FILE_BASE::UnInitFileSystem() { return ZK_OK; }
ZKSTATUS FILE_BASE::Delete() { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::Read(void*, u32, u32*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::Write(const void*, u32, u32*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::Seek(u32, s32, u32) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::GetPosition(u64*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::Size(u64*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::SetSize(u32, u32) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::GetAttributes(u32*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::SetAttributes(u32) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::GetDateTime(u64*, u64*, u64*, u64*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::SetDateTime(u64, u64, u64, u64) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::GetShortName(char*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::SetShortName(const char*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::Rename(const char*, u32, char*) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::IsDirectory() { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::CreateDir() { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::RemoveDir() { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::Reserved(u32, u32) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::FSFindFirst(const char*, FILE_FIND_INFO*, u32) { return ZK_NOT_SUPPORTED; }
ZKSTATUS FILE_BASE::FSFindNext(FILE_FIND_INFO*) { return ZK_NOT_SUPPORTED; }
void FILE_BASE::FSFindClose() {}
// The default answer is success with a default-initialised FILE_ROOM, so callers get defined
// values even from a class that does not work out its room.
ZKSTATUS FILE_BASE::RoomFor(u64, FILE_ROOM* room) {
  if (!room) return ZK_BAD_PARAMETER;
  *room = FILE_ROOM{};
  return ZK_OK;
}

// Answers the letter in upper case, or '*' for none: "c:\x" gives 'C', while "1:\x" and a null
// path give '*'.
char GetPathDriveLetter(const char* path) {
  if (path && IsAsciiLetter(path[0]) && path[1] == ':') {
    char c = path[0];
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return '*';
}

// Answers 1 at the first test that passes, with the cheap ones ahead of the Windows queries. With
// a partition only its own letter counts, and the path is not looked at.
u32 IsOsVisible(const char* path, PART_INFO* pi) {
  char letter = pi ? pi->DriveLetter : GetPathDriveLetter(path);
  if (letter == '*') return 0;
  // Until the engine is initialised, every letter is accepted without a partition lookup.
  if (enGetEngineState() < ENGINE_INITIALISED) return 1;
  if (FindPartInfoByLetter(letter)) return 1;
  if (letter == 'A' || letter == 'B' || letter == 'a' || letter == 'b') return 1;
  char root[4] = {letter, ':', '\\', 0};
  UINT type = GetDriveTypeA(root);
  // A fixed disk is not in this list: one without a partition entry goes on to the device test
  // below and is otherwise answered 0.
  if (type == DRIVE_REMOVABLE || type == DRIVE_REMOTE || type == DRIVE_CDROM ||
      type == DRIVE_RAMDISK)
    return 1;
  char device[3] = {letter, ':', 0};
  char target[512];
  if (QueryDosDeviceA(device, target, sizeof(target))) {
    static const char kRam[] = "\\Device\\Ram";
    size_t n = sizeof(kRam) - 1;
    bool same = true;
    // Only the first 11 characters are compared, without regard to case, so a target such as
    // "\Device\RamDisk0" matches. A shorter target differs at its final zero, which ends the loop
    // before it reads past the string.
    for (size_t i = 0; i < n && same; ++i) {
      char a = target[i], b = kRam[i];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
      same = a == b;
    }
    if (same) return 1;
  }
  return 0;
}

namespace {

// A host path that names neither a drive letter nor a partition ("out/a.txt",
// "/home/me/a.txt") becomes a path on the drive that holds it.
bool NeedsFullPath(const char* path, PART_INFO* pi) {
  if (pi) return false;
  if (path[0] && path[1] == ':') return false;  // a letter, or a partition number
  return true;
}

// A path as the file object choice takes it: without a final "\", a host path made
// full, and whether Windows serves it.
struct PREPARED_PATH {
  std::string local;
  char full[HOST_PATH_MAX];
  // Points into local or full of this same object, so it is valid only while the object lives, and
  // a copy of the struct would still point into the original.
  const char* path = nullptr;
  bool useWindows = false;
};

// 0, or 4 with *tooLong telling whether the path is longer than where it goes takes:
// the host's limit for a host path in its full form, MAX_PATH on a FAT or NTFS
// partition (an ext2 volume counts its own). log: write the refusal of a path that
// cannot be taken to the debug log.
ZKSTATUS PreparePath(const char* given, u32 flags, PART_INFO* pi, PREPARED_PATH& p, bool* tooLong,
                     bool log) {
  auto invalid = [&](bool length) {
    *tooLong = length;
    if (log) DbgPrintf("InitFileAccess: [Error] Invalid parameter passed to function\n");
    return ZK_BAD_PARAMETER;
  };
  *tooLong = false;
  const size_t n = std::strlen(given);
  p.local = given;
  // Drops one final "\" but keeps a root: "C:\dir\" becomes "C:\dir", while "C:\" and "\" stay as
  // they are.
  if (n > 1 && p.local[n - 1] == '\\' && p.local[n - 2] != ':') p.local.pop_back();
  p.path = p.local.c_str();
  if (NeedsFullPath(p.path, pi)) {
    DWORD got = GetFullPathNameA(p.path, HOST_PATH_MAX, p.full, nullptr);
    // GetFullPathNameA answers 0 on failure and the size it needs when the buffer is too small, so
    // only a non-zero answer here means the path is too long.
    if (got == 0 || got >= HOST_PATH_MAX) return invalid(got != 0);
    size_t m = std::strlen(p.full);
    if (m > 1 && p.full[m - 1] == '\\' && p.full[m - 2] != ':') p.full[m - 1] = 0;
    p.path = p.full;
  }
  // A letter in the path must be the partition's own, whatever its case. A partition with letter
  // '*' therefore refuses every path that has a letter. This refusal is not logged and leaves
  // tooLong false.
  if (pi) {
    char letter = GetPathDriveLetter(p.path);
    if (letter != '*') {
      char own = pi->DriveLetter;
      if (own >= 'a' && own <= 'z') own = static_cast<char>(own - 'a' + 'A');
      if (letter != own) return ZK_BAD_PARAMETER;
    }
  }
  // The flag test comes first, so engine-only access and partitions without a Windows letter never
  // reach the drive queries in IsOsVisible.
  p.useWindows = MayBeWindowsFile(pi, flags) && IsOsVisible(p.path, pi) == 1;
  if (p.useWindows || !pi) {
    // n is the length as given, before trimming or expansion; the expanded form has already been
    // held to the same limit above.
    if (n >= HOST_PATH_MAX) return invalid(true);
  } else if (!IsExt2Partition(pi) && std::strlen(p.path) >= FILE_PARTITION_PATH_MAX) {
    return invalid(true);
  }
  return ZK_OK;
}

// Picks the class in a fixed order: cache, then Windows, then the partition's file system. The new
// object belongs to this function until both init steps succeed; on any failure it is deleted and
// out is left unwritten.
ZKSTATUS InitFileAccessBody(FILE_BASE** out, const char* givenPath, u32 flags, PART_INFO* pi,
                            const char* stream, u32 cacheCapacity, u8* usedWindowsOut) {
  PREPARED_PATH prepared;
  bool tooLong = false;
  ZKSTATUS prep = PreparePath(givenPath, flags, pi, prepared, &tooLong, true);
  if (prep != ZK_OK) return prep;
  const char* path = prepared.path;
  const bool useWindows = prepared.useWindows;

  FILE_BASE* object = nullptr;
  ZKSTATUS ret;
  u8 usedWindows = 0;
  // A cache capacity wins even when Windows would serve the path, and usedWindows then stays 0.
  if (cacheCapacity > 0) {
    object = new (std::nothrow) ZKCACHE_FILE(cacheCapacity);
    if (!object) return ZK_NO_MEMORY;
    ret = object->Init(path, flags, pi, stream);
    object->SetKind(FILE_KIND_CACHE);
  } else if (useWindows) {
    object = new (std::nothrow) WIN32_FILE();
    if (!object) return ZK_NO_MEMORY;
    ret = object->Init(path, flags, pi, stream);
    object->SetKind(FILE_KIND_WIN32);
    usedWindows = 1;
    if (ret != ZK_OK)
      DbgPrintf("InitFileAccess: [Error] - Unable to init WIN32_FILE object (zkRet == %d)\n",
                static_cast<int>(ret));
  } else {
    // Reached without a partition when, for example, FILE_ENGINE_IO rules Windows out or no drive
    // answers to the letter.
    if (!pi) return ZK_NO_FILE_IO;
    u32 kind;
    switch (pi->Kind) {
      case 1:
      case 15:
        // Refused before an object is made; the other two file systems get the stream passed to
        // their Init instead.
        if (stream) return ZK_BAD_PARAMETER;
        object = MakeFatFile(pi);
        kind = FILE_KIND_FAT;
        break;
      case 4:
        object = MakeNtfsFile(pi);
        kind = FILE_KIND_NTFS;
        break;
      case 9:
      case 18:
        object = MakeExt2File(pi);
        kind = FILE_KIND_EXT2;
        break;
      default:
        return ZK_NO_FILE_IO;
    }
    if (!object) return ZK_NO_FILE_IO;  // no file class for this file system
    ret = object->Init(path, flags, pi, stream);
    object->SetKind(kind);
  }
  if (ret != ZK_OK) {
    // The Windows branch has already logged its own failure, so this avoids a second message.
    if (!usedWindows)
      DbgPrintf("InitFileAccess: [Error] - Unable to init file object (zkRet == %d)\n",
                static_cast<int>(ret));
    delete object;
    return ret;
  }
  // Runs after Init, so the object already has its path and partition. If it fails, the object is
  // deleted without a call to UnInitFileSystem.
  ret = object->InitFileSystem();
  if (ret != ZK_OK) {
    delete object;
    return ret;
  }
  *out = object;
  if (usedWindowsOut) *usedWindowsOut = usedWindows;
  return ZK_OK;
}

}  // namespace

bool IsExt2Partition(const PART_INFO* pi) {
  return pi && (pi->Kind == PK_EXT2 || pi->Kind == PK_EXT3);
}

// A yes is necessary but not sufficient, as PreparePath also asks IsOsVisible. FILE_ENGINE_IO
// overrides everything; a host path without a partition otherwise passes, while a partition needs
// a letter, PI_WINDOWS_LETTER and no quarantine.
bool MayBeWindowsFile(PART_INFO* pi, u32 flags) {
  if (flags & FILE_ENGINE_IO) return false;
  return !pi || (!(pi->Flags & PI_QUARANTINED) && pi->DriveLetter != '*' &&
                 (pi->Flags & PI_WINDOWS_LETTER));
}

// False covers two cases that only failed tells apart: the path needed no change, or it could not
// be expanded within size. Use out only when the answer is true.
bool MakeHostPathFull(const char* path, PART_INFO* pi, char* out, u32 size, bool* failed) {
  if (failed) *failed = false;
  if (!path || !path[0] || !NeedsFullPath(path, pi)) return false;
  DWORD got = GetFullPathNameA(path, size, out, nullptr);
  if (got == 0 || got >= size) {
    if (failed) *failed = true;
    return false;
  }
  return true;
}

ZKSTATUS InitFileAccess(FILE_BASE** out, const char* path, u32 flags, PART_INFO* pi,
                        const char* stream, u32 cacheCapacity, u8* usedWindows) {
  static TIMER_SITE site("InitFileAccess");
  FILE_PROFILE_SCOPE profile(site);
  if (!out || !path || !path[0]) {
    DbgPrintf("InitFileAccess: [Error] Invalid parameter passed to function\n");
    return ZK_BAD_PARAMETER;
  }
  // Starts at 0 so that a failed open reports no Windows use; the parameter refusal above leaves
  // the caller's value untouched.
  u8 used = 0;
  ZKSTATUS ret = InitFileAccessBody(out, path, flags, pi, stream, cacheCapacity, &used);
  if (usedWindows) *usedWindows = used;
  return ret;
}

// Runs the same PreparePath as an open, with logging off, so both agree on the limits. Refusals
// for other reasons, such as a wrong drive letter or no memory, answer false.
bool zkFilePathTooLong(const char* path, PART_INFO* pi, u32 flags) {
  if (!path || !path[0]) return false;
  std::unique_ptr<PREPARED_PATH> prepared(new (std::nothrow) PREPARED_PATH);
  if (!prepared) return false;
  bool tooLong = false;
  if (PreparePath(path, flags, pi, *prepared, &tooLong, false) != ZK_OK) return tooLong;
  if (prepared->useWindows || !IsExt2Partition(pi)) return false;
  // Only a drive letter and ":" at the start is a prefix; a ":" later is in a name.
  const char* inVolume = prepared->path;
  // The prefix is not part of the name inside the volume, so "C:\dir" is measured as "\dir". A
  // path of exactly EXT2_MAX_PATH bytes still fits.
  if (GetPathDriveLetter(inVolume) != '*') inVolume += 2;
  return ext2PathBytes(inVolume) > EXT2_MAX_PATH;
}

// The object is deleted and the caller's pointer cleared even when UnInitFileSystem fails; its
// status is still returned, so a failure there is not lost. A second call finds null and answers
// ZK_OK.
ZKSTATUS ReleaseFileObject(FILE_BASE** object) {
  if (!object || !*object) return ZK_OK;
  ZKSTATUS ret = (*object)->UnInitFileSystem();
  delete *object;
  *object = nullptr;
  return ret;
}
