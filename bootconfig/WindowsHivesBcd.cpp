// The BCD store and the mounted-devices values after a partition change, and the
// MBR's NT disk signature.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bootconfig/OfflineHive.h"
#include "bootconfig/WindowsHives.h"
#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileBase.h"
#include "platform/System.h"

namespace {

// Finds stored pairs of disk signature and byte offset in offline hives and rewrites those that
// name a partition's old place. UpdateDisk goes through the BCD store first, patching each
// object's device elements and collecting the system hives the objects name, then closes it and
// hands those hives one by one to the mounted-devices fix. That order matters because the hive
// reader holds a single open hive, which these functions share without passing it along. Most
// failures are logged and skipped so that the remaining entries still get their turn.
// CreateNtMbrDiskSignature stands apart: it works on sector 0 and reports its errors.
constexpr const char* MOUNTED_DEVICES = "MountedDevices/\\DosDevices\\?:";

// Little-endian read at any alignment: bytes 78 56 34 12 give 0x12345678. The top byte is cast
// before its shift because 0x80 or more shifted by 24 would not fit a signed int. The caller must
// have at + 4 bytes.
u32 R32(const u8* p, u32 at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<u32>(p[at + 3]) << 24);
}
u64 R64(const u8* p, u32 at) { return R32(p, at) | (u64(R32(p, at + 4)) << 32); }
void W32(u8* p, u32 at, u32 v) {
  for (u32 i = 0; i < 4; ++i) p[at + i] = static_cast<u8>(v >> (8 * i));
}
void W64(u8* p, u32 at, u64 v) {
  W32(p, at, static_cast<u32>(v));
  W32(p, at + 4, static_cast<u32>(v >> 32));
}

// A null partition answers false, so callers need no check of their own before asking.
bool HoldsWindowsHives(const PART_INFO* pi) {
  return pi && (pi->Kind == PK_FAT || pi->Kind == PK_NTFS || pi->Kind == PK_FAT32);
}

// Every mounted-devices value (12 bytes, binary) of the hive for which match()
// holds is rewritten by change(). A hive that cannot be opened is passed over.
template <class Match, class Change>
void EachMountedDevice(PART_INFO* pi, const char* hivePath, Match match, Change change) {
  if (ntregOpenKey(pi, hivePath, 1, 1, nullptr, 0) != ZK_OK) {
    DbgPrintf("\nMounted devices: no hive at %s", hivePath);
    return;
  }
  u32 h = HIVE_NO_NODE;
  ZKSTATUS rc = ntregOpenValues(MOUNTED_DEVICES, &h);
  while (rc == ZK_OK) {
    u8 v[12];
    // The order of the tests counts: the length must be exactly 12 before the read fills v, and
    // match() sees v only after a read that succeeded.
    if (ntregGetValueLength(h) == sizeof v && ntregGetValueType(h) == HIVE_TYPE_BINARY &&
        ntregReadValue(h, v, sizeof v) == ZK_OK && match(R32(v, 0), R64(v, 4))) {
      change(v);
      ZKSTATUS w = ntregSetValue(h, v, sizeof v);
      if (w != ZK_OK) DbgPrintf("\nMounted devices: error %lu writing a value in %s", static_cast<u32>(w), hivePath);
    }
    rc = ntregOpenNextKey(h);
  }
  // 747 is the ordinary end of the walk, so only another code is logged.
  if (rc != ZK_STATUS_747) DbgPrintf("\nMounted devices: walk of %s ended with %lu", hivePath, static_cast<u32>(rc));
  (void)ntregCloseKey();  // the fix never fails: a hive not written back is passed over
}

// Reads the value at path into buffer when it is of the type and fits; its length.
bool ReadValue(const char* path, u32 type, u8* buffer, u32 size, u32* length) {
  u32 h = HIVE_NO_NODE;
  if (ntregOpenValues(path, &h) != ZK_OK) return false;
  u32 len = ntregGetValueLength(h);
  bool ok = ntregGetValueType(h) == type && len <= size;
  if (!ok && len > size) DbgPrintf("\nUpdateDisk: value %s of %lu bytes passed over", path, len);
  ok = ok && ntregReadValue(h, buffer, size) == ZK_OK;
  *length = len;
  (void)ntregCloseNode(h);  // a node of the open hive: it frees
  return ok;
}

