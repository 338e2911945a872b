// Base class of every open file and the choice of the file object for a path.
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Open-flags word.
constexpr u32 FILE_INIT_ONLY = 0x0001;       // make the object, do not open the file
constexpr u32 FILE_OPEN_READ = 0x0002;
constexpr u32 FILE_OPEN_READWRITE = 0x0004;
constexpr u32 FILE_OPEN_APPEND = 0x0008;
constexpr u32 FILE_OPEN_CREATE_APPEND = 0x0010;
constexpr u32 FILE_OPEN_CREATE_NEW = 0x0020;
constexpr u32 FILE_OPEN_CREATE_ALWAYS = 0x0040;
constexpr u32 FILE_ENGINE_IO = 0x0100;       // never hand the file to Windows
constexpr u32 FILE_COPY_MARK = 0x1000;       // set by the copy on both its files
constexpr u32 FILE_OPEN_ALT_MARK = 0x2000;
constexpr u32 FILE_COPY_DEST = 0x20000;      // set by the copy on its destination
constexpr u32 FILE_RECURSE = 0x800;          // tree operations: into subdirectories

constexpr u32 FILE_MODE_MASK_ENGINE = 0x7F;
constexpr u32 FILE_MODE_MASK_WIN32 = 0x17F;

// Access word.
constexpr u32 FILE_ACCESS_READ = 0x1000000;
constexpr u32 FILE_ACCESS_WRITE = 0x2000000;
constexpr u32 FILE_ACCESS_MODIFIED = 0x4000000;
constexpr u32 FILE_ACCESS_OPENED = 0x1000;

// Kinds.
constexpr u32 FILE_KIND_WIN32 = 1;
constexpr u32 FILE_KIND_FAT = 2;
constexpr u32 FILE_KIND_NTFS = 4;
constexpr u32 FILE_KIND_CACHE = 8;
constexpr u32 FILE_KIND_EXT2 = 16;

// Seek origins.
constexpr u32 FILE_SEEK_BEGIN = 0x200000;
constexpr u32 FILE_SEEK_CURRENT = 0x100000;
constexpr u32 FILE_SEEK_END = 0x400000;

// Engine file-attribute word.
constexpr u32 ZK_ATTR_READONLY = 0x01;
constexpr u32 ZK_ATTR_HIDDEN = 0x02;
constexpr u32 ZK_ATTR_SYSTEM = 0x04;
constexpr u32 ZK_ATTR_DIRECTORY = 0x10;
constexpr u32 ZK_ATTR_ARCHIVE = 0x20;
constexpr u32 ZK_ATTR_COMPRESSED = 0x40;
constexpr u32 ZK_ATTR_ENCRYPTED = 0x80;
constexpr u32 ZK_ATTR_SPARSE = 0x400;

// Status codes of the file classes.
// Named in engine/core/StatusCodes.h: ZK_NOT_SUPPORTED, ZK_NO_MEMORY, ZK_BAD_PARAMETER,
// ZK_AT_END, ZK_ACCESS, ZK_FILE_EXISTS, ZK_FILE_OPEN_FAILED, ZK_FILE_CREATE_FAILED,
// ZK_FILE_CLOSE_FAILED, ZK_FILE_READ_FAILED, ZK_FILE_SHORT_READ, ZK_FILE_WRITE_FAILED,
// ZK_FILE_SHORT_WRITE, ZK_FILE_SEEK_FAILED, ZK_FILE_SIZE_FAILED, ZK_SET_ATTR_FAILED,
// ZK_GET_ATTR_FAILED, ZK_RENAME_FAILED, ZK_DIR_NOT_EMPTY, ZK_GET_TIME_FAILED,
// ZK_SET_TIME_FAILED, ZK_NOT_DIRECTORY, ZK_NOT_FILE, ZK_NO_DRIVE_LETTER, ZK_NO_FILE_IO,
// ZK_FILE_TOO_LARGE, ZK_PATH_NOT_FOUND, ZK_FILE_NOT_FOUND, ZK_BAD_ENTRY_NAME,
// ZK_NO_ROOM_LEFT.

