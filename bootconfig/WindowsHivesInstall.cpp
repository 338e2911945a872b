// The Windows installation on a partition: its directory, product type and server role.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bootconfig/OfflineHive.h"
#include "bootconfig/WindowsHives.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/Wildcard.h"
#include "fs/fat/FatFs.h"

namespace {

// Locates the Windows folder on a FAT or NTFS partition and reads or changes two settings in its
// offline registry hives. FileFind does the directory work: IsWindowsDirectory probes for files
// with it, and FindWindowsDirectory tries the usual folders before it walks the whole volume. The
// product type and server role functions take that folder, build a hive path from it and open the
// hive. The value calls name no hive, so they act on the one ntregOpenKey opened, and each
// successful open is paired with ntregCloseKey before the next.
constexpr u32 ATTR_DIRECTORY = 0x10;

bool HoldsWindowsHives(const PART_INFO* pi) {
  return pi && (pi->Kind == PK_FAT || pi->Kind == PK_NTFS || pi->Kind == PK_FAT32);
}

// Changes ASCII letters only, so the bytes of UTF-8 characters and the length of the text stay as
// they were.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Adds the separator only when dir lacks one: "\" and "WINNT" give "\WINNT", while "\WINNT" and
// "system32" give "\WINNT\system32".
std::string Join(const std::string& dir, const char* name) {
  return dir + (!dir.empty() && dir.back() == '\\' ? "" : "\\") + name;
}

// A string value (UTF-16) as UTF-8 up to its first NUL.
bool ReadString(const char* path, std::string& out) {
  u32 h = HIVE_NO_NODE;
  if (ntregOpenValues(path, &h) != ZK_OK) return false;
  u8 data[1024];
  u32 len = ntregGetValueLength(h);
  // The length is tested before the read, so a value over 1024 bytes is refused instead of being
  // cut. On any failure out keeps its old text.
  bool ok = ntregGetValueType(h) == HIVE_TYPE_STRING && len <= sizeof data &&
            ntregReadValue(h, data, sizeof data) == ZK_OK;
  (void)ntregCloseNode(h);  // a node of the open hive: it frees
  if (!ok) return false;
  u16 text[sizeof data / 2];
  u32 count = 0;
  // Builds each unit from two little-endian bytes. The count limit covers a value stored without a
  // NUL, and an odd last byte is ignored.
  while (count < len / 2 && (text[count] = static_cast<u16>(data[2 * count] | (data[2 * count + 1] << 8))) != 0)
    ++count;
  // 512 units need at most 1536 bytes of UTF-8, so this buffer has room for the longest value
  // accepted above.
  char utf8[sizeof data * 2];
  if (!HiveUtf16ToUtf8(text, count, utf8, sizeof utf8)) return false;
  out = utf8;
  return true;
}

// Accepts a value of exactly four bytes, low byte first: 03 00 00 00 gives 3. On failure *value is
// left alone, so callers set their default beforehand.
bool ReadDword(const char* path, u32* value) {
  u32 h = HIVE_NO_NODE;
  if (ntregOpenValues(path, &h) != ZK_OK) return false;
  u8 d[4];
  bool ok = ntregGetValueLength(h) == 4 && ntregReadValue(h, d, 4) == ZK_OK;
  (void)ntregCloseNode(h);  // a node of the open hive: it frees
  if (ok) *value = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<u32>(d[3]) << 24);
  return ok;
}

// Owns an opened file system and closes it on every way out of the scope that holds it.
struct FsPair {
  FILESYSTEM_BASE* base = nullptr;
  ~FsPair() {
    if (base) CloseFileSystem(&base);
  }
  // Gives null when the open file system is not a FAT one. FileFind expects that, as it takes the
  // FAT pointer just for the FAT kinds.
  FAT_FILESYSTEM* Fat() const { return dynamic_cast<FAT_FILESYSTEM*>(base); }
};

ZKSTATUS OpenPartitionFs(PART_INFO* pi, FsPair& fs) {
  ZKSTATUS rc = OpenFileSystem(pi, &fs.base, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) {
    // Cleared so that the destructor does not close something that never opened. If InitIfNeeded
    // fails instead, base stays set and is closed.
    fs.base = nullptr;
    return rc;
  }
  return fs.base->InitIfNeeded();
}

}  // namespace

