// The ext2 file class of the file-access interface: each operation maps onto the
// partition's EXT2_FILESYSTEM, taken with the volume lock for as long as needed.
#include "fs/ext2/Ext2File.h"

#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/core/Timer.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/Wildcard.h"
#include "engine/fileaccess/FileSystemUse.h"
#include "fs/ext2/Ext2Check.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

constexpr u32 kAccessRead = FILE_ACCESS_READ | FILE_ACCESS_OPENED;
constexpr u32 kAccessReadWrite = FILE_ACCESS_WRITE | FILE_ACCESS_OPENED;

// A directory's bytes written as a file's may move any name.
EXT2_FILESYSTEM* KeptNames(EXT2_FILESYSTEM* v, EXT2_FILE_HOLDER* f) {
  if (!v || !f || !LINUX_S_ISDIR(ext2fs_file_get_inode(f->file)->i_mode)) return v;
  v->DropNames();
  return nullptr;
}

// The disk blocks of logical blocks [first, first + n) of a block-mapped file, as the
// library's reads map them: 0 for a hole (read as zeros). false when the map cannot be
// read; the library's own read then meets the failure.
bool MapBlocks(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, u64 first, u64 n,
               std::vector<blk64_t>& phys) {
  phys.assign(static_cast<size_t>(n), 0);
  std::vector<char> work(static_cast<size_t>(fs->blocksize) * 2);
  for (u64 i = 0; i < n; ++i) {
    int flags = 0;
    blk64_t b = 0;
    if (ext2fs_bmap2(fs, ino, inode, work.data(), 0, static_cast<blk64_t>(first + i), &flags, &b))
      return false;
    if (!(flags & BMAP_RET_UNINIT)) phys[i] = b;
  }
  return true;
}

// Whole blocks of a file opened for reading, from pos (a block boundary): each run of
// consecutive disk blocks in one channel read straight into out, instead of the
// library's one block at a time through its buffer. The data passes the caches as
// the library's data reads do. false leaves the file where it was, for the library's
// read of the same bytes to answer (a failure, whatever it is, is reported as that
// read reports it).
bool ReadWholeBlocks(ext2_file_t file, u64 pos, u64 blocks, char* out) {
  ext2_filsys fs = ext2fs_file_get_fs(file);
  ext2_inode* inode = ext2fs_file_get_inode(file);
  const u64 bs = fs->blocksize;
  // Past 2^31 blocks the library refuses offsets of some maps: its read answers.
  if ((inode->i_flags & (EXT4_INLINE_DATA_FL | EXT4_EXTENTS_FL)) ||
      !ext2fs_inode_has_valid_blocks2(fs, inode) ||
      pos / bs + blocks > (1ull << 31))
    return false;
  std::vector<blk64_t> phys;
  if (!MapBlocks(fs, ext2fs_file_get_inode_num(file), inode, pos / bs, blocks, phys)) return false;
  EXT2_DATA_READ_SCOPE data(true);
  constexpr u64 kMaxRun = 8192;
  for (u64 i = 0; i < blocks;) {
    u64 run = 1;
    if (phys[i] == 0) {
      while (i + run < blocks && phys[i + run] == 0) ++run;
      std::memset(out + i * bs, 0, static_cast<size_t>(run * bs));
    } else {
      while (i + run < blocks && run < kMaxRun && phys[i + run] == phys[i] + run) ++run;
      if (io_channel_read_blk64(fs->io, phys[i], static_cast<int>(run), out + i * bs)) return false;
    }
    i += run;
  }
  __u64 at = 0;
  return ext2fs_file_llseek(file, pos + blocks * bs, EXT2_SEEK_SET, &at) == 0;
}

bool SameStamp(const DATE_REC& a, const TIME_REC& at, const DATE_REC& b, const TIME_REC& bt) {
  return a.year == b.year && a.month == b.month && a.day == b.day && at.hour == bt.hour &&
         at.minute == bt.minute && at.second == bt.second && at.hundredths == bt.hundredths;
}

}  // namespace

void EXT2_SEARCH_TIMES::Within(s64 second) {
  if (second != now) Forget();
  now = second;
}

void EXT2_SEARCH_TIMES::Forget() {
  count = 0;
  next = 0;
}

