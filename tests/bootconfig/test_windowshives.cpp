// The BCD store and mounted-devices update, the Windows directory search, product
// type, server role and disk signature, on FAT and NTFS partitions with hives that
// hivex made; hivexregedit's export is the oracle of what changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "HiveTestTools.h"
#include "bootconfig/OfflineHive.h"
#include "bootconfig/WindowsHives.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/DirList.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"

namespace {

using namespace hivetest;

// The old start of 63 sectors means a byte offset of 63 * 512 = 32256, the form in which the hive
// values hold it; the functions under test take sectors.
constexpr u32 kOldSig = 0x1A2B3C4D;
constexpr u32 kNewSig = 0x55667788;
constexpr u32 kOldStart = 63;
constexpr u32 kOtherSig = 0x0BADF00D;

// Formats bytes the way a reg file wants them after "hex:", so 4D 3C becomes "4d,3c". The cast to
// unsigned char matters: a negative char would widen to "ffffff.." and x would keep its first
// three digits.
std::string HexBytes(const std::string& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    char x[4];
    std::snprintf(x, sizeof x, "%02x", static_cast<unsigned char>(b[i]));
    if (i) s += ',';
    s += x;
  }
  return s;
}
// Builds the bytes by shifting, so the result is little-endian on any host: 0x1A2B3C4D gives 4D 3C
// 2B 1A.
std::string Le32(u32 v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string Le64(u64 v) { return Le32(static_cast<u32>(v)) + Le32(static_cast<u32>(v >> 32)); }

// A device element: `length` bytes, offset at 32 (low, high), signature at 56.
std::string Device(u32 sig, u64 offset, size_t length = 88) {
  // Built with at least 64 bytes so that both replaces stay in range, then cut or kept at length.
  // The 5A filler makes a stray write anywhere else in the element show up when whole elements are
  // compared.
  std::string e(std::max<size_t>(length, 64), '\x5A');
  e.replace(32, 8, Le64(offset));
  e.replace(56, 4, Le32(sig));
  e.resize(length);
  return e;
}
// The 12-byte form kept under MountedDevices: signature first, then the byte offset, which is the
// reverse of the order in a device element.
std::string Mounted(u32 sig, u64 offset) { return Le32(sig) + Le64(offset); }

// Each element is a pair of type key and ready-made value text, so the caller picks Bin() or
// Str(). Str() adds quotes but escapes nothing: a backslash must reach it already doubled, which
// is four in a C++ literal.
std::string BcdObject(const std::string& name, const std::vector<std::pair<std::string, std::string>>& elements) {
  std::string r = "[\\Objects\\" + name + "]\n\n[\\Objects\\" + name + "\\Elements]\n\n";
  for (auto& [type, line] : elements)
    r += "[\\Objects\\" + name + "\\Elements\\" + type + "]\n\"Element\"=" + line + "\n\n";
  return r;
}
std::string Bin(const std::string& b) { return "hex:" + HexBytes(b); }
std::string Str(const std::string& s) { return "\"" + s + "\""; }

// Five values of which just C: fits in every respect. D: has another offset (32256 + 4096 = 36352
// for the usual old), E: another signature, F: is 16 bytes long instead of 12, and the Volume
// value has the right data under a name that is not a drive letter. A test that sees one of these
// four change has found a match that is too loose.
std::string MountedDevicesReg(u64 old) {
  return "[\\MountedDevices]\n"
         "\"\\\\DosDevices\\\\C:\"=" + Bin(Mounted(kOldSig, old)) + "\n"
         "\"\\\\DosDevices\\\\D:\"=" + Bin(Mounted(kOldSig, old + 4096)) + "\n"
         "\"\\\\DosDevices\\\\E:\"=" + Bin(Mounted(kOtherSig, old)) + "\n"
         "\"\\\\DosDevices\\\\F:\"=" + Bin(Mounted(kOldSig, old) + "1234") + "\n"
         "\"\\\\??\\\\Volume{0001}\"=" + Bin(Mounted(kOldSig, old)) + "\n\n";
}

// current goes into Select as well as into the control set's name, so 2 gives Current = 2 and
// ControlSet002 and the two always agree. An empty product leaves out the ProductOptions key
// altogether instead of writing an empty value.
std::string SystemReg(const std::string& product, u32 current = 1) {
  char sel[64];
  std::snprintf(sel, sizeof sel, "\"Current\"=dword:%08x\n\n", current);
  char set[32];
  std::snprintf(set, sizeof set, "ControlSet%03u", current);
  std::string r = MountedDevicesReg(u64(kOldStart) * 512) + "[\\Select]\n" + sel;
  r += "[\\" + std::string(set) + "]\n\n[\\" + set + "\\Control]\n\n";
  if (!product.empty())
    r += "[\\" + std::string(set) + "\\Control\\ProductOptions]\n\"ProductType\"=\"" + product + "\"\n\n";
  return r;
}

// The cast keeps bytes above 7F from reaching toupper as negative numbers, for which its behaviour
// is undefined.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "key|name" of every value that differs between two exports (or is in one only).
std::set<std::string> Changed(const std::string& before, const std::string& after) {
  // Type and data are compared together, so a value rewritten with the same bytes but another type
  // counts as changed. The first loop finds altered and removed values, the second the added ones;
  // b[k] is reached only when k exists, so the lookup adds nothing to the map. A result looks like
  // "MountedDevices|\DosDevices\C:".
  std::map<std::string, std::pair<u32, std::string>> a, b;
  for (const RegValue& v : ParseExport(before, nullptr)) a[v.key + "|" + v.name] = {v.type, v.data};
  for (const RegValue& v : ParseExport(after, nullptr)) b[v.key + "|" + v.name] = {v.type, v.data};
  std::set<std::string> out;
  for (auto& [k, v] : a)
    if (!b.count(k) || b[k] != v) out.insert(k);
  for (auto& [k, v] : b)
    if (!a.count(k)) out.insert(k);
  return out;
}

// Shared fixture. A test places its files on the fresh volume, calls Start, runs the function
// under test, calls Stop and then reads the partition back through host tools. Placing and reading
// back are done while the engine is stopped, so that the two never work on the image at once.
class WindowsHivesBase : public ::testing::Test {
 protected:
  explicit WindowsHivesBase(HiveFs fs) : fs(fs) {}
  void SetUp() override { ASSERT_TRUE(vol->Make()); }
  void TearDown() override {
    if (ntregIsOpen()) (void)ntregCloseKey();  // left open only by a failed assertion
  }
  // A hive made from reg text, placed at dosPath; its host copy kept by name.
  void PutHive(const std::string& dosPath, const std::string& reg) {
    // The number comes from the size of hosts, so host names stay distinct as long as each hive
    // path is placed once. The path is recorded after both steps succeed, because a failed ASSERT
    // returns from this helper; it does not end the calling test.
    std::string host = vol->File("h" + std::to_string(hosts.size()) + ".hiv");
    ASSERT_TRUE(MakeHive(host, reg)) << dosPath;
    ASSERT_TRUE(vol->Put(host, dosPath));
    hosts[dosPath] = host;
  }
  void PutFile(const std::string& dosPath, const std::string& text = "x") {
    std::string host = vol->File("f.bin");
    ASSERT_TRUE(zktest::WriteFile(host, text));
    ASSERT_TRUE(vol->Put(host, dosPath));
  }
  // A Windows installation's files below folder ("/WINNT").
  void PutWindows(const std::string& folder, const std::string& systemReg) {
    // The system file is a real hive and the other files are one-byte dummies, enough for code
    // that asks whether they exist. A test that needs a real security or system.alt hive must call
    // PutHive after this, since the dummy would otherwise take its place.
    std::string dummy = vol->File("f.bin");
    ASSERT_TRUE(zktest::WriteFile(dummy, "x"));
    std::vector<std::pair<std::string, std::string>> files = {{dummy, folder + "/system32/ntoskrnl.exe"}};
    for (const char* f : {"sam", "software", "security", "system.alt"})
      files.push_back({dummy, folder + "/system32/config/" + f});
    std::string dosPath = folder + "/system32/config/system";
    std::string host = vol->File("h" + std::to_string(hosts.size()) + ".hiv");
    ASSERT_TRUE(MakeHive(host, systemReg)) << dosPath;
    files.push_back({host, dosPath});
    ASSERT_TRUE(vol->PutAll(files));
    hosts[dosPath] = host;
  }
  // The export of a placed hive as it is now on the partition (engine stopped).
  std::string ExportNow(const std::string& dosPath) {
    // ExportNow and ShaNow share this scratch name, so each call overwrites the copy of the one
    // before. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    std::string host = vol->File("now.hiv");
    EXPECT_TRUE(vol->GetFile(dosPath, host));
    return Export(host);
  }
  std::string ShaNow(const std::string& dosPath) {
    std::string host = vol->File("now.hiv");
    EXPECT_TRUE(vol->GetFile(dosPath, host));
    return zktest::Sha256(host);
  }
  // Takes the values of this one key, not of its subkeys. Callers index the returned map with [],
  // so a value that is missing reads as an empty string and fails the comparison instead of
  // crashing.
  std::map<std::string, std::string> Values(const std::string& exported, const std::string& key) {
    std::map<std::string, std::string> out;
    for (const RegValue& v : ParseExport(exported, nullptr))
      if (v.key == key) out[v.name] = v.data;
    return out;
  }
  // The two file-system objects FileFind takes: the FAT one on FAT, the other on NTFS.
  FAT_FILESYSTEM* Fat() { return dynamic_cast<FAT_FILESYSTEM*>(vol->TakeFs()); }
  // Returns the object without the cast, so on a FAT partition both pointers are set, while Fat()
  // gives null for an object of any other kind.
  FILESYSTEM_BASE* Other() { return vol->TakeFs(); }

  // Must stay declared before vol, whose initializer reads fs; members are initialized in the
  // order of their declaration.
  HiveFs fs;
  std::unique_ptr<HiveVolume> vol = std::make_unique<HiveVolume>(fs);
  // Maps the path on the partition to the host file the hive was made from. That file is not
  // touched by the engine, so it serves as the state before the call.
  std::map<std::string, std::string> hosts;
};

// The same test on a FAT and an NTFS partition.
class WindowsHivesTest : public WindowsHivesBase, public ::testing::WithParamInterface<HiveFs> {
 protected:
  WindowsHivesTest() : WindowsHivesBase(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Kinds, WindowsHivesTest, ::testing::Values(HiveFs::Fat, HiveFs::Ntfs),
                         [](const auto& info) { return std::string(HiveFsName(info.param)); });

// What only a FAT partition shows (its directory entries patched by hand) or what
// does not depend on the file system.
class WindowsHivesFatTest : public WindowsHivesBase {
 protected:
  WindowsHivesFatTest() : WindowsHivesBase(HiveFs::Fat) {}
};
// What only an NTFS partition shows (its records patched by hand).
class WindowsHivesNtfsTest : public WindowsHivesBase {
 protected:
  WindowsHivesNtfsTest() : WindowsHivesBase(HiveFs::Ntfs) {}
};

// Each object that must stay as it is misses by one property. {bbbb} has an offset whose low 32
// bits match but whose high half is 1, and a 16-byte element too short for a device; {cccc} has
// another signature and an offset one sector further on. {bbbb} still names \WINNT\, with a
// trailing backslash, so its system hive has to be updated although none of its own devices match.
TEST_P(WindowsHivesTest, UpdateDiskChangesExactlyTheOldDeviceElementsAndMountedDevices) {
  const u64 old = u64(kOldStart) * 512;
  std::string bcd =
      BcdObject("{aaaa}", {{"11000001", Bin(Device(kOldSig, old))},
                           {"21000001", Bin(Device(kOldSig, old))},
                           {"22000002", Str("\\\\WINDOWS")}}) +
      BcdObject("{bbbb}", {{"11000001", Bin(Device(kOldSig, old | (u64(1) << 32)))},
                           {"21000001", Bin(Mounted(kOldSig, old) + "abcd")},
                           {"22000002", Str("\\\\WINNT\\\\")}}) +
      BcdObject("{cccc}", {{"11000001", Bin(Device(kOtherSig, old))},
                           {"21000001", Bin(Device(kOldSig, old + 512))}});
  PutHive("/BOOT/BCD", "[\\Objects]\n\n" + bcd);
  PutWindows("/WINDOWS", SystemReg("WinNT"));
  PutWindows("/WINNT", SystemReg("WinNT"));
  PutHive("/OTHER/system32/config/system", SystemReg("WinNT"));
  std::map<std::string, std::string> before;
  // Taken from the host copies, which hold the same hives as the partition does before the call.
  for (auto& [dos, host] : hosts) before[dos] = Export(host);
  ASSERT_TRUE(vol->Start());
  PART_INFO* pi = vol->Part();
  const u32 newStart = pi->StartSect;
  EXPECT_EQ(UpdateDisk(pi, kOldSig, kOldStart, kNewSig, newStart), 0u);
  // The call must leave no registry key open, because the open key is global state that the next
  // test would inherit.
  EXPECT_FALSE(ntregIsOpen());
  vol->Stop();

  const u64 moved = u64(newStart) * 512;
  std::string after = ExportNow("/BOOT/BCD");
  // Comparing the whole set of differences checks both sides at once: what had to change did, and
  // nothing else in the store moved.
  EXPECT_EQ(Changed(before["/BOOT/BCD"], after),
            (std::set<std::string>{"Objects/{aaaa}/Elements/11000001|Element",
                                   "Objects/{aaaa}/Elements/21000001|Element"}));
  EXPECT_EQ(Values(after, "Objects/{aaaa}/Elements/11000001")["Element"], Device(kNewSig, moved));
  EXPECT_EQ(Values(after, "Objects/{aaaa}/Elements/21000001")["Element"], Device(kNewSig, moved));
  for (const char* dos : {"/WINDOWS/system32/config/system", "/WINNT/system32/config/system"}) {
    SCOPED_TRACE(dos);
    std::string a = ExportNow(dos);
    // D: to F: and the Volume value are near misses, so C: is the one difference allowed. The
    // checks below spell out the data, so a failure shows which near miss was taken for a match.
    EXPECT_EQ(Changed(before[dos], a), (std::set<std::string>{"MountedDevices|\\DosDevices\\C:"}));
    auto md = Values(a, "MountedDevices");
    EXPECT_EQ(md["\\DosDevices\\C:"], Mounted(kNewSig, moved));
    EXPECT_EQ(md["\\DosDevices\\D:"], Mounted(kOldSig, old + 4096));
    EXPECT_EQ(md["\\DosDevices\\E:"], Mounted(kOtherSig, old));
    EXPECT_EQ(md["\\DosDevices\\F:"], Mounted(kOldSig, old) + "1234");
    EXPECT_EQ(md["\\??\\Volume{0001}"], Mounted(kOldSig, old));
  }
  // A system hive that no object names is left alone.
  EXPECT_EQ(ExportNow("/OTHER/system32/config/system"), before["/OTHER/system32/config/system"]);
}

// Names cased as Windows writes them: \Boot\BCD, \Windows\System32\config\SYSTEM.
TEST_P(WindowsHivesTest, NamesAreFoundWhateverTheirCase) {
  const u64 old = u64(kOldStart) * 512;
  PutHive("/Boot/BCD", "[\\Objects]\n\n" +
                           BcdObject("{aaaa}", {{"21000001", Bin(Device(kOldSig, old))},
                                                {"22000002", Str("\\\\Windows")}}));
  std::string dummy = vol->File("f.bin");
  ASSERT_TRUE(zktest::WriteFile(dummy, "x"));
  // Placed one by one because PutWindows writes lower-case names, and the point here is mixed case
  // on the partition against the spelling the code searches for.
  std::vector<std::pair<std::string, std::string>> files = {{dummy, "/Windows/System32/ntoskrnl.exe"}};
  for (const char* f : {"SAM", "SOFTWARE", "SECURITY", "SYSTEM.ALT"})
    files.push_back({dummy, std::string("/Windows/System32/config/") + f});
  ASSERT_TRUE(vol->PutAll(files));
  PutHive("/Windows/System32/config/SYSTEM", SystemReg("ServerNT"));
  ASSERT_TRUE(vol->Start());
  char out[FIND_PATH] = "";
  EXPECT_EQ(FindWindowsDirectory(vol->Part(), Fat(), Other(), out, sizeof out), 0u);
  // The answer carries the case stored on the partition, not the case of the name that was tried.
  EXPECT_STREQ(out, "\\Windows");
  u32 type = 0;
  EXPECT_EQ(ntRegGetProductType(vol->Part(), "\\Windows", &type), 0u);
  EXPECT_EQ(type, PRODUCT_SERVER);
  const u32 newStart = vol->Part()->StartSect;
  EXPECT_EQ(UpdateDisk(vol->Part(), kOldSig, kOldStart, kNewSig, newStart), 0u);
  vol->Stop();
  const u64 moved = u64(newStart) * 512;
  EXPECT_EQ(Values(ExportNow("/Boot/BCD"), "Objects/{aaaa}/Elements/21000001")["Element"], Device(kNewSig, moved));
  EXPECT_EQ(Values(ExportNow("/Windows/System32/config/SYSTEM"), "MountedDevices")["\\DosDevices\\C:"],
            Mounted(kNewSig, moved));
}

// The hive's C: value matches the old signature and start, and still nothing may change: the
// system hives are reached through the paths in the BCD store. The hash compares whole files, so a
// rewrite that leaves the same values would fail as well.
TEST_P(WindowsHivesTest, WithoutBcdStoreThePartitionIsUnchanged) {
  PutWindows("/WINDOWS", SystemReg("WinNT"));
  ASSERT_TRUE(vol->Start());
  EXPECT_EQ(UpdateDisk(vol->Part(), kOldSig, kOldStart, kNewSig, vol->Part()->StartSect), 0u);
  vol->Stop();
  EXPECT_EQ(ShaNow("/WINDOWS/system32/config/system"),
            zktest::Sha256(hosts["/WINDOWS/system32/config/system"]));
  auto check = vol->Check();
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_P(WindowsHivesTest, HostileBcdStoresArePassedOverPieceByPiece) {
  const u64 old = u64(kOldStart) * 512;
  std::string bcd = "[\\Objects]\n\n";
  // 300 objects: the first 256 listed are patched, the rest passed over.
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "{o%03d}", i);
    bcd += BcdObject(name, {{"11000001", Bin(Device(kOldSig, old))}});
  }
  PutHive("/BOOT/BCD", bcd);
  ASSERT_TRUE(vol->Start());
  EXPECT_EQ(UpdateDisk(vol->Part(), kOldSig, kOldStart, kNewSig, vol->Part()->StartSect), 0u);
  vol->Stop();
  // The two counts add up to 256 + 44 = 300, so every element holds either the complete new device
  // or the complete old one, and none was left half written.
  int patched = 0, kept = 0;
  for (const RegValue& v : ParseExport(ExportNow("/BOOT/BCD"), nullptr)) {
    if (v.name != "Element") continue;
    if (v.data == Device(kNewSig, u64(vol->StartSector()) * 512)) ++patched;
    if (v.data == Device(kOldSig, old)) ++kept;
  }
  EXPECT_EQ(patched, 256);
  EXPECT_EQ(kept, 44);
}

// The names are 77 + 2 = 79 and 78 + 2 = 80 characters long with their braces: the first is still
// patched, the second is passed over. {big} joins a 2000-byte element, whose signature and offset
// do match, with a path of 301 characters. {ok} shows that the pass goes on after such entries and
// still reaches \WINDOWS.
TEST_P(WindowsHivesTest, OversizedNamesElementsAndPathsArePassedOver) {
  const u64 old = u64(kOldStart) * 512;
  std::string name79 = "{" + std::string(77, 'n') + "}";
  std::string name80 = "{" + std::string(78, 'm') + "}";
  std::string longDir = "\\\\" + std::string(300, 'W');
  std::string bcd = "[\\Objects]\n\n" +
                    BcdObject(name79, {{"11000001", Bin(Device(kOldSig, old))}}) +
                    BcdObject(name80, {{"11000001", Bin(Device(kOldSig, old))}}) +
                    BcdObject("{big}", {{"11000001", Bin(Device(kOldSig, old, 2000))},
                                        {"22000002", Str(longDir)}}) +
                    BcdObject("{ok}", {{"21000001", Bin(Device(kOldSig, old))},
                                       {"22000002", Str("\\\\WINDOWS")}});
  PutHive("/BOOT/BCD", bcd);
  PutWindows("/WINDOWS", SystemReg("WinNT"));
  std::string before = Export(hosts["/BOOT/BCD"]);
  ASSERT_TRUE(vol->Start());
  // The offset written comes from the start passed in, here 8192 * 512 = 4194304, and not from
  // where the partition really lies.
  EXPECT_EQ(UpdateDisk(vol->Part(), kOldSig, kOldStart, kNewSig, 8192), 0u);
  vol->Stop();
  std::string after = ExportNow("/BOOT/BCD");
  const std::string moved = Device(kNewSig, u64(8192) * 512);
  EXPECT_EQ(Values(after, "Objects/" + name79 + "/Elements/11000001")["Element"], moved);
  EXPECT_EQ(Values(after, "Objects/" + name80 + "/Elements/11000001")["Element"], Device(kOldSig, old));
  EXPECT_EQ(Values(after, "Objects/{big}/Elements/11000001")["Element"], Device(kOldSig, old, 2000));
  EXPECT_EQ(Values(after, "Objects/{ok}/Elements/21000001")["Element"], moved);
  EXPECT_EQ(Changed(before, after),
            (std::set<std::string>{"Objects/" + name79 + "/Elements/11000001|Element",
                                   "Objects/{ok}/Elements/21000001|Element"}));
  EXPECT_EQ(Values(ExportNow("/WINDOWS/system32/config/system"), "MountedDevices")["\\DosDevices\\C:"],
            Mounted(kNewSig, u64(8192) * 512));
}

TEST_P(WindowsHivesTest, FindWindowsDirectoryTriesTheThreeNamesThenTheKernel) {
  struct Case {
    const char* folder;   // where the installation lies, or null
    const char* expected;
  };
  // The first two folders come back in their stored case. /Sys/MyOS is found by searching for the
  // kernel, and that path comes back in upper case. The null case leaves just the two decoys, so
  // the search has to fail.
  const Case cases[] = {{"/WINNT", "\\WINNT"}, {"/Windows", "\\Windows"}, {"/Sys/MyOS", "\\SYS\\MYOS"}, {nullptr, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder ? c.folder : "none");
    // Each case needs a volume without the previous installation, which would otherwise be found
    // first. The map is cleared with it, so that no path refers to a file of the old volume.
    vol = std::make_unique<HiveVolume>(fs);
    ASSERT_TRUE(vol->Make());
    hosts.clear();
    PutFile("/Decoy/ntoskrnl.exe");        // a kernel without "\SYSTEM32" before it
    PutFile("/Half/system32/ntoskrnl.exe");   // no config files
    if (c.folder) PutWindows(c.folder, SystemReg("WinNT"));
    ASSERT_TRUE(vol->Start());
    // Filled beforehand so that the last case proves the buffer is emptied on failure and not
    // merely left alone.
    char out[FIND_PATH] = "junk";
    ZKSTATUS rc = FindWindowsDirectory(vol->Part(), Fat(), Other(), out, sizeof out);
    EXPECT_EQ(rc, c.folder ? 0u : 1u);
    EXPECT_STREQ(out, c.expected);
    vol->Stop();
  }
}

TEST_P(WindowsHivesTest, FileFindResultsAndCodes) {
  PutFile("/A/one.txt");
  PutFile("/A/B/two.txt");
  PutFile("/A/B/C/three.txt");
  PutFile("/top.txt");
  ASSERT_TRUE(vol->Start());
  FAT_FILESYSTEM* fat = Fat();
  FILESYSTEM_BASE* other = Other();
  ASSERT_NE(other, nullptr);
  DIR_LIST list;
  ASSERT_EQ(FileFind(vol->Part(), fat, other, FIND_SUBDIRECTORIES, "\\*.TXT", &list), 0u);
  std::vector<std::string> names;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    const char* n = nullptr;
    EXPECT_EQ(list.GetNameAt(i, &n), 0u);
    // Upper case and sorting make the comparison independent of how each file system stores names
    // and of the order in which the search visits directories.
    names.push_back(Upper(n));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"\\A\\B\\C\\THREE.TXT", "\\A\\B\\TWO.TXT", "\\A\\ONE.TXT", "\\TOP.TXT"}));
  DIR_LIST dirs;
  ASSERT_EQ(FileFind(vol->Part(), fat, other, FIND_SUBDIRECTORIES | FIND_LIST_DIRECTORIES, "\\A\\*", &dirs), 0u);
  EXPECT_EQ(dirs.GetCount(), 5u);   // B, C and the three files below \A
  // A null list turns the search into a plain test for existence; the return code is the whole
  // answer.
  EXPECT_EQ(FileFind(vol->Part(), fat, other, FIND_STANDARD, "\\A\\one.txt", nullptr), 0u);
  EXPECT_EQ(FileFind(vol->Part(), fat, other, FIND_STANDARD, "\\A\\two.txt", nullptr), ZK_FILE_NOT_FOUND);
  // A pattern must begin with a backslash; without it the path is refused before any question of
  // whether the file exists.
  EXPECT_EQ(FileFind(vol->Part(), fat, other, FIND_STANDARD, "A\\one.txt", nullptr), ZK_PATH_NOT_FOUND);
  // 43 characters after the backslash still count as a valid name that is simply not there, while
  // 44 are refused as a bad name.
  EXPECT_EQ(FileFind(vol->Part(), fat, other, FIND_STANDARD, ("\\" + std::string(43, 'p')).c_str(), nullptr), ZK_FILE_NOT_FOUND);
  EXPECT_EQ(FileFind(vol->Part(), fat, other, FIND_STANDARD, ("\\" + std::string(44, 'p')).c_str(), nullptr), ZK_BAD_ENTRY_NAME);
  EXPECT_NE(FileFind(vol->Part(), fat, other, FIND_STANDARD, "\\Nowhere\\x", nullptr), 0u);
  vol->Stop();
}

