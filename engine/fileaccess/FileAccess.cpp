// The zkFile* calls: open files, path operations, whole-file copy, append, move and
// delete, directory searches.
#include "engine/fileaccess/FileAccess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileProfile.h"
#include "engine/fileaccess/WinFile.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

constexpr u32 kBigBuffer = 4194304;
constexpr u32 kSmallBuffer = 524288;
constexpr std::size_t kPage = 4096;

ZKSTATUS DefaultStatusHandler(u32 event, const char*, u32 doneLow, u32 doneHigh, u32 totalLow,
                              u32 totalHigh, void*) {
  Progress* progress = zkFileGetCurrentProgress();
  if (!progress || (event & FILE_EVENT_FAILED) || (event & FILE_EVENT_EXCLUDED)) return ZK_OK;
  u32 e = event & ~FILE_EVENT_DIRECTORY;
  switch (e) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: {
      u64 done = (static_cast<u64>(doneHigh) << 32) | doneLow;
      u64 total = (static_cast<u64>(totalHigh) << 32) | totalLow;
      if (total == 0) return ZK_OK;
      double p = static_cast<double>(done) * 100.0 / static_cast<double>(total);
      return progress->SetPercent(static_cast<u32>(p));
    }
    default:
      return ZK_NOT_SUPPORTED;
  }
}

FILE_STATUS_CALLBACK g_statusCallback = DefaultStatusHandler;
void* g_statusUser = nullptr;
FILE_EXCLUDE_CALLBACK g_fileExclude = nullptr;
void* g_fileExcludeUser = nullptr;
DIR_EXCLUDE_CALLBACK g_dirExclude = nullptr;
void* g_dirExcludeUser = nullptr;
Progress* g_currentProgress = nullptr;

// The progress record of one copy, append or delete, current while it runs.
class FileProgressScope {
 public:
  explicit FileProgressScope(const char* text) {
    record.SetText(text ? text : "");
    record.SetNextRange(100);
    previous = zkFileSetCurrentProgress(&record);
  }
  ~FileProgressScope() { zkFileSetCurrentProgress(previous); }

 private:
  Progress record;
  Progress* previous;
};

bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (!x) return true;
  }
}

bool IsBareRoot(const char* path) {
  if (std::strcmp(path, "\\") == 0) return true;
  return GetPathDriveLetter(path) != '*' && path[2] == '\\' && path[3] == 0;
}

char LetterOf(const char* path, PART_INFO* pi) {
  char letter = GetPathDriveLetter(path);
  if (letter == '*' && pi) letter = pi->DriveLetter;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  return letter;
}

// The textual same-file rule of the copy; case counts where the destination's names
// keep it apart.
bool SameByText(const char* src, PART_INFO* srcPi, const char* dst, PART_INFO* dstPi,
                bool ignoreCase) {
  if (EqualNames(src, dst, ignoreCase)) return !(srcPi && dstPi && srcPi != dstPi);
  char a = LetterOf(src, srcPi), b = LetterOf(dst, dstPi);
  if (a == '*' || a != b) return false;
  const char* ra = GetPathDriveLetter(src) != '*' ? src + 2 : src;
  const char* rb = GetPathDriveLetter(dst) != '*' ? dst + 2 : dst;
  return EqualNames(ra, rb, ignoreCase);
}

// The copy's same-file test: the same name, or on the host two names of one file
// (another letter over the same directory, a symbolic or hard link, a directory that
// ignores case) by the host's file identity. There the source is the file its read
// opens, the destination the file its write opens, which is the name as given: a
// case variant that names no file of its own is a new file.
bool SameFile(const char* src, PART_INFO* srcPi, u32 srcFlags, const char* dst, PART_INFO* dstPi,
              u32 dstFlags) {
  // A file of a partition's own file class is never a host file: no objects needed.
  if (!MayBeWindowsFile(dstPi, dstFlags & FILE_ENGINE_IO))
    return SameByText(src, srcPi, dst, dstPi, !IsExt2Partition(dstPi));
  FILE_BASE* a = nullptr;
  FILE_BASE* b = nullptr;
  bool same;
  if (InitFileAccess(&b, dst, FILE_INIT_ONLY | (dstFlags & FILE_ENGINE_IO), dstPi, nullptr, 0,
                     nullptr) != ZK_OK) {
    same = SameByText(src, srcPi, dst, dstPi, true);
  } else {
    same = SameByText(src, srcPi, dst, dstPi, NamesIgnoreCase(b));
    if (!same && b->GetKind() == FILE_KIND_WIN32 &&
        MayBeWindowsFile(srcPi, srcFlags & FILE_ENGINE_IO) &&
        InitFileAccess(&a, src, FILE_INIT_ONLY | (srcFlags & FILE_ENGINE_IO), srcPi, nullptr, 0,
                       nullptr) == ZK_OK &&
        a->GetKind() == FILE_KIND_WIN32) {
      platform::FileIdentity ia, ib;
      same = platform::GetPathIdentity(a->GetFullPath(), ia) &&
             platform::GetTargetIdentity(b->GetFullPath(), ib) && ia == ib;
    }
  }
  // Path-only probes: nothing was written to give back.
  (void)ReleaseFileObject(&a);
  (void)ReleaseFileObject(&b);
  return same;
}

