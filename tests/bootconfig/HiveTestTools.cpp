/*
 * Builds registry hives with the hivex tools, reads and patches their bytes, and moves them on and
 * off a FAT or NTFS partition that the engine then opens. HiveVolume hands FAT work to v_; for
 * NTFS it cuts the partition out of the image into a file of its own, lets the NTFS tools work on
 * that, and pastes it back after a write. Those NTFS steps stop the engine first, so Start must be
 * called again before Part or TakeFs gives anything. partFresh_ tells whether the cut copy can be
 * used again without another cut.
 */
#include "HiveTestTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "engine/disk/PI.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"

namespace hivetest {

using zktest::Quote;
using zktest::Run;

// The sections go through a .reg file left beside the hive as path + ".reg". False means a missing
// tool, a failed write or a merge that hivexregedit refused.
bool MakeHive(const std::string& path, const std::string& reg) {
  if (!zktest::RequireTool("hivexregedit")) return false;
  if (Run("python3 " + Quote(std::string(ZK_SOURCE_DIR) + "/tests/bootconfig/make_empty_hive.py") +
          " " + Quote(path)).status != 0)
    return false;
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  std::istringstream in(reg);
  std::string line;
  while (std::getline(in, line)) {
    // The merge strips its --prefix from each key, so root-based keys get that prefix here:
    // "[\A\B]" becomes "[HKEY_LOCAL_MACHINE\ZK\A\B]" and lands at \A\B. Value lines pass
    // unchanged.
    if (line.rfind("[\\", 0) == 0) line = "[HKEY_LOCAL_MACHINE\\ZK" + line.substr(1);
    text += line + "\r\n";
  }
  text += "\r\n";
  std::string regFile = path + ".reg";
  if (!zktest::WriteFile(regFile, text)) return false;
  auto r = zktest::RunOk("hivexregedit --merge " + Quote(path) +
                         " --prefix 'HKEY_LOCAL_MACHINE\\ZK' " + Quote(regFile) + " 2>&1");
  return r.status == 0;
}

std::string Export(const std::string& hive) {
  auto r = Run("hivexregedit --export " + Quote(hive) + " '\\' 2>/dev/null");
  return r.status == 0 ? r.output : "";
}

// The exit status is not looked at and stderr is mixed in, so for a missing key the result is the
// tool's message rather than an empty string.
std::string HivexGet(const std::string& hive, const std::string& key) {
  auto r = Run("hivexget " + Quote(hive) + " " + Quote(key) + " 2>&1");
  return r.output;
}

namespace {
// Drops each escaping backslash and keeps the character after it, so a\"b gives a"b and two
// backslashes give one. A lone backslash at the very end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}
}  // namespace

// Works in two passes: continued lines are joined first, then each whole line is read as a key or
// a value. Values take the key last seen, and keys, when not null, also receives keys that hold no
// values.
std::vector<RegValue> ParseExport(const std::string& text, std::vector<std::string>* keys) {
  std::vector<RegValue> out;
  std::istringstream in(text);
  std::string line, key;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!lines.empty() && !lines.back().empty() && lines.back().back() == '\\' &&
        lines.back().find("=hex") != std::string::npos) {
      lines.back().pop_back();
      size_t f = line.find_first_not_of(' ');
      lines.back() += f == std::string::npos ? "" : line.substr(f);
    } else {
      lines.push_back(line);
    }
  }
  for (const std::string& l : lines) {
    if (l.size() >= 3 && l[0] == '[' && l.back() == ']') {
      // Cuts the leading "[\" and the closing bracket: "[\A\B]" gives A\B, then A/B, and the
      // root's "[\]" gives "".
      key = l.substr(2, l.size() - 3);
      for (char& c : key)
        if (c == '\\') c = '/';
      if (keys) keys->push_back(key);
      continue;
    }
    RegValue v;
    v.key = key;
    size_t eq;
    if (l.rfind("@=", 0) == 0) {
      eq = 1;
    } else if (!l.empty() && l[0] == '"') {
      // Looks for the closing quote, stepping over escaped pairs so that \" inside a name does not
      // end it. eq is then the place of the equals sign right after that quote.
      size_t i = 1;
      while (i < l.size() && l[i] != '"') i += l[i] == '\\' ? 2 : 1;
      v.name = Unescape(l.substr(1, i - 1));
      eq = i + 1;
    } else {
      // Blank lines and the header are neither key nor value.
      continue;
    }
    std::string rest = l.substr(eq + 1);
    if (rest.rfind("dword:", 0) == 0) {
      v.type = 4;
      std::uint32_t d = static_cast<std::uint32_t>(std::stoul(rest.substr(6), nullptr, 16));
      // Stored as the hive holds it, low byte first: dword:00000102 gives the bytes 02 01 00 00.
      for (int b = 0; b < 4; ++b) v.data += static_cast<char>(d >> (8 * b));
    } else if (rest.rfind("hex", 0) == 0) {
      size_t colon = rest.find(':');
      // The type in brackets is hexadecimal, and stoul stops at the closing bracket: hex(7): gives
      // 7. Plain hex: is type 3, binary.
      v.type = rest[3] == '(' ? static_cast<std::uint32_t>(std::stoul(rest.substr(4), nullptr, 16)) : 3;
      std::string hex = rest.substr(colon + 1);
      // Each byte takes three characters, two digits and a comma, so 61,00 is read at 0 and 3.
      // Nothing after the colon leaves data empty.
      for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
        if (i + 2 > hex.size()) break;
        v.data += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
      }
    } else {
      // A value written in another form, such as a quoted string, is left out of the result.
      continue;
    }
    out.push_back(v);
  }
  return out;
}