TEST_F(WindowsHivesFatTest, FileFindEndsOnADirectoryLoop) {
  PutFile("/LOOPA/LOOPB/keep.txt");
  // \LOOPA\LOOPB\LOOPC points back at \LOOPA.
  ASSERT_TRUE(zktest::MmdIn(vol->Volume().Image(), vol->Volume().kStart, "/LOOPA/LOOPB/LOOPC"));
  std::string img;
  ASSERT_TRUE(zktest::ReadFile(vol->Volume().Image(), img));
  // A FAT directory entry starts with the 11-byte name, padded with spaces and without a dot,
  // followed by the attribute byte, where 10 marks a directory. Searching for all 12 bytes avoids
  // a hit on the same letters elsewhere in the image.
  auto entry = [&](const char* name83) {
    size_t at = img.find(std::string(name83, 11) + "\x10");
    return at;
  };
  size_t a = entry("LOOPA      "), c = entry("LOOPC      ");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  // Bytes 26 and 20 of an entry hold the low and high words of its first cluster. With both
  // copied, LOOPC opens the contents of LOOPA, so keep.txt turns up as \LOOPA\LOOPB\keep.txt, then
  // as \LOOPA\LOOPB\LOOPC\LOOPB\keep.txt, and so on.
  img.replace(c + 26, 2, img.substr(a + 26, 2));
  img.replace(c + 20, 2, img.substr(a + 20, 2));
  ASSERT_TRUE(zktest::WriteFile(vol->Volume().Image(), img));
  ASSERT_TRUE(vol->Start());
  DIR_LIST list;
  EXPECT_EQ(FileFind(vol->Part(), Fat(), nullptr, FIND_SUBDIRECTORIES, "\\keep.txt", &list), 0u);
  EXPECT_GT(list.GetCount(), 1u);   // met again on every turn of the loop
  for (u32 i = 0; i < list.GetCount(); ++i) {
    const char* n = nullptr;
    EXPECT_EQ(list.GetNameAt(i, &n), 0u);
    // The length of the path is what bounds the search: each turn adds two names, and no result
    // may reach FIND_PATH.
    EXPECT_LT(std::string(n).size(), FIND_PATH);
  }
  vol->Stop();
}