u64 EXT2_SEARCH_TIMES::FileTime(const DATE_REC& date, const TIME_REC& time) {
  for (u32 i = 0; i < count; ++i)
    if (SameStamp(held[i].date, held[i].time, date, time)) return held[i].fileTime;
  const u64 fileTime = DateTimeToFileTime(&date, &time);
  held[next] = STAMP{date, time, fileTime};
  next = (next + 1) % kHeld;
  if (count < kHeld) ++count;
  return fileTime;
}

ZKEXT2_FILE::ZKEXT2_FILE()
    : fileSystem(nullptr), openFile(nullptr), logHandle(-1), lockNotOurs(0), useCount(0),
      searchList(nullptr), searchPosition(DIR_POSITION_NONE) {
  kind = FILE_KIND_EXT2;
}

ZKEXT2_FILE::~ZKEXT2_FILE() {
  if (openFile) {
    (void)ext2FileClose(openFile);  // a destructor has nowhere to report: Close does
    openFile = nullptr;
  }
  if (fileSystem && writeBehind) (void)fileSystem->EndWriteBehind();
  delete searchList;
  searchList = nullptr;
  while (useCount) (void)UnInitFileSystem();
}

ZKSTATUS ZKEXT2_FILE::Init(const char* newPath, u32 flags, PART_INFO* pi, const char* stream) {
  return InitWithoutStreams(newPath, flags, pi, stream, FILE_KIND_EXT2, ZK_BAD_PARAMETER);
}

ZKSTATUS ZKEXT2_FILE::SlashPath(char* text) {
  if (!text) return ZK_BAD_PARAMETER;
  for (; *text; ++text)
    if (*text == '\\') *text = '/';
  return ZK_OK;
}

// A path's text after its drive ("X:" at its very start). A ":" anywhere else is part
// of a name, which ext2 allows: skipping to it would name a file from the root.
const char* ZKEXT2_FILE::AfterDrive(const char* path) {
  return GetPathDriveLetter(path) != '*' ? path + 2 : path;
}

std::string ZKEXT2_FILE::MakePath(const char* path) {
  if (!path) return std::string();
  std::string out = AfterDrive(path);
  (void)SlashPath(out.data());  // always ZK_OK for a buffer
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void ZKEXT2_FILE::SplitPath(const char* path, std::string& dir, std::string& name) {
  name = MakePath(path);
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    dir.assign(name, 0, slash);
    name.erase(0, slash + 1);
  } else {
    dir.clear();
  }
}

ZKSTATUS ZKEXT2_FILE::SplitPattern(const char* path, std::string& dir, std::string& pattern) {
  if (!path) return ZK_BAD_PARAMETER;
  const char* p = AfterDrive(path);
  const char* last = std::strrchr(p, '\\');
  if (!last) return ZK_BAD_PARAMETER;
  pattern = last + 1;
  if (last == p) dir.assign(1, '\\');
  else dir.assign(p, static_cast<size_t>(last - p));
  const size_t star = pattern.find("*.*");
  if (star != std::string::npos) pattern.erase(star + 1, 2);
  return SlashPath(dir.data());
}

ZKSTATUS ZKEXT2_FILE::InitFileSystem() {
  static TIMER_SITE site("Ext-InitFileSystem");
  return BeginFileSystemUse(site, partition, useCount, fileSystem, logHandle, lockNotOurs);
}

ZKSTATUS ZKEXT2_FILE::UnInitFileSystem() {
  return EndFileSystemUse(useCount, fileSystem, logHandle, lockNotOurs);
}

