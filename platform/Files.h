// Files by path on the ZK_DRIVES letters (platform/Config.h): "Z:\home\me\a.txt" is
// /home/me/a.txt with the default Z=/. CreateFileA (platform/Disk.h) opens them too;
// ReadFile, WriteFile, SetFilePointer(Ex), FlushFileBuffers and CloseHandle work on
// the handles it gives.
//
// Paths: "\" and "/" both separate; a path without a drive letter is made full from
// the working directory onto the drive that holds it ("out\a.txt" ->
// "Z:\<cwd>\out\a.txt"); ".." never climbs above a drive's root. A path that starts
// with one "/" is a host path and lands on the drive whose directory holds it
// ("/home/me/a.txt" -> "Z:\home\me\a.txt"); one that starts with "\" is on the
// root of the working directory's drive. Each component is
// matched exactly first, then without case (Unicode case rules); the
// layer keeps an index of recently used directories for that, good while the
// directory's times stay as they were.
// Host names are UTF-8 and the calls take and give them as they are.
//
// Attributes: read-only is the mode's missing write bits; directory from the file
// type; hidden, system and archive live in the extended attribute
// "user.zkaccess.attributes" (the attribute byte as decimal text) where the host file
// system has extended attributes, else they are not kept. A file without the
// attribute reports archive, as a new Windows file has it. A symbolic link reports
// archive and FILE_ATTRIBUTE_REPARSE_POINT, never its target's attributes; setting
// attributes on it changes nothing (and is not an error).
//
// Windows rules kept even as root: CreateFileA for writing and DeleteFileA refuse a
// read-only file (ERROR_ACCESS_DENIED); MoveFileA never replaces its target
// (ERROR_ALREADY_EXISTS); find-first/next report a symbolic link as a file with its
// own attributes and never follow it. The creation time cannot be set on Linux:
// SetFileTime ignores it without failing.
//
// Errors: ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3), ERROR_ACCESS_DENIED (5),
// ERROR_SHARING_VIOLATION (32), ERROR_FILE_EXISTS (80), ERROR_ALREADY_EXISTS (183),
// ERROR_DIR_NOT_EMPTY (145), ERROR_INVALID_NAME (123), ERROR_DISK_FULL (112),
// ERROR_INVALID_DRIVE (15), ERROR_NOT_SAME_DEVICE (17).
#pragma once
#include <string>

#include "platform/Disk.h"
#include "platform/Handles.h"
#include "platform/WinError.h"
#include "platform/WinTypes.h"

constexpr DWORD ERROR_CURRENT_DIRECTORY = 16;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_ALIAS_EXISTS = 1379;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
// FILE_ATTRIBUTE_NORMAL (0x80) is in platform/Disk.h.
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// Opening a directory (for its times or identity) needs this flag, as on Windows.
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;  // not offered: ERROR_INVALID_PARAMETER

// Access rights besides GENERIC_* (platform/Disk.h).
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD DELETE = 0x00010000;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];  // empty: the host keeps no 8.3 names
};
using PWIN32_FIND_DATAA = WIN32_FIND_DATAA*;
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;
static_assert(sizeof(WIN32_FIND_DATAA) == 320);

// The identity of a file: same volume serial and same index = the same file.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;  // from the host device number
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;        // the inode number
  DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);

DWORD GetFileAttributesA(LPCSTR path);
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);

// Sizes of an open file handle (disk handles answer the disk's size).
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// Cuts or extends the file at the handle's file pointer.
BOOL SetEndOfFile(HANDLE file);
// Creation time: the host's birth time when it keeps one, else the modification time.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
// Null times stay as they are; so do times of 0 and of all bits set. A creation time
// is accepted and not kept (the host cannot set it).
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
// The attributes of the file a read handle opened, as GetFileAttributesA gives them
// by its name, from what the open found: no second lookup of the name.
// INVALID_FILE_ATTRIBUTES for any other handle (written to, a directory, opened
// through a symbolic link, whose name answers for the link): ask by name then.
DWORD GetFileAttributesByHandle(HANDLE file);

// Wildcards in the last component only: "*" any run, "?" one character or none at
// the end of the name or before a dot, "*.*" everything, a pattern ending in "." or
// ".*" also matches names without a dot. Matching ignores case. A directory search
// lists "." and ".." first (not for a drive's root, as Windows), then the names in
// byte order of their host names. ERROR_FILE_NOT_FOUND when nothing matches,
// ERROR_PATH_NOT_FOUND when the directory does not exist; FindNextFileA ends with
// ERROR_NO_MORE_FILES.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE search);

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
// A symbolic link to a directory is removed as a link, never its target.
BOOL RemoveDirectoryA(LPCSTR path);
// A symbolic link is deleted itself, never its target.
BOOL DeleteFileA(LPCSTR path);
// Files and directories; never replaces an existing target (ERROR_ALREADY_EXISTS).
// Across host file systems a file is copied (with its times and attributes) and then
// deleted; a directory across file systems gives ERROR_NOT_SAME_DEVICE.
BOOL MoveFileA(LPCSTR from, LPCSTR to);
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
// failIfExists: ERROR_FILE_EXISTS when the target is there. Otherwise a read-only
// target gives ERROR_ACCESS_DENIED, as on Windows. Times and attributes come along.
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);

// The full Windows path of a path: characters copied (without the NUL), or the size
// needed (with the NUL) when the buffer is too small; 0 on failure (ERROR_PATH_NOT_FOUND
// when the working directory is on no drive letter). filePart, when given, points at
// the last component inside the buffer (null when the path ends in "\").
DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR* filePart);
// The working directory as a Windows path ("Z:\home\me"); same answer rules.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);