// Times that SetDateTime leaves unchanged.
constexpr u64 FILE_TIME_UNCHANGED = ~0ULL;

struct FILE_FIND_INFO {
  char name[768];      // 255 UTF-16 places of a long name take up to 765 bytes in UTF-8
  char shortName[40];  // 12 characters of code page 850 take up to 36 bytes in UTF-8
  u32 attributes;      // engine word
  u64 creationTime;    // Windows file times
  u64 modificationTime;
  u64 lastAccessTime;
  u64 size;
  // Neither a file nor a directory (a link not followed, a FIFO, socket or device
  // node): tree walks neither copy nor enter it.
  u8 special;
  // A file that cannot be read as it is listed (an ext2 size past what its block map
  // addresses): its own error code, 0 when none.
  u32 fault;
};

// What the volume of a file can give it, in the volume's own allocation units.
// unitBytes 0: the class cannot tell, and nothing is refused for room. On FAT and
// ext2 the counts are the allocator's own; where they cannot be (NTFS, the host) the
// need is a lower and the room an upper bound, so that a shortfall is a real one.
struct FILE_ROOM {
  u64 unitBytes = 0;
  u64 freeUnits = 0;    // free, as the volume's allocator hands them out
  u64 heldUnits = 0;    // held by the file now, and reused when it is written over
  u64 neededUnits = 0;  // a file of the size asked takes, its map included
  u64 maxFileBytes = 0;  // the largest file its format holds there, 0 for no limit
  std::string volume;   // the host file system's mount point (the Windows class)
};

class FILE_BASE {
 public:
  FILE_BASE();
  virtual ~FILE_BASE();
  FILE_BASE(const FILE_BASE&) = delete;
  FILE_BASE& operator=(const FILE_BASE&) = delete;

  virtual ZKSTATUS Init(const char* path, u32 flags, PART_INFO* pi, const char* stream);
  virtual ZKSTATUS Open() = 0;
  virtual ZKSTATUS InitFileSystem();
  virtual ZKSTATUS UnInitFileSystem();
  virtual ZKSTATUS Close(u32 writeBack, u8** outBuffer) = 0;
  virtual ZKSTATUS Delete();
  virtual ZKSTATUS Read(void* buffer, u32 count, u32* read);
  virtual ZKSTATUS Write(const void* buffer, u32 count, u32* written);
  virtual ZKSTATUS Seek(u32 offsetLow, s32 offsetHigh, u32 origin);
  virtual ZKSTATUS GetPosition(u64* out);
  virtual ZKSTATUS Size(u64* out);
  virtual ZKSTATUS SetSize(u32 sizeLow, u32 sizeHigh);
  virtual ZKSTATUS GetAttributes(u32* attributes);
  virtual ZKSTATUS SetAttributes(u32 attributes);
  virtual ZKSTATUS GetDateTime(u64* creation, u64* lastAccess, u64* modification, u64* fourth);
  // FILE_TIME_UNCHANGED leaves a time as it is.
  virtual ZKSTATUS SetDateTime(u64 creation, u64 lastAccess, u64 modification, u64 fourth);
  virtual ZKSTATUS GetShortName(char* buffer);
  virtual ZKSTATUS SetShortName(const char* shortName);
  virtual ZKSTATUS Rename(const char* newPath, u32 setShortName, char* shortNameBuffer);
  virtual ZKSTATUS IsDirectory();
  virtual ZKSTATUS CreateDir();
  virtual ZKSTATUS RemoveDir();
  virtual ZKSTATUS Reserved(u32 a, u32 b);
  virtual ZKSTATUS FSFindFirst(const char* pattern, FILE_FIND_INFO* info, u32 value);
  virtual ZKSTATUS FSFindNext(FILE_FIND_INFO* info);
  virtual void FSFindClose();
  // The room for the file, written with size bytes from its start, on its volume;
  // the object may be open or not. The base knows nothing (unitBytes 0).
  virtual ZKSTATUS RoomFor(u64 size, FILE_ROOM* room);

