// Shared inside the host layer only (not part of Platform.h): the handle table and
// the resets that ReloadConfig runs.
#pragma once
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/WinTypes.h"

namespace platform {

enum class ObjKind : u8 { Disk = 1, Event, Thread, Token, RegKey, ScManager, ScLock, File, Find };

struct Object {
  explicit Object(ObjKind k) : kind(k) {}
  virtual ~Object() = default;
  // CloseHandle's own work before the object goes: false (last error set) when what
  // it had to finish, a flush or the close itself, failed.
  virtual bool Close() { return true; }
  const ObjKind kind;
};

// Puts an object in the table; null (ERROR_NOT_ENOUGH_MEMORY) when the table is full.
void* AddHandle(std::shared_ptr<Object> object);
// The object behind a handle when it has that kind; null otherwise.
std::shared_ptr<Object> FindHandle(const void* handle, ObjKind kind);
template <class T>
std::shared_ptr<T> FindHandleAs(const void* handle, ObjKind kind) {
  return std::static_pointer_cast<T>(FindHandle(handle, kind));
}
// Whether the handle is one of an object of that kind, without the table lock: an
// answer as of the call, like any lookup's, for a caller that needs no object.
bool HandleHasKind(const void* handle, ObjKind kind);
// Takes the object out of the table when it has one of these kinds; null otherwise.
std::shared_ptr<Object> TakeHandle(const void* handle, std::initializer_list<ObjKind> kinds);
// Takes the handle out of the table when it has that kind; false otherwise.
bool RemoveHandle(const void* handle, ObjKind kind);
// Takes any handle out of the table; its kind through kindOut. False when unknown.
bool RemoveAnyHandle(const void* handle, ObjKind* kindOut);

void ResetRegistryStore();

// Host files behind CreateFileA (FileHandles.cpp); Disk.cpp hands file handles on to these.
HANDLE CreateHostFile(LPCSTR name, DWORD access, DWORD shareMode, DWORD disposition,
                      DWORD flags);
bool IsHostFile(HANDLE handle);
BOOL HostFileRead(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done);
BOOL HostFileWrite(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done);
// Moves the file pointer; false with the last error set.
bool HostFileSeek(HANDLE file, s64 distance, DWORD method, u64& result);
BOOL HostFileFlush(HANDLE file);
// The size of a disk handle's disk (Disk.cpp); false when not a disk handle.
bool DiskHandleSize(HANDLE handle, u64& bytes);
// Bytes of the synthetic first track served before ZK_DISKS entry disk (0: none);
// known once the disk has been opened.
u64 SyntheticTrackBytes(u32 disk);
// The ZK_DISKS entry and host descriptor behind a disk handle (Disk.cpp).
bool DiskHandleInfo(HANDLE handle, u32& number, int& fd);

// errno -> Windows error number. pathContext: ENOENT of a missing directory reads
// as ERROR_PATH_NOT_FOUND.
DWORD WinErrorOf(int error, bool pathContext = false);

// Host errno -> text, like strerror but thread-safe.
std::string ErrnoText(int error);

// The ws2_32.dll routines (Sockets.cpp), looked up by name; null when absent.
FARPROC Ws2Routine(const char* name);

}  // namespace platform