// Compares the texts as multisets, so moved lines do not count but a changed number of copies
// does. Added lines come first with "+", then removed ones with "-", each group sorted; a line
// found once in a and three times in b gives a single "+" entry.
std::vector<std::string> DiffLines(const std::string& a, const std::string& b) {
  auto split = [](const std::string& t) {
    std::multiset<std::string> s;
    std::istringstream in(t);
    std::string l;
    while (std::getline(in, l)) s.insert(l);
    return s;
  };
  auto sa = split(a), sb = split(b);
  std::vector<std::string> out;
  for (auto& l : sb)
    if (sa.count(l) < sb.count(l) && (out.empty() || out.back() != "+" + l)) out.push_back("+" + l);
  for (auto& l : sa)
    if (sb.count(l) < sa.count(l) && (out.empty() || out.back() != "-" + l)) out.push_back("-" + l);
  return out;
}

// Little-endian. The bytes go through uint8_t so that one above 0x7F does not spread its sign over
// the higher bits. All four bytes must lie inside b; nothing checks this.
std::uint32_t Get32(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8) |
         (static_cast<std::uint8_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24);
}
// Overwrites in place and never lengthens b, so at + 4 must not pass its end.
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

namespace {
// Walks every cell of every bin; f(file offset of the size field, size) returns true to stop.
template <class F>
std::size_t EachCell(const std::string& h, F f) {
  // Bins start after the 4096-byte base block, whose field at 40 holds their total length. The
  // first cell follows the 32-byte bin header, at 4128.
  std::size_t end = 4096 + Get32(h, 40);
  for (std::size_t bin = 4096; bin + 32 <= end && bin < h.size();) {
    std::uint32_t binSize = Get32(h, bin + 8);
    if (binSize == 0) break;
    for (std::size_t at = bin + 32; at + 4 <= bin + binSize;) {
      // A negative size marks a cell in use, a positive one a free cell; the absolute value is the
      // step to the next. A size of -88 at 4128 leads to 4216. Zero would never advance, so it
      // ends the bin.
      std::int32_t size = static_cast<std::int32_t>(Get32(h, at));
      std::uint32_t len = static_cast<std::uint32_t>(size < 0 ? -size : size);
      if (len == 0) break;
      if (f(at, size)) return at;
      at += len;
    }
    bin += binSize;
  }
  // No cell can lie at 0, inside the base block, so 0 can stand for not found.
  return 0;
}
}  // namespace

