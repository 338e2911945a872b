// Files that Windows serves: each operation mapped onto the Windows file calls.
#include "engine/fileaccess/WinFile.h"

#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "platform/Files.h"

namespace {

// Read-only stops Windows from deleting a file or opening it for writing, and hidden or system
// stops CREATE_ALWAYS from replacing it. Open and Delete take these bits off for the operation and
// put them back when it fails.
constexpr u32 kProtectBits = ZK_ATTR_READONLY | ZK_ATTR_HIDDEN | ZK_ATTR_SYSTEM;

// Which operation a Windows error is mapped for.
enum class Op { Open, Delete, Attributes, Times, Rename, CreateDir, RemoveDir };

// Turns a Windows error into an engine status: first the errors that mean the same for every
// operation, then those that depend on op. What matches nothing gives the caller's fallback. A
// sharing violation, for example, is ZK_ACCESS for Open but the fallback for Rename.
ZKSTATUS MapError(DWORD error, Op op, ZKSTATUS fallback) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return ZK_FILE_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ZK_PATH_NOT_FOUND;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ZK_NO_MEMORY;
    default:
      break;
  }
  if (error == ERROR_ACCESS_DENIED) return ZK_ACCESS;
  switch (op) {
    case Op::Open:
    case Op::Delete:
    case Op::Attributes:
    case Op::Times:
      if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return ZK_ACCESS;
      break;
    case Op::Rename:
    case Op::CreateDir:
      if (error == ERROR_CURRENT_DIRECTORY || error == ERROR_DIRECTORY) return ZK_ACCESS;
      break;
    case Op::RemoveDir:
      if (error == ERROR_CURRENT_DIRECTORY || error == ERROR_SHARING_VIOLATION ||
          error == ERROR_LOCK_VIOLATION || error == ERROR_DIRECTORY)
        return ZK_ACCESS;
      if (error == ERROR_DIR_NOT_EMPTY) return ZK_DIR_NOT_EMPTY;
      break;
  }
  if ((op == Op::Open || op == Op::Rename || op == Op::CreateDir) &&
      (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ALIAS_EXISTS))
    return ZK_FILE_EXISTS;
  return fallback;
}

