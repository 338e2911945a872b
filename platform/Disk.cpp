// "\\.\PhysicalDriveN" over the ZK_DISKS entries: whole-sector pread/pwrite at the
// handle's file pointer.
#include "platform/Disk.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Config.h"
#include "platform/Faults.h"
#include "platform/Internal.h"
#include "platform/MemoryDisk.h"

namespace platform {
namespace {

// One open disk handle, backed either by fd or by memory (fd then stays -1). position and size
// count bytes of the disk as served, synthetic track included; the image itself is addressed at
// position - shift.
struct DiskObject : Object {
  DiskObject() : Object(ObjKind::Disk) {}
  // The last flush of the written data, reported to whoever closes the disk.
  bool Close() override {
    // A memory disk, or a disk already closed, has nothing to flush.
    if (fd < 0) return true;
    // The flush has to come before close(): afterwards there is no descriptor left through which a
    // failed write could be reported.
    bool ok = !unflushed || Flush(fd);
    unflushed = false;
    // Linux has released the descriptor even when close() reports EINTR, so that is neither a
    // failure nor a reason to call it again.
    if (close(fd) != 0 && errno != EINTR) ok = false;
    // Keeps the destructor from closing the same number a second time, when it may already belong
    // to another file.
    fd = -1;
    if (!ok) SetLastError(ERROR_WRITE_FAULT);
    return ok;
  }
  // Covers an object dropped without Close, as when CreateFileA gets no handle for it. It reports
  // nothing and does not flush.
  ~DiskObject() override {
    if (fd >= 0) close(fd);
  }
  // A medium that takes no flush has nothing waiting.
  static bool Flush(int fd) { return fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS; }
  int fd = -1;
  u32 number = 0;
  bool readOnly = false;  // the entry
  bool canWrite = false;  // the handle was opened for writing
  bool blockDevice = false;
  u64 size = 0;           // bytes, whole sectors, the synthetic track included
  std::shared_ptr<MemoryDisk> memory;  // instead of fd
  // A disk without a partition table: the bytes of the synthetic first track put
  // before the image (0: none) and its first sector.
  u64 shift = 0;
  // Meaningful only while shift is not 0.
  u8 mbr[kSectorSize] = {};
  // Seek may leave this past the end or off a sector boundary; ReadFile and WriteFile check it
  // when they use it.
  u64 position = 0;
  // Bytes written since writeback was last started, and their span.
  u64 unstarted = 0;
  // Offsets in the image, without shift, since they go straight to sync_file_range.
  u64 spanFirst = 0, spanEnd = 0;
  bool unflushed = false;  // written since the last flush
};

// Large writes start their writeback as they go, so that the flush at the end of the
// command finds most of the data already on its way.
constexpr u64 kWritebackChunk = 2ull << 20;

// Gathers written ranges into one span until 2 MiB have been written, then starts writeback for
// the whole span. Writes of 1 MiB at 0 and 1 MiB at 10 MiB reach the limit together and start the
// span from 0 to 11 MiB, the gap included.
void NoteWritten(DiskObject& d, u64 offset, u64 bytes) {
  if (d.unstarted == 0) {
    d.spanFirst = offset;
    d.spanEnd = offset + bytes;
  } else {
    if (offset < d.spanFirst) d.spanFirst = offset;
    if (offset + bytes > d.spanEnd) d.spanEnd = offset + bytes;
  }
  d.unstarted += bytes;
  if (d.unstarted < kWritebackChunk) return;
  // Only starts the writes; a failure shows at the flush, which waits for them.
  (void)sync_file_range(d.fd, static_cast<off_t>(d.spanFirst),
                        static_cast<off_t>(d.spanEnd - d.spanFirst), SYNC_FILE_RANGE_WRITE);
  // Zero also marks the span as empty, so the next write begins a new one.
  d.unstarted = 0;
}

// "\\.\PhysicalDrive" followed by a decimal number, any case.
bool ParsePhysicalDrive(const char* name, u32& number) {
  // Kept in lower case, because each character of the name is folded before it is compared.
  static const char prefix[] = "\\\\.\\physicaldrive";
  std::size_t n = sizeof prefix - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // The test for the terminator stops a name shorter than the prefix before anything beyond its
    // end is read.
    if (!name[i] || std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  const char* p = name + n;
  if (!*p) return false;
  u64 v = 0;
  for (; *p; ++p) {
    // The limit is tested before the next digit is added, so v never exceeds 10000009 and fits the
    // u32. Leading zeros are accepted: "007" gives 7.
    if (!std::isdigit(static_cast<unsigned char>(*p)) || v > 1000000) return false;
    v = v * 10 + static_cast<u64>(*p - '0');
  }
  number = static_cast<u32>(v);
  return true;
}

// Asks the backing itself at each call, so an image that changed its length is noticed. An
// incomplete last sector is dropped: a 1300-byte file counts as 1024 bytes. When the size cannot
// be had the answer is 0, and the disk looks empty.
u64 ImageSize(const DiskObject& d) {
  if (d.memory) return d.memory->Sectors() * kSectorSize;
  if (d.blockDevice) {
    u64 bytes = 0;
    if (ioctl(d.fd, BLKGETSIZE64, &bytes) == 0) return bytes / 512 * 512;
    return 0;
  }
  struct stat st;
  if (fstat(d.fd, &st) != 0) return 0;
  return static_cast<u64>(st.st_size) / 512 * 512;
}

// The size as callers see it, in the same terms as position.
u64 CurrentSize(const DiskObject& d) { return ImageSize(d) + d.shift; }

// Reads bytes of the disk as served: the synthetic track, then the image.
bool ReadServed(const DiskObject& d, u64 offset, u8* p, u64 bytes) {
  // One pass is enough: afterwards either the request is complete or offset stands exactly at the
  // start of the image.
  while (bytes > 0 && offset < d.shift) {
    const u64 take = std::min(bytes, d.shift - offset);
    std::memset(p, 0, take);
    // Only the first sector has contents, the rest of the track reads as zeros. A 1024-byte read
    // at offset 0 inside the track gets the 512 bytes of mbr and then 512 zeros.
    if (offset < kSectorSize) std::memcpy(p, d.mbr + offset, std::min<u64>(take, kSectorSize - offset));
    offset += take;
    p += take;
    bytes -= take;
  }
  if (bytes == 0) return true;
  // The memory disk counts in sectors, so offset and bytes must be whole multiples of the sector
  // size here; ReadFile checks that and ReadSectorOf asks for exactly one sector.
  if (d.memory) return d.memory->Read((offset - d.shift) / kSectorSize, bytes / kSectorSize, p);
  for (u64 done = 0; done < bytes;) {
    // pread leaves the descriptor's own file offset alone; the handle's file pointer is position.
    // A short count just continues the loop.
    ssize_t n = pread(d.fd, p + done, bytes - done, static_cast<off_t>(offset - d.shift + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the image shrank under us
    done += static_cast<u64>(n);
  }
  return true;
}

// The sector reader handed to WholeDiskType and ReadDriveLayout. It numbers sectors of the disk as
// served, so sector 0 is the image's own first sector while shift is 0 and the synthetic one once
// shift is set.
bool ReadSectorOf(void* context, u64 sector, u8* buffer) {
  return ReadServed(*static_cast<DiskObject*>(context), sector * kSectorSize, buffer, kSectorSize);
}

// The synthetic-track bytes of every disk opened so far, for the volume locks.
std::mutex& ShiftLock() {
  static std::mutex m;
  return m;
}
// Hold ShiftLock() while using the map. An entry outlives the handle that made it, until the next
// open of that disk number overwrites it.
std::map<u32, u64>& Shifts() {
  static std::map<u32, u64> m;
  return m;
}

// Puts a synthetic first track before a disk that has no partition table.
void ServeWholeDisk(DiskObject& d) {
  // The probing below must see the bare image, so the shift stays 0 until the type is known.
  d.shift = 0;
  const u64 sectors = ImageSize(d) / kSectorSize;
  // Type 0 means the image is served as it is, without a track in front.
  const BYTE type = WholeDiskType(&ReadSectorOf, &d, sectors);
  if (type != 0) {
    u8 boot[kSectorSize];
    (void)ReadSectorOf(&d, 0, boot);
    // The volume serial as the disk signature, so that nothing wants to write one.
    const u8* serial = boot + (type == 0x0B || type == 0x0C ? 67 : type == 0x07 ? 72 : 39);
    // Little-endian: the bytes 78 56 34 12 give 0x12345678. The top byte is widened to u32 before
    // its shift, because as an int it could run into the sign bit.
    u32 signature = static_cast<u32>(serial[0] | (serial[1] << 8) | (serial[2] << 16)) |
                    (static_cast<u32>(serial[3]) << 24);
    // Type 0x83, a Linux volume, gets the fixed value whatever the bytes at that place hold. So
    // does a zero serial, since a zero signature would look like one still to be written.
    if (type == 0x83 || signature == 0) signature = 0x5A4B0001;
    MakeSyntheticMbr(type, sectors, signature, d.mbr);
    // Set last, once mbr is filled: from here on ReadServed puts the track before the image.
    d.shift = static_cast<u64>(kSectorsPerTrack) * kSectorSize;
  }
  std::lock_guard<std::mutex> g(ShiftLock());
  // A zero is stored as well, so that it replaces the value of an earlier open when the image has
  // since gained a partition table.
  Shifts()[d.number] = d.shift;
}

// Sets the last error itself, so callers only return their failure value. The shared pointer keeps
// the object alive for the whole call, even if the handle is closed meanwhile.
std::shared_ptr<DiskObject> Find(HANDLE h) {
  auto d = FindHandleAs<DiskObject>(h, ObjKind::Disk);
  if (!d) SetLastError(ERROR_INVALID_HANDLE);
  return d;
}

}  // namespace

// Gives the size as it is now, not the one stored at the open. False, without touching the last
// error here, when the handle is not a disk.
bool DiskHandleSize(HANDLE handle, u64& bytes) {
  // Mostly asked of host files: those are told apart without the table's lock.
  if (!HandleHasKind(handle, ObjKind::Disk)) return false;
  auto d = FindHandleAs<DiskObject>(handle, ObjKind::Disk);
  // The handle may have been closed since the check above.
  if (!d) return false;
  bytes = CurrentSize(*d);
  return true;
}

// 0 stands both for a disk without a synthetic track and for one that has not been opened yet.
u64 SyntheticTrackBytes(u32 disk) {
  std::lock_guard<std::mutex> g(ShiftLock());
  auto it = Shifts().find(disk);
  return it == Shifts().end() ? 0 : it->second;
}

// When entries 0 and 2 name the same image, disk 2 gives 0. A number outside the list comes back
// unchanged.
u32 FirstNameOfDisk(u32 disk) {
  const auto& disks = GetConfig().disks;
  return disk < disks.size() ? static_cast<u32>(disks[disk].firstName) : disk;
}

// The descriptor is only lent: it still belongs to the handle and must not be closed by the
// caller. It is -1 for a memory disk.
bool DiskHandleInfo(HANDLE handle, u32& number, int& fd) {
  auto d = FindHandleAs<DiskObject>(handle, ObjKind::Disk);
  if (!d) return false;
  number = d->number;
  fd = d->fd;
  return true;
}

}  // namespace platform

using namespace platform;

// Sorts names three ways: physical drives are opened here, other device names are not found, and
// the rest goes to CreateHostFile. Share mode and flags matter only to that last group; a disk
// open does not look at them.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE /*templateFile*/) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  u32 number;
  if (!ParsePhysicalDrive(name, number)) {
    // "\\.\X:" and other device names: the image partitions have no Windows
    // letters, and the host directories are network drives.
    if (name[0] == '\\' && name[1] == '\\' && (name[2] == '.' || name[2] == '?') &&
        name[3] == '\\') {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return CreateHostFile(name, access, shareMode, disposition, flags);
  }
  const Config& cfg = GetConfig();
  if (number >= cfg.disks.size()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A disk can be neither created nor truncated, so only the dispositions that accept an existing
  // one pass.
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const DiskEntry& e = cfg.disks[number];
  auto d = std::make_shared<DiskObject>();
  d->number = number;
  d->readOnly = e.readOnly;
  d->blockDevice = e.blockDevice;
  // Asking to write to a read-only entry does not fail the open; WriteFile refuses later with
  // ERROR_WRITE_PROTECT.
  d->canWrite = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0 && !e.readOnly;
  // The configuration holds only a weak reference; the handle takes a strong one, so the memory
  // disk lives at least as long as the handle.
  d->memory = e.memory.lock();
  if (e.inMemory && !d->memory) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // the disk is no longer served
    return INVALID_HANDLE_VALUE;
  }
  // O_CLOEXEC keeps the descriptor from leaking into programs started later.
  if (!d->memory) d->fd = open(e.path.c_str(), (d->canWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (!d->memory && d->fd < 0) {
    int err = errno;
    SetLastError(err == ENOENT ? ERROR_FILE_NOT_FOUND
                 : (err == EACCES || err == EPERM || err == EROFS) ? ERROR_ACCESS_DENIED
                 : err == ENOMEDIUM ? ERROR_NOT_READY
                                    : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  // Needs the backing open, because it reads the image, and must come before the size is taken,
  // because that includes the track.
  ServeWholeDisk(*d);
  d->size = CurrentSize(*d);
  HANDLE h = AddHandle(d);
  // CreateFileA reports failure as INVALID_HANDLE_VALUE, not as null.
  return h ? h : INVALID_HANDLE_VALUE;
}

// A disk read is all or nothing: whole sectors, entirely within the disk, with the file pointer
// moved only after everything has been read.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
  // Cleared first, so that each failure on a disk handle leaves a count of 0.
  if (bytesRead) *bytesRead = 0;
  if (IsHostFile(file)) {
    if (overlapped) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return HostFileRead(file, buffer, bytesToRead, bytesRead);
  }
  auto d = Find(file);
  if (!d) return FALSE;
  if (overlapped || (!buffer && bytesToRead)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An empty read succeeds wherever the file pointer stands, even past the end or off a sector
  // boundary.
  if (bytesToRead == 0) return TRUE;
  if (bytesToRead % kSectorSize != 0 || d->position % kSectorSize != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Past the end: a failure, never a short transfer.
  if (d->position >= d->size || bytesToRead > d->size - d->position) {
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  // Injected faults are matched by sector of the disk as served, so a synthetic track shifts the
  // numbers by its length.
  if (FaultOnRead(d->number, d->position / kSectorSize, bytesToRead / kSectorSize)) {
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  if (!ReadServed(*d, d->position, static_cast<u8*>(buffer), bytesToRead)) {
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  d->position += bytesToRead;
  if (bytesRead) *bytesRead = bytesToRead;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  if (bytesWritten) *bytesWritten = 0;
  if (IsHostFile(file)) {
    if (overlapped) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return HostFileWrite(file, buffer, bytesToWrite, bytesWritten);
  }
  auto d = Find(file);
  if (!d) return FALSE;
  // Tested before canWrite, which is false for a read-only entry too; in the other order a
  // protected disk would report ERROR_ACCESS_DENIED.
  if (d->readOnly) {
    SetLastError(ERROR_WRITE_PROTECT);
    return FALSE;
  }
  if (!d->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (overlapped || (!buffer && bytesToWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (bytesToWrite == 0) return TRUE;
  if (bytesToWrite % kSectorSize != 0 || d->position % kSectorSize != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Testing the position first keeps the subtraction from wrapping. With 512 bytes left, a
  // 1024-byte write fails as a whole and no part of it is written to an image file.
  if (d->position >= d->size || bytesToWrite > d->size - d->position) {
    // A memory disk's watcher sees the attempt too.
    if (d->memory) {
      // Taking the smaller of the two keeps the unsigned difference at 0 for a position inside the
      // synthetic track. The result is ignored, as the call fails in any case.
      d->memory->Write((d->position - std::min(d->position, d->shift)) / kSectorSize,
                       bytesToWrite / kSectorSize, buffer);
    }
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  // The synthetic track is not on the disk: nothing can be kept there.
  if (d->position < d->shift) {
    // The whole request is refused when it starts in the track, even if its end would reach the
    // image.
    SetLastError(ERROR_WRITE_PROTECT);
    return FALSE;
  }
  if (FaultOnWrite(d->number, d->position / kSectorSize, bytesToWrite / kSectorSize)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  const auto* p = static_cast<const char*>(buffer);
  // From the served disk to the image: the offset used for both kinds of backing and for the
  // writeback span.
  const u64 at = d->position - d->shift;
  if (d->memory) {
    if (!d->memory->Write(at / kSectorSize, bytesToWrite / kSectorSize, p)) {
      SetLastError(ERROR_WRITE_FAULT);
      return FALSE;
    }
    d->position += bytesToWrite;
    if (bytesWritten) *bytesWritten = bytesToWrite;
    return TRUE;
  }
  DWORD done = 0;
  while (done < bytesToWrite) {
    ssize_t n = pwrite(d->fd, p + done, bytesToWrite - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is looked at only for a negative result; a return of 0 does not set it.
      SetLastError((n < 0 && (errno == EROFS || errno == EPERM)) ? ERROR_WRITE_PROTECT
                                                                  : ERROR_WRITE_FAULT);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  NoteWritten(*d, at, done);
  // Tells FlushFileBuffers and Close that there is data to sync; without it both would skip the
  // flush.
  d->unflushed = true;
  // Moved only after the full request, so a retry after a failure starts at the same sector.
  d->position += done;
  if (bytesWritten) *bytesWritten = done;
  return TRUE;
}

namespace {
// Moves the file pointer without regard to the end of the disk or to sector boundaries. On failure
// the position stays as it was.
bool Seek(platform::DiskObject& d, s64 distance, DWORD method, u64& result) {
  s64 base;
  switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<s64>(d.position); break;
    // The size as stored at the open or by the last DeviceIoControl; it is not asked for again
    // here.
    case FILE_END: base = static_cast<s64>(d.size); break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
  // The base is not negative, so adding a negative distance cannot overflow.
  if ((distance < 0 && base + distance < 0)) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  // Compared by subtraction, because the sum itself would overflow a signed value.
  if (distance > 0 && base > INT64_MAX - distance) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  result = static_cast<u64>(base + distance);
  d.position = result;
  return true;
}
}  // namespace

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  // The low half goes through u32 so that its sign does not spread over the high half: high -1
  // with low -512 gives 0xFFFFFFFFFFFFFE00, which is -512. Without a high half the low one is
  // sign-extended on its own.
  s64 dist = distanceHigh ? static_cast<s64>((static_cast<u64>(static_cast<u32>(*distanceHigh)) << 32) |
                                             static_cast<u32>(distance))
                          : static_cast<s64>(distance);
  u64 pos;
  if (IsHostFile(file)) {
    if (!HostFileSeek(file, dist, method, pos)) return INVALID_SET_FILE_POINTER;
  } else {
    auto d = Find(file);
    if (!d) return INVALID_SET_FILE_POINTER;
    if (!Seek(*d, dist, method, pos)) return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(pos >> 32);
  // The low half of a valid position can equal INVALID_SET_FILE_POINTER; callers then tell success
  // from failure by the last error, which must therefore be cleared.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(pos);
}

// Success shows in the return value here, so the last error is left alone.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD method) {
  u64 pos;
  if (IsHostFile(file)) {
    if (!HostFileSeek(file, distance.QuadPart, method, pos)) return FALSE;
  } else {
    auto d = Find(file);
    if (!d) return FALSE;
    if (!Seek(*d, distance.QuadPart, method, pos)) return FALSE;
  }
  if (newPosition) newPosition->QuadPart = static_cast<LONGLONG>(pos);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  if (IsHostFile(file)) return HostFileFlush(file);
  auto d = Find(file);
  if (!d) return FALSE;
  // Nothing can be waiting on a handle that cannot write, on a memory disk, or when no write
  // followed the last flush.
  if (!d->canWrite || d->memory || !d->unflushed) return TRUE;
  if (!DiskObject::Flush(d->fd)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  // Cleared only after success: a failed flush leaves the mark set, and Close tries again.
  d->unflushed = false;
  return TRUE;
}

// Each query first checks that the output buffer holds the complete answer and fails with
// ERROR_INSUFFICIENT_BUFFER otherwise; nothing is filled in part. bytesReturned stays 0 on failure
// and for controls that return no data.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  if (bytesReturned) *bytesReturned = 0;
  if (IsHostFile(device)) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  auto d = Find(device);
  if (!d) return FALSE;
  if (overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Taken afresh at each control, so an image that grew while open is reported at its new size,
  // and later reads, writes and seeks go by it too.
  d->size = CurrentSize(*d);
  const u64 sectors = d->size / kSectorSize;
  auto geometry = [&](DISK_GEOMETRY& g) {
    std::memset(&g, 0, sizeof g);
    // The division drops an incomplete last cylinder, so the geometry can describe less than the
    // disk holds; the exact size comes from the length and extended geometry queries.
    g.Cylinders.QuadPart = static_cast<LONGLONG>(sectors / (kHeads * kSectorsPerTrack));
    g.MediaType = FixedMedia;
    g.TracksPerCylinder = kHeads;
    g.SectorsPerTrack = kSectorsPerTrack;
    g.BytesPerSector = kSectorSize;
  };
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (!out || outSize < sizeof(DISK_GEOMETRY)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      DISK_GEOMETRY g;
      geometry(g);
      // Built in a local and copied, so the caller's buffer need not be aligned for the structure.
      std::memcpy(out, &g, sizeof g);
      if (bytesReturned) *bytesReturned = sizeof g;
      return TRUE;
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
      constexpr DWORD need = sizeof(DISK_GEOMETRY) + sizeof(LARGE_INTEGER);
      if (!out || outSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      DISK_GEOMETRY g;
      geometry(g);
      LARGE_INTEGER size;
      size.QuadPart = static_cast<LONGLONG>(d->size);
      std::memcpy(out, &g, sizeof g);
      std::memcpy(static_cast<char*>(out) + sizeof g, &size, sizeof size);
      if (bytesReturned) *bytesReturned = need;
      return TRUE;
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (!out || outSize < sizeof(GET_LENGTH_INFORMATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      GET_LENGTH_INFORMATION info;
      info.Length.QuadPart = static_cast<LONGLONG>(d->size);
      std::memcpy(out, &info, sizeof info);
      if (bytesReturned) *bytesReturned = sizeof info;
      return TRUE;
    }
    // Answers for the entry, not for the handle: one opened only for reading still succeeds on a
    // writable disk.
    case IOCTL_DISK_IS_WRITABLE:
      if (d->readOnly) {
        SetLastError(ERROR_WRITE_PROTECT);
        return FALSE;
      }
      return TRUE;
    case IOCTL_DISK_INTERNAL_SET_VERIFY:
    case IOCTL_DISK_UPDATE_PROPERTIES:
      // Re-read the partition table: nothing to do on an image; a block device is
      // asked, and a busy one (partitions in use) keeps its old view.
      if (d->blockDevice && d->canWrite) (void)ioctl(d->fd, BLKRRPART);
      return TRUE;
    case IOCTL_STORAGE_CHECK_VERIFY:
      return TRUE;
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
      std::vector<PARTITION_INFORMATION> entries;
      u32 signature = 0;
      // Reads through ReadSectorOf, so a disk with a synthetic track lists the partition described
      // there.
      if (!ReadDriveLayout(&ReadSectorOf, d.get(), sectors, entries, signature)) {
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
      }
      const auto count = static_cast<DWORD>(entries.size());
      if (code == IOCTL_DISK_GET_DRIVE_LAYOUT) {
        // 8 bytes of header and 32 for each partition: four entries need 136 bytes.
        const DWORD need = 8 + 32 * count;
        if (!out || outSize < need || outSize < 8) {
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return FALSE;
        }
        auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION*>(out);
        std::memset(out, 0, need);
        layout->PartitionCount = count;
        layout->Signature = signature;
        for (DWORD i = 0; i < count; ++i) layout->PartitionEntry[i] = entries[i];
        if (bytesReturned) *bytesReturned = need;
        return TRUE;
      }
      // offsetof stops where the entries begin; the size of the structure would also count the
      // entry declared inside it.
      const DWORD need = static_cast<DWORD>(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                                            sizeof(PARTITION_INFORMATION_EX) * count);
      if (!out || outSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      std::memset(out, 0, need);
      auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(out);
      // A disk without partition entries is reported as raw.
      layout->PartitionStyle = count ? PARTITION_STYLE_MBR : PARTITION_STYLE_RAW;
      layout->PartitionCount = count;
      layout->Mbr.Signature = signature;
      for (DWORD i = 0; i < count; ++i) {
        PARTITION_INFORMATION_EX& x = layout->PartitionEntry[i];
        const PARTITION_INFORMATION& p = entries[i];
        x.PartitionStyle = PARTITION_STYLE_MBR;
        x.StartingOffset = p.StartingOffset;
        x.PartitionLength = p.PartitionLength;
        x.PartitionNumber = p.PartitionNumber;
        x.RewritePartition = FALSE;
        x.Mbr.PartitionType = p.PartitionType;
        x.Mbr.BootIndicator = p.BootIndicator;
        x.Mbr.RecognizedPartition = p.RecognizedPartition;
        x.Mbr.HiddenSectors = p.HiddenSectors;
      }
      if (bytesReturned) *bytesReturned = need;
      return TRUE;
    }
    case IOCTL_DISK_SET_DRIVE_LAYOUT:
    case IOCTL_DISK_SET_DRIVE_LAYOUT_EX:
    case IOCTL_DISK_SET_PARTITION_INFO:
    case IOCTL_DISK_SET_PARTITION_INFO_EX: {
      // Only the presence and the least size of the input are checked; its contents are not used.
      const DWORD least = code == IOCTL_DISK_SET_DRIVE_LAYOUT      ? 8
                          : code == IOCTL_DISK_SET_DRIVE_LAYOUT_EX ? 8
                          : code == IOCTL_DISK_SET_PARTITION_INFO  ? 1
                                                                   : 4;
      if (!in || inSize < least) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      if (d->readOnly) {
        SetLastError(ERROR_WRITE_PROTECT);
        return FALSE;
      }
      if (!d->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      // The engine has written the tables itself: an image needs nothing more; a
      // block device is told to read them again. A busy device (partitions in use)
      // keeps its old view until they are released, as a Windows disk in use does.
      if (d->blockDevice && ioctl(d->fd, BLKRRPART) != 0 && errno != EBUSY && errno != EINVAL) {
        // EBUSY and EINVAL were let through above; Linux gives EINVAL for a device that takes no
        // partitions.
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        return FALSE;
      }
      return TRUE;
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      // A disk handle is partition 0: the whole disk.
      if (!out || outSize < sizeof(PARTITION_INFORMATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      PARTITION_INFORMATION p;
      std::memset(&p, 0, sizeof p);
      // Start offset and partition number stay 0 from the memset, which makes the answer cover the
      // disk from its first byte.
      p.PartitionLength.QuadPart = static_cast<LONGLONG>(d->size);
      std::memcpy(out, &p, sizeof p);
      if (bytesReturned) *bytesReturned = sizeof p;
      return TRUE;
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
      if (!out || outSize < sizeof(PARTITION_INFORMATION_EX)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      PARTITION_INFORMATION_EX p;
      std::memset(&p, 0, sizeof p);
      p.PartitionStyle = PARTITION_STYLE_MBR;
      p.PartitionLength.QuadPart = static_cast<LONGLONG>(d->size);
      std::memcpy(out, &p, sizeof p);
      if (bytesReturned) *bytesReturned = sizeof p;
      return TRUE;
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      if (!out || outSize < sizeof(STORAGE_DEVICE_NUMBER)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      // The number is the entry that was opened, even when an earlier entry names the same image;
      // FirstNameOfDisk brings such names together.
      STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, d->number, 0};
      std::memcpy(out, &n, sizeof n);
      if (bytesReturned) *bytesReturned = sizeof n;
      return TRUE;
    }
    case IOCTL_CHANGER_GET_PARAMETERS:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    default:
      // Volume controls (lock, dismount, ...) have no volume to act on here.
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
  }
}