// Walks directories depth first with its own stack instead of recursion. Without a results list it
// is an existence test that answers ZK_OK or ZK_FILE_NOT_FOUND. With a list it answers ZK_OK even
// when nothing matched, so the caller must look at the count.
ZKSTATUS FileFind(PART_INFO* pi, FAT_FILESYSTEM* fat, FILESYSTEM_BASE* other, u32 flags,
                  const char* path, DIR_LIST* results) {
  DbgPrintf("\nFileFind : %s   %s", path ? path : "",
            (flags & FIND_STANDARD) ? "SEARCH_STANDARD" : "SEARCH_SUBDIRECTORIES");
  if (!path || path[0] != '\\') return ZK_PATH_NOT_FOUND;
  if (!pi) return ZK_BAD_PARAMETER;
  const bool isFat = pi->Kind == PK_FAT || pi->Kind == PK_FAT32;
  // Just the pointer that fits the partition kind has to be set; the other one may be null.
  FILESYSTEM_BASE* fs = isFat ? static_cast<FILESYSTEM_BASE*>(fat) : other;
  if (!fs) return ZK_BAD_PARAMETER;

  // Splits at the last backslash: "\WINNT\system32\ntoskrnl.exe" searches "\WINNT\system32" for
  // "NTOSKRNL.EXE". "\ntoskrnl.exe" starts at the root, and a path that ends in a backslash looks
  // for "*".
  const char* last = std::strrchr(path, '\\');
  std::string pattern = Upper(last[1] ? last + 1 : "*");
  std::string current = last == path ? "\\" : std::string(path, last);
  if (pattern.size() + 1 > FIND_PATTERN || current.size() + 1 > FIND_PATH) {
    DbgPrintf("\nFileFind: pattern or path too long: %s", path);
    return ZK_BAD_ENTRY_NAME;
  }

  std::vector<std::string> stack;
  bool found = false;
  ZKSTATUS rc = ZK_OK;
  for (;;) {
    DIR_LIST* listing = new (std::nothrow) DIR_LIST;
    if (!listing) {
      rc = ZK_NO_MEMORY;
      break;
    }
    rc = isFat ? fat->ReadDirectory(listing, current.c_str(), 2)
               : other->ReadDirectory(listing, current.c_str(), 2);
    // One unreadable directory ends the whole search with its error; matches added before that
    // remain in results.
    if (rc != ZK_OK) {
      DbgPrintf("\nError %d traversing directories at %s", static_cast<u32>(rc), current.c_str());
      delete listing;
      break;
    }
    DbgPrintf("\nFileFind: Getting Files from %s", current.c_str());
    for (u32 i = 0; i < listing->GetCount() && rc == ZK_OK; ++i) {
      const char* name = nullptr;
      u32 attributes = 0;
      char nameBuf[FIND_PATH];
      if (listing->GetAt(i, nameBuf, sizeof nameBuf, &attributes) != ZK_OK) continue;
      name = nameBuf;
      const bool dot = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
      // A name refused here is neither reported nor descended into. The two dot entries skip this
      // test because the conditions below leave them out anyway.
      if (!dot && zkFileIsUnsafeEntryName(name)) {
        DbgPrintf("\nFileFind: entry name passed over in %s", current.c_str());
        continue;
      }
      const bool isDir = (attributes & ATTR_DIRECTORY) != 0;
      std::string full = Join(current, name);
      const bool fits = full.size() + 1 <= FIND_PATH;
      if (WildcardMatch(pattern.c_str(), name, WILD_MODE_NOCASE) == WILD_MATCH && !dot) {
        // In the existence test a directory counts as a match too, whatever FIND_LIST_DIRECTORIES
        // says.
        if (!results) {
          found = true;
        } else if (!isDir || (flags & FIND_LIST_DIRECTORIES)) {
          if (fits) {
            rc = results->Add(full.c_str(), attributes, 0, 0);
          } else {
            DbgPrintf("\nFileFind: path too long below %s, passed over", current.c_str());
          }
        }
      }
      // Descent does not depend on the pattern, or files below a directory of another name would
      // be missed. Following "." or ".." would make the walk go round in circles.
      if (isDir && (flags & FIND_SUBDIRECTORIES) && !dot) {
        // A directory whose path is too long, or that finds the stack full, is logged and left out
        // without changing the return code.
        if (!fits) {
          DbgPrintf("\nFileFind: path too long below %s, not searched", current.c_str());
        } else if (stack.size() == FIND_STACK) {
          DbgPrintf("\nFileFind: stack full, directory %s not searched", full.c_str());
        } else {
          DbgPrintf("\nFileFind: Push directory %s", current.c_str());
          stack.push_back(full);
        }
      }
    }
    delete listing;
    if (rc != ZK_OK) break;
    if (stack.empty()) {
      DbgPrintf("\nFileFind: No more directories on stack");
      break;
    }
    current = stack.back();
    stack.pop_back();
    DbgPrintf("\nFileFind: Pop directory %s", current.c_str());
  }
  // Entries remain here only after an error, since the normal way out of the loop needs an empty
  // stack.
  for (const std::string& s : stack)
    DbgPrintf("\nFileFind: Stack error, directory %s unprocessed", s.c_str());
  if (rc != ZK_OK) return rc;
  if (!results) return found ? ZK_OK : ZK_FILE_NOT_FOUND;
  DbgPrintf("\nFileFind: View List\n------------------------");
  for (u32 i = 0; i < results->GetCount(); ++i) {
    const char* n = nullptr;
    if (results->GetNameAt(i, &n) == ZK_OK && n) DbgPrintf("FileFind: %s\n", n);
  }
  return ZK_OK;
}