// Joins the two 32-bit halves: high 1 and low 2 give 0x100000002.
u64 FromFileTime(const FILETIME& t) {
  return (static_cast<u64>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
FILETIME ToFileTime(u64 v) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(v);
  t.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return t;
}

// Copies at most max bytes and cuts a longer name without a word; dest needs max + 1 bytes for the
// NUL.
void CopyName(char* dest, const char* src, size_t max) {
  size_t n = std::strlen(src);
  if (n > max) n = max;
  std::memcpy(dest, src, n);
  dest[n] = 0;
}

// Leaves special and fault alone, so the caller must have zeroed the record before.
void FillInfo(FILE_FIND_INFO* info, const WIN32_FIND_DATAA& data) {
  CopyName(info->name, data.cFileName, 255);
  CopyName(info->shortName, data.cAlternateFileName, 13);
  info->attributes = WIN32_FILE::FromWindowsAttributes(data.dwFileAttributes);
  info->creationTime = FromFileTime(data.ftCreationTime);
  info->modificationTime = FromFileTime(data.ftLastWriteTime);
  info->lastAccessTime = FromFileTime(data.ftLastAccessTime);
  info->size = (static_cast<u64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool IsDotName(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

// The five low bits have the same values in both words, the other three do not: the engine's 0x40,
// 0x80 and 0x400 mean device, normal and reparse point to Windows and must not be passed through.
// Archive with compressed, 0x60, becomes 0x820.
u32 WIN32_FILE::ToWindowsAttributes(u32 engine) {
  u32 w = engine & (ZK_ATTR_READONLY | ZK_ATTR_HIDDEN | ZK_ATTR_SYSTEM | ZK_ATTR_DIRECTORY |
                    ZK_ATTR_ARCHIVE);
  if (engine & ZK_ATTR_COMPRESSED) w |= FILE_ATTRIBUTE_COMPRESSED;
  if (engine & ZK_ATTR_ENCRYPTED) w |= FILE_ATTRIBUTE_ENCRYPTED;
  if (engine & ZK_ATTR_SPARSE) w |= FILE_ATTRIBUTE_SPARSE_FILE;
  return w;
}

// Keeps only the bits the engine word knows. FILE_ATTRIBUTE_NORMAL (0x80) is dropped and gives 0;
// passed through, it would read as ZK_ATTR_ENCRYPTED.
u32 WIN32_FILE::FromWindowsAttributes(u32 windows) {
  u32 e = windows & (ZK_ATTR_READONLY | ZK_ATTR_HIDDEN | ZK_ATTR_SYSTEM | ZK_ATTR_DIRECTORY |
                     ZK_ATTR_ARCHIVE);
  if (windows & FILE_ATTRIBUTE_COMPRESSED) e |= ZK_ATTR_COMPRESSED;
  if (windows & FILE_ATTRIBUTE_ENCRYPTED) e |= ZK_ATTR_ENCRYPTED;
  if (windows & FILE_ATTRIBUTE_SPARSE_FILE) e |= ZK_ATTR_SPARSE;
  return e;
}

WIN32_FILE::WIN32_FILE()
    : fileHandle(INVALID_HANDLE_VALUE), desiredAccess(0), shareMode(0), creationDisposition(0),
      searchHandle(INVALID_HANDLE_VALUE), searchDir{}, attributesDeferred(0),
      deferredAttributes(0) {}

// Closes what is still open but does not apply deferred attributes; that is left to Close.
WIN32_FILE::~WIN32_FILE() {
  if (fileHandle != INVALID_HANDLE_VALUE) CloseHandle(fileHandle);
  if (searchHandle != INVALID_HANDLE_VALUE) ::FindClose(searchHandle);
}

ZKSTATUS WIN32_FILE::Init(const char* p, u32 flags, PART_INFO* pi, const char* stream) {
  return FILE_BASE::Init(p, flags, pi, stream);
}

// Windows has the volume mounted itself, so there is no file system to open or give back.
ZKSTATUS WIN32_FILE::InitFileSystem() { return ZK_OK; }
ZKSTATUS WIN32_FILE::UnInitFileSystem() { return ZK_OK; }

// Opens fullPath with the Windows access, sharing and disposition that belong to the mode. When a
// write mode is denied because of protecting attributes, it takes them off, tries once more and
// leaves them as deferred attributes for Close to set again.
ZKSTATUS WIN32_FILE::Open() {
  if (openFlags & FILE_OPEN_ALT_MARK) return ZK_BAD_PARAMETER;
  // This mask keeps FILE_ENGINE_IO, so a file that must not go to Windows ends in the default case
  // and is refused.
  u32 mode = openFlags & FILE_MODE_MASK_WIN32;
  u32 newAccess;
  switch (mode) {
    case FILE_OPEN_READ:
      desiredAccess = GENERIC_READ;
      // Shared for reading only: the open fails while another handle has the file open for
      // writing, and no one can open it for writing until this handle is closed.
      shareMode = FILE_SHARE_READ;
      creationDisposition = OPEN_EXISTING;
      newAccess = FILE_ACCESS_READ | FILE_ACCESS_OPENED;
      break;
    case FILE_OPEN_READWRITE:
    case FILE_OPEN_APPEND:
      desiredAccess = GENERIC_READ | GENERIC_WRITE;
      shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
      creationDisposition = OPEN_EXISTING;
      newAccess = FILE_ACCESS_WRITE | FILE_ACCESS_OPENED;
      break;
    case FILE_OPEN_CREATE_NEW:
      desiredAccess = GENERIC_READ | GENERIC_WRITE;
      shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
      creationDisposition = CREATE_NEW;
      newAccess = FILE_ACCESS_WRITE | FILE_ACCESS_OPENED;
      break;
    case FILE_OPEN_CREATE_ALWAYS:
      desiredAccess = GENERIC_READ | GENERIC_WRITE;
      shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
      creationDisposition = CREATE_ALWAYS;
      newAccess = FILE_ACCESS_WRITE | FILE_ACCESS_OPENED;
      break;
    default:
      DbgPrintf("Unsupported mode: 0x%lX\n", static_cast<unsigned long>(mode));
      return ZK_BAD_PARAMETER;
  }
  fileHandle = CreateFileA(fullPath, desiredAccess, shareMode, nullptr, creationDisposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (fileHandle == INVALID_HANDLE_VALUE) {
    // Taken at once, because the attribute calls below set the last error anew.
    DWORD error = GetLastError();
    ZKSTATUS fallback = (mode == FILE_OPEN_CREATE_NEW || mode == FILE_OPEN_CREATE_ALWAYS)
                            ? ZK_FILE_CREATE_FAILED
                            : ZK_FILE_OPEN_FAILED;
    ZKSTATUS ret = MapError(error, Op::Open, fallback);
    // attributesDeferred also ends the recursion: it is set before the second Open, which then
    // cannot come in here again. FILE_OPEN_CREATE_NEW is left out because it needs a name that
    // does not exist yet, so there are no attributes to take off.
    if (ret == ZK_ACCESS && !attributesDeferred &&
        (mode == FILE_OPEN_READWRITE || mode == FILE_OPEN_APPEND ||
         mode == FILE_OPEN_CREATE_ALWAYS)) {
      DWORD former = GetFileAttributesA(fullPath);
      if (former != INVALID_FILE_ATTRIBUTES && (former & kProtectBits)) {
        if (!SetFileAttributesA(fullPath, former & ~kProtectBits)) return ret;
        attributesDeferred = 1;
        deferredAttributes = FromWindowsAttributes(former);
        ret = Open();
        if (ret != ZK_OK) {
          // The file stays as it was when it cannot be opened after all.
          SetFileAttributesA(fullPath, former);
          attributesDeferred = 0;
        }
      }
    }
    return ret;
  }
  access = newAccess;
  position = 0;
  // Not set when the retry took attributes off an existing file: those have to be put back, and
  // Close then does it by name.
  createdPlain = (mode == FILE_OPEN_CREATE_NEW || mode == FILE_OPEN_CREATE_ALWAYS) && !attributesDeferred;
  // Appending is only a starting position here; a later Seek moves the place of the next write
  // like in any other mode.
  if (mode == FILE_OPEN_APPEND) return Seek(0, 0, FILE_SEEK_END);
  return ZK_OK;
}

// Closes the handle and applies the attributes that SetAttributes or Open's retry left waiting.
// Both parameters are unused, as there is no buffer to write back. A second Close finds no handle
// and answers ZK_OK.
ZKSTATUS WIN32_FILE::Close(u32, u8**) {
  if (fileHandle == INVALID_HANDLE_VALUE) return ZK_OK;
  ZKSTATUS ret = ZK_OK;
  // A file this handle made already reads as archive only: nothing to ask the host.
  // Other attributes for it go through the handle, which needs no lookup of the name;
  // should that fail, they go by name after the close as for every other file.
  const bool same = attributesDeferred && createdPlain &&
                    ToWindowsAttributes(deferredAttributes) == FILE_ATTRIBUTE_ARCHIVE;
  const bool applied = attributesDeferred && createdPlain && !same &&
                       platform::SetFileAttributesByHandle(
                           fileHandle, ToWindowsAttributes(deferredAttributes));
  if (!CloseHandle(fileHandle)) ret = ZK_FILE_CLOSE_FAILED;
  // Must come before SetAttributes below, which would only defer the word again while a handle is
  // set.
  fileHandle = INVALID_HANDLE_VALUE;
  if (attributesDeferred) {
    attributesDeferred = 0;
    ZKSTATUS set = same || applied ? ZK_OK : SetAttributes(deferredAttributes);
    // A failed close outranks a failed setting of attributes.
    if (ret == ZK_OK) ret = set;
  }
  createdPlain = 0;
  return ret;
}

// Needs the object closed: with an open handle SetAttributes would only defer the change, and
// Windows refuses to delete a file held by a handle without delete sharing. Directories are turned
// away with ZK_NOT_FILE.
ZKSTATUS WIN32_FILE::Delete() {
  u32 attributes = 0;
  ZKSTATUS ret = GetAttributes(&attributes);
  if (ret != ZK_OK) return ret;
  if (attributes & ZK_ATTR_DIRECTORY) return ZK_NOT_FILE;
  if (attributes & kProtectBits) {
    ret = SetAttributes(attributes & ~kProtectBits);
    if (ret != ZK_OK) return ret;
  }
  if (DeleteFileA(fullPath)) return ZK_OK;
  // Read before the attributes are put back, since that call can replace the last error.
  DWORD error = GetLastError();
  if (attributes & kProtectBits)
    SetFileAttributesA(fullPath, ToWindowsAttributes(attributes));
  ret = MapError(error, Op::Delete, ZK_ILLEGAL_OPERATION);
  DbgPrintf("WIN32_FILE::Delete: zkRet = %i\n", static_cast<int>(ret));
  zkFileReportErrno();
  return ret;
}

// At the end of the file Windows reports success with fewer bytes or none, and so does this
// method: the caller must compare *read with count to notice the end.
ZKSTATUS WIN32_FILE::Read(void* buffer, u32 count, u32* read) {
  if (fileHandle == INVALID_HANDLE_VALUE || !buffer || !read) return ZK_BAD_PARAMETER;
  DWORD got = 0;
  if (!ReadFile(fileHandle, buffer, count, &got, nullptr)) {
    *read = 0;
    return ZK_FILE_READ_FAILED;
  }
  *read = got;
  u64 pos;
  (void)GetPosition(&pos);  // only refreshes the position: the transfer decides
  return ZK_OK;
}

ZKSTATUS WIN32_FILE::Write(const void* buffer, u32 count, u32* written) {
  if (fileHandle == INVALID_HANDLE_VALUE || !buffer || !written ||
      !(access & FILE_ACCESS_WRITE))
    return ZK_BAD_PARAMETER;
  DWORD put = 0;
  if (!WriteFile(fileHandle, buffer, count, &put, nullptr)) {
    *written = 0;
    return ZK_FILE_WRITE_FAILED;
  }
  *written = put;
  u64 pos;
  (void)GetPosition(&pos);  // only refreshes the position: the transfer decides
  // *written already holds what went out, and the position has moved by it, so the caller can tell
  // how much is missing.
  if (put < count) return ZK_FILE_SHORT_WRITE;
  return ZK_OK;
}

// Moves the Windows file pointer and then has GetPosition bring the position field in line with
// it. An offset with a positive high word is refused; going back 5 bytes is passed as low
// 0xFFFFFFFB with a negative high word. Windows accepts a target past the end, and the file grows
// only when something is written there.
ZKSTATUS WIN32_FILE::Seek(u32 offsetLow, s32 offsetHigh, u32 origin) {
  if (fileHandle == INVALID_HANDLE_VALUE) return ZK_BAD_PARAMETER;
  DWORD method;
  switch (origin) {
    case FILE_SEEK_BEGIN: method = FILE_BEGIN; break;
    case FILE_SEEK_CURRENT: method = FILE_CURRENT; break;
    case FILE_SEEK_END: method = FILE_END; break;
    default: return ZK_BAD_PARAMETER;
  }
  if (offsetHigh > 0) return ZK_FILE_SEEK_FAILED;
  // A negative high word keeps a backward offset backward.
  LONG high = offsetHigh < 0 ? -1 : 0;
  DWORD low = SetFilePointer(fileHandle, static_cast<LONG>(offsetLow), &high, method);
  // 0xFFFFFFFF is also a valid low half of a position, so only the last error tells it from a
  // failure.
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS)
    return ZK_FILE_SEEK_FAILED;
  u64 pos;
  return GetPosition(&pos);
}

// Asks Windows with a move of 0 bytes and stores the answer in position, which is why Read, Write
// and Seek call it after they moved the pointer.
ZKSTATUS WIN32_FILE::GetPosition(u64* out) {
  if (fileHandle == INVALID_HANDLE_VALUE || !out) return ZK_BAD_PARAMETER;
  LONG high = 0;
  DWORD low = SetFilePointer(fileHandle, 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS)
    return ZK_FILE_SEEK_FAILED;
  // The cast to u32 keeps the signed high half from spreading its sign over the upper bits. High 1
  // and low 0x10 give 0x100000010.
  position = (static_cast<u64>(static_cast<u32>(high)) << 32) | low;
  *out = position;
  return ZK_OK;
}

ZKSTATUS WIN32_FILE::Size(u64* out) {
  if (!out) return ZK_BAD_PARAMETER;
  DWORD high = 0;
  DWORD low = GetFileSize(fileHandle, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
    DbgPrintf("WIN32_FILE::Size: Failure getting the current file position (Result == %d)\n", 0);
    *out = 0;
    return ZK_FILE_SIZE_FAILED;
  }
  // Sizes from 4 GiB up are not reported: *out gets all ones together with ZK_FILE_TOO_LARGE, so
  // the value must not be used as a length.
  if (high != 0) {
    *out = ~0ULL;
    return ZK_FILE_TOO_LARGE;
  }
  *out = low;
  return ZK_OK;
}

ZKSTATUS WIN32_FILE::SetSize(u32, u32) { return ZK_OK; }

// Changes the length, which SetSize leaves alone. SetEndOfFile cuts or extends the file at the
// file pointer, so the pointer is moved first, and it stays at the new end afterwards. A size of
// 0x100000010 is passed as high 1 and low 0x10.
ZKSTATUS WIN32_FILE::Truncate(u64 size) {
  if (fileHandle == INVALID_HANDLE_VALUE || !(access & FILE_ACCESS_WRITE))
    return ZK_BAD_PARAMETER;
  LONG high = static_cast<LONG>(size >> 32);
  DWORD low = SetFilePointer(fileHandle, static_cast<LONG>(static_cast<u32>(size)), &high,
                             FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS)
    return ZK_FILE_SEEK_FAILED;
  if (!SetEndOfFile(fileHandle)) return ZK_FILE_WRITE_FAILED;
  position = size;
  return ZK_OK;
}

ZKSTATUS WIN32_FILE::GetAttributes(u32* attributes) {
  if (!attributes) return ZK_BAD_PARAMETER;
  // A waiting word wins over what the disk says: after Open's retry the file has lost its
  // protecting bits for the time being, and the caller should see those it will have after Close.
  if (attributesDeferred) {
    *attributes = deferredAttributes;
    return ZK_OK;
  }
  // An open source answers from its handle; a copy then looks its name up once.
  DWORD w = fileHandle != INVALID_HANDLE_VALUE ? GetFileAttributesByHandle(fileHandle)
                                               : INVALID_FILE_ATTRIBUTES;
  if (w == INVALID_FILE_ATTRIBUTES) w = GetFileAttributesA(fullPath);
  if (w == INVALID_FILE_ATTRIBUTES) {
    ZKSTATUS ret = MapError(GetLastError(), Op::Attributes, ZK_GET_ATTR_FAILED);
    DbgPrintf("WIN32_FILE::GetAttributes::GetFileAttributes, File: %s, zkRet = %i\n", fullPath,
              static_cast<int>(ret));
    zkFileReportErrno();
    return ret;
  }
  *attributes = FromWindowsAttributes(w);
  return ZK_OK;
}

// While the file is open the word is only remembered, and Close applies it; a later call replaces
// an earlier one, and also the attributes Open's retry had saved. A failure to set them then shows
// in Close's status, not here.
ZKSTATUS WIN32_FILE::SetAttributes(u32 attributes) {
  if (fileHandle != INVALID_HANDLE_VALUE) {
    attributesDeferred = 1;
    deferredAttributes = attributes;
    return ZK_OK;
  }
  if (!SetFileAttributesA(fullPath, ToWindowsAttributes(attributes))) {
    ZKSTATUS ret = MapError(GetLastError(), Op::Attributes, ZK_SET_ATTR_FAILED);
    DbgPrintf("WIN32_FILE::SetAttributes::SetFileAttributes zkRet = %i\n", static_cast<int>(ret));
    zkFileReportErrno();
    return ret;
  }
  return ZK_OK;
}

// Uses the open handle or, on a closed object, one of its own that it closes again. Each of the
// four outputs may be null.
ZKSTATUS WIN32_FILE::GetDateTime(u64* creation, u64* lastAccess, u64* modification,
                                 u64* fourth) {
  HANDLE h = fileHandle;
  bool own = false;
  if (h == INVALID_HANDLE_VALUE) {
    h = CreateFileA(fullPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ZKSTATUS ret = MapError(GetLastError(), Op::Times, ZK_GET_TIME_FAILED);
      DbgPrintf("WIN32_FILE::GetDateTime::CreateFile failed.  zkRet = %i\n",
                static_cast<int>(ret));
      zkFileReportErrno();
      return ret;
    }
    own = true;
  }
  FILETIME c{}, a{}, m{};
  ZKSTATUS ret = ZK_OK;
  if (!GetFileTime(h, &c, &a, &m)) {
    DbgPrintf("WIN32_FILE::GetDateTime::GetFileTime failed.\n");
    ret = ZK_GET_TIME_FAILED;
  } else {
    u64 cv = FromFileTime(c), av = FromFileTime(a), mv = FromFileTime(m);
    // Windows gives 0 for a time the file system does not keep; the modification time stands in
    // for it.
    if (cv == 0) cv = mv;
    if (av == 0) av = mv;
    if (creation) *creation = cv;
    if (lastAccess) *lastAccess = av;
    if (modification) *modification = mv;
    // The same value as FILE_TIME_UNCHANGED: there is no fourth time here, and passed on to a
    // SetDateTime it changes nothing.
    if (fourth) *fourth = ~0ULL;
  }
  if (own && !CloseHandle(h)) {
    DbgPrintf("WIN32_FILE::GetDateTime::CloseHandle failed.\n");
    if (ret == ZK_OK) ret = ZK_GET_TIME_FAILED;
  }
  return ret;
}

// Works on the open handle or on one of its own. An open handle must have been opened for writing:
// Windows refuses to set times through one that has read access only.
ZKSTATUS WIN32_FILE::SetDateTime(u64 creation, u64 lastAccess, u64 modification, u64) {
  HANDLE h = fileHandle;
  bool own = false;
  if (h == INVALID_HANDLE_VALUE) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a directory, so directories can get
    // their times too.
    h = CreateFileA(fullPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ZKSTATUS ret = MapError(GetLastError(), Op::Times, ZK_SET_TIME_FAILED);
      DbgPrintf("WIN32_FILE::SetDateTime::CreateFile failed. zkRet = %i\n",
                static_cast<int>(ret));
      zkFileReportErrno();
      return ret;
    }
    own = true;
  }
  FILETIME c = ToFileTime(creation), a = ToFileTime(lastAccess), m = ToFileTime(modification);
  ZKSTATUS ret = ZK_OK;
  // A null pointer makes Windows leave that time alone; the marker itself must not reach it as a
  // date.
  if (!SetFileTime(h, creation == FILE_TIME_UNCHANGED ? nullptr : &c,
                   lastAccess == FILE_TIME_UNCHANGED ? nullptr : &a,
                   modification == FILE_TIME_UNCHANGED ? nullptr : &m)) {
    DbgPrintf("WIN32_FILE::SetDateTime::SetFileTime failed.\n");
    ret = ZK_SET_TIME_FAILED;
  }
  if (own && !CloseHandle(h)) {
    DbgPrintf("WIN32_FILE::SetDateTime::CloseHandle failed.\n");
    if (ret == ZK_OK) ret = ZK_SET_TIME_FAILED;
  }
  return ret;
}

// Finds the entry by its full path and copies its alternate name, which Windows leaves empty when
// the entry has no separate short name. The buffer needs 14 bytes.
ZKSTATUS WIN32_FILE::GetShortName(char* buffer) {
  if (!buffer) return ZK_BAD_PARAMETER;
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(fullPath, &data);
  if (h == INVALID_HANDLE_VALUE) {
    DbgPrintf("WIN32_FILE::GetShortName: ERROR! FindFirstFile(..) failed.\n");
    return ZK_FILE_NOT_FOUND;
  }
  ::FindClose(h);
  CopyName(buffer, data.cAlternateFileName, 13);
  return ZK_OK;
}

ZKSTATUS WIN32_FILE::SetShortName(const char*) { return ZK_OK; }

// Moves the file to newPath, which is a path and not a name next to the old one: with partition
// letter D, "b.txt" becomes "D:\b.txt" in the root. fullPath keeps the old name, so later calls by
// name still ask for that.
ZKSTATUS WIN32_FILE::Rename(const char* newPath, u32 setShortName, char* shortNameBuffer) {
  if (!newPath) return ZK_BAD_PARAMETER;
  // The new name lies where the old one does: on the partition's letter, or made
  // full like every host path without a letter.
  char target[HOST_PATH_MAX + 4];
  size_t n = std::strlen(newPath);
  if (!std::strchr(newPath, ':') && partition && partition->DriveLetter != '*') {
    // The 4 are the letter, the colon, a backslash that may have to be added, and the NUL.
    if (n + 4 > sizeof(target)) return ZK_BAD_PARAMETER;
    char* p = target;
    *p++ = partition->DriveLetter;
    *p++ = ':';
    if (newPath[0] != '\\') *p++ = '\\';
    std::memcpy(p, newPath, n + 1);
  } else if (!partition && !(newPath[0] && newPath[1] == ':')) {
    DWORD got = GetFullPathNameA(newPath, HOST_PATH_MAX, target, nullptr);
    // A result of at least the buffer size is the length needed, not a path written.
    if (got == 0 || got >= HOST_PATH_MAX) return ZK_BAD_PARAMETER;
  } else {
    if (n >= sizeof(target)) return ZK_BAD_PARAMETER;
    std::memcpy(target, newPath, n + 1);
  }
  if (!MoveFileA(fullPath, target)) {
    ZKSTATUS ret = MapError(GetLastError(), Op::Rename, ZK_ILLEGAL_OPERATION);
    DbgPrintf("WIN32_FILE::Rename: zkRet = %i\n", static_cast<int>(ret));
    zkFileReportErrno();
    return ret;
  }
  if (setShortName) (void)SetShortName(shortNameBuffer);  // does nothing here: always ZK_OK
  // The move is already done here. ZK_RENAME_FAILED from this lookup means that the short name
  // could not be read, not that the file still has its old name.
  if (shortNameBuffer) {
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(target, &data);
    if (h == INVALID_HANDLE_VALUE) {
      DbgPrintf("WIN32_FILE::Rename: ERROR! FindFirstFile(..) failed.\n");
      return ZK_RENAME_FAILED;
    }
    ::FindClose(h);
    CopyName(shortNameBuffer, data.cAlternateFileName, 13);
  }
  return ZK_OK;
}

// The answer is a status, not a truth value: ZK_OK means a directory, ZK_NOT_DIRECTORY something
// else, and other codes that the attributes could not be read.
ZKSTATUS WIN32_FILE::IsDirectory() {
  u32 attributes = 0;
  ZKSTATUS ret = GetAttributes(&attributes);
  if (ret != ZK_OK) return ret;
  return (attributes & ZK_ATTR_DIRECTORY) ? ZK_OK : ZK_NOT_DIRECTORY;
}

// Makes the last part of the path only. A missing parent gives ZK_PATH_NOT_FOUND, a name already
// taken ZK_FILE_EXISTS.
ZKSTATUS WIN32_FILE::CreateDir() {
  if (!CreateDirectoryA(fullPath, nullptr)) {
    ZKSTATUS ret = MapError(GetLastError(), Op::CreateDir, ZK_ILLEGAL_OPERATION);
    DbgPrintf("WIN32_FILE::CreateDir: zkRet = %i\n", static_cast<int>(ret));
    zkFileReportErrno();
    return ret;
  }
  return ZK_OK;
}

// Removes an empty directory; one with entries gives ZK_DIR_NOT_EMPTY. Windows refuses a read-only
// directory, so that bit is taken off first.
ZKSTATUS WIN32_FILE::RemoveDir() {
  u32 attributes = 0;
  ZKSTATUS ret = GetAttributes(&attributes);
  if (ret != ZK_OK) return ret;
  if (!(attributes & ZK_ATTR_DIRECTORY)) return ZK_NOT_DIRECTORY;
  if (attributes & ZK_ATTR_READONLY)
    SetFileAttributesA(fullPath, ToWindowsAttributes(attributes & ~ZK_ATTR_READONLY));
  if (!RemoveDirectoryA(fullPath)) {
    // Saved before the attributes are restored, as that can change the last error.
    DWORD error = GetLastError();
    // A directory that stays keeps its read-only bit.
    if (attributes & ZK_ATTR_READONLY)
      SetFileAttributesA(fullPath, ToWindowsAttributes(attributes));
    ret = MapError(error, Op::RemoveDir, ZK_ILLEGAL_OPERATION);
    DbgPrintf("WIN32_FILE::RemoveDir: zkRet = %i\n", static_cast<int>(ret));
    zkFileReportErrno();
    return ret;
  }
  return ZK_OK;
}

// Starts a search and gives the first entry that is not "." or "..". The pattern needs a
// backslash. Nothing matching gives ZK_FILE_NOT_FOUND, while a directory holding just the two dot
// entries gives ZK_AT_END.
ZKSTATUS WIN32_FILE::FSFindFirst(const char* pattern, FILE_FIND_INFO* info, u32) {
  if (!pattern || !info) return ZK_BAD_PARAMETER;
  // A digit in one of the first two places, as in "1:\*", is answered without asking Windows. The
  // test of pattern[0] keeps an empty pattern from being read past its NUL.
  if ((pattern[0] >= '0' && pattern[0] <= '9') ||
      (pattern[0] && pattern[1] >= '0' && pattern[1] <= '9'))
    return ZK_NO_DRIVE_LETTER;
  const char* slash = std::strrchr(pattern, '\\');
  if (!slash) return ZK_BAD_PARAMETER;
  // Counts the backslash too: "C:\dir\*.txt" gives 7, for "C:\dir\".
  size_t dirLen = static_cast<size_t>(slash - pattern) + 1;
  if (dirLen >= sizeof(searchDir)) return ZK_BAD_PARAMETER;
  std::memcpy(searchDir, pattern, dirLen);
  searchDir[dirLen] = 0;
  std::memset(info, 0, sizeof(*info));
  // A search still open on this object is closed first, or its handle would be lost when
  // searchHandle is overwritten.
  FSFindClose();
  WIN32_FIND_DATAA data;
  searchHandle = FindFirstFileA(pattern, &data);
  if (searchHandle == INVALID_HANDLE_VALUE) return ZK_FILE_NOT_FOUND;
  while (IsDotName(data.cFileName) || IsDotName(data.cAlternateFileName)) {
    if (!FindNextFileA(searchHandle, &data)) {
      FSFindClose();
      return ZK_AT_END;
    }
  }
  FillInfo(info, data);
  return ZK_OK;
}

// Each failure of the Windows call counts as the end of the list. The search stays open after
// ZK_AT_END until FSFindClose, a new FSFindFirst or the destructor closes it.
ZKSTATUS WIN32_FILE::FSFindNext(FILE_FIND_INFO* info) {
  if (!info) return ZK_BAD_PARAMETER;
  std::memset(info, 0, sizeof(*info));
  if (searchHandle == INVALID_HANDLE_VALUE) return ZK_BAD_PARAMETER;
  WIN32_FIND_DATAA data;
  if (!FindNextFileA(searchHandle, &data)) return ZK_AT_END;
  FillInfo(info, data);
  return ZK_OK;
}

// Clearing the handle makes a further call harmless, such as the destructor's after an explicit
// close.
void WIN32_FILE::FSFindClose() {
  if (searchHandle != INVALID_HANDLE_VALUE) ::FindClose(searchHandle);
  searchHandle = INVALID_HANDLE_VALUE;
}

// Counts in units of one byte, so the host's numbers go in unchanged. When the host cannot tell,
// the status is still ZK_OK and unitBytes stays 0, which means that nothing is refused for room.
// maxFileBytes stays 0, no limit known.
ZKSTATUS WIN32_FILE::RoomFor(u64 size, FILE_ROOM* room) {
  if (!room) return ZK_BAD_PARAMETER;
  *room = FILE_ROOM{};
  platform::HostRoom host;
  if (!fullPath || !platform::GetHostRoom(fullPath, host)) return ZK_OK;
  room->unitBytes = 1;
  room->freeUnits = host.freeBytes;
  room->heldUnits = host.heldBytes;
  room->neededUnits = size;
  room->volume = host.mountPoint;
  return ZK_OK;
}
