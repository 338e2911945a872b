// The registry store: keys by full path ("HKLM\SYSTEM\..."), matched without case,
// kept in memory and written whole to <state>/registry after every change.
//
// File format (text, one record a line, names and data in hex so any byte survives):
//   ZKREG 1
//   K <hex of the key's full path>
//   V <hex of the value name> <type> <hex of the data>   (values of the key above)
#include "platform/Registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Config.h"
#include "platform/Internal.h"
#include "platform/WinError.h"

namespace platform {
namespace {

// Answers the registry calls from one in-memory tree shared by the whole process. A typical call
// takes StoreLock, has Ready load the file on first use, turns the handle into a lower-case path
// through BaseOf and looks that path up. Calls that change something edit a copy of the Store,
// write it with Save and only then move it into place, so memory never runs ahead of the file.
// Handles keep a path, not a pointer, so they survive that replacement, and a deleted key is
// noticed at the next lookup.
struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::string path;                  // as created ("HKLM\SYSTEM\Setup")
  std::vector<Value> values;         // in order of creation
  // Each entry must also be a key of Store::keys. AddKey and RegDeleteKeyA change both together,
  // because Save finds keys by walking these lists and RegEnumKeyExA looks each entry up in the
  // map.
  std::vector<std::string> subkeys;  // lower-case full paths, in order of creation
};

struct Store {
  // Inserting into a std::map does not move the other entries, so Load may hold a pointer to one
  // key while it adds more.
  std::map<std::string, Key> keys;  // by lower-case full path
  // Set even when the load fails, so a bad file is not parsed again on every call.
  bool loaded = false;
  bool bad = false;                 // the file cannot be read: every call fails
};

// What an open HKEY stands for. Since it holds the path alone, the handle stays usable after the
// store is replaced, and it reaches whatever key is at that path at the time of the call.
struct KeyObject : Object {
  KeyObject() : Object(ObjKind::RegKey) {}
  std::string lower;  // lower-case full path
};

// Guards TheStore. The mutex is not recursive, so code that holds it must not call one of the Reg
// functions that lock it.
std::mutex& StoreLock() {
  static std::mutex m;
  return m;
}
Store& TheStore() {
  static Store s;
  return s;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes from 0x80 up would become where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Recognises the predefined roots by value; they never enter the handle table. The comparison is
// on the full pointer width with the upper half zero, which is how the HKEY_ macros build them.
const char* RootName(HKEY key) {
  auto v = reinterpret_cast<ULONG_PTR>(key);
  switch (v) {
    case 0x80000000u: return "HKCR";
    case 0x80000001u: return "HKCU";
    case 0x80000002u: return "HKLM";
    case 0x80000003u: return "HKU";
    case 0x80000005u: return "HKCC";
    default: return nullptr;
  }
}

std::string Hex(const void* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const auto* b = static_cast<const BYTE*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  // An empty field would vanish when Load splits the line at blanks and shift the fields after it,
  // so it is written as "-". The unnamed value and empty data both depend on this.
  return s.empty() ? "-" : s;
}

// Reverse of Hex, accepting just what Hex writes: "-" for nothing, or an even number of lower-case
// digits. For example "4b" gives 4 * 16 + 11 = 75. On failure out may hold the bytes decoded so
// far.
bool Unhex(const std::string& s, std::vector<BYTE>& out) {
  out.clear();
  if (s == "-") return true;
  if (s.size() % 2) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

// Adds a key together with its missing parents by recursing on the part before the last backslash.
// For "HKLM\SYSTEM\Setup" it makes sure of "HKLM", then "HKLM\SYSTEM", then the key itself. A key
// that exists is left alone, so the spelling it was first created with stays.
void AddKey(Store& s, const std::string& path) {
  std::string lower = Lower(path);
  if (s.keys.count(lower)) return;
  auto slash = path.rfind('\\');
  if (slash != std::string::npos) {
    AddKey(s, path.substr(0, slash));
    s.keys[Lower(path.substr(0, slash))].subkeys.push_back(lower);
  }
  s.keys[lower].path = path;
}

void Defaults(Store& s) {
  for (const char* root : {"HKCR", "HKCU", "HKLM", "HKU", "HKCC"}) AddKey(s, root);
  const std::string sm = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  AddKey(s, sm);
  static const char boot[] = "autocheck autochk *\0";  // with the list's final NUL
  // sizeof counts both the written NUL and the one the compiler adds: 19 characters + 2 = 21
  // bytes, the string's end and then the list's end.
  Value v{"BootExecute", REG_MULTI_SZ, std::vector<BYTE>(boot, boot + sizeof boot)};
  s.keys[Lower(sm)].values.push_back(v);
}

void Load(Store& s) {
  s.keys.clear();
  s.bad = false;
  s.loaded = true;
  std::ifstream f(RegistryStorePath());
  // The defaults stay in memory here; the file first appears when some call changes the store.
  if (!f) {
    Defaults(s);
    return;
  }
  std::string line;
  if (!std::getline(f, line) || line != "ZKREG 1") {
    s.bad = true;
    return;
  }
  // The roots go in before any record is read, so a predefined handle finds its key even if the
  // file does not list it.
  for (const char* root : {"HKCR", "HKCU", "HKLM", "HKU", "HKCC"}) AddKey(s, root);
  Key* cur = nullptr;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string tag, a, b, c;
    in >> tag;
    std::vector<BYTE> bytes;
    if (tag == "K" && (in >> a) && Unhex(a, bytes)) {
      std::string path(bytes.begin(), bytes.end());
      AddKey(s, path);
      cur = &s.keys[Lower(path)];
    } else if (tag == "V" && cur && (in >> a >> b >> c) && Unhex(a, bytes)) {
      Value v;
      v.name.assign(bytes.begin(), bytes.end());
      try {
        v.type = static_cast<DWORD>(std::stoul(b));
      } catch (...) {
        s.bad = true;
        return;
      }
      if (!Unhex(c, v.data)) {
        s.bad = true;
        return;
      }
      cur->values.push_back(v);
    } else if (!line.empty()) {
      // An unknown record spoils the whole store instead of being skipped: the next Save rewrites
      // the file from memory and would drop what was not understood.
      s.bad = true;
      return;
    }
  }
}

bool MakeDirs(const std::string& dir) {
  std::string cur;
  std::stringstream ss(dir);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    // A directory that already exists is fine, so running this before every save costs little and
    // also restores a state directory that was removed.
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Temporary file, fsync, rename over the store, fsync of the directory.
bool Save(const Store& s) {
  const std::string dir = GetConfig().stateDir;
  if (!MakeDirs(dir)) return false;
  std::string text = "ZKREG 1\n";
  // Parents before children: walk from the roots in creation order.
  std::vector<std::string> order;
  std::vector<std::string> stack;
  // Inserting each root at the front leaves "hkcr" at the back, where the loop below takes its
  // next key.
  for (const char* root : {"hkcr", "hkcu", "hklm", "hku", "hkcc"}) stack.insert(stack.begin(), root);
  while (!stack.empty()) {
    std::string k = stack.back();
    stack.pop_back();
    auto it = s.keys.find(k);
    if (it == s.keys.end()) continue;
    order.push_back(k);
    // Pushed in reverse so that the first created subkey is popped first. Load appends subkeys in
    // file order, so this keeps the enumeration order the same after a reload.
    for (auto sub = it->second.subkeys.rbegin(); sub != it->second.subkeys.rend(); ++sub)
      stack.push_back(*sub);
  }
  for (const auto& k : order) {
    const Key& key = s.keys.at(k);
    text += "K " + Hex(key.path.data(), key.path.size()) + "\n";
    for (const auto& v : key.values) {
      text += "V " + Hex(v.name.data(), v.name.size()) + " " + std::to_string(v.type) + " " +
              Hex(v.data.data(), v.data.size()) + "\n";
    }
  }
  const std::string path = RegistryStorePath();
  // The temporary file is in the store's own directory, so the rename stays within one file system
  // and replaces the old file in one step. The process id keeps two processes from writing the
  // same temporary.
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // write may take part of the text, hence the loop; a result of 0 counts as failure so that the
    // loop cannot spin without progress.
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  // Reached only after the contents were synced. Renaming earlier could leave an incomplete store
  // under the real name after a crash.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is ignored: the new file is already in place, and reporting an error would make
  // the caller keep the old state in memory.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

LSTATUS Fail(LSTATUS rc) {
  SetLastError(static_cast<DWORD>(rc));
  return rc;
}

// The store, loaded; null when it cannot be used.
Store* Ready() {
  // Callers must hold StoreLock. A bad store stays bad until ResetRegistryStore discards it.
  Store& s = TheStore();
  if (!s.loaded) Load(s);
  return s.bad ? nullptr : &s;
}

// Full lower-case path of an open key or a root; false for a bad handle.
bool BaseOf(HKEY key, std::string& lower, std::string& display) {
  if (const char* root = RootName(key)) {
    display = root;
    lower = Lower(root);
    return true;
  }
  auto k = FindHandleAs<KeyObject>(key, ObjKind::RegKey);
  if (!k) return false;
  lower = k->lower;
  auto it = TheStore().keys.find(lower);
  // For a deleted key the original spelling is gone, so the lower-case path stands in. Callers
  // that need the key to exist check the map themselves.
  display = it != TheStore().keys.end() ? it->second.path : lower;
  return true;
}

// Joins a subkey path ('\'-separated, empty parts skipped).
std::string Join(const std::string& base, LPCSTR sub) {
  std::string r = base;
  if (!sub) return r;
  std::string part;
  for (const char* p = sub;; ++p) {
    if (*p == '\\' || *p == 0) {
      if (!part.empty()) r += "\\" + part;
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return r;
}

// Resolves a handle to its key, writing rc only on failure. The pointer leads into the current
// store, so a call that edits a copy must look the key up again there.
Key* OpenKeyOf(Store& s, HKEY key, LSTATUS& rc) {
  std::string lower, display;
  if (!BaseOf(key, lower, display)) {
    rc = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  auto it = s.keys.find(lower);
  if (it == s.keys.end()) {
    rc = ERROR_KEY_DELETED;
    return nullptr;
  }
  return &it->second;
}

// Finds a value without regard to case; a null name means the same as "", the key's unnamed value.
Value* FindValue(Key& k, LPCSTR name) {
  std::string n = Lower(name ? name : "");
  for (auto& v : k.values) {
    if (Lower(v.name) == n) return &v;
  }
  return nullptr;
}

// The size rules shared by RegQueryValueExA and RegEnumValueA. The type is given even when the
// data does not fit. For the 21 bytes of BootExecute, a null out or a *size of 10 both set *size
// to 21, but the first succeeds and the second returns ERROR_MORE_DATA.
LSTATUS CopyOut(const std::vector<BYTE>& data, DWORD valueType, LPDWORD type, LPBYTE out,
                LPDWORD size) {
  if (type) *type = valueType;
  if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(data.size());
  if (!out) {
    *size = need;
    return ERROR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(out, data.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

HKEY NewKeyHandle(const std::string& lower) {
  auto k = std::make_shared<KeyObject>();
  k->lower = lower;
  return static_cast<HKEY>(AddHandle(k));
}

}  // namespace

std::string RegistryStorePath() { return GetConfig().stateDir + "/registry"; }

// Forgets the memory copy without touching the file; the next call that needs the store loads it
// again. Open handles keep working, because their paths are looked up in the reloaded store.
void ResetRegistryStore() {
  std::lock_guard<std::mutex> g(StoreLock());
  TheStore() = Store{};
}

}  // namespace platform

using namespace platform;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return Fail(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  std::lock_guard<std::mutex> g(StoreLock());
  Store* s = Ready();
  if (!s) return Fail(ERROR_BADDB);
  std::string lower, display;
  if (!BaseOf(key, lower, display)) return Fail(ERROR_INVALID_HANDLE);
  std::string full = Lower(Join(lower, subKey));
  if (!s->keys.count(full)) return Fail(ERROR_FILE_NOT_FOUND);
  HKEY h = NewKeyHandle(full);
  if (!h) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  *result = h;
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (!result) return Fail(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  std::lock_guard<std::mutex> g(StoreLock());
  Store* s = Ready();
  if (!s) return Fail(ERROR_BADDB);
  std::string lower, display;
  if (!BaseOf(key, lower, display)) return Fail(ERROR_INVALID_HANDLE);
  // Without this check AddKey would silently bring back a deleted parent along with the new key.
  if (!s->keys.count(lower)) return Fail(ERROR_KEY_DELETED);
  // Built from the display path so that the new key keeps the caller's spelling, while the
  // lower-case form serves as the map key.
  std::string fullDisplay = Join(display, subKey);
  std::string full = Lower(fullDisplay);
  bool exists = s->keys.count(full) != 0;
  if (!exists) {
    // Work on a copy: if Save fails, the live store still matches the file. Opening an existing
    // key skips this and writes nothing.
    Store changed = *s;
    AddKey(changed, fullDisplay);
    if (!Save(changed)) return Fail(ERROR_CANTWRITE);
    *s = std::move(changed);
  }
  HKEY h = NewKeyHandle(full);
  if (!h) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  *result = h;
  if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  std::lock_guard<std::mutex> g(StoreLock());
  Store* s = Ready();
  if (!s) return Fail(ERROR_BADDB);
  LSTATUS rc = ERROR_SUCCESS;
  Key* k = OpenKeyOf(*s, key, rc);
  if (!k) return Fail(rc);
  Value* v = FindValue(*k, valueName);
  if (!v) return Fail(ERROR_FILE_NOT_FOUND);
  rc = CopyOut(v->data, v->type, type, data, dataSize);
  return rc == ERROR_SUCCESS ? rc : Fail(rc);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  if (!data && dataSize) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(StoreLock());
  Store* s = Ready();
  if (!s) return Fail(ERROR_BADDB);
  LSTATUS rc = ERROR_SUCCESS;
  if (!OpenKeyOf(*s, key, rc)) return Fail(rc);
  std::string lower, display;
  BaseOf(key, lower, display);
  Store changed = *s;
  // The key was just found in the live store, so the same path in the copy names an existing key
  // and [] does not create an empty one.
  Key& k = changed.keys[lower];
  Value* v = FindValue(k, valueName);
  if (!v) {
    k.values.push_back(Value{valueName ? valueName : "", type, {}});
    v = &k.values.back();
  }
  // Setting an existing value replaces both type and data but keeps its name's first spelling and
  // its place in the enumeration.
  v->type = type;
  v->data.assign(data, data + dataSize);
  if (!Save(changed)) return Fail(ERROR_CANTWRITE);
  *s = std::move(changed);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
  std::lock_guard<std::mutex> g(StoreLock());
  Store* s = Ready();
  if (!s) return Fail(ERROR_BADDB);
  LSTATUS rc = ERROR_SUCCESS;
  if (!OpenKeyOf(*s, key, rc)) return Fail(rc);
  std::string lower, display;
  BaseOf(key, lower, display);
  Store changed = *s;
  Key& k = changed.keys[lower];
  std::string n = Lower(valueName ? valueName : "");
  // Same matching as FindValue, but erase needs an iterator.
  auto it = std::find_if(k.values.begin(), k.values.end(),
                         [&](const Value& v) { return Lower(v.name) == n; });
  if (it == k.values.end()) return Fail(ERROR_FILE_NOT_FOUND);
  k.values.erase(it);
  if (!Save(changed)) return Fail(ERROR_CANTWRITE);
  *s = std::move(changed);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (!subKey || !*subKey) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(StoreLock());
  Store* s = Ready();
  if (!s) return Fail(ERROR_BADDB);
  std::string lower, display;
  if (!BaseOf(key, lower, display)) return Fail(ERROR_INVALID_HANDLE);
  std::string full = Lower(Join(lower, subKey));
  auto it = s->keys.find(full);
  if (it == s->keys.end()) return Fail(ERROR_FILE_NOT_FOUND);
  if (!it->second.subkeys.empty()) return Fail(ERROR_ACCESS_DENIED);
  Store changed = *s;
  changed.keys.erase(full);
  auto slash = full.rfind('\\');
  if (slash != std::string::npos) {
    // The parent's list must lose the entry too, or RegEnumKeyExA would look up a key that is gone
    // and [] would create a blank one.
    auto& subs = changed.keys[full.substr(0, slash)].subkeys;
    subs.erase(std::remove(subs.begin(), subs.end(), full), subs.end());
  }
  if (!Save(changed)) return Fail(ERROR_CANTWRITE);
  *s = std::move(changed);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // Roots have no entry in the handle table, so closing one succeeds and does nothing.
  if (RootName(key)) return ERROR_SUCCESS;
  if (!RemoveHandle(key, ObjKind::RegKey)) return Fail(ERROR_INVALID_HANDLE);
  return ERROR_SUCCESS;
}

// Only checks the handle: each change was already synced by Save before its call returned.
LSTATUS RegFlushKey(HKEY key) {
  std::string lower, display;
  std::lock_guard<std::mutex> g(StoreLock());
  return BaseOf(key, lower, display) ? ERROR_SUCCESS : Fail(ERROR_INVALID_HANDLE);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (!valueName || !valueNameSize) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(StoreLock());
  Store* s = Ready();
  if (!s) return Fail(ERROR_BADDB);
  LSTATUS rc = ERROR_SUCCESS;
  Key* k = OpenKeyOf(*s, key, rc);
  if (!k) return Fail(rc);
  // The index is a position in creation order, so deleting a value moves the later ones down by
  // one; a loop that deletes as it goes must not advance past them.
  if (index >= k->values.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const Value& v = k->values[index];
  // On entry the size must leave room for the NUL, on return it excludes it: "BootExecute" needs
  // at least 12 and gives back 11. When the name does not fit, the size is left unchanged.
  if (*valueNameSize <= v.name.size()) return Fail(ERROR_MORE_DATA);
  std::memcpy(valueName, v.name.c_str(), v.name.size() + 1);
  *valueNameSize = static_cast<DWORD>(v.name.size());
  rc = CopyOut(v.data, v.type, type, data, dataSize);
  return rc == ERROR_SUCCESS ? rc : Fail(rc);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD,
                      LPSTR className, LPDWORD classNameSize, PFILETIME lastWriteTime) {
  if (!name || !nameSize) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(StoreLock());
  Store* s = Ready();
  if (!s) return Fail(ERROR_BADDB);
  LSTATUS rc = ERROR_SUCCESS;
  Key* k = OpenKeyOf(*s, key, rc);
  if (!k) return Fail(rc);
  if (index >= k->subkeys.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const std::string& path = s->keys[k->subkeys[index]].path;
  // Only the last part is returned: "HKLM\SYSTEM\Setup" gives "Setup".
  std::string last = path.substr(path.rfind('\\') + 1);
  if (*nameSize <= last.size()) return Fail(ERROR_MORE_DATA);
  std::memcpy(name, last.c_str(), last.size() + 1);
  *nameSize = static_cast<DWORD>(last.size());
  // The store keeps neither class names nor write times, so the class is empty and the time zero.
  if (className && classNameSize && *classNameSize) {
    className[0] = 0;
    *classNameSize = 0;
  }
  if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}