ZKSTATUS ZKEXT2_FILE::Open() {
  const u32 m = openFlags & FILE_MODE_MASK_ENGINE;
  const std::string full = MakePath(path);
  bool create = false, seekEnd = false, failIfExists = false;
  u32 newAccess = kAccessReadWrite;
  switch (m) {
    case FILE_OPEN_READ:
      newAccess = kAccessRead;
      break;
    case FILE_OPEN_READWRITE:
      break;
    case FILE_OPEN_APPEND:
      seekEnd = true;
      break;
    case FILE_OPEN_CREATE_APPEND:
      create = seekEnd = true;
      break;
    case FILE_OPEN_CREATE_NEW:
      create = failIfExists = true;
      break;
    case FILE_OPEN_CREATE_ALWAYS:
      create = true;
      break;
    default:
      DbgPrintf("Unsupported open mode: 0x%lX\n", static_cast<unsigned long>(openFlags));
      return ZK_BAD_PARAMETER;
  }
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  // A file written inside an operation of many files: its inode's writes (new inode,
  // size, times, mode) reach the disk as one, by its close, after its data and before
  // its name.
  const bool behind = lockNotOurs && m != FILE_OPEN_READ;
  if (behind) fileSystem->BeginWriteBehind();
  if (create) {
    std::string dir, name;
    SplitPath(path, dir, name);
    rc = fileSystem->CreateFile(name.c_str(), dir.c_str());
    if (rc == ZK_FILE_EXISTS && !failIfExists) rc = ZK_OK;
  }
  EXT2_FILE_HOLDER* f = nullptr;
  if (rc == ZK_OK) rc = fileSystem->OpenFile(full.c_str(), &f, m != FILE_OPEN_READ);
  if (rc != ZK_OK) {
    // What a failed create undid reaches the disk as it would have.
    if (behind) (void)fileSystem->EndWriteBehind();  // already failing: the first status stands
    (void)UnInitFileSystem();  // already failing: the first status stands
    return rc;
  }
  openFile = f;
  access = newAccess;
  position = 0;
  writeBehind = behind;
  if (seekEnd) {
    rc = Seek(0, 0, FILE_SEEK_END);
    if (rc != ZK_OK) {
      (void)Close(0, nullptr);  // already failing: the first status stands
      return rc;
    }
  }
  return ZK_OK;
}

ZKSTATUS ZKEXT2_FILE::Close(u32, u8**) {
  ZKSTATUS rc = ZK_OK;
  if (openFile) {
    // The file's data and inode, and the flush, move no name.
    EXT2_KEEP_NAMES keep((access & FILE_ACCESS_WRITE) ? KeptNames(fileSystem, openFile) : fileSystem);
    rc = fileSystem ? ext2FileClose(openFile) : ZK_FILE_CLOSE_FAILED;
    openFile = nullptr;
    // A written file's blocks and inodes are counted on the volume before the close
    // reports (the file-access close flushes the disk after it). Under a lock held for
    // an operation of many files (a tree), the file is whole on the disk at its close
    // and the counts follow at the operation's end.
    if (fileSystem && (access & FILE_ACCESS_WRITE)) {
      ZKSTATUS flushed = lockNotOurs ? fileSystem->SettleHeld() : fileSystem->Flush();
      if (rc == ZK_OK) rc = flushed;
    }
    if (fileSystem && writeBehind) {
      ZKSTATUS ended = fileSystem->EndWriteBehind();
      if (rc == ZK_OK) rc = ended;
    }
    writeBehind = false;
  }
  access = 0;
  ZKSTATUS release = useCount ? UnInitFileSystem() : ZK_OK;
  return rc != ZK_OK ? rc : release;
}

namespace {
// The size the check's first pass holds for the largest a block map can address.
bool SizePastBlockMap(EXT2_FILE_HOLDER* f, u64 size) {
  const ext2_filsys fs = f && f->file ? ext2fs_file_get_fs(f->file) : nullptr;
  return fs && size > ext2LargestFileSize(fs->blocksize);
}
}  // namespace