// The device elements of one object: those that name the old place name the new one.
void PatchDevices(const char* object, u32 oldSignature, u64 oldOffset, u32 newSignature,
                  u64 newOffset) {
  // The two elements are independent: an object lacking one still has the other tried.
  for (u32 type : {BCD_OS_DEVICE, BCD_APP_DEVICE}) {
    char path[HIVE_MAX_KEY_PATH + 1];
    std::snprintf(path, sizeof path, "Objects/%s/Elements/%x/Element", object, type);
    u32 h = HIVE_NO_NODE;
    if (ntregOpenValues(path, &h) != ZK_OK) continue;
    u8 e[BCD_ELEMENT_BUFFER];
    u32 len = ntregGetValueLength(h);
    if (len > sizeof e) {
      DbgPrintf("\nUpdateDisk: element %s of %lu bytes passed over", path, len);
    } else if (len > BCD_DEVICE_MIN && ntregGetValueType(h) == HIVE_TYPE_BINARY &&
               ntregReadValue(h, e, sizeof e) == ZK_OK && R32(e, 56) == oldSignature &&
               R64(e, 32) == oldOffset) {
      W64(e, 32, newOffset);
      W32(e, 56, newSignature);
      // Written back at its full original length, so every byte outside the two fields is kept.
      ZKSTATUS rc = ntregSetValue(h, e, len);
      if (rc != ZK_OK) DbgPrintf("\nUpdateDisk: error %lu writing %s", static_cast<u32>(rc), path);
    }
    (void)ntregCloseNode(h);  // a node of the open hive: it frees
  }
}

// The system hive that the object's Windows directory element names, or "".
std::string SystemHivePath(const char* object) {
  char path[HIVE_MAX_KEY_PATH + 1];
  std::snprintf(path, sizeof path, "Objects/%s/Elements/%x/Element", object, BCD_SYSTEM_ROOT);
  u8 e[BCD_ELEMENT_BUFFER];
  u32 len = 0;
  if (!ReadValue(path, HIVE_TYPE_STRING, e, sizeof e, &len)) return "";
  u16 text[BCD_ELEMENT_BUFFER / 2];
  // At most 1024 bytes were read, so count is at most 512 and fits text; an odd last byte is
  // dropped.
  u32 count = len / 2;
  for (u32 i = 0; i < count; ++i) text[i] = static_cast<u16>(e[2 * i] | (e[2 * i + 1] << 8));
  while (count > 0 && text[count - 1] == 0) --count;
  char dir[BCD_HIVE_PATH];
  if (!HiveUtf16ToUtf8(text, count, dir, sizeof dir)) {
    DbgPrintf("\nUpdateDisk: Windows directory of %s passed over", object);
    return "";
  }
  std::string p = dir;
  // "\Windows\" and "\Windows" both end as "\Windows\system32\config\system". The empty test is
  // needed because back() on an empty string is undefined.
  if (!p.empty() && p.back() == '\\') p.pop_back();
  p += "\\system32\\config\\system";
  // The suffix adds 23 characters, so a directory of up to 232 still fits the 256 bytes with its
  // NUL.
  if (p.size() + 1 > BCD_HIVE_PATH) {
    DbgPrintf("\nUpdateDisk: system hive path of %s too long, passed over", object);
    return "";
  }
  return p;
}

}  // namespace

// Returns ZK_OK on every path: a partition of another kind, a null path or a hive that does not
// open simply means nothing to fix.
ZKSTATUS FixW2KStickyDriveLettersWithGivenRegPath(PART_INFO* pi, const char* hivePath,
                                                  u32 oldSignature, u32 oldStart,
                                                  u32 newSignature, u32 newStart) {
  if (!HoldsWindowsHives(pi) || !hivePath) return ZK_OK;
  const u64 oldOffset = u64(oldStart) * 512;
  const u64 newOffset = u64(newStart) * 512;
  EachMountedDevice(
      pi, hivePath, [&](u32 sig, u64 off) { return sig == oldSignature && off == oldOffset; },
      [&](u8* v) {
        W32(v, 0, newSignature);
        W64(v, 4, newOffset);
      });
  return ZK_OK;
}

