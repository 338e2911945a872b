// A whole file in one memory buffer: read at open, written back in one piece at close.
#include "engine/fileaccess/FileCache.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/disk/PtEdit.h"
#include "engine/fileaccess/FileAccess.h"

// Notes the capacity and allocates nothing: Open makes the buffer in its full size, and Read,
// Write, Seek and SetSize then work on that memory. Of the methods here, only Open and Close open
// the real file.
ZKCACHE_FILE::ZKCACHE_FILE(u32 cap) : buffer(nullptr), dataLength(0), capacity(cap), appendMode(0) {}

// Frees without writing back, so changes survive only if Close was called first with a word that
// asks for the write.
ZKCACHE_FILE::~ZKCACHE_FILE() { std::free(buffer); }

ZKSTATUS ZKCACHE_FILE::Init(const char* p, u32 flags, PART_INFO* pi, const char* stream) {
  if (capacity == 0) return ZK_BAD_PARAMETER;
  kind = FILE_KIND_CACHE;
  return FILE_BASE::Init(p, flags, pi, stream);
}

ZKSTATUS ZKCACHE_FILE::Open() {
  if ((openFlags & FILE_OPEN_ALT_MARK) && (openFlags & FILE_COPY_MARK)) return ZK_BAD_PARAMETER;
  u32 realFlags = openFlags;
  u32 mode;
  if (openFlags & FILE_OPEN_APPEND) {
    // The real file is only read at this point, even for appending; the appended bytes reach it
    // when Close writes the whole buffer.
    realFlags = (openFlags & ~FILE_OPEN_APPEND) | FILE_OPEN_READ;
    appendMode = 1;
    mode = FILE_OPEN_APPEND;
  } else {
    mode = openFlags & FILE_MODE_MASK_WIN32;
  }
  // The engine-I/O bit would match no case of the switch below, so it leaves mode; realFlags keeps
  // it for the open of the real file.
  mode &= ~FILE_ENGINE_IO;

  FILE_BASE* real = nullptr;
  dataLength = 0;
  ZKSTATUS ret = ZK_OK;
  // For create-always the old contents do not matter, so the real file is not opened here at all
  // and real stays null until the end.
  if (mode != FILE_OPEN_CREATE_ALWAYS) {
    ret = zkFileOpen(&real, path, realFlags, partition, nullptr, 0);
    if (ret != ZK_OK) return ret;
    u64 size = 0;
    ret = zkFileGetSize(real, &size);
    // A file larger than the capacity is refused rather than read in part, since Close would
    // otherwise write the part back over the whole.
    if (ret == ZK_OK && (size >= 0x100000000ULL || size > capacity)) ret = ZK_FILE_OPEN_FAILED;
    if (ret != ZK_OK) {
      (void)zkFileClose(real, 0, nullptr);  // already failing; nothing was written
      return ret;
    }
    dataLength = static_cast<u32>(size);
  }
  // An object opened a second time still owns its former buffer. The new one has the full capacity
  // from the start, so a write never has to move it.
  std::free(buffer);
  buffer = static_cast<u8*>(std::malloc(capacity));
  if (!buffer) {
    if (real) (void)zkFileClose(real, 0, nullptr);  // already failing; nothing was written
    return ZK_NO_MEMORY;
  }
  if (real && dataLength > 0) {
    ret = zkFileSeek(real, 0, 0, FILE_SEEK_BEGIN);
    if (ret != ZK_OK) {
      DbgPrintf("ZKCACHE_FILE::Open: Unable to seek to beginning of the file to be able to read "
                "file (zkRet == %d)\n",
                static_cast<int>(ret));
    } else {
      u32 got = 0;
      ret = zkFileRead(real, buffer, dataLength, &got);
      // A read that succeeds but brings fewer bytes than the size just asked for counts as a
      // failure; the rest of the buffer would hold no file data.
      if (ret == ZK_OK && got != dataLength) ret = ZK_FILE_READ_FAILED;
    }
  }
  if (real) (void)zkFileClose(real, 0, nullptr);  // only read: its data is in the buffer
  if (ret != ZK_OK) {
    std::free(buffer);
    buffer = nullptr;
    return ret;
  }
  position = 0;
  u32 opened = (openFlags & FILE_OPEN_ALT_MARK) ? FILE_OPEN_ALT_MARK : FILE_ACCESS_OPENED;
  switch (mode) {
    case FILE_OPEN_READ:
      access = FILE_ACCESS_READ | opened;
      break;
    case FILE_OPEN_READWRITE:
    case FILE_OPEN_CREATE_NEW:
      access = FILE_ACCESS_WRITE | opened;
      break;
    case FILE_OPEN_APPEND:
    case FILE_OPEN_CREATE_APPEND:
      position = dataLength;
      access = FILE_ACCESS_WRITE | opened;
      break;
    case FILE_OPEN_CREATE_ALWAYS:
      dataLength = 0;
      // Marked as modified at once, so that Close creates or empties the real file even when
      // nothing was written.
      access = FILE_ACCESS_WRITE | FILE_ACCESS_MODIFIED | opened;
      break;
    // Reached by a combination of mode bits or a bare FILE_INIT_ONLY; the buffer goes, so the
    // other calls see the object as not open.
    default:
      std::free(buffer);
      buffer = nullptr;
      return ZK_BAD_PARAMETER;
  }
  return ZK_OK;
}