  const char* GetPath() const { return path; }
  const char* GetFullPath() const { return fullPath; }
  u32 GetOpenFlags() const { return openFlags; }
  PART_INFO* GetPartition() const { return partition; }
  u64 GetCurrentPosition() const { return position; }
  u32 GetAccess() const { return access; }
  u32 GetKind() const { return kind; }
  void SetKind(u32 k) { kind = k; }

 protected:
  // Init of a class whose files have no named streams: a stream name gets the
  // class's own answer, streamAnswer; else the file is of kind fileKind.
  ZKSTATUS InitWithoutStreams(const char* path, u32 flags, PART_INFO* pi, const char* stream, u32 fileKind,
                              ZKSTATUS streamAnswer);
  // InitFileSystem for an operation that writes: a file system that refuses writes
  // (its WriteRefusal) is given back at once, with the refusal as the answer.
  // fileSystem is the class's own pointer, which InitFileSystem sets.
  template <class FS>
  ZKSTATUS InitFileSystemForWrite(FS* const& fileSystem) {
    ZKSTATUS rc = InitFileSystem();
    if (rc != ZK_OK) return rc;
    rc = fileSystem->WriteRefusal();
    if (rc != ZK_OK) (void)UnInitFileSystem();  // the refusal is the answer
    return rc;
  }

  char* path;
  u32 openFlags;
  PART_INFO* partition;
  char* fullPath;
  u64 position;
  u32 access;
  u32 kind;
};

// Path limits of the file object choice, NUL included, in bytes of the callers' text.
// A host path (one the Windows file class serves) is counted in its full form
// against the host's limit (HOST_PATH_MAX, platform/Files.h); a path on a FAT or NTFS
// partition that the engine's own file classes serve keeps MAX_PATH. A longer path
// gives 4. On ext2 and ext3 no text limit holds here: the volume counts the bytes of
// the path inside it against Linux's PATH_MAX (EXT2_MAX_PATH, 4,096 with the NUL) and
// refuses a longer one itself (505).
constexpr u32 FILE_PARTITION_PATH_MAX = 260;

// The file object for a path: the Windows file, the partition's own file class, or
// a whole-file cache (cacheCapacity > 0). usedWindows (may be none) gets 1 when the
// Windows file object was chosen. A host path with neither drive letter nor
// partition ("out/a.txt") is first made full on the drive that holds it.
ZKSTATUS InitFileAccess(FILE_BASE** out, const char* path, u32 flags, PART_INFO* pi,
                        const char* stream, u32 cacheCapacity, u8* usedWindows);
// False when InitFileAccess (no cache) cannot give the Windows file object for a
// path on this partition: its files are the partition's own. True when it may
// (always without a partition). Asks nothing of the medium.
bool MayBeWindowsFile(PART_INFO* pi, u32 flags);
// UnInitFileSystem, delete, clear the pointer; answers UnInitFileSystem's status.
ZKSTATUS ReleaseFileObject(FILE_BASE** object);
u32 IsOsVisible(const char* path, PART_INFO* pi);
// A host path with neither drive letter nor partition made full (at most size
// characters with the NUL); false with out untouched when the path needs nothing,
// or when it cannot be made full (then *failed is set when given).
bool MakeHostPathFull(const char* path, PART_INFO* pi, char* out, u32 size, bool* failed);
// Upper-cased letter when the path begins with a letter and ':', else '*'.
char GetPathDriveLetter(const char* path);
// An ext2 or ext3 partition: names that keep their case, "/" or "\\" between them, and
// paths as long as Linux takes them.
bool IsExt2Partition(const PART_INFO* pi);
// Whether the file system of a file object takes names without regard to case:
// FAT's and NTFS's do; ext2's and the host's (Linux directories hold A.txt and a.txt
// side by side) do not.
bool NamesIgnoreCase(FILE_BASE* object);
// Two names equal as such a file system compares them (ASCII letters folded).
bool EqualNames(const char* a, const char* b, bool ignoreCase);