// On NTFS: the index entry of \LOOPA\LOOPB\LOOPC made to name \LOOPA's record.
TEST_F(WindowsHivesNtfsTest, FileFindEndsOnADirectoryLoop) {
  PutFile("/LOOPA/LOOPB/keep.txt");
  // The file inside makes LOOPC exist as a directory, so that LOOPB's index has an entry to
  // redirect.
  PutFile("/LOOPA/LOOPB/LOOPC/in.txt");
  vol->Stop();
  std::string img;
  ASSERT_TRUE(zktest::ReadFile(vol->Image(), img));
  // NTFS stores names as UTF-16, so for plain ASCII each letter is followed by a zero byte.
  auto wide = [](const std::string& a) {
    std::string w;
    for (char c : a) w += std::string(1, c) + '\0';
    return w;
  };
  // LOOPB's record holds its own name and the index entry of LOOPC; records are
  // searched and patched with their update sequence undone.
  const size_t part = size_t(vol->StartSector()) * 512;
  bool patched = false;
  // File records are taken as 1024 bytes aligned to the start of the partition; anything without
  // the FILE mark is skipped, and the first fitting record ends the search.
  for (size_t at = part; at + 1024 <= img.size() && !patched; at += 1024) {
    if (img.compare(at, 4, "FILE") != 0) continue;
    std::string r = img.substr(at, 1024);
    // Bytes 4 and 5 give the offset of the update sequence: a two-byte number followed by the two
    // true sector endings, 6 bytes together, which have to lie within the first sector.
    const size_t usa = static_cast<u8>(r[4]) | (static_cast<u8>(r[5]) << 8);
    if (usa + 6 > 512) continue;
    // Puts the true last two bytes of each 512-byte sector back; without this a name or reference
    // that crosses a sector end would not be matched or copied correctly.
    for (int i = 1; i <= 2; ++i) r.replace(512 * i - 2, 2, r.substr(usa + 2 * i, 2));
    size_t named = r.find(wide("LOOPB")), listed = r.find(wide("LOOPC"));
    // In a file-name attribute the name starts at 42 hex and the parent's reference at 0. An index
    // entry puts 10 hex bytes of header before that, with the reference of the file it names at
    // the front, hence 52 hex. The two lower bounds keep both subtractions from wrapping.
    if (named == std::string::npos || listed == std::string::npos || named < 0x42 || listed < 0x52) continue;
    r.replace(listed - 0x52, 8, r.substr(named - 0x42, 8));   // LOOPB's parent: LOOPA
    // Protects the record again, in this order: the true ending is saved into the sequence first
    // and then overwritten with the sequence number. The other way round would lose it, and
    // without this step the record would not pass as intact.
    for (int i = 1; i <= 2; ++i) {
      r.replace(usa + 2 * i, 2, r.substr(512 * i - 2, 2));
      r.replace(512 * i - 2, 2, r.substr(usa, 2));
    }
    img.replace(at, 1024, r);
    patched = true;
  }
  ASSERT_TRUE(patched);
  ASSERT_TRUE(zktest::WriteFile(vol->Image(), img));
  ASSERT_TRUE(vol->Start());
  DIR_LIST list;
  EXPECT_EQ(FileFind(vol->Part(), nullptr, Other(), FIND_SUBDIRECTORIES, "\\keep.txt", &list), 0u);
  EXPECT_GT(list.GetCount(), 1u);   // met again on every turn of the loop
  for (u32 i = 0; i < list.GetCount(); ++i) {
    const char* n = nullptr;
    EXPECT_EQ(list.GetNameAt(i, &n), 0u);
    EXPECT_LT(std::string(n).size(), FIND_PATH);
  }
  vol->Stop();
}