// Finds the first key of that name in file order, whatever its parent, so a name used under
// several keys may give another one than expected. Free cells are passed over because they can
// still hold old records.
std::size_t KeyCell(const std::string& h, const std::string& name) {
  return EachCell(h, [&](std::size_t at, std::int32_t size) {
    if (size >= 0 || h.compare(at + 4, 2, "nk") != 0) return false;
    std::uint32_t len = static_cast<std::uint8_t>(h[at + 4 + 72]) | (static_cast<std::uint8_t>(h[at + 4 + 73]) << 8);
    return len == name.size() && h.compare(at + 4 + 76, len, name) == 0;
  });
}

std::size_t ValueCell(const std::string& h, const std::string& name) {
  return EachCell(h, [&](std::size_t at, std::int32_t size) {
    if (size >= 0 || h.compare(at + 4, 2, "vk") != 0) return false;
    // The name length sits 2 bytes into the record, after the signature, and the name at 20. An
    // empty name finds the first unnamed value.
    std::uint32_t len = static_cast<std::uint8_t>(h[at + 6]) | (static_cast<std::uint8_t>(h[at + 7]) << 8);
    return len == name.size() && h.compare(at + 4 + 20, len, name) == 0;
  });
}

// XORs the 127 dwords before offset 508 and stores the result there; 0 and 0xFFFFFFFF are not
// valid checksums and become 1 and 0xFFFFFFFE. Call it after the last change to those first 508
// bytes; cell patches do not need it.
void FixChecksum(std::string& h) {
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < 508; i += 4) x ^= Get32(h, i);
  if (x == 0xFFFFFFFF) x = 0xFFFFFFFE;
  if (x == 0) x = 1;
  Put32(h, 508, x);
}

const char* HiveFsName(HiveFs fs) { return fs == HiveFs::Fat ? "Fat" : "Ntfs"; }

namespace {
// Making, cutting and checking the partition all use this length, so they must keep sharing it.
constexpr std::uint32_t kNtfsSectors = 40000;
}  // namespace

// The file system has to be closed while the session still lives, which destroying the members
// alone would not do.
HiveVolume::~HiveVolume() { Stop(); }

bool HiveVolume::Make() {
  if (fs_ == HiveFs::Fat) return v_.Make("-F 16 -s 2", 40000, 0x06);
  if (!zktest::RequireTool("ntfscp") || !zktest::RequireTool("ntfscat")) return false;
  const std::uint32_t start = zktest::FatTestVolume::kStart;
  img_ = File("ntfs disk.img");
  part_ = File("ntfs part.img");
  // Two partitions: a small FAT12 one at sector 2048 and the NTFS one for the hives at kStart,
  // with 2048 spare sectors after it.
  const std::string script = "label: dos\n2048,4096,1\n" + std::to_string(start) + "," +
                             std::to_string(kNtfsSectors) + ",7\n";
  if (!zktest::MakeImage(img_, (static_cast<std::uint64_t>(start) + kNtfsSectors + 2048) * 512, script) ||
      !zktest::MkfsFat(img_, 2048, 4096, "-F 12") || !zktest::MkfsNtfs(img_, start, kNtfsSectors, "-L hives") ||
      !zktest::MarkPreferenceSector(img_))
    return false;
  partFresh_ = false;
  return true;
}

const std::string& HiveVolume::Image() const { return fs_ == HiveFs::Fat ? v_.Image() : img_; }

// Copies the partition out only when the copy is out of date. A failed cut leaves partFresh_
// false, so the next call tries again.
bool HiveVolume::NtfsCut() {
  if (partFresh_) return true;
  partFresh_ = zktest::CutPartition(img_, zktest::FatTestVolume::kStart, kNtfsSectors, part_);
  return partFresh_;
}

bool HiveVolume::NtfsPaste() { return zktest::PastePartition(img_, zktest::FatTestVolume::kStart, part_); }