// root: "X:\" (or null for the current drive). Cluster = 8 sectors of 512 bytes;
// counts above 32 bits are capped at 0xFFFFFFFF, as Windows does for this call.
BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters);
BOOL GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                         PULARGE_INTEGER total, PULARGE_INTEGER totalFree);

constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
constexpr DWORD FILE_FILE_COMPRESSION = 0x00000010;
constexpr DWORD FILE_VOLUME_IS_COMPRESSED = 0x00008000;
// For the ZK_DRIVES letters: the label is the drive's directory name ("" for "/"),
// the serial from the host device, components up to 255, case-preserved names, and
// the host file system's type in upper case ("EXT4", "TMPFS", "BTRFS", "XFS", ...,
// "HOSTFS" for others).
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize,
                           LPDWORD serialNumber, LPDWORD maxComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize);

namespace platform {

// Identity of the file or directory a Windows path names (symbolic links followed):
// the volume serial and file index that GetFileInformationByHandle gives.
struct FileIdentity {
  u32 volumeSerial = 0;
  u64 fileIndex = 0;
  bool operator==(const FileIdentity& o) const {
    return volumeSerial == o.volumeSerial && fileIndex == o.fileIndex;
  }
};
// False (with the Windows error set) when the path does not exist.
bool GetPathIdentity(LPCSTR path, FileIdentity& out);
// The same for the file that a write of the path (a create, a replace, a rename onto
// it) would reach: its last name taken exactly, as those take it, so a case variant of
// an existing name is none of its files (unless the host directory ignores case).
bool GetTargetIdentity(LPCSTR path, FileIdentity& out);
// The room a write of the file a path names has, its last name taken as a write takes
// it (a link followed to its file): the bytes the caller may still take on that file
// system (its root's reserve too when the process may take it), the bytes the file
// holds there now (none when there is no such file) and where that file system is
// mounted. False when the host cannot say, or when its file system may keep a file in
// fewer blocks than its size (compressing and copy-on-write ones), or when its free
// count is another's (an overlay, FUSE, a network file system).
struct HostRoom {
  u64 freeBytes = 0;
  u64 heldBytes = 0;
  std::string mountPoint;
};
bool GetHostRoom(LPCSTR path, HostRoom& out);
// As SetFileAttributesA on the name of the regular file open under the handle, but
// through the open file: no lookup of the name, and the host asked only for what
// changes. False (with the error set) when the handle is no such file or the host
// refuses; the name is then as it was.
bool SetFileAttributesByHandle(HANDLE file, DWORD attributes);
// While one is open, a written host file's close keeps its descriptor instead of
// waiting for the disk; Finish brings all of them to the disk (and so do the closes
// every few thousand files). On a local disk file system that is one syncfs, and each
// file is synced on its own only when that reports an error; elsewhere (an old kernel,
// FUSE, a network file system) each file's write-back starts at its close and each is
// synced. A file whose sync or close fails there is removed, as a failed close removes
// a partial copy, and Finish returns false with the error set; so it does for an error
// that the syncfs reports and no file owns. The one that ends the outermost batch
// syncs; batches do not cross threads.
class HostSyncBatch {
 public:
  HostSyncBatch();
  ~HostSyncBatch();
  HostSyncBatch(const HostSyncBatch&) = delete;
  HostSyncBatch& operator=(const HostSyncBatch&) = delete;
  bool Finish();

 private:
  bool open = true;
};
// Tests only: the calls a sync batch reaches the disk with, in place of syncfs and
// fdatasync (nullptr: the real ones); each sets errno when it fails.
struct HostSyncCalls {
  int (*syncFs)(int fd);
  int (*syncFile)(int fd);
};
void SetHostSyncCallsForTest(const HostSyncCalls* calls);
// Tests only: the way every file system of a batch is synced, whatever it is: file by
// file (as on a kernel whose syncfs reports no errors, or FUSE), or whole by syncfs.
enum class HostSyncWay { Auto, PerFile, Whole };
void SetHostSyncWayForTest(HostSyncWay way);
// While one lives on this thread, a wildcard search reports a plain file or a
// directory that the host's listing names as such with its name and the directory
// bit only (no size, times or other attributes): for a walk that counts entries.
// Any other entry (a link, a device, a type the listing leaves open) is reported
// whole, as ever, so the same entries come.
class CountingSearch {
 public:
  CountingSearch();
  ~CountingSearch();
  CountingSearch(const CountingSearch&) = delete;
  CountingSearch& operator=(const CountingSearch&) = delete;

 private:
  bool previous;
};
// True when inner names the same directory as outer or one inside it, aliases
// (other letters, symbolic links, case variants on the way) included. Inner's own
// last name is taken exactly, as a directory made there would be; a missing inner is
// judged by its deepest existing ancestor.
bool IsSameOrInside(LPCSTR outer, LPCSTR inner);

// The "A" calls take names in UTF-8, the host's own encoding: these pass them
// through unchanged, bytes that are not UTF-8 included.
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);
// Whether the whole text is UTF-8.
bool IsUtf8(const std::string& text);
// UTF-8 <-> UTF-16 (the native string routines); '?' for a byte that is not
// UTF-8 or a lone surrogate.
std::u16string AnsiToUtf16(const std::string& ansi);
std::string Utf16ToAnsi(const std::u16string& utf16);

// Windows wildcard matching of one name, without case (the rules of FindFirstFileA).
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Whether the Windows-path "A" calls keep hidden/system/archive for this host
// directory (it has user extended attributes).
bool KeepsDosAttributes(const std::string& hostDir);

}  // namespace platform