ZKSTATUS ZKEXT2_FILE::Read(void* buffer, u32 count, u32* read) {
  if (!fileSystem || !openFile || !read || !buffer) return ZK_BAD_PARAMETER;
  *read = 0;
  const u64 pos = ext2FileGetPosition(openFile);
  const u64 size = ext2FileGetSize(openFile);
  if (SizePastBlockMap(openFile, size)) return ZK_INODE_INCORRECT_SIZE_FIELD;
  ZKSTATUS result = ZK_OK;
  u32 want = count;
  if (pos > size) return ZK_FILE_SEEK_FAILED;
  if (pos + count > size) {
    want = static_cast<u32>(size - pos);
    result = ZK_FILE_SHORT_READ;
  }
  if (want == 0) return result;
  ZKSTATUS readError = ZK_OK;
  u32 done = 0;
  // A file opened for reading (no bytes of its own buffered) in whole-block runs;
  // under IRE each failed block keeps its own line, and a remap its own way.
  ext2_file_t file = openFile->file;
  const u32 bs = ext2fs_file_get_fs(file)->blocksize;
  const u32 head = static_cast<u32>((bs - pos % bs) % bs);
  if (!(access & FILE_ACCESS_WRITE) && want >= head + 2 * bs && !SwIsSet(SW_IRE) &&
      !ext2RemapActive()) {
    if (head) readError = ext2FileRead(openFile, buffer, head);
    const u32 middle = (want - head) / bs * bs;
    if (readError == ZK_OK && ReadWholeBlocks(file, pos + head, middle / bs, static_cast<char*>(buffer) + head))
      done = head + middle;
    else if (readError == ZK_OK)
      done = head;
  }
  if (readError == ZK_OK && done < want)
    readError = ext2FileRead(openFile, static_cast<char*>(buffer) + done, want - done);
  if (readError != ZK_OK) {
    result = ZK_FILE_READ_FAILED;
  } else {
    *read = want;
    position += want;
  }
  if (result != ZK_OK && result != ZK_FILE_SHORT_READ) {
    DbgPrintf("ZKEXT2_FILE::Read - Error %lu,%lu reading from file %s.\n",
              static_cast<unsigned long>(result), static_cast<unsigned long>(readError),
              path ? path : "");
    DbgPrintf("   ulReadSize:  %lu\n   (ULONG)TempReadSize:  %lu\n",
              static_cast<unsigned long>(count), static_cast<unsigned long>(want));
    return readError != ZK_OK ? readError : result;
  }
  return result;
}

ZKSTATUS ZKEXT2_FILE::Write(const void* buffer, u32 count, u32* written) {
  if (!fileSystem || !openFile || !written || !(access & FILE_ACCESS_WRITE)) return ZK_BAD_PARAMETER;
  *written = 0;
  EXT2_KEEP_NAMES keep(KeptNames(fileSystem, openFile));
  EXT2_ALLOC_SCOPE order(fileSystem);
  if (ext2FileWrite(openFile, buffer, count) != ZK_OK) return ZK_FILE_WRITE_FAILED;
  *written = count;
  position += count;
  return ZK_OK;
}

ZKSTATUS ZKEXT2_FILE::Seek(u32 offsetLow, s32 offsetHigh, u32 origin) {
  if (!fileSystem || !openFile) return ZK_BAD_PARAMETER;
  // Positions are 64-bit: files of ext2 pass 4 GiB.
  const s64 offset = static_cast<s64>((static_cast<u64>(static_cast<u32>(offsetHigh)) << 32) | offsetLow);
  const s64 size = static_cast<s64>(ext2FileGetSize(openFile));
  s64 target;
  switch (origin) {
    case FILE_SEEK_BEGIN:
      target = offset;
      break;
    case FILE_SEEK_CURRENT:
      target = static_cast<s64>(position) + offset;
      break;
    case FILE_SEEK_END:
      target = size + offset;
      if (target > size) return ZK_FILE_SEEK_FAILED;
      break;
    default:
      return ZK_BAD_PARAMETER;
  }
  if (target < 0) return ZK_FILE_SEEK_FAILED;
  ZKSTATUS rc = ext2FileSeek(openFile, static_cast<u64>(target));
  if (rc != ZK_OK) return rc;
  position = static_cast<u64>(target);
  return ZK_OK;
}

ZKSTATUS ZKEXT2_FILE::GetPosition(u64* out) {
  if (!fileSystem || !openFile || !out) return ZK_BAD_PARAMETER;
  *out = ext2FileGetPosition(openFile);
  return ZK_OK;
}

ZKSTATUS ZKEXT2_FILE::Size(u64* out) {
  if (!fileSystem || !openFile || !out) return ZK_BAD_PARAMETER;
  *out = ext2FileGetSize(openFile);
  // Written over, such a file takes a size of its own; read, it has none.
  if (!(access & FILE_ACCESS_WRITE) && SizePastBlockMap(openFile, *out)) {
    *out = 0;
    return ZK_INODE_INCORRECT_SIZE_FIELD;
  }
  return ZK_OK;
}

ZKSTATUS ZKEXT2_FILE::SetSize(u32 sizeLow, u32 sizeHigh) {
  if (!fileSystem || !openFile) return ZK_BAD_PARAMETER;
  if (!(access & FILE_ACCESS_WRITE)) return ZK_BAD_PARAMETER;
  EXT2_KEEP_NAMES keep(KeptNames(fileSystem, openFile));
  return ext2FileSetSize(openFile, static_cast<u64>(sizeHigh) << 32 | sizeLow);
}