// Changes only the cut copy in part_; the callers paste it back into the image afterwards.
bool HiveVolume::NtfsPutMounted(const std::vector<std::pair<std::string, std::string>>& files, bool fragment) {
  const std::string mnt = File("ntfs mount");
  Run("mkdir -p " + Quote(mnt));
  zktest::RunResult mount = Run("ntfs-3g " + Quote(part_) + " " + Quote(mnt) + " 2>&1");
  if (mount.status != 0) {
    ADD_FAILURE() << "ntfs-3g cannot mount the test partition here (it needs /dev/fuse): " << mount.output;
    return false;
  }
  // Every folder and file also gets its 8.3 name, as Windows gives it; the directory
  // search reads those.
  std::string script =
      "import os,shutil,sys\n"
      "mnt=sys.argv[1]\n"
      "fragment=sys.argv[2]=='1'\n"
      "for host,path in zip(sys.argv[3::2],sys.argv[4::2]):\n"
      "  target=mnt+path\n"
      "  os.makedirs(os.path.dirname(target),exist_ok=True)\n"
      "  if not fragment: shutil.copyfile(host,target)\n"
      "  else:\n"
      "    data=open(host,'rb').read()\n"
      "    f=os.open(target,os.O_WRONLY|os.O_CREAT|os.O_TRUNC)\n"
      "    g=os.open(os.path.dirname(target)+'/spacer.bin',os.O_WRONLY|os.O_CREAT|os.O_APPEND)\n"
      "    for i in range(0,len(data),4096):\n"
      "      os.write(f,data[i:i+4096]); os.fsync(f)\n"
      "      os.write(g,b'S'*4096); os.fsync(g)\n"
      "    os.close(f); os.close(g)\n"
      "  parts=path.strip('/').split('/')\n"
      "  for i in range(len(parts)):\n"
      "    p=mnt+'/'+'/'.join(parts[:i+1])\n"
      "    try: os.setxattr(p,'system.ntfs_dos_name',parts[i].upper().encode())\n"
      "    except OSError: pass\n";
  std::string scriptFile = File("ntfs put.py");
  bool ok = zktest::WriteFile(scriptFile, script);
  // The script takes the mount point, the fragment flag and then pairs of host file and target
  // path, which it picks up with a stride of two.
  std::string command = "python3 " + Quote(scriptFile) + " " + Quote(mnt) + (fragment ? " 1" : " 0");
  for (auto& [host, dosPath] : files) command.append(" ").append(Quote(host)).append(" ").append(Quote(dosPath));
  // Failures are gathered in ok instead of returning at once, so that the unmount below is reached
  // in any case.
  ok = ok && zktest::RunOk(command + " 2>&1").status == 0;
  // The partition is only whole again once ntfs-3g has let go of it.
  ok = Run("fusermount -u " + Quote(mnt) + " 2>&1").status == 0 && ok;
  return ok;
}

bool HiveVolume::PutAll(const std::vector<std::pair<std::string, std::string>>& files) {
  if (fs_ == HiveFs::Fat) {
    for (auto& [host, dosPath] : files) {
      // Starts past the leading slash and makes one folder for each later slash: /A/B/f makes /A,
      // then /A/B. The result of mmd is ignored because the folder may already exist; one that is
      // really missing makes the copy fail.
      size_t at = 1;
      while ((at = dosPath.find('/', at)) != std::string::npos) {
        std::string dir = dosPath.substr(0, at);
        Run("MTOOLS_SKIP_CHECK=1 mmd -i " + zktest::MtoolsImage(v_.Image(), v_.kStart) + " " +
            Quote("::" + dir) + " 2>/dev/null");
        ++at;
      }
      if (!zktest::McopyIn(v_.Image(), v_.kStart, host, dosPath)) return false;
    }
    return true;
  }
  Stop();
  if (!NtfsCut()) return false;
  return NtfsPutMounted(files, false) && NtfsPaste();
}

bool HiveVolume::PutFragmented(const std::string& host, const std::string& dosPath) {
  if (fs_ == HiveFs::Fat) return Put(host, dosPath);
  Stop();
  return NtfsCut() && NtfsPutMounted({{host, dosPath}}, true) && NtfsPaste();
}

