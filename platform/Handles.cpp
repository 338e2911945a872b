// The handle table: a handle is (slot + 1) * 4 + 0x1000, so null and
// INVALID_HANDLE_VALUE are never handles of an object.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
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
// The kind of each slot's object (0: free), written under the lock and read without
// it: a yes/no about a handle, asked on every disk transfer, takes no lock. Pages
// stay untouched until their slots are used.
std::atomic<u8> g_kinds[kMaxHandles];

bool SlotNumber(const void* handle, std::size_t& slot) {
  auto v = reinterpret_cast<std::uintptr_t>(handle);
  if (v < kBase + 4 || (v - kBase) % 4 != 0) return false;
  slot = (v - kBase) / 4 - 1;
  return slot < kMaxHandles;
}

// The object behind a handle (the caller holds the table lock); null when none.
Object* SlotObject(const void* handle, std::size_t& slot) {
  if (!SlotNumber(handle, slot)) return nullptr;
  auto& t = Table();
  return slot < t.size() ? t[slot].get() : nullptr;
}

// Takes a used slot's object out of the table, and its kind with it (the caller holds
// the table lock): no lock-free question may still find the kind of an object gone.
std::shared_ptr<Object> TakeSlot(std::size_t slot) {
  g_kinds[slot].store(0, std::memory_order_release);
  return std::move(Table()[slot]);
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
  g_kinds[slot].store(static_cast<u8>(object->kind), std::memory_order_release);
  t[slot] = std::move(object);
  return reinterpret_cast<void*>(kBase + (slot + 1) * 4);
}

std::shared_ptr<Object> FindHandle(const void* handle, ObjKind kind) {
  std::lock_guard<std::mutex> g(TableLock());
  std::size_t slot;
  const Object* o = SlotObject(handle, slot);
  if (!o || o->kind != kind) return nullptr;
  return Table()[slot];
}

bool HandleHasKind(const void* handle, ObjKind kind) {
  std::size_t slot;
  return SlotNumber(handle, slot) &&
         g_kinds[slot].load(std::memory_order_acquire) == static_cast<u8>(kind);
}

std::shared_ptr<Object> TakeHandle(const void* handle, std::initializer_list<ObjKind> kinds) {
  std::lock_guard<std::mutex> g(TableLock());
  std::size_t slot;
  const Object* o = SlotObject(handle, slot);
  if (!o || std::find(kinds.begin(), kinds.end(), o->kind) == kinds.end()) return nullptr;
  return TakeSlot(slot);
}

bool RemoveHandle(const void* handle, ObjKind kind) {
  // Destroyed outside the lock.
  return TakeHandle(handle, {kind}) != nullptr;
}

bool RemoveAnyHandle(const void* handle, ObjKind* kindOut) {
  std::shared_ptr<Object> dropped;
  {
    std::lock_guard<std::mutex> g(TableLock());
    std::size_t slot;
    if (!SlotObject(handle, slot)) return false;
    dropped = TakeSlot(slot);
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
  // Out of the table at once; the handle goes whatever the close below says.
  auto object = platform::TakeHandle(
      handle, {ObjKind::Disk, ObjKind::File, ObjKind::Event, ObjKind::Thread, ObjKind::Token});
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A failed flush or close is the caller's to report.
  return object->Close() ? TRUE : FALSE;
}

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