// Page-aligned: the kernel copies into and out of a misaligned buffer several times
// slower. An aligned block this large is a mapping of its own, so one is kept for
// the next copy: a tree copy would otherwise map and unmap one a file.
struct KEPT_COPY_BUFFER {
  u8* buffer = nullptr;
  bool lent = false;
  ~KEPT_COPY_BUFFER() { std::free(buffer); }
};
thread_local KEPT_COPY_BUFFER g_keptBuffer;

u8* TakeCopyBuffer(u32* size) {
  KEPT_COPY_BUFFER& kept = g_keptBuffer;
  *size = kBigBuffer;
  if (kept.buffer && !kept.lent) {
    kept.lent = true;
    return kept.buffer;
  }
  u8* buffer = static_cast<u8*>(std::aligned_alloc(kPage, kBigBuffer));
  if (buffer && !kept.buffer) {
    kept.buffer = buffer;
    kept.lent = true;
  }
  if (!buffer) {
    buffer = static_cast<u8*>(std::aligned_alloc(kPage, kSmallBuffer));
    *size = kSmallBuffer;
  }
  return buffer;
}

void GiveBackCopyBuffer(u8* buffer) {
  if (buffer && buffer == g_keptBuffer.buffer) {
    g_keptBuffer.lent = false;
    return;
  }
  std::free(buffer);
}

// Moves up to `size` bytes from src to dst: one read and one write of the whole
// block. *moved is what was written, the result a write failure, *readStatus the
// status of the read. The data passes the sector cache: a copy reads and writes it
// once, and copying every sector into the cache would cost more than the transfer.
ZKSTATUS MoveBlock(FILE_BASE* src, FILE_BASE* dst, u8* buffer, u32 size, u32* moved,
                   ZKSTATUS* readStatus) {
  PHY_BULK_SCOPE bulk;
  *moved = 0;
  u32 got = 0;
  *readStatus = zkFileRead(src, buffer, size, &got);
  if (got == 0) return ZK_OK;
  u32 put = 0;
  ZKSTATUS wr = zkFileWrite(dst, buffer, got, &put);
  if (wr == ZK_OK && put != got) wr = ZK_FILE_SHORT_WRITE;
  if (wr != ZK_OK) return wr;
  *moved = put;
  return ZK_OK;
}

// A path object in FILE_INIT_ONLY mode, one operation, released; the operation's
// failure wins over the release's.
template <typename Fn>
ZKSTATUS OnPath(const char* path, PART_INFO* pi, u32 flags, Fn fn) {
  FILE_BASE* object = nullptr;
  ZKSTATUS ret = InitFileAccess(&object, path, flags | FILE_INIT_ONLY, pi, nullptr, 0, nullptr);
  if (ret != ZK_OK) return ret;
  ret = fn(object);
  ZKSTATUS released = ReleaseFileObject(&object);
  return ret != ZK_OK ? ret : released;
}

}  // namespace

bool NamesIgnoreCase(FILE_BASE* object) {
  return object->GetKind() != FILE_KIND_WIN32 && object->GetKind() != FILE_KIND_EXT2;
}

bool EqualNames(const char* a, const char* b, bool ignoreCase) {
  return ignoreCase ? EqualNoCase(a, b) : std::strcmp(a, b) == 0;
}

bool zkFileIsSameFile(const char* srcPath, PART_INFO* srcPi, u32 srcFlags, const char* dstPath,
                      PART_INFO* dstPi, u32 dstFlags) {
  if (!srcPath || !dstPath) return false;
  return SameFile(srcPath, srcPi, srcFlags, dstPath, dstPi, dstFlags);
}

// ---- Registration ----

void zkFileSetStatusCallback(FILE_STATUS_CALLBACK callback, void* user) {
  g_statusCallback = callback ? callback : DefaultStatusHandler;
  g_statusUser = callback ? user : nullptr;
}

void zkFileSetFileExcludeCallback(FILE_EXCLUDE_CALLBACK callback, void* user) {
  g_fileExclude = callback;
  g_fileExcludeUser = user;
}

void zkFileSetDirExcludeCallback(DIR_EXCLUDE_CALLBACK callback, void* user) {
  g_dirExclude = callback;
  g_dirExcludeUser = user;
}

ZKSTATUS zkFileSendStatus(u32 event, const char* path, u64 done, u64 total) {
  return g_statusCallback(event, path, static_cast<u32>(done), static_cast<u32>(done >> 32),
                          static_cast<u32>(total), static_cast<u32>(total >> 32), g_statusUser);
}

u8 zkFileAskFileExclude(const char* path, u32 attributes, u64 creation, u64 lastAccess,
                        u64 modification) {
  if (!g_fileExclude) return 0;
  return g_fileExclude(path, attributes, creation, lastAccess, modification, g_fileExcludeUser);
}

u8 zkFileAskDirExclude(const char* path) {
  if (!g_dirExclude) return 0;
  return g_dirExclude(path, g_dirExcludeUser);
}

Progress* zkFileSetCurrentProgress(Progress* progress) {
  Progress* previous = g_currentProgress;
  g_currentProgress = progress;
  return previous;
}

Progress* zkFileGetCurrentProgress() { return g_currentProgress; }

// ---- Open files ----