// The folder qualifies when the kernel and all five files under system32\config are found. The
// first miss or error ends the checks and is the return value.
ZKSTATUS IsWindowsDirectory(PART_INFO* pi, FAT_FILESYSTEM* fat, FILESYSTEM_BASE* other,
                            const char* folder) {
  if (!folder) return ZK_BAD_PARAMETER;
  std::string f = folder;
  ZKSTATUS rc = FileFind(pi, fat, other, FIND_STANDARD, (f + "\\system32\\ntoskrnl.exe").c_str(), nullptr);
  for (const char* name : {"sam", "software", "security", "system", "system.alt"}) {
    if (rc != ZK_OK) break;
    rc = FileFind(pi, fat, other, FIND_STANDARD, (f + "\\system32\\config\\" + name).c_str(), nullptr);
  }
  return rc;
}

// Leaves out empty unless a folder passes IsWindowsDirectory and fits with its NUL. One that does
// not fit is passed over and the search goes on.
ZKSTATUS FindWindowsDirectory(PART_INFO* pi, FAT_FILESYSTEM* fat, FILESYSTEM_BASE* other,
                              char* out, u32 size) {
  if (!out || size == 0) return ZK_BAD_PARAMETER;
  out[0] = 0;
  auto take = [&](const std::string& folder) {
    if (folder.size() + 1 > size) return false;
    std::strcpy(out, folder.c_str());
    return true;
  };
  for (const char* folder : {"\\WINNT", "\\WINNT35", "\\Windows"})
    if (IsWindowsDirectory(pi, fat, other, folder) == ZK_OK && take(folder)) return ZK_OK;

  DIR_LIST found;
  ZKSTATUS rc = FileFind(pi, fat, other, FIND_SUBDIRECTORIES, "\\ntoskrnl.exe", &found);
  if (rc != ZK_OK) return rc;
  for (u32 i = 0; i < found.GetCount(); ++i) {
    const char* n = nullptr;
    if (found.GetNameAt(i, &n) != ZK_OK || !n) continue;
    std::string p = Upper(n);
    // "\WINXP\SYSTEM32\NTOSKRNL.EXE" is cut at 6 and leaves "\WINXP". A cut at 0 means system32
    // lies in the root, which gives no folder name. Folders found this way are returned in upper
    // case.
    size_t cut = p.find("\\SYSTEM32");
    if (cut == std::string::npos || cut == 0) continue;
    std::string folder = p.substr(0, cut);
    if (IsWindowsDirectory(pi, fat, other, folder.c_str()) == ZK_OK && take(folder)) return ZK_OK;
  }
  out[0] = 0;
  return ZK_NOT_SUPPORTED;
}