// Writes the whole buffer over the real file when it was modified and writeBack asks for it, then
// lets go of the buffer. Any failing step gives ZK_FILE_CLOSE_FAILED. *outBuffer is set only in
// that case, and the caller then owns memory that came from malloc; without outBuffer the unsaved
// contents are freed.
ZKSTATUS ZKCACHE_FILE::Close(u32 writeBack, u8** outBuffer) {
  ZKSTATUS ret = ZK_OK;
  if (buffer && (access & FILE_ACCESS_MODIFIED) && (writeBack & ~0x10000u)) {
    PART_INFO* pi = partition;
    if (!pi) {
      char letter = GetPathDriveLetter(fullPath);
      if (letter != '*') pi = FindPartInfoByLetter(letter);
    }
    FILE_BASE* real = nullptr;
    ZKSTATUS st = zkFileOpen(&real, fullPath, FILE_OPEN_CREATE_ALWAYS, pi, nullptr, 0);
    if (st == ZK_OK) {
      u32 put = 0;
      if (dataLength > 0) st = zkFileWrite(real, buffer, dataLength, &put);
      if (st == ZK_OK && put != dataLength) st = ZK_FILE_WRITE_FAILED;
      if (st == ZK_OK) st = zkFileSetSize(real, dataLength, 0);
      // The real file is closed whatever happened before, and its status counts only if no earlier
      // step failed.
      ZKSTATUS closed = zkFileClose(real, 0, nullptr);
      if (st == ZK_OK) st = closed;
    }
    if (st != ZK_OK) {
      ret = ZK_FILE_CLOSE_FAILED;
      if (outBuffer) {
        *outBuffer = buffer;
        buffer = nullptr;
      }
    }
  }
  std::free(buffer);
  buffer = nullptr;
  access &= ~FILE_ACCESS_MODIFIED;
  return ret;
}

ZKSTATUS ZKCACHE_FILE::Read(void* out, u32 count, u32* read) {
  if (!buffer || !out || !read) return ZK_BAD_PARAMETER;
  ZKSTATUS ret = ZK_OK;
  // SetSize can cut the length below the position, and the subtraction would then wrap; such a
  // position has nothing left to read. With 100 bytes held and position 90, a read of 20 copies 10
  // and gives ZK_FILE_SHORT_READ.
  u64 left = position < dataLength ? dataLength - position : 0;
  if (count > left) {
    count = static_cast<u32>(left);
    ret = ZK_FILE_SHORT_READ;
  }
  if (count) std::memcpy(out, buffer + position, count);
  position += count;
  *read = count;
  return ret;
}

ZKSTATUS ZKCACHE_FILE::Write(const void* data, u32 count, u32* written) {
  if (!buffer || !data || !written || !(access & FILE_ACCESS_WRITE)) return ZK_BAD_PARAMETER;
  // All or nothing: at capacity 100 and position 90, a write of 20 is refused and copies no byte.
  // The sum is made in 64 bits and cannot wrap.
  if (position + count > capacity) {
    *written = 0;
    return ZK_FILE_WRITE_FAILED;
  }
  if (count) std::memcpy(buffer + position, data, count);
  position += count;
  if (position > dataLength) dataLength = static_cast<u32>(position);
  access |= FILE_ACCESS_MODIFIED;
  *written = count;
  return ZK_OK;
}

// Takes the offset as an unsigned distance forward from the origin and refuses a target past the
// data, so from the end only offset 0 is accepted. A failed seek leaves the position as it was.
ZKSTATUS ZKCACHE_FILE::Seek(u32 offsetLow, s32 offsetHigh, u32 origin) {
  if (!buffer) return ZK_BAD_PARAMETER;
  if (offsetHigh > 0) return ZK_FILE_SEEK_FAILED;
  u64 target;
  switch (origin) {
    case FILE_SEEK_BEGIN:
      target = offsetLow;
      break;
    case FILE_SEEK_CURRENT:
      target = position + offsetLow;
      break;
    case FILE_SEEK_END:
      target = static_cast<u64>(dataLength) + offsetLow;
      if (target > 0xFFFFFFFFULL) return ZK_FILE_SEEK_FAILED;
      break;
    default:
      return ZK_BAD_PARAMETER;
  }
  if (target > dataLength) return ZK_FILE_SEEK_FAILED;
  position = target;
  return ZK_OK;
}

ZKSTATUS ZKCACHE_FILE::GetPosition(u64* out) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = position;
  return ZK_OK;
}

ZKSTATUS ZKCACHE_FILE::Size(u64* out) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = dataLength;
  return ZK_OK;
}

ZKSTATUS ZKCACHE_FILE::SetSize(u32 sizeLow, u32 sizeHigh) {
  if (!buffer || sizeHigh != 0 || sizeLow >= capacity) return ZK_BAD_PARAMETER;
  if (sizeLow != dataLength) {
    dataLength = sizeLow;
    access |= FILE_ACCESS_MODIFIED;
  }
  return ZK_OK;
}

ZKSTATUS ZKCACHE_FILE::GetAttributes(u32*) { return ZK_OK; }
ZKSTATUS ZKCACHE_FILE::SetAttributes(u32) { return ZK_OK; }