namespace {

// zkFileOpen, with a look at the object before it opens the file: a failure of
// beforeOpen is the answer, and no object is handed out.
template <typename Fn>
ZKSTATUS OpenFileObject(FILE_BASE** out, const char* path, u32 flags, PART_INFO* pi,
                        const char* stream, u32 cacheCapacity, Fn beforeOpen) {
  static TIMER_SITE site("zkFileOpen");
  FILE_PROFILE_SCOPE profile(site);
  if (!out) return ZK_BAD_PARAMETER;
  FILE_BASE* object = nullptr;
  u8 usedWindows = 0;
  ZKSTATUS ret = InitFileAccess(&object, path, flags, pi, stream, cacheCapacity, &usedWindows);
  if (ret != ZK_OK) {
    *out = nullptr;
    return ret;
  }
  if (!(flags & FILE_INIT_ONLY)) {
    ret = beforeOpen(object);
    if (ret != ZK_OK) {
      (void)ReleaseFileObject(&object);  // refused before the open: its status stands
      *out = nullptr;
      return ret;
    }
    ret = object->Open();
    DbgPrintf("zkFileOpen - File: %s. Used %s I/O. Flags 0x%X. %s.\n", object->GetFullPath(),
              usedWindows ? "OS" : "ZK", flags, ret == ZK_OK ? "Open succeeded" : "Open failed");
    if (ret != ZK_OK) {
      if (pi)
        DbgPrintf("zkFileOpen: Partition type: 0x%X, FS type: 0x%X, DriveLetter: %c.\n",
                  static_cast<unsigned>(pi->Type), static_cast<unsigned>(pi->Kind),
                  pi->DriveLetter);
      (void)ReleaseFileObject(&object);  // already failing: the open's status stands
      *out = nullptr;
      return ret;
    }
  }
  *out = object;
  return ZK_OK;
}

}  // namespace

ZKSTATUS zkFileOpen(FILE_BASE** out, const char* path, u32 flags, PART_INFO* pi,
                    const char* stream, u32 cacheCapacity) {
  return OpenFileObject(out, path, flags, pi, stream, cacheCapacity, [](FILE_BASE*) { return ZK_OK; });
}

namespace {

// Closes a file; one written through the engine is on the medium when this succeeds,
// so that a disk that cannot take it fails the operation, not the end of the run.
ZKSTATUS CloseFlushed(FILE_BASE* file, u32 writeBack, u8** outBuffer) {
  PART_INFO* written = file->GetKind() != FILE_KIND_WIN32 && file->GetKind() != FILE_KIND_CACHE &&
                               (file->GetAccess() & FILE_ACCESS_WRITE) ? file->GetPartition()
                                                                       : nullptr;
  ZKSTATUS ret = file->Close(writeBack, outBuffer);
  if (written) {
    ZKSTATUS flushed = zkLogFlush(written);
    if (ret == ZK_OK) ret = flushed;
  }
  return ret;
}

ZKSTATUS CloseAndRelease(FILE_BASE* file, u32 writeBack, u8** outBuffer) {
  ZKSTATUS ret = CloseFlushed(file, writeBack, outBuffer);
  ZKSTATUS released = ReleaseFileObject(&file);
  return ret != ZK_OK ? ret : released;
}

}  // namespace

ZKSTATUS zkFileClose(FILE_BASE* file, u32 writeBack, u8** outBuffer) {
  if (!file) return ZK_BAD_PARAMETER;
  if (file->GetKind() == FILE_KIND_CACHE) return CloseAndRelease(file, writeBack, outBuffer);
  static TIMER_SITE site("zkFileClose");
  FILE_PROFILE_SCOPE profile(site);
  return CloseAndRelease(file, writeBack, outBuffer);
}

ZKSTATUS zkFileRead(FILE_BASE* file, void* buffer, u32 count, u32* read) {
  if (!file || !buffer || !read) return ZK_BAD_PARAMETER;
  ZKSTATUS ret = file->Read(buffer, count, read);
  if (ret != ZK_OK && ret != ZK_FILE_SHORT_READ) *read = 0;
  return ret;
}

ZKSTATUS zkFileWrite(FILE_BASE* file, const void* buffer, u32 count, u32* written) {
  if (!file || !buffer || !written) return ZK_BAD_PARAMETER;
  ZKSTATUS ret = file->Write(buffer, count, written);
  if (ret != ZK_OK) *written = 0;
  return ret;
}

ZKSTATUS zkFileSeek(FILE_BASE* file, u32 offsetLow, s32 offsetHigh, u32 origin) {
  if (!file) return ZK_BAD_PARAMETER;
  return file->Seek(offsetLow, offsetHigh, origin);
}

ZKSTATUS zkFileGetPosition(FILE_BASE* file, u64* out) {
  if (!file || !out) return ZK_BAD_PARAMETER;
  ZKSTATUS ret = file->GetPosition(out);
  if (ret != ZK_OK) *out = 0;
  return ret;
}

ZKSTATUS zkFileGetSize(FILE_BASE* file, u64* out) {
  if (!file || !out) return ZK_BAD_PARAMETER;
  ZKSTATUS ret = file->Size(out);
  if (ret != ZK_OK) *out = 0;
  return ret;
}

ZKSTATUS zkFileSetSize(FILE_BASE* file, u32 sizeLow, u32 sizeHigh) {
  if (!file) return ZK_BAD_PARAMETER;
  return file->SetSize(sizeLow, sizeHigh);
}

// ---- Paths ----