// A file system of another kind whose root holds more directories than the search
// stack, each with one file; only its listings are used.
class ManyDirsFs : public FILESYSTEM_BASE {
 public:
  explicit ManyDirsFs(PART_INFO* pi) : FILESYSTEM_BASE(pi) {}
  // Every path except the root answers with one file, so each directory that is actually visited
  // adds one match and one read.
  ZKSTATUS ReadDirectory(DIR_LIST* list, const char* path, u32) override {
    ++reads;
    if (std::string(path) != "\\") return list->Add("inner.sys", 0, 1, 0);
    for (u32 i = 0; i < FIND_STACK + 500; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "D%05u", i);
      ZKSTATUS rc = list->Add(name, 0x10, 0, 0);
      if (rc != ZK_OK) return rc;
    }
    // Added after the directories, so it is found only if the search keeps reading the root's list
    // once its stack is full.
    return list->Add("top.sys", 0, 1, 0);
  }
  // Counts the listings asked for, which tells how many directories were really visited.
  u32 reads = 0;
};

TEST_F(WindowsHivesFatTest, FileFindPassesOverDirectoriesBeyondAFullStack) {
  ASSERT_TRUE(vol->Start());
  // A copy, so that changing Kind does not alter the engine's own record of the partition.
  PART_INFO other = *vol->Part();
  other.Kind = PK_NTFS;   // read through the other file-system object
  ManyDirsFs fs(&other);
  DIR_LIST list;
  EXPECT_EQ(FileFind(&other, nullptr, &fs, FIND_SUBDIRECTORIES, "\\*.SYS", &list), 0u);
  // FIND_STACK directories give one inner.sys each and the root adds top.sys; the 500 directories
  // that did not fit give nothing. The reads come to the same number, the root plus FIND_STACK.
  EXPECT_EQ(list.GetCount(), FIND_STACK + 1);
  EXPECT_EQ(fs.reads, FIND_STACK + 1);
  EXPECT_EQ(FileFind(&other, nullptr, &fs, FIND_STANDARD, "\\top.sys", nullptr), 0u);
  // Without the object that this kind of partition is read through, the call is refused rather
  // than answered with "not found".
  EXPECT_EQ(FileFind(&other, nullptr, nullptr, FIND_STANDARD, "\\top.sys", nullptr), ZK_BAD_PARAMETER);
  vol->Stop();
}