int HiveVolume::Fragments(const std::string& dosPath) {
  if (fs_ == HiveFs::Fat) return 1;
  Stop();
  if (!NtfsCut()) return 0;
  auto r = Run("ntfsinfo -v -F " + Quote(dosPath) + " " + Quote(part_) + " 2>/dev/null");
  // The last count in the listing is taken. The searched text is 12 characters long, and atoi
  // reads the digits after it.
  size_t at = r.output.rfind("(fragments: ");
  return at == std::string::npos ? 0 : std::atoi(r.output.c_str() + at + 12);
}

bool HiveVolume::Put(const std::string& host, const std::string& dosPath) { return PutAll({{host, dosPath}}); }

bool HiveVolume::Get(const std::string& dosPath, std::string& bytes) {
  if (fs_ == HiveFs::Fat) return zktest::McopyOut(v_.Image(), v_.kStart, dosPath, bytes);
  // After this the engine is down on NTFS, and pointers from Part or TakeFs are no longer valid.
  Stop();
  if (!NtfsCut()) return false;
  const std::string out = File("ntfscat out.bin");
  if (Run("ntfscat " + Quote(part_) + " " + Quote(dosPath) + " > " + Quote(out) + " 2>/dev/null").status != 0)
    return false;
  return zktest::ReadFile(out, bytes);
}

bool HiveVolume::GetFile(const std::string& dosPath, const std::string& host) {
  std::string bytes;
  return Get(dosPath, bytes) && zktest::WriteFile(host, bytes);
}

bool HiveVolume::Start() {
  if (fs_ == HiveFs::Fat) return v_.Start();
  Stop();
  // A running engine may write to the image, so the next NTFS tool needs a new cut.
  partFresh_ = false;
  zktest::SetDiskEnvironment(v_.Dir(), img_);
  session_ = std::make_unique<zktest::EngineSession>();
  if (session_->Start() != 0) return false;
  pi_ = zktest::PartitionAt(zktest::FatTestVolume::kStart);
  return pi_ != nullptr;
}

void HiveVolume::ReleaseFs() {
  if (base_) CloseFileSystem(&base_);
  base_ = nullptr;
}

void HiveVolume::Stop() {
  if (fs_ == HiveFs::Fat) {
    v_.Stop();
    return;
  }
  // The order matters: the file system closes before its session ends, and pi_ is cleared so that
  // no stale partition is handed out. A second call finds nothing left to do.
  ReleaseFs();
  session_.reset();
  pi_ = nullptr;
}

PART_INFO* HiveVolume::Part() const { return fs_ == HiveFs::Fat ? v_.Part() : pi_; }

// Opens on the first call and returns the same object until Stop, so callers must not close it.
// Before Start, or when opening or initialising fails, the result is null.
FILESYSTEM_BASE* HiveVolume::TakeFs() {
  if (fs_ == HiveFs::Fat) return v_.TakeFs();
  if (base_ || !pi_) return base_;
  if (OpenFileSystem(pi_, &base_, FS_MODE_SHARED, PK_NTFS, nullptr) != ZK_OK || !base_ ||
      base_->InitIfNeeded() != ZK_OK)
    ReleaseFs();
  return base_;
}

zktest::RunResult HiveVolume::Check() {
  if (fs_ == HiveFs::Fat) return v_.Fsck();
  zktest::RunResult r = zktest::NtfsCheck(img_, zktest::FatTestVolume::kStart, kNtfsSectors);
  // The first check that fails decides the result; ntfsresize runs only after the first check has
  // passed, and -n keeps it from writing.
  if (r.status != 0) return r;
  // ntfsresize's accounting: the cluster bitmap agrees with every file's runs.
  Stop();
  if (!NtfsCut()) return {1, "cannot cut the partition"};
  return Run("ntfsresize -i -f -n " + Quote(part_) + " 2>&1");
}

}  // namespace hivetest