ZKSTATUS zkFileGetAttributes(const char* path, u32* attributes, PART_INFO* pi, u32 flags) {
  if (!path || !attributes) return ZK_BAD_PARAMETER;
  return OnPath(path, pi, flags & FILE_ENGINE_IO,
                [&](FILE_BASE* f) { return f->GetAttributes(attributes); });
}

ZKSTATUS zkFileSetAttributes(const char* path, u32 attributes, PART_INFO* pi, u32 flags) {
  if (!path) return ZK_BAD_PARAMETER;
  return OnPath(path, pi, flags & FILE_ENGINE_IO,
                [&](FILE_BASE* f) { return f->SetAttributes(attributes); });
}

ZKSTATUS zkFileGetDateTime(const char* path, PART_INFO* pi, u64* creation, u64* lastAccess,
                           u64* modification, u64* fourth, u32 flags) {
  if (!path) return ZK_BAD_PARAMETER;
  return OnPath(path, pi, flags & FILE_ENGINE_IO, [&](FILE_BASE* f) {
    return f->GetDateTime(creation, lastAccess, modification, fourth);
  });
}

ZKSTATUS zkFileSetDateTime(const char* path, PART_INFO* pi, u32 creationLow, u32 creationHigh,
                           u32 lastAccessLow, u32 lastAccessHigh, u32 modificationLow,
                           u32 modificationHigh, u32 fourthLow, u32 fourthHigh, u32 flags) {
  if (!path) return ZK_BAD_PARAMETER;
  auto join = [](u32 low, u32 high) { return (static_cast<u64>(high) << 32) | low; };
  return OnPath(path, pi, flags & FILE_ENGINE_IO, [&](FILE_BASE* f) {
    return f->SetDateTime(join(creationLow, creationHigh), join(lastAccessLow, lastAccessHigh),
                          join(modificationLow, modificationHigh), join(fourthLow, fourthHigh));
  });
}

ZKSTATUS zkFileGetShortName(const char* path, PART_INFO* pi, char* buffer, u32 flags) {
  if (!path || !buffer) return ZK_BAD_PARAMETER;
  return OnPath(path, pi, flags & FILE_ENGINE_IO,
                [&](FILE_BASE* f) { return f->GetShortName(buffer); });
}

ZKSTATUS zkFileSetShortName(const char* path, PART_INFO* pi, const char* name, u32 flags) {
  if (!path || !name) return ZK_BAD_PARAMETER;
  return OnPath(path, pi, flags & FILE_ENGINE_IO,
                [&](FILE_BASE* f) { return f->SetShortName(name); });
}

ZKSTATUS zkFileIsDirectory(const char* path, PART_INFO* pi, u32 flags) {
  u32 attributes = 0;
  ZKSTATUS ret = zkFileGetAttributes(path, &attributes, pi, flags);
  if (ret != ZK_OK) return ret;
  return (attributes & ZK_ATTR_DIRECTORY) ? ZK_OK : ZK_NOT_DIRECTORY;
}

ZKSTATUS zkFileRename(const char* path, PART_INFO* pi, const char* newPath, u32 setShortName,
                      u32 flags, char* shortNameBuffer) {
  if (!path || !newPath) return ZK_BAD_PARAMETER;
  if (std::strcmp(path, newPath) == 0) return ZK_FILE_EXISTS;
  return OnPath(path, pi, flags, [&](FILE_BASE* f) {
    // A change of case only is a new name where case sets names apart; the file
    // system refuses it when another file holds that exact name.
    if (NamesIgnoreCase(f) && EqualNoCase(path, newPath)) return ZK_FILE_EXISTS;
    return f->Rename(newPath, setShortName, shortNameBuffer);
  });
}

ZKSTATUS zkFileCreateDirectory(const char* path, PART_INFO* pi, u32 flags) {
  if (!path) return ZK_BAD_PARAMETER;
  if (IsBareRoot(path)) return ZK_FILE_EXISTS;
  FILE_BASE* object = nullptr;
  ZKSTATUS ret = InitFileAccess(&object, path, FILE_INIT_ONLY | (flags & FILE_ENGINE_IO), pi,
                                nullptr, 0, nullptr);
  if (ret != ZK_OK) {
    DbgPrintf("zkFileCreateDirectory: [Error] - InitFileAccess(FILE_INIT_ONLY) failed - zkRet == "
              "%d\n",
              static_cast<int>(ret));
    return ret;
  }
  ret = object->CreateDir();
  ZKSTATUS released = ReleaseFileObject(&object);
  return ret != ZK_OK ? ret : released;
}

ZKSTATUS zkFileRemoveDirectory(const char* path, PART_INFO* pi, u32 flags) {
  if (!path) return ZK_BAD_PARAMETER;
  FILE_BASE* object = nullptr;
  ZKSTATUS ret =
      InitFileAccess(&object, path, flags | FILE_INIT_ONLY, pi, nullptr, 0, nullptr);
  if (ret != ZK_OK) {
    DbgPrintf("zkFileRemoveDirectory: [Error] - InitFileAccess(FILE_INIT_ONLY) failed - zkRet == "
              "%d\n",
              static_cast<int>(ret));
    return ret;
  }
  ret = object->RemoveDir();
  DbgPrintf("zkFileRemoveDirectory - Dir: %s. Result == %lu\n", object->GetFullPath(),
            static_cast<unsigned long>(ret));
  ZKSTATUS released = ReleaseFileObject(&object);
  return ret != ZK_OK ? ret : released;
}