ZKSTATUS ZKEXT2_FILE::Settle(ZKSTATUS rc) {
  ZKSTATUS flushed = fileSystem->Flush();
  ZKSTATUS synced = zkLogFlush(partition);
  if (rc != ZK_OK) return rc;
  return flushed != ZK_OK ? flushed : synced;
}

ZKSTATUS ZKEXT2_FILE::OpenForQuery(bool* opened) {
  *opened = false;
  if (openFile) return ZK_OK;
  const u32 saved = openFlags;
  openFlags = FILE_OPEN_READ;
  ZKSTATUS rc = Open();
  openFlags = saved;
  if (rc == ZK_OK) *opened = true;
  return rc;
}

ZKSTATUS ZKEXT2_FILE::GetAttributes(u32* attributes) {
  if (!attributes) return ZK_BAD_PARAMETER;
  *attributes = 0;
  bool opened = false;
  ZKSTATUS rc = OpenForQuery(&opened);
  if (rc != ZK_OK) return rc;
  rc = ext2FileGetAttributes(openFile, attributes);
  if (opened) {
    ZKSTATUS c = Close(0, nullptr);
    if (rc == ZK_OK) rc = c;
  }
  return rc;
}

ZKSTATUS ZKEXT2_FILE::SetAttributes(u32 attributes) {
  bool opened = false;
  ZKSTATUS rc = OpenForQuery(&opened);
  if (rc != ZK_OK) return rc;
  {
    EXT2_KEEP_NAMES keep(fileSystem);
    rc = fileSystem->ReadOnly() ? ZK_WRITE_PROTECTED : ext2FileSetAttributes(openFile, attributes);
    // A file open for writing settles when it is closed.
    if (!(access & FILE_ACCESS_WRITE)) rc = Settle(rc);
  }
  if (opened) {
    ZKSTATUS c = Close(0, nullptr);
    if (rc == ZK_OK) rc = c;
  }
  return rc;
}

ZKSTATUS ZKEXT2_FILE::GetDateTime(u64* creation, u64* lastAccess, u64* modification, u64* fourth) {
  bool opened = false;
  ZKSTATUS rc = OpenForQuery(&opened);
  if (rc != ZK_OK) return rc;
  rc = fileSystem->GetFileTimes(openFile, creation, lastAccess, modification, fourth);
  if (opened) {
    ZKSTATUS c = Close(0, nullptr);
    if (rc == ZK_OK) rc = c;
  }
  return rc;
}

ZKSTATUS ZKEXT2_FILE::SetDateTime(u64 creation, u64 lastAccess, u64 modification, u64) {
  bool opened = false;
  ZKSTATUS rc = OpenForQuery(&opened);
  if (rc != ZK_OK) return rc;
  {
    EXT2_KEEP_NAMES keep(fileSystem);
    rc = fileSystem->SetFileTimes(openFile, creation, lastAccess, modification);
    if (!(access & FILE_ACCESS_WRITE)) rc = Settle(rc);
  }
  if (opened) {
    ZKSTATUS c = Close(0, nullptr);
    if (rc == ZK_OK) rc = c;
  }
  return rc;
}