TEST_P(WindowsHivesTest, ProductTypes) {
  struct Case {
    const char* product;
    u32 current;
    ZKSTATUS code;
    u32 type;
  };
  // The product name is compared with its case: "winnt" ends in code 85 with type 0. A hive
  // without ProductOptions is no error, just type 0. The LanmanNT case uses ControlSet002, so a
  // reader that always took set 1 would fail on it.
  const Case cases[] = {{"WinNT", 1, 0, 1}, {"LanmanNT", 2, 0, 2}, {"ServerNT", 1, 0, 3},
                        {"winnt", 1, 85, 0}, {"", 1, 0, 0}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    PutHive("/W" + std::to_string(i) + "/system32/config/system", SystemReg(c.product, c.current));
    ++i;
  }
  ASSERT_TRUE(vol->Start());
  i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    // Starts at 99 so that the cases expecting 0 prove the function wrote the result itself.
    u32 type = 99;
    // Odd cases get a trailing backslash, as in "\W1\", because both spellings must lead to the
    // same hive.
    std::string dir = "\\W" + std::to_string(i) + (i % 2 ? "\\" : "");
    EXPECT_EQ(ntRegGetProductType(vol->Part(), dir.c_str(), &type), c.code);
    EXPECT_EQ(type, c.type);
    ++i;
  }
  u32 type = 99;
  EXPECT_EQ(ntRegGetProductType(vol->Part(), "\\Missing", &type), 0u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(ntRegGetProductType(vol->Part(), nullptr, &type), ZK_BAD_PARAMETER);
  vol->Stop();
}