bool zkFileIsUnsafeEntryName(const char* name) {
  if (!name || !name[0]) return true;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
  return std::strpbrk(name, "\\/:") != nullptr;
}

namespace {

// One file deleted through its own object, with the delete log line.
ZKSTATUS DeleteOne(const char* path, PART_INFO* pi, u32 flags, ZKSTATUS* released) {
  FILE_BASE* object = nullptr;
  ZKSTATUS ret =
      InitFileAccess(&object, path, FILE_INIT_ONLY | (flags & FILE_ENGINE_IO), pi, nullptr, 0,
                     nullptr);
  if (ret == ZK_OK) ret = object->Delete();
  DbgPrintf("zkFileDelete - File: %s. Result == %lu\n", object ? object->GetFullPath() : path,
            static_cast<unsigned long>(ret));
  ZKSTATUS rel = ReleaseFileObject(&object);
  if (released) *released = rel;
  return ret;
}

}  // namespace

ZKSTATUS zkFileDelete(const char* path, PART_INFO* pi, u32 flags) {
  if (!path) return ZK_BAD_PARAMETER;
  FileProgressScope scope(path);
  ZKSTATUS released = ZK_OK;
  ZKSTATUS ret;
  {
    FILE_BASE* object = nullptr;
    ret = InitFileAccess(&object, path, FILE_INIT_ONLY | (flags & FILE_ENGINE_IO), pi, nullptr, 0,
                         nullptr);
    if (ret == ZK_OK) ret = object->Delete();
    const char* shown = object ? object->GetFullPath() : path;
    DbgPrintf("zkFileDelete - File: %s. Result == %lu\n", shown, static_cast<unsigned long>(ret));
    if (ret == ZK_OK) {
      (void)zkFileSendStatus(FILE_EVENT_DELETE, shown, 100, 100);  // its answer is not used
      return ReleaseFileObject(&object);
    }
    released = ReleaseFileObject(&object);
  }
  // A wildcard in the last component deletes by pattern.
  const char* wild = std::strpbrk(path, "*?");
  char sep = zkFileGetPathSeparator(path, pi);
  const char* last = std::strrchr(path, sep);
  if (!wild || (last && wild < last)) return ret;

  // The joined path: the file object choice holds it to its target's limit.
  std::string work;
  const size_t dirLen = last ? static_cast<size_t>(last - path) + 1 : 0;
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  ret = zkFileFindFirst(path, pi, &search, &info, flags, 0xFFFFFFFF);
  while (ret == ZK_OK) {
    if (!(info.attributes & ZK_ATTR_DIRECTORY)) {
      const char* name = info.name[0] ? info.name : info.shortName;
      if (zkFileIsUnsafeEntryName(name)) {
        ret = ZK_BAD_ENTRY_NAME;
        break;
      }
      work.assign(path, dirLen).append(name);
      if (zkFileAskFileExclude(work.c_str(), info.attributes, info.creationTime, info.lastAccessTime,
                               info.modificationTime)) {
        ret = zkFileSendStatus(FILE_EVENT_DELETE | FILE_EVENT_EXCLUDED, work.c_str(), 0, 0);
      } else {
        ret = DeleteOne(work.c_str(), pi, flags, &released);
        if (ret == ZK_OK) ret = zkFileSendStatus(FILE_EVENT_DELETE, work.c_str(), 0, 0);
      }
      if (ret != ZK_OK) break;
    }
    ret = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  if (ret == ZK_AT_END) ret = ZK_OK;
  if (ret != ZK_OK) DbgPrintf("zkFileDelete: [Error] Failed while deleting file %s\n", work.c_str());
  return ret != ZK_OK ? ret : released;
}

// ---- Whole files ----

namespace {

FILE_FULL_VOLUME g_fullVolume;
bool g_fullVolumeNoted = false;

// Noted for zkFileTakeFullVolume when the destination's volume cannot hold the file
// written over from its start with size bytes (the one cause of a failed write that
// its status does not tell): larger than any file there can be, or more than its free
// room and what the file holds already. Nothing when it fits, or when the file's class
// cannot tell.
bool NoteIfFull(FILE_BASE* dst, u64 size) {
  FILE_ROOM room;
  if (dst->RoomFor(size, &room) != ZK_OK) return false;
  FILE_FULL_VOLUME why;
  if (room.maxFileBytes && size > room.maxFileBytes)
    why.maxFileBytes = room.maxFileBytes;
  else if (room.unitBytes && room.neededUnits > room.freeUnits + room.heldUnits)
    why.missingBytes = (room.neededUnits - room.freeUnits - room.heldUnits) * room.unitBytes;
  else
    return false;
  why.pi = dst->GetKind() == FILE_KIND_WIN32 ? nullptr : dst->GetPartition();
  why.hostVolume = room.volume;
  g_fullVolume = why;
  g_fullVolumeNoted = true;
  return true;
}

// The destination's object before it opens the file, which may replace an existing
// one: a copy that its volume cannot hold is refused while that file is still whole.
// A name that a create-new copy finds taken is left to the open's 300.
ZKSTATUS RefuseWhatCannotFit(FILE_BASE* dst, u32 mode, u64 size) {
  u32 attributes = 0;
  if (size == 0 || (mode == FILE_OPEN_CREATE_NEW && dst->GetAttributes(&attributes) == ZK_OK) ||
      !NoteIfFull(dst, size))
    return ZK_OK;
  if (g_fullVolume.maxFileBytes)
    DbgPrintf("zkFileCopy: [Error] - Destination file %s cannot be larger than %llu bytes\n", dst->GetFullPath(),
              static_cast<unsigned long long>(g_fullVolume.maxFileBytes));
  else
    DbgPrintf("zkFileCopy: [Error] - No room for destination file %s: %llu bytes more are needed\n",
              dst->GetFullPath(), static_cast<unsigned long long>(g_fullVolume.missingBytes));
  // The status of a write past the largest file, as of one past the free room.
  return ZK_FILE_WRITE_FAILED;
}

// zkFileCopy and zkFileAppend. An append is a copy onto the end of the destination:
// it keeps the destination's bytes (cut back to them when it fails, or the file
// deleted when the append made it), gives it the time of now, and leaves the
// attributes and the short name alone; it reads both sizes once both files are open.
ZKSTATUS CopyOrAppend(const char* srcPath, PART_INFO* srcPi, const char* dstPath, PART_INFO* dstPi,
                      u32 srcFlags, u32 dstFlags, char* shortNameBuffer, bool append) {
  FileProgressScope scope(dstPath);
  g_fullVolumeNoted = false;
  if (!srcPath || !dstPath || !srcPath[0] || !dstPath[0]) return ZK_BAD_PARAMETER;
  // Before the destination is opened: a create-always open of an alias would
  // truncate the source itself, and appending a file to itself never reaches its end.
  if (SameFile(srcPath, srcPi, srcFlags, dstPath, dstPi, dstFlags)) return ZK_FILE_EXISTS;

  u32 bufferSize = 0;
  u8* buffer = TakeCopyBuffer(&bufferSize);
  if (!buffer) return ZK_NO_ROOM_LEFT;

  FILE_BASE* src = nullptr;
  FILE_BASE* dst = nullptr;
  ZKSTATUS ret = zkFileOpen(&src, srcPath, 0x1002 | (srcFlags & FILE_ENGINE_IO), srcPi, nullptr, 0);
  if (ret != ZK_OK) {
    DbgPrintf(append ? "zkFileAppend: [Error] - Unable to open source file %s\n.  zkRet = %lu\n"
                     : "zkFileCopy: [Error] - Unable to open source file %s\n.  zkRet = %lu\n",
              srcPath, static_cast<unsigned long>(ret));
    GiveBackCopyBuffer(buffer);
    return ret;
  }
  u64 srcSize = 0, oldSize = 0;
  if (!append) {
    ret = zkFileGetSize(src, &srcSize);
    if (ret != ZK_OK) {
      (void)zkFileClose(src, 0, nullptr);  // already failing; the source was only read
      GiveBackCopyBuffer(buffer);
      return ret;
    }
  }
  u32 mode = 0;
  // Only a destination that this append creates may be deleted when it fails.
  bool created = false;
  if (append) {
    mode = (dstFlags & FILE_OPEN_CREATE_APPEND) ? FILE_OPEN_CREATE_APPEND : FILE_OPEN_APPEND;
    if (mode == FILE_OPEN_CREATE_APPEND) {
      u32 attributes = 0;
      created = zkFileGetAttributes(dstPath, &attributes, dstPi, dstFlags) != ZK_OK;
    }
  } else {
    mode = (dstFlags & FILE_OPEN_CREATE_NEW)   ? FILE_OPEN_CREATE_NEW
           : (dstFlags & FILE_OPEN_READWRITE) ? FILE_OPEN_READWRITE
                                               : FILE_OPEN_CREATE_ALWAYS;
  }
  ret = OpenFileObject(&dst, dstPath, 0x21000 | (dstFlags & FILE_ENGINE_IO) | mode, dstPi, nullptr, 0,
                       [&](FILE_BASE* object) {
                         return append ? ZK_OK : RefuseWhatCannotFit(object, mode, srcSize);
                       });
  if (ret != ZK_OK) {
    if (append)
      DbgPrintf("zkFileAppend: [Error] - Unable to open destination file %s\n.  zkRet == %lu\n", dstPath,
                static_cast<unsigned long>(ret));
    else
      DbgPrintf("zkFileCopy: [Error] - Unable to create destination file %s\n. Result = %d\n", dstPath,
                static_cast<int>(ret));
    (void)zkFileClose(src, 0, nullptr);  // already failing; the source was only read
    GiveBackCopyBuffer(buffer);
    return ret;
  }
  if (append) {
    ret = zkFileGetSize(src, &srcSize);
    if (ret == ZK_OK) ret = zkFileGetSize(dst, &oldSize);
  }

  u64 moved = 0;
  // A write, size change or close of the destination failed: its volume may be full.
  bool writeFailed = false;
  while (ret == ZK_OK) {
    u32 put = 0;
    ZKSTATUS rd = ZK_OK;
    ret = MoveBlock(src, dst, buffer, bufferSize, &put, &rd);
    if (ret != ZK_OK) {
      writeFailed = true;
      if (!append)
        DbgPrintf("zkFileCopy: [Error] - Failed writing to destination file %s\n. Result = %d\n", dstPath,
                  static_cast<int>(ret));
      break;
    }
    if (put > 0) {
      moved += put;
      const u32 event = append ? FILE_EVENT_APPEND_BLOCK : FILE_EVENT_COPY_BLOCK;
      ret = zkFileSendStatus(event, dstPath, moved, srcSize);
      continue;
    }
    if (rd != ZK_OK && rd != ZK_FILE_SHORT_READ) {
      if (!append)
        DbgPrintf("zkFileCopy [Error] Failed during copy of data. Result = %d\n", static_cast<int>(rd));
      ret = rd;
      break;
    }
    if (moved != srcSize) ret = ZK_FILE_WRITE_FAILED;
    break;
  }
  const u64 newSize = oldSize + moved;
  if (ret == ZK_OK) {
    ret = zkFileSetSize(dst, static_cast<u32>(newSize), static_cast<u32>(newSize >> 32));
    writeFailed = ret != ZK_OK;
  }
  if (ret == ZK_OK && append) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    u64 t = (static_cast<u64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    ret = dst->SetDateTime(FILE_TIME_UNCHANGED, t, t, t);
  }
  if (ret == ZK_OK && !append) {
    u64 c = FILE_TIME_UNCHANGED, a = FILE_TIME_UNCHANGED, m = FILE_TIME_UNCHANGED,
        f = FILE_TIME_UNCHANGED;
    ret = src->GetDateTime(&c, &a, &m, &f);
    if (ret == ZK_OK) ret = dst->SetDateTime(c, a, m, f);
  }
  if (ret == ZK_OK && !append) {
    u32 attributes = 0;
    ret = src->GetAttributes(&attributes);
    if (ret == ZK_OK) ret = dst->SetAttributes(attributes);
  }
  if (ret == ZK_OK && shortNameBuffer) ret = dst->GetShortName(shortNameBuffer);

  ZKSTATUS closed = zkFileClose(src, 0, nullptr);
  if (ret == ZK_OK) ret = closed;
  if (append && writeFailed) NoteIfFull(dst, oldSize + srcSize);
  if (!append) {
    // Closed first: Windows refuses to delete a file that is still open. What a failed
    // close or flush left is no copy of the source either.
    closed = CloseFlushed(dst, 0, nullptr);
    if (ret == ZK_OK && closed != ZK_OK) {
      ret = closed;
      writeFailed = true;
    }
    if (writeFailed) NoteIfFull(dst, srcSize);
    if (ret != ZK_OK) (void)dst->Delete();  // already failing: the first failure is the result
    ZKSTATUS released = ReleaseFileObject(&dst);
    if (ret == ZK_OK) ret = released;
  } else if (ret != ZK_OK && created) {
    // Already failing: the first failure is the result.
    (void)dst->Close(0, nullptr);
    (void)dst->Delete();
    (void)ReleaseFileObject(&dst);
  } else {
    if (ret != ZK_OK) {
      if (dst->GetKind() == FILE_KIND_WIN32) {
        // The Windows class keeps a size as written: cut the file back for real.
        (void)static_cast<WIN32_FILE*>(dst)->Truncate(oldSize);
      } else {
        // Already failing: the first failure is the result.
        (void)dst->SetSize(static_cast<u32>(oldSize), static_cast<u32>(oldSize >> 32));
      }
    }
    closed = zkFileClose(dst, 0, nullptr);
    if (ret == ZK_OK) ret = closed;
  }
  GiveBackCopyBuffer(buffer);
  return ret;
}

}  // namespace

bool zkFileTakeFullVolume(FILE_FULL_VOLUME* out) {
  if (!g_fullVolumeNoted) return false;
  g_fullVolumeNoted = false;
  if (out) *out = g_fullVolume;
  return true;
}

ZKSTATUS zkFileCopy(const char* srcPath, PART_INFO* srcPi, const char* dstPath,
                    PART_INFO* dstPi, u32, u32 srcFlags, u32 dstFlags, char* shortNameBuffer) {
  return CopyOrAppend(srcPath, srcPi, dstPath, dstPi, srcFlags, dstFlags, shortNameBuffer, false);
}

ZKSTATUS zkFileAppend(const char* srcPath, PART_INFO* srcPi, const char* dstPath,
                      PART_INFO* dstPi, u32 srcFlags, u32 dstFlags) {
  return CopyOrAppend(srcPath, srcPi, dstPath, dstPi, srcFlags, dstFlags, nullptr, true);
}

ZKSTATUS zkFileMove(const char* srcPath, PART_INFO* srcPi, const char* dstPath,
                    PART_INFO* dstPi, u32 setShortName, u32 srcFlags, u32 dstFlags,
                    char* shortNameBuffer) {
  if (!srcPath || !dstPath) return ZK_BAD_PARAMETER;
  if (srcPi && srcPi == dstPi)
    return zkFileRename(srcPath, srcPi, dstPath, setShortName, srcFlags, shortNameBuffer);
  ZKSTATUS ret = zkFileCopy(srcPath, srcPi, dstPath, dstPi, 0, srcFlags, dstFlags, shortNameBuffer);
  if (ret != ZK_OK) return ret;
  return zkFileDelete(srcPath, srcPi, srcFlags);
}

// ---- Directory searches ----

ZKSTATUS zkFileFindFirst(const char* pattern, PART_INFO* pi, FILE_BASE** search,
                         FILE_FIND_INFO* info, u32 flags, u32 value) {
  static TIMER_SITE site("ZkFile Find First");
  FILE_PROFILE_SCOPE profile(site);
  if (!pattern || !search || !info || *search) return ZK_BAD_PARAMETER;
  char full[HOST_PATH_MAX];
  bool failed = false;
  if (MakeHostPathFull(pattern, pi, full, sizeof(full), &failed)) pattern = full;
  if (failed) return ZK_BAD_PARAMETER;
  const char* slash = std::strrchr(pattern, '\\');
  if (!slash) return ZK_BAD_PARAMETER;
  size_t at = static_cast<size_t>(slash - pattern);
  if (at > 0 && pattern[at - 1] == '\\') return ZK_BAD_PARAMETER;
  // As long as the pattern: the file object choice holds each path to its target.
  const size_t dirLen = (at == 0 || pattern[at - 1] == ':') ? at + 1 : at;
  ZKSTATUS ret = zkFileIsDirectory(std::string(pattern, dirLen).c_str(), pi, flags);
  if (ret != ZK_OK) return ret;

  std::string withStar;
  if (IsBareRoot(pattern)) {
    withStar = std::string(pattern) + "*";
    pattern = withStar.c_str();
  }
  FILE_BASE* object = nullptr;
  ret = InitFileAccess(&object, pattern, FILE_INIT_ONLY | (flags & FILE_ENGINE_IO), pi, nullptr, 0,
                       nullptr);
  if (ret != ZK_OK) {
    DbgPrintf("zkFileFindFirst: [Error] - InitFileAccess(FILE_INIT_ONLY) failed - zkRet == %d\n",
              static_cast<int>(ret));
    *search = nullptr;
    return ret;
  }
  // Windows searches the lettered full path; the engine's classes take the pattern
  // on their own partition.
  const char* searched = object->GetKind() == FILE_KIND_WIN32 ? object->GetFullPath() : pattern;
  ret = object->FSFindFirst(searched, info, value);
  if (ret != ZK_OK) {
    DbgPrintf("zkFileFindFirst: [Error] - FindFirst(info); failed - zkRet == %d\n",
              static_cast<int>(ret));
    (void)ReleaseFileObject(&object);  // already failing: the search's status stands
    *search = nullptr;
    return ret;
  }
  *search = object;
  return ZK_OK;
}

ZKSTATUS zkFileFindNext(FILE_BASE* search, FILE_FIND_INFO* info) {
  if (!search || !info) return ZK_BAD_PARAMETER;
  ZKSTATUS ret = search->FSFindNext(info);
  if (ret != ZK_OK)
    DbgPrintf("zkFileFindNext: [Error] - FindFirst(info) failed - zkRet = %lu\n",
              static_cast<unsigned long>(ret));
  return ret;
}

void zkFileFindClose(FILE_BASE** search) {
  if (!search || !*search) return;
  (*search)->FSFindClose();
  (void)ReleaseFileObject(search);  // a search writes nothing to give back
}

// ---- Windows-file calls ----

ZKSTATUS zkOsFileGetAttributes(const char* path, u32* attributes) {
  if (!attributes) {
    DbgPrintf("zkOsFileGetAttributes: [Error] Invalid attribute parameter\n");
    return ZK_BAD_PARAMETER;
  }
  if (!path) return ZK_BAD_PARAMETER;
  DWORD w = GetFileAttributesA(path);
  if (w == INVALID_FILE_ATTRIBUTES) return ZK_GET_ATTR_FAILED;
  *attributes = WIN32_FILE::FromWindowsAttributes(w);
  return ZK_OK;
}

ZKSTATUS zkOsFileSetAttributes(const char* path, u32 attributes) {
  if (!path) return ZK_BAD_PARAMETER;
  if (!SetFileAttributesA(path, WIN32_FILE::ToWindowsAttributes(attributes)))
    return ZK_SET_ATTR_FAILED;
  return ZK_OK;
}

ZKSTATUS zkOsFileRename(const char* path, const char* newPath) {
  if (!path || !newPath) return ZK_BAD_PARAMETER;
  if (!MoveFileA(path, newPath)) return ZK_RENAME_FAILED;
  return ZK_OK;
}

char zkFileGetPathSeparator(const char* path, PART_INFO* pi) {
  const char* bs = path ? std::strchr(path, '\\') : nullptr;
  const char* fs = path ? std::strchr(path, '/') : nullptr;
  if (pi) {
    if (IsExt2Partition(pi)) return (bs && (!fs || bs < fs)) ? '\\' : '/';
    return '\\';
  }
  if (bs && fs) return bs < fs ? '\\' : '/';
  if (fs) return '/';
  return '\\';
}

ZKSTATUS zkFileSplitPath(const char* path, char* dir, u32 dirSize, char* name, u32 nameSize) {
  if (!path || !dir || !name || !dirSize || !nameSize) return ZK_BAD_PARAMETER;
  const char* bs = std::strrchr(path, '\\');
  const char* fs = std::strrchr(path, '/');
  const char* last = bs > fs ? bs : fs;
  size_t dirLen = last ? static_cast<size_t>(last - path) + 1 : 0;
  size_t nameLen = std::strlen(path) - dirLen;
  if (dirLen >= dirSize || nameLen >= nameSize) return ZK_BAD_PARAMETER;
  std::memcpy(dir, path, dirLen);
  dir[dirLen] = 0;
  std::memcpy(name, path + dirLen, nameLen + 1);
  return ZK_OK;
}

void zkFileReportErrno() {
  int e = errno;
  const char* text = std::strerror(e);
  DbgPrintf("[Error]: errno = %i. %s\n", e, text ? text : "Invalid errno value");
}