ZKSTATUS FixW2KStickyDriveLetters(PART_INFO* pi, u32 oldSignature, u32 oldStart, u32 newSignature,
                                  u32 newStart) {
  char dir[260];
  UINT n = GetWindowsDirectoryA(dir, sizeof dir);
  // The call returns 0 on failure and the needed size when the buffer is too small, so in both
  // cases dir must not be used.
  if (n == 0 || n >= sizeof dir) return ZK_OK;   // no running Windows to fix
  std::string hive = std::string(dir) + "\\SYSTEM32\\CONFIG\\system";
  ZKSTATUS rc = FixW2KStickyDriveLettersWithGivenRegPath(pi, hive.c_str(), oldSignature, oldStart,
                                                         newSignature, newStart);
  if (rc != ZK_OK) {
    DbgPrintf("FixW2KStickyDriveLettersWithGivenRegPath failed opening %s. zkRet == %lu\n",
              hive.c_str(), static_cast<u32>(rc));
    return rc;
  }
  hive += ".alt";
  rc = FixW2KStickyDriveLettersWithGivenRegPath(pi, hive.c_str(), oldSignature, oldStart,
                                                newSignature, newStart);
  if (rc != ZK_OK) DbgPrintf("FixW2KStickyDriveLetters failed. zkRet == %lu\n", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS UpdateDisk(PART_INFO* pi, u32 oldSignature, u32 oldStart, u32 newSignature,
                    u32 newStart) {
  if (!pi) return ZK_BAD_PARAMETER;
  // With a sector size of 0 both offsets would become 0 and the comparison with the stored ones
  // would be meaningless.
  const u32 bps = pi->BytesPerSect ? pi->BytesPerSect : 512;
  const u64 oldOffset = u64(oldStart) * bps;
  const u64 newOffset = u64(pi->StartSect) * bps;
  if (ntregOpenKey(pi, "\\BOOT\\BCD", 1, 1, nullptr, 0) != ZK_OK)
    return FixW2KStickyDriveLetters(pi, oldSignature, oldStart, newSignature, newStart);

  // Names are gathered before any element is touched: the hive was opened with one node handle,
  // and the walk holds it until it is closed.
  std::vector<std::string> objects;
  u32 h = HIVE_NO_NODE;
  if (ntregOpenNode("Objects", &h) == ZK_OK) {
    for (;;) {
      char name[BCD_OBJECT_NAME];
      u32 len = 0;
      ZKSTATUS rc = ntregNextSubkey(h, name, sizeof name, &len);
      if (rc == ZK_OUT_OF_RANGE) {
        DbgPrintf("\nUpdateDisk: object name of %lu characters passed over", len);
        // Continuing cannot loop on the same name, since the walk has already moved past one that
        // did not fit.
        continue;
      }
      if (rc != ZK_OK) {
        if (rc != ZK_STATUS_747) DbgPrintf("\nUpdateDisk: object list ended with %lu", static_cast<u32>(rc));
        break;
      }
      if (objects.size() == BCD_MAX_OBJECTS) {
        DbgPrintf("\nUpdateDisk: more than %lu objects, the rest passed over", BCD_MAX_OBJECTS);
        break;
      }
      objects.emplace_back(name);
    }
    (void)ntregCloseNode(h);  // a node of the open hive: it frees
  }

  std::vector<std::string> hives;
  for (const std::string& object : objects) {
    PatchDevices(object.c_str(), oldSignature, oldOffset, newSignature, newOffset);
    std::string hive = SystemHivePath(object.c_str());
    if (hive.empty()) continue;
    if (hives.size() == BCD_MAX_HIVE_PATHS) {
      DbgPrintf("\nUpdateDisk: system hive of %s passed over", object.c_str());
      continue;
    }
    // Two objects may name the same hive. The second pass does no harm: entries already rewritten
    // either no longer match the old place or get the same bytes again.
    hives.push_back(hive);
  }
  (void)ntregCloseKey();  // patching the store never fails: an element not written is passed over

  for (const std::string& hive : hives) {
    ZKSTATUS rc = FixW2KStickyDriveLettersWithGivenRegPath(pi, hive.c_str(), oldSignature,
                                                           oldStart, newSignature, newStart);
    if (rc != ZK_OK) return rc;
  }
  return FixW2KStickyDriveLetters(pi, oldSignature, oldStart, newSignature, newStart);
}

// Matches on the signature alone: whatever offset a value held, it gets newStart, and its
// signature stays.
ZKSTATUS FixMountedDevicesOffset(PART_INFO* pi, u32 signature, u32 newStart) {
  const u64 newOffset = u64(newStart) * 512;
  for (const char* hive : {"\\WINNT\\system32\\config\\system", "\\WINNT\\system32\\config\\system.alt"}) {
    EachMountedDevice(
        pi, hive, [&](u32 sig, u64) { return sig == signature; },
        [&](u8* v) { W64(v, 4, newOffset); });
  }
  return ZK_OK;
}

ZKSTATUS CreateNtMbrDiskSignature(DISK_INFO* di) {
  DbgPrintf("\nntWriteMbrDiskSignature ...");
  if (!di) return ZK_BAD_PARAMETER;
  u32 signature = 0;
  for (int i = 0; i < 8 && signature == 0; ++i) signature = GenerateSerialNumber();
  // Eight zero results in a row fall back to 1, so the signature written is never 0.
  if (signature == 0) signature = 1;
  u8 mbr[SECTOR_SIZE];
  ZKSTATUS rc = phyRead(di, 0, mbr, 1);
  if (rc != ZK_OK) {
    DbgPrintf("\nCreateNtMbrDiskSignature: Error %lu reading the mbr.\n", static_cast<u32>(rc));
    return rc;
  }
  // Only bytes 440-443 change; the rest of the sector goes back as read, which keeps the boot code
  // and partition table.
  W32(mbr, 440, signature);
  rc = phyWrite(di, 0, mbr, 1);
  if (rc != ZK_OK) {
    DbgPrintf("\nCreateNtMbrDiskSignature: Error %lu writing the mbr.\n", static_cast<u32>(rc));
    return rc;
  }
  // Set only after the write succeeded, so a failure leaves the in-memory disk record as it was.
  di->NtSignature = signature;
  di->Flags |= DI_NT_SIGNATURE;
  return ZK_OK;
}