TEST_P(WindowsHivesTest, ServerRoleIsReadAndSet) {
  PutWindows("/WINNT", SystemReg("LanmanNT"));
  // Comes after PutWindows because it replaces the dummy security file with a real hive. The role
  // 3 stored here reads as flag 1; setting the role writes 2, which reads as flag 0.
  PutHive("/WINNT/system32/config/security", "[\\Policy]\n\n[\\Policy\\PolSrvRo]\n@=dword:00000003\n\n");
  ASSERT_TRUE(vol->Start());
  u32 flag = 0;
  EXPECT_EQ(ntRegTestServerRole(vol->Part(), &flag), 0u);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(ntRegSetServerRole(vol->Part()), 0u);
  EXPECT_EQ(ntRegTestServerRole(vol->Part(), &flag), 0u);
  EXPECT_EQ(flag, 0u);
  vol->Stop();
  std::string host = vol->File("sec.hiv");
  ASSERT_TRUE(vol->GetFile("/WINNT/system32/config/security", host));
  EXPECT_NE(HivexGet(host, "\\Policy\\PolSrvRo").find("dword:00000002"), std::string::npos)
      << HivexGet(host, "\\Policy\\PolSrvRo");
}

// The role's write cut after every write it makes: a disk write that failed never
// leaves the call answering success (the value goes in place; the hive's close is
// where the file reaches the medium), and the volume stays sound.
TEST_F(WindowsHivesFatTest, ServerRoleCutAtEachWriteNeverAnswersSuccess) {
  PutWindows("/WINNT", SystemReg("LanmanNT"));
  PutHive("/WINNT/system32/config/security", "[\\Policy]\n\n[\\Policy\\PolSrvRo]\n@=dword:00000003\n\n");
  bool whole = false;
  // n grows until a run ends without a failed write, which means the whole call fitted within the
  // limit. The volume is not made anew, so each round starts from what the last cut left behind.
  // The bound of 64 only keeps the loop finite, and the check on whole afterwards fails if it was
  // reached.
  for (u32 n = 0; n < 64 && !whole; ++n) {
    SCOPED_TRACE("writes@0:" + std::to_string(n));
    ASSERT_TRUE(vol->Volume().Start("writes@0:" + std::to_string(n)));
    u32 disk = 0;
    (void)phyTakeWriteFailure(&disk);  // none before the call
    const ZKSTATUS rc = ntRegSetServerRole(vol->Part());
    const bool cut = phyTakeWriteFailure(&disk);
    vol->Stop();
    whole = !cut;
    if (cut) {
      EXPECT_NE(rc, 0u);
    } else {
      EXPECT_EQ(rc, 0u);
    }
    zktest::RunResult fsck = vol->Check();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
  EXPECT_TRUE(whole);
  std::string host = vol->File("sec.hiv");
  ASSERT_TRUE(vol->GetFile("/WINNT/system32/config/security", host));
  EXPECT_NE(HivexGet(host, "\\Policy\\PolSrvRo").find("dword:00000002"), std::string::npos)
      << HivexGet(host, "\\Policy\\PolSrvRo");
}

// Here the signature alone decides, not the old offset, so D: moves too and lands on the same 777
// * 512 = 397824 as C:. The 16-byte F: and the Volume value still stay as they are.
TEST_P(WindowsHivesTest, FixMountedDevicesOffsetPointsTheDiskAtOneOffset) {
  PutWindows("/WINNT", SystemReg("WinNT"));
  PutHive("/WINNT/system32/config/system.alt", SystemReg("WinNT"));
  // One export serves both files, as system and system.alt are made from the same reg text.
  std::string before = Export(hosts["/WINNT/system32/config/system"]);
  ASSERT_TRUE(vol->Start());
  EXPECT_EQ(FixMountedDevicesOffset(vol->Part(), kOldSig, 777), 0u);
  vol->Stop();
  const u64 old = u64(kOldStart) * 512;
  for (const char* dos : {"/WINNT/system32/config/system", "/WINNT/system32/config/system.alt"}) {
    SCOPED_TRACE(dos);
    std::string a = ExportNow(dos);
    auto md = Values(a, "MountedDevices");
    EXPECT_EQ(md["\\DosDevices\\C:"], Mounted(kOldSig, u64(777) * 512));
    EXPECT_EQ(md["\\DosDevices\\D:"], Mounted(kOldSig, u64(777) * 512));
    EXPECT_EQ(md["\\DosDevices\\E:"], Mounted(kOtherSig, old));
    EXPECT_EQ(md["\\DosDevices\\F:"], Mounted(kOldSig, old) + "1234");
    EXPECT_EQ(Changed(before, a), (std::set<std::string>{"MountedDevices|\\DosDevices\\C:",
                                                         "MountedDevices|\\DosDevices\\D:"}));
  }
}

TEST_F(WindowsHivesFatTest, CreateNtMbrDiskSignatureWritesOnlyTheLabelId) {
  const std::string image = vol->Image();
  std::string sector0 = zktest::ReadSectors(image, 0, 1);
  ASSERT_TRUE(vol->Start());
  DISK_INFO* di = vol->Part()->Disk;
  ASSERT_EQ(CreateNtMbrDiskSignature(di), 0u);
  u32 sig = di->NtSignature;
  EXPECT_NE(sig, 0u);
  vol->Stop();
  std::string now = zktest::ReadSectors(image, 0, 1);
  // The disk signature is the four little-endian bytes at 440 of the first sector. The two
  // comparisons below cover the bytes before and after it, so boot code and partition table are
  // shown to be unchanged.
  EXPECT_EQ(Get32(now, 440), sig);
  EXPECT_EQ(now.substr(0, 440), sector0.substr(0, 440));
  EXPECT_EQ(now.substr(444), sector0.substr(444));
  // sfdisk reads the signature independently as the label id, which confirms both its place and
  // its byte order.
  auto r = zktest::RunOk("sfdisk -d " + zktest::Quote(image));
  char want[32];
  std::snprintf(want, sizeof want, "label-id: 0x%08x", sig);
  EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
}

}  // namespace
