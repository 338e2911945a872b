/*
 * Runs outside tools through the shell and moves bytes in and out of disk images, so that tests
 * can make, fill and check partitions. Commands are put together from quoted words and go through
 * Run; RunOk also fails the test when the status is not 0. Positions and lengths are counted in
 * sectors of 512 bytes. The FAT, ext and mtools helpers work inside the image at an offset, while
 * mkntfs, mkswap and the checkers get a copy of the partition beside it. The scope classes change
 * environment variables of the whole process and restore them when destroyed, so they have to
 * nest.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zktest {

namespace {
// Byte offset for tools that do not count in sectors: sector 2048 gives 1048576.
std::string Offset(std::uint64_t sector) { return std::to_string(sector * 512); }

}  // namespace

RunResult Run(const std::string& command) {
  RunResult r;
  // The sbin directories let an ordinary user's shell find the disk tools. In a pipeline the PATH
  // setting reaches just the first command and 2>&1 just the last.
  std::string full = "PATH=\"$PATH:/sbin:/usr/sbin\" " + command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // The output is read to its end first, so the command cannot block on a full pipe while pclose
  // waits for it.
  int st = pclose(p);
  // pclose gives a wait status, not an exit code: exit 3 becomes 3, and a shell ended by a signal
  // becomes -1.
  r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return r;
}

RunResult RunOk(const std::string& command) {
  RunResult r = Run(command);
  if (r.status != 0) {
    ADD_FAILURE() << "command failed (" << r.status << "): " << command << "\n" << r.output;
  }
  return r;
}

std::string Quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Records a failure before returning false, so a test that then skips itself still counts as
// failed.
bool RequireTool(const std::string& tool) {
  if (Run("command -v " + Quote(tool)).status == 0) return true;
  ADD_FAILURE() << "required tool is missing: " << tool
                << " (the README's test command installs it)";
  return false;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zktest.XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
  else ADD_FAILURE() << "cannot make a temporary directory";
}

TempDir::~TempDir() {
  // path_ stays empty when the directory could not be made. The error_code form keeps remove_all
  // from throwing out of a destructor.
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

ZoneScope::ZoneScope(const char* zone) {
  const char* old = std::getenv("TZ");
  // had_ tells an unset TZ from an empty one. The old value is copied before setenv, which may
  // overwrite what getenv points to.
  had_ = old != nullptr;
  if (old) saved_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

ZoneScope::~ZoneScope() {
  if (had_)
    setenv("TZ", saved_.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

InMemoryTemp::InMemoryTemp() {
  if (const char* t = std::getenv("TMPDIR")) {
    saved_ = t;
    had_ = true;
  }
  // Affects each TempDir made from here on; where /dev/shm cannot be written, TMPDIR stays as it
  // was.
  if (access("/dev/shm", W_OK | X_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
}

InMemoryTemp::~InMemoryTemp() {
  if (had_) setenv("TMPDIR", saved_.c_str(), 1);
  else unsetenv("TMPDIR");
}

bool MakeImage(const std::string& image, std::uint64_t sizeBytes, const std::string& script) {
  {
    std::ofstream f(image, std::ios::binary | std::ios::trunc);
    if (!f) {
      ADD_FAILURE() << "cannot create " << image;
      return false;
    }
  }
  // Grows the empty file with zeros. This form throws on failure instead of returning an error.
  std::filesystem::resize_file(image, sizeBytes);
  if (script.empty()) return true;
  if (!RequireTool("sfdisk")) return false;
  std::string scriptFile = image + ".sfdisk";
  WriteFile(scriptFile, script);
  RunResult r = RunOk("sfdisk --no-reread --no-tell-kernel -q " + Quote(image) + " < " +
                      Quote(scriptFile));
  std::filesystem::remove(scriptFile);
  return r.status == 0;
}

std::vector<SfdiskPartition> SfdiskList(const std::string& image) {
  std::vector<SfdiskPartition> parts;
  if (!RequireTool("sfdisk") || !RequireTool("python3")) return parts;
  // sfdisk prints one field a line, and may put a note such as "omitting empty
  // partition" before the JSON; let python's json module read what follows.
  const char* script =
      "import json,re,sys\n"
      "t=sys.stdin.read()\n"
      "d=json.loads(t[t.find('{'):])\n"
      "for p in d['partitiontable'].get('partitions',[]):\n"
      "  n=int(re.search(r'(\\d+)$',p['node']).group(1))\n"
      "  print(p['start'],p['size'],p['type'],int(p.get('bootable',False)),int(n>=5))\n";
  // The pipeline's status is python's, but a failing sfdisk shows too: without JSON to read,
  // json.loads raises an error.
  RunResult r = RunOk("sfdisk --json " + Quote(image) + " | python3 -c " + Quote(script));
  std::istringstream in(r.output);
  SfdiskPartition p;
  std::string type;
  int bootable = 0, logical = 0;
  while (in >> p.start >> p.size >> type >> bootable >> logical) {
    // The type comes as hex digits without a prefix, so it is read as a word first: 83 becomes
    // 0x83.
    p.type = static_cast<unsigned>(std::strtoul(type.c_str(), nullptr, 16));
    p.bootable = bootable != 0;
    p.logical = logical != 0;
    parts.push_back(p);
  }
  return parts;
}

bool MkfsFat(const std::string& image, std::uint64_t start, std::uint64_t sectors,
             const std::string& args) {
  // The offset is in sectors but the size in KiB, hence the division by 2: 2048 sectors give 1024,
  // and an odd last sector is left out.
  if (!RequireTool("mkfs.fat")) return false;
  // mkfs.fat takes the size in KiB blocks as its last argument.
  return RunOk("mkfs.fat --offset " + std::to_string(start) + " " + args + " " + Quote(image) +
               " " + std::to_string(sectors / 2))
             .status == 0;
}

static bool FormatViaCopy(const std::string& image, std::uint64_t start, std::uint64_t sectors,
                          const std::string& tool, const std::string& args) {
  if (!RequireTool(tool)) return false;
  std::string part = image + ".part";
  {
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
  }
  std::filesystem::resize_file(part, sectors * 512);
  // The copy goes into the image only if the tool succeeded, and it replaces the whole partition,
  // old contents included.
  bool ok = RunOk(tool + " " + args + " " + Quote(part)).status == 0 &&
            PastePartition(image, start, part);
  std::filesystem::remove(part);
  return ok;
}

bool MkfsExt(const std::string& image, std::uint64_t start, std::uint64_t sectors,
             const std::string& args) {
  // Here the offset is in bytes, and the k after the size makes it KiB.
  if (!RequireTool("mke2fs")) return false;
  return RunOk("mke2fs -q -F " + args + " -E offset=" + Offset(start) + " " + Quote(image) + " " +
               std::to_string(sectors / 2) + "k")
             .status == 0;
}

bool MkfsNtfs(const std::string& image, std::uint64_t start, std::uint64_t sectors,
              const std::string& args) {
  // The tool sees a plain file, so the partition's start and the disk geometry have to be given to
  // it.
  return FormatViaCopy(image, start, sectors, "mkntfs",
                       "-q -F -f -p " + std::to_string(start) + " -H 255 -S 63 " + args);
}

bool MkSwap(const std::string& image, std::uint64_t start, std::uint64_t sectors,
            const std::string& args) {
  return FormatViaCopy(image, start, sectors, "mkswap", args);
}

bool CutPartition(const std::string& image, std::uint64_t start, std::uint64_t sectors,
                  const std::string& out) {
  return RunOk("dd status=none if=" + Quote(image) + " of=" + Quote(out) +
               " bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(sectors))
             .status == 0;
}

bool PastePartition(const std::string& image, std::uint64_t start, const std::string& in) {
  // Without conv=notrunc dd would cut the image off at the partition's start and lose what follows
  // the partition.
  return RunOk("dd status=none conv=notrunc if=" + Quote(in) + " of=" + Quote(image) +
               " bs=512 seek=" + std::to_string(start))
             .status == 0;
}

static RunResult CheckCut(const std::string& image, std::uint64_t start, std::uint64_t sectors,
                          const std::string& tool, const std::string& args) {
  RunResult r;
  if (!RequireTool(tool)) return r;
  std::string part = image + ".check";
  if (!CutPartition(image, start, sectors, part)) return r;
  // Run and not RunOk: a nonzero status is the checker's finding, left to the caller to judge.
  r = Run(tool + " " + args + " " + Quote(part));
  std::filesystem::remove(part);
  return r;
}

RunResult FsckFat(const std::string& image, std::uint64_t start, std::uint64_t sectors) {
  return CheckCut(image, start, sectors, "fsck.fat", "-n");
}
RunResult E2fsck(const std::string& image, std::uint64_t start, std::uint64_t sectors) {
  // -f checks even a file system marked clean, and -n answers no to each repair.
  return CheckCut(image, start, sectors, "e2fsck", "-fn");
}
RunResult NtfsCheck(const std::string& image, std::uint64_t start, std::uint64_t sectors) {
  return CheckCut(image, start, sectors, "ntfsfix", "-n");
}

std::string MtoolsImage(const std::string& image, std::uint64_t start) {
  // mtools takes a byte offset after @@, as in disk.img@@1048576.
  return Quote(image + "@@" + Offset(start));
}

bool McopyIn(const std::string& image, std::uint64_t start, const std::string& hostFile,
             const std::string& dosPath) {
  if (!RequireTool("mcopy")) return false;
  return RunOk("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + MtoolsImage(image, start) + " " +
               Quote(hostFile) + " " + Quote("::" + dosPath))
             .status == 0;
}

bool MmdIn(const std::string& image, std::uint64_t start, const std::string& dosPath) {
  if (!RequireTool("mmd")) return false;
  return RunOk("MTOOLS_SKIP_CHECK=1 mmd -i " + MtoolsImage(image, start) + " " +
               Quote("::" + dosPath))
             .status == 0;
}

bool McopyOut(const std::string& image, std::uint64_t start, const std::string& dosPath,
              std::string& bytes) {
  if (!RequireTool("mcopy")) return false;
  std::string out = image + ".out";
  // Run and not RunOk, so a file missing from the image gives false without failing the test.
  bool ok = Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + MtoolsImage(image, start) + " " +
                Quote("::" + dosPath) + " " + Quote(out))
                .status == 0 &&
            ReadFile(out, bytes);
  std::filesystem::remove(out);
  return ok;
}

bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream f(path, std::ios::binary);
  // bytes is left alone when the file cannot be opened; an empty file gives true and empty bytes.
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  bytes = s.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::string SharedFixture(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // When ZK_FIXTURES is set and not empty, it is the only place looked in; otherwise the search
  // climbs from the source tree to the root.
  if (const char* dir = std::getenv("ZK_FIXTURES"); dir && *dir)
    return fs::is_regular_file(fs::path(dir) / name, ec) ? (fs::path(dir) / name).string() : "";
  for (fs::path at = fs::absolute(ZK_SOURCE_DIR, ec); !at.empty(); at = at.parent_path()) {
    const fs::path file = at / "shared" / "fixtures" / name;
    if (fs::is_regular_file(file, ec)) return file.string();
    // The root is its own parent, so without this the loop would not end.
    if (at == at.root_path()) break;
  }
  return "";
}

std::string Sha256(const std::string& path) {
  RunResult r = RunOk("sha256sum " + Quote(path));
  return r.output.substr(0, 64);
}

std::string ReadSectors(const std::string& image, std::uint64_t sector, std::uint32_t count) {
  std::ifstream f(image, std::ios::binary);
  std::string bytes(static_cast<size_t>(count) * 512, '\0');
  f.seekg(static_cast<std::streamoff>(sector * 512));
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A read past the end comes back short: two sectors asked for at the last one give 512 bytes.
  bytes.resize(static_cast<size_t>(f.gcount()));
  return bytes;
}

bool WriteSectors(const std::string& image, std::uint64_t sector, const std::string& bytes) {
  // in with out neither empties the image nor creates a missing one.
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) return false;
  f.seekp(static_cast<std::streamoff>(sector * 512));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace zktest