ZKSTATUS ZKEXT2_FILE::Rename(const char* newPath, u32, char*) {
  if (!newPath) return ZK_BAD_PARAMETER;
  std::string oldDir, oldName, newDir, newName;
  SplitPath(path, oldDir, oldName);
  SplitPath(newPath, newDir, newName);
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  rc = Settle(fileSystem->RenameFile(oldName.c_str(), oldDir.c_str(), newName.c_str(), newDir.c_str()));
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

ZKSTATUS ZKEXT2_FILE::IsDirectory() {
  u32 attributes = 0;
  ZKSTATUS rc = GetAttributes(&attributes);
  if (rc != ZK_OK) return rc;
  return (attributes & ZK_ATTR_DIRECTORY) ? ZK_OK : ZK_NOT_DIRECTORY;
}

ZKSTATUS ZKEXT2_FILE::CreateDir() {
  std::string dir, name;
  SplitPath(path, dir, name);
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  rc = Settle(fileSystem->CreateDirectory(dir.c_str(), name.c_str()));
  if (rc == ZK_DIR_EXISTS) rc = ZK_FILE_EXISTS;
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

ZKSTATUS ZKEXT2_FILE::Delete() {
  std::string dir, name;
  SplitPath(path, dir, name);
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  rc = Settle(fileSystem->DeleteEntry(dir.c_str(), name.c_str()));
  if (rc != ZK_OK) DbgPrintf("ZKEXT2_FILE::Delete: ERROR! DeleteFile failed. zkRet == %d\n", static_cast<u32>(rc));
  ZKSTATUS release = UnInitFileSystem();
  return rc != ZK_OK ? rc : release;
}

ZKSTATUS ZKEXT2_FILE::RemoveDir() {
  if (!path) return ZK_BAD_PARAMETER;
  const std::string full = MakePath(path);
  // The root has no entry to remove.
  if (full.empty()) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = IsDirectory();
  if (rc != ZK_OK) return rc;
  DIR_LIST* list = new (std::nothrow) DIR_LIST;
  if (!list) return ZK_NO_MEMORY;
  rc = ListMatching(full.c_str(), "*", list);
  const u32 left = list->GetCount();
  delete list;
  if (rc != ZK_OK) return rc;
  if (left) return ZK_DIR_NOT_EMPTY;
  return Delete();
}

ZKSTATUS ZKEXT2_FILE::ListMatching(const char* dir, const char* pattern, DIR_LIST* out) {
  if (!dir || !pattern || !out) return ZK_BAD_PARAMETER;
  out->SetDetailsWanted(1);
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  searchBlockSize = fileSystem->Handle() ? fileSystem->Handle()->blocksize : 0;
  // Filtered as the entries come: the names as a search's record holds them.
  rc = fileSystem->ReadDirectoryMatching(out, dir, pattern, sizeof(FILE_FIND_INFO::name));
  ZKSTATUS release = UnInitFileSystem();
  return rc == ZK_OK ? release : rc;
}

ZKSTATUS ZKEXT2_FILE::FSFindFirst(const char* pattern, FILE_FIND_INFO* info, u32) {
  if (!pattern || !info) return ZK_BAD_PARAMETER;
  FSFindClose();
  std::string dir, wild;
  ZKSTATUS rc = SplitPattern(pattern, dir, wild);
  if (rc != ZK_OK) return rc;
  const std::string full = MakePath(dir.c_str());
  searchList = new (std::nothrow) DIR_LIST;
  if (!searchList) return ZK_NO_MEMORY;
  rc = ListMatching(full.c_str(), wild.c_str(), searchList);
  searchPosition = 0;
  if (rc == ZK_OK) rc = FSFindNext(info);
  if (rc != ZK_OK && rc != ZK_AT_END) FSFindClose();
  return rc;
}

ZKSTATUS ZKEXT2_FILE::FSFindNext(FILE_FIND_INFO* info) {
  if (!info || !searchList || searchPosition == DIR_POSITION_NONE ||
      searchPosition > searchList->GetCount())
    return ZK_BAD_PARAMETER;
  if (searchPosition == searchList->GetCount()) return ZK_AT_END;
  std::memset(info, 0, sizeof *info);
  DATE_REC md{}, cd{}, ad{};
  TIME_REC mt{}, ct{}, at{};
  u64 size = 0;
  ZKSTATUS rc = searchList->GetAt(searchPosition, info->name, sizeof info->name, &info->attributes,
                                  &size, &md, &mt, nullptr, &cd, &ct, &ad, &at);
  if (rc != ZK_OK) return rc;
  info->size = size;
  const u32 type = (info->attributes >> 16) & 0xF000;
  info->special = type != 0x8000 && type != 0x4000;
  // A size past what the block map addresses would read holes up to it.
  if (type == 0x8000 && searchBlockSize && size > ext2LargestFileSize(searchBlockSize))
    info->fault = ZK_INODE_INCORRECT_SIZE_FIELD;
  searchTimes.Within(std::time(nullptr));
  info->creationTime = cd.month ? searchTimes.FileTime(cd, ct) : 0;
  info->modificationTime = md.month ? searchTimes.FileTime(md, mt) : 0;
  info->lastAccessTime = ad.month ? searchTimes.FileTime(ad, at) : 0;
  ++searchPosition;
  return ZK_OK;
}

void ZKEXT2_FILE::FSFindClose() {
  searchTimes.Forget();
  delete searchList;
  searchList = nullptr;
  searchPosition = DIR_POSITION_NONE;
}
