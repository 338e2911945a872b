// The handle table: a handle is (slot + 1) * 4 + 0x1000, so null and
// INVALID_HANDLE_VALUE are never handles of an object.
#include <cstring>
#include <mutex>
#include <vector>
#include <unistd.h>

#include "platform/Handles.h"
#include "platform/Internal.h"
#include "platform/WinError.h"

namespace platform {
namespace {

constexpr std::uintptr_t kBase = 0x1000;
constexpr std::size_t kMaxHandles = 1u << 20;

std::mutex& TableLock() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<Object>>& Table() {
  static std::vector<std::shared_ptr<Object>> t;
  return t;
}

bool SlotOf(const void* handle, std::size_t& slot) {
  auto v = reinterpret_cast<std::uintptr_t>(handle);
  if (v < kBase + 4 || (v - kBase) % 4 != 0) return false;
  slot = (v - kBase) / 4 - 1;
  return slot < Table().size() && Table()[slot] != nullptr;
}

}  // namespace

void* AddHandle(std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> g(TableLock());
  auto& t = Table();
  std::size_t slot = 0;
  while (slot < t.size() && t[slot]) ++slot;
  if (slot == t.size()) {
    if (t.size() >= kMaxHandles) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    t.push_back(nullptr);
  }
  t[slot] = std::move(object);
  return reinterpret_cast<void*>(kBase + (slot + 1) * 4);
}

std::shared_ptr<Object> FindHandle(const void* handle, ObjKind kind) {
  std::lock_guard<std::mutex> g(TableLock());
  std::size_t slot;
  if (!SlotOf(handle, slot) || Table()[slot]->kind != kind) return nullptr;
  return Table()[slot];
}

bool RemoveHandle(const void* handle, ObjKind kind) {
  std::shared_ptr<Object> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> g(TableLock());
    std::size_t slot;
    if (!SlotOf(handle, slot) || Table()[slot]->kind != kind) return false;
    dropped = std::move(Table()[slot]);
  }
  return true;
}

bool RemoveAnyHandle(const void* handle, ObjKind* kindOut) {
  std::shared_ptr<Object> dropped;
  {
    std::lock_guard<std::mutex> g(TableLock());
    std::size_t slot;
    if (!SlotOf(handle, slot)) return false;
    dropped = std::move(Table()[slot]);
  }
  if (kindOut) *kindOut = dropped->kind;
  return true;
}

std::string ErrnoText(int error) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(error, buf, sizeof buf);
  return text ? text : "unknown error";
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
  using platform::ObjKind;
  for (ObjKind k :
       {ObjKind::Disk, ObjKind::File, ObjKind::Event, ObjKind::Thread, ObjKind::Token}) {
    auto object = platform::FindHandle(handle, k);
    if (!object) continue;
    // The handle goes in any case; a failed flush or close is the caller's to report.
    const BOOL ok = object->Close() ? TRUE : FALSE;
    platform::RemoveHandle(handle, k);
    return ok;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