// ZK_OK does not mean the type is known: when the hive or the value cannot be read, the answer is
// ZK_OK with *type 0. A product text that was read but matches none of the three names gives
// ZK_BAD_VALUE.
ZKSTATUS ntRegGetProductType(PART_INFO* pi, const char* windowsDirectory, u32* type) {
  DbgPrintf("\n\nntRegGetProductType ... (%c)\n", pi ? pi->DriveLetter : '?');
  if (type) *type = 0;
  if (!HoldsWindowsHives(pi) || !windowsDirectory || !type) {
    DbgPrintf("ntRegGetProductType:  Invalid Windows partition (%s) (%s).\n",
              pi ? GetFileSystemKindName(pi->Kind) : "", windowsDirectory ? windowsDirectory : "");
    return ZK_BAD_PARAMETER;
  }
  std::string hive = windowsDirectory;
  hive += (!hive.empty() && hive.back() == '\\') ? "system32\\config\\system" : "\\system32\\config\\system";
  u32 current = 0;
  std::string product;
  bool read = false;
  if (ntregOpenKey(pi, hive.c_str(), 1, 0, nullptr, 0) == ZK_OK) {
    char path[HIVE_MAX_KEY_PATH + 1];
    // The control set number comes first because it is part of the next path: 1 leads to
    // "/ControlSet001/Control/ProductOptions/ProductType".
    if (ReadDword("/Select/Current", &current)) {
      std::snprintf(path, sizeof path, "/ControlSet%03lu/Control/ProductOptions/ProductType",
                    static_cast<unsigned long>(current));
      read = ReadString(path, product);
    }
    (void)ntregCloseKey();  // read only: nothing to write back
  }
  if (!read) {
    DbgPrintf("\nntRegGetProductType: Unable to determine the product type 2.");
    return ZK_OK;
  }
  const char* label = nullptr;
  if (product == "WinNT") {
    *type = PRODUCT_WORKSTATION;
    label = "NT workstation";
  } else if (product == "LanmanNT") {
    *type = PRODUCT_LANMAN;
    label = "NT Server (LanmanNT)";
  } else if (product == "ServerNT") {
    *type = PRODUCT_SERVER;
    label = "NT Server (ServerNT)";
  } else {
    DbgPrintf("\nntRegGetProductType: Unable to determine the product type 1.");
    return ZK_BAD_VALUE;
  }
  DbgPrintf("\n\nntRegGetProductType:  %s detected on -\n       Drive %c: (disk %lu, startsect %lu)\n"
            "       Registry path: %s\n\n",
            label, pi->DriveLetter, pi->Disk ? pi->Disk->DiskNumber : 0, pi->StartSect, hive.c_str());
  return ZK_OK;
}

namespace {
// The Windows directory of the partition ("" when none is found).
ZKSTATUS WindowsDirectoryOf(PART_INFO* pi, std::string& dir) {
  // The file system is closed when this function returns, so it is no longer held when the callers
  // open a hive on the same partition.
  FsPair fs;
  ZKSTATUS rc = OpenPartitionFs(pi, fs);
  if (rc != ZK_OK) return rc;
  char out[FIND_PATH];
  // None found leaves it empty: the path then starts at the root.
  (void)FindWindowsDirectory(pi, fs.Fat(), fs.base, out, sizeof out);
  dir = out;
  return ZK_OK;
}
}  // namespace

ZKSTATUS ntRegTestServerRole(PART_INFO* pi, u32* isServerRole) {
  if (!isServerRole) return ZK_BAD_PARAMETER;
  *isServerRole = 0;
  if (!HoldsWindowsHives(pi)) return ZK_BAD_PARAMETER;
  std::string dir;
  ZKSTATUS rc = WindowsDirectoryOf(pi, dir);
  if (rc != ZK_OK) return rc;
  u32 type = 0;
  rc = ntRegGetProductType(pi, dir.c_str(), &type);
  // For other product types the security hive is not opened, and the caller gets ZK_OK with the
  // flag still 0.
  if (rc != ZK_OK || type != PRODUCT_LANMAN) return rc;
  std::string hive = dir + "\\system32\\config\\security";
  rc = ntregOpenKey(pi, hive.c_str(), 1, 0, nullptr, 0);
  if (rc != ZK_OK) return rc;
  u32 role = 0;
  // A missing value leaves the flag at 0 and is not reported as an error.
  if (ReadDword("/Policy/PolSrvRo/.", &role) && role == 3) *isServerRole = 1;
  (void)ntregCloseKey();  // read only: nothing to write back
  return ZK_OK;
}

// Overwrites an existing role value with 2; ntRegTestServerRole, which looks for 3, then answers
// 0. The product type is not checked here.
ZKSTATUS ntRegSetServerRole(PART_INFO* pi) {
  if (!HoldsWindowsHives(pi)) return ZK_BAD_PARAMETER;
  std::string dir;
  ZKSTATUS rc = WindowsDirectoryOf(pi, dir);
  if (rc != ZK_OK) return rc;
  std::string hive = dir + "\\system32\\config\\security";
  rc = ntregOpenKey(pi, hive.c_str(), 1, 1, nullptr, 0);
  if (rc != ZK_OK) return rc;
  u32 h = HIVE_NO_NODE;
  rc = ntregOpenValues("/Policy/PolSrvRo/.", &h);
  if (rc == ZK_OK) {
    const u8 two[4] = {2, 0, 0, 0};
    rc = ntregSetValue(h, two, sizeof two);
  }
  // The value is on the medium only once the hive's file closes.
  const ZKSTATUS closed = ntregCloseKey();
  // The hive is closed even when the value could not be set, and the earlier error takes
  // precedence over that of the close.
  return rc != ZK_OK ? rc : closed;
}
