// Reading ZK_DISKS, ZK_DRIVES, ZK_STATE, ZK_WINVER, ZK_FAULTS and ZK_DEBUG_OUTPUT.
#include "platform/Config.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Internal.h"
#include "platform/MemoryDisk.h"

namespace platform {
namespace {

// Turns the environment variables into a Config snapshot and translates paths between the host and
// the drive letters it defines. ReadEnvironment runs the parsers with ConfigLock held and gathers
// their complaints as text in the snapshot instead of stopping at the first. The drives are parsed
// before the state directory is checked against them, and the disks before the fault rules that
// refer to them. Publish then makes the snapshot current through an atomic pointer, so GetConfig
// normally takes no lock. A reload publishes a new snapshot beside the old ones, which are kept
// for callers still holding a reference.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    // Empty pieces are kept: "a::b:" gives four parts. ParseDisks relies on this to report an
    // entry without a path, while the path functions skip such parts.
    parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;  // an empty variable counts as unset
}

// Removes "." and ".." and doubled slashes; keeps an absolute path absolute.
std::string LexicalNormal(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& part : Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to remove and is dropped, so "/../a" becomes "/a". This works
      // on the text alone, before any symbolic link is resolved.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  std::string r;
  for (const auto& p : out) r += "/" + p;
  return r.empty() ? "/" : r;
}

std::string CurrentDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

// The real path of the deepest existing ancestor, with the rest appended.
std::string CanonicalPath(const std::string& path) {
  std::string abs = LexicalNormal(path[0] == '/' ? path : CurrentDir() + "/" + path);
  std::string head = abs, tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) {
      std::string r = buf;
      // A head of "/" already ends in the slash the tail starts with, so it is left out to avoid
      // "//new".
      if (!tail.empty()) r = (r == "/" ? "" : r) + tail;
      return r;
    }
    if (head == "/") return abs;
    auto slash = head.rfind('/');
    // Moves the last component from head to tail and tries again. For /home/u/new/dir with only
    // /home/u present, tail grows to "/dir" and then "/new/dir", and the result is the real path
    // of /home/u followed by "/new/dir".
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Guards Configs() and MemoryDisks(). Being a function-local static, the mutex is built at first
// use and so does not depend on the initialization order of other source files.
std::mutex& ConfigLock() {
  static std::mutex m;
  return m;
}
// Old configurations stay alive: a caller may still hold a reference after a reload.
std::vector<std::unique_ptr<Config>>& Configs() {
  static std::vector<std::unique_ptr<Config>> c;
  return c;
}

// The newest of Configs(), set under ConfigLock; null until the first is read.
std::atomic<const Config*> g_current{nullptr};

// Makes a configuration the current one (ConfigLock held); the old ones stay.
void Publish(std::unique_ptr<Config> c) {
  Configs().push_back(std::move(c));
  // The release store pairs with the acquire load in GetConfig: a reader that sees the pointer
  // also sees the finished Config. Growth of the vector moves only the owning pointers, so the
  // published address stays valid.
  g_current.store(Configs().back().get(), std::memory_order_release);
}

// Disks served from memory instead of ZK_DISKS (UseMemoryDisks).
std::vector<std::shared_ptr<MemoryDisk>>& MemoryDisks() {
  static std::vector<std::shared_ptr<MemoryDisk>> d;
  return d;
}

// Call with ConfigLock held, because it reads MemoryDisks(). Bad settings do not make it fail;
// they end up in cfg->errors beside whatever could be used.
std::unique_ptr<Config> ReadEnvironment() {
  auto cfg = std::make_unique<Config>();
  ParseDrives(Env("ZK_DRIVES"), cfg->drives, cfg->errors);

  std::vector<DiskEntry> disks;
  std::vector<std::string> diskErrors;
  // Memory disks replace ZK_DISKS completely: while there are some, the variable is not even
  // parsed and cannot add errors.
  if (MemoryDisks().empty()) {
    ParseDisks(Env("ZK_DISKS"), disks, diskErrors);
  } else {
    for (std::size_t i = 0; i < MemoryDisks().size(); ++i) {
      DiskEntry e;
      e.path = "memory:" + std::to_string(i);
      e.inMemory = true;
      e.memory = MemoryDisks()[i];
      e.sizeBytes = MemoryDisks()[i]->Sectors() * 512;
      e.firstName = i;
      disks.push_back(e);
    }
  }
  // With a bad entry no disk is served: later entries would change their numbers.
  if (diskErrors.empty()) cfg->disks = std::move(disks);
  cfg->errors.insert(cfg->errors.end(), diskErrors.begin(), diskErrors.end());

  if (const char* state = Env("ZK_STATE")) {
    cfg->stateDir = CanonicalPath(state);
  } else {
    const char* xdg = Env("XDG_STATE_HOME");
    std::string base;
    // A relative XDG_STATE_HOME is ignored, as the XDG convention asks, and the home directory is
    // used instead.
    if (xdg && xdg[0] == '/') {
      base = xdg;
    } else {
      const char* home = Env("HOME");
      // The account database is asked only when HOME is unset or empty.
      if (!home) {
        if (passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
      }
      base = std::string(home ? home : "/") + "/.local/state";
    }
    cfg->stateDir = CanonicalPath(base + "/zkaccess");
  }
  struct stat st;
  // A state directory that does not exist yet is no error here; only something else standing at
  // its path is.
  if (stat(cfg->stateDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    cfg->errors.push_back("ZK_STATE: cannot use " + cfg->stateDir + ": Not a directory");
  }
  {
    // The Windows directory lives in the state directory and needs a drive letter.
    std::string win;
    bool covered = false;
    for (const auto& d : cfg->drives) {
      // The slash is added before the prefix test so that a drive on /data does not seem to hold
      // /database. The default Z drive on "/" covers every path, so the error below needs a
      // ZK_DRIVES that moves Z elsewhere.
      if (d.dir == "/" || cfg->stateDir == d.dir || cfg->stateDir.rfind(d.dir + "/", 0) == 0)
        covered = true;
    }
    if (!covered) {
      cfg->errors.push_back("ZK_STATE: " + cfg->stateDir +
                            " is on no drive letter of ZK_DRIVES (add one that holds it)");
    }
  }

  ParseWinVersion(Env("ZK_WINVER"), cfg->winver, cfg->errors);

  std::vector<std::string> faultErrors;
  ParseFaults(Env("ZK_FAULTS"), cfg->faults, faultErrors);
  for (const auto& rule : cfg->faults.rules) {
    // After a disk error the disk list is empty and every rule would look out of range, so the
    // check is skipped then. One such message is enough, hence the break.
    if (rule.disk >= cfg->disks.size() && diskErrors.empty()) {
      faultErrors.push_back("ZK_FAULTS: disk " + std::to_string(rule.disk) +
                            " is not in ZK_DISKS (" + std::to_string(cfg->disks.size()) +
                            " disks)");
      break;
    }
  }
  cfg->errors.insert(cfg->errors.end(), faultErrors.begin(), faultErrors.end());

  if (const char* dbg = Env("ZK_DEBUG_OUTPUT")) {
    std::string v = dbg;
    if (v == "1") {
      cfg->debugOutput = true;
    } else if (v != "0") {
      cfg->errors.push_back("ZK_DEBUG_OUTPUT: bad value \"" + v + "\" (use 0 or 1)");
    }
  }
  return cfg;
}

}  // namespace

// Each bad entry adds a message and is skipped, so one pass reports the problems of all entries.
// Skipping shifts the positions in out, which therefore match the entry numbers only when no error
// was added.
void ParseDisks(const char* value, std::vector<DiskEntry>& out,
                std::vector<std::string>& errors) {
  out.clear();
  if (!value || !*value) return;
  auto entries = Split(value, ':');
  // Too many entries refuse the whole list, before any of the paths is touched.
  if (entries.size() > kMaxDisks) {
    errors.push_back("ZK_DISKS: " + std::to_string(entries.size()) + " disks given, at most " +
                     std::to_string(kMaxDisks));
    return;
  }
  // What each disk taken is on the host: one file or device named twice would be
  // two disks with caches of their own, each writing over the other's changes. A
  // second name that is read-only (",ro") writes nothing and stays allowed.
  struct Identity {
    bool block;
    dev_t dev;
    ino_t ino;
    bool readOnly;
    std::string path;
    std::size_t entry;
  };
  std::vector<Identity> taken;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& raw = entries[i];
    DiskEntry e;
    std::string path = raw;
    auto comma = raw.find(',');
    if (comma != std::string::npos) {
      path = raw.substr(0, comma);
      // Everything after the first comma must be exactly "ro", so "a.img,ro,ro" is refused, and so
      // is a path that itself contains a comma.
      if (raw.substr(comma + 1) != "ro") {
        errors.push_back("ZK_DISKS: bad entry \"" + raw + "\": expected path or path,ro");
        continue;
      }
      e.readOnly = true;
    }
    if (path.empty()) {
      // Counted from 1, as the disks are in every other message.
      errors.push_back("ZK_DISKS: entry " + std::to_string(i + 1) + " has no path");
      continue;
    }
    e.path = path;
    // Opening a named pipe or a terminal would wait for a writer: only files and
    // block devices are opened.
    struct stat first;
    // A failed stat falls through so that open reports the reason, and a directory passes so that
    // it gets its own message further down.
    if (stat(path.c_str(), &first) == 0 && !S_ISREG(first.st_mode) && !S_ISBLK(first.st_mode) &&
        !S_ISDIR(first.st_mode)) {
      errors.push_back("ZK_DISKS: cannot use " + path + ": not an image file or a block device");
      continue;
    }
    // O_NONBLOCK keeps this from waiting should a pipe have taken the path's place since the stat.
    // The checks below use fstat on the opened descriptor, so they describe what was really
    // opened.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      errors.push_back("ZK_DISKS: cannot open " + path + ": " + ErrnoText(errno));
      continue;
    }
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) != 0) {
      problem = ErrnoText(errno);
    } else if (S_ISDIR(st.st_mode)) {
      problem = ErrnoText(EISDIR);
    } else if (S_ISREG(st.st_mode)) {
      e.sizeBytes = static_cast<u64>(st.st_size);
      if (e.sizeBytes == 0) {
        problem = "the image is empty";
      } else if (e.sizeBytes % 512 != 0) {
        problem = "its size (" + std::to_string(e.sizeBytes) +
                  " bytes) is not a whole number of 512-byte sectors";
      }
    } else if (S_ISBLK(st.st_mode)) {
      e.blockDevice = true;
      int sectorSize = 0;
      u64 bytes = 0;
      int ro = 0;
      if (ioctl(fd, BLKSSZGET, &sectorSize) != 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        problem = ErrnoText(errno);
      } else if (sectorSize != 512) {
        problem = "its logical sector size is " + std::to_string(sectorSize) +
                  " bytes, not 512";
      } else if (bytes == 0) {
        problem = "no medium (size 0)";
      } else {
        // Rounds down to whole sectors: 1,000,000 bytes become 1953 sectors, or 999,936 bytes.
        e.sizeBytes = bytes / 512 * 512;
        // A device the kernel marks read-only is treated like one given with ",ro": it skips the
        // write test and may be named twice.
        if (ioctl(fd, BLKROGET, &ro) == 0 && ro) e.readOnly = true;
      }
    } else {
      problem = "not an image file or a block device";
    }
    close(fd);
    if (problem.empty()) {
      // A block device is identified by its device number, so two nodes for one device match. A
      // regular file is identified by file system and inode, so hard links and symbolic links to
      // it match too.
      const Identity id{e.blockDevice, e.blockDevice ? st.st_rdev : st.st_dev,
                        e.blockDevice ? 0 : st.st_ino, e.readOnly, path, i};
      e.firstName = i;
      for (const Identity& t : taken) {
        if (t.block != id.block || t.dev != id.dev || t.ino != id.ino) continue;
        if (!(t.readOnly || id.readOnly)) problem = "it is the same disk as " + t.path;
        // Only the first match changes firstName, since t.entry is always below i. With
        // "a.img:a.img,ro:a.img,ro" all three entries get firstName 0.
        if (e.firstName == i) e.firstName = t.entry;
      }
      taken.push_back(id);
    }
    if (!problem.empty()) {
      errors.push_back("ZK_DISKS: cannot use " + path + ": " + problem);
      continue;
    }
    if (!e.readOnly) {
      // Opened only to learn now whether writing is permitted; the descriptor is closed again at
      // once.
      int wfd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (wfd < 0) {
        errors.push_back("ZK_DISKS: cannot open " + path + " for writing: " +
                         ErrnoText(errno) + " (add ,ro to use it read-only)");
        continue;
      }
      close(wfd);
    }
    out.push_back(e);
  }
}

// Starts from Z on "/", which stays unless a usable Z entry replaces it. Bad entries are reported
// and skipped, and the result is sorted by letter.
void ParseDrives(const char* value, std::vector<DriveEntry>& out,
                 std::vector<std::string>& errors) {
  out.clear();
  out.push_back({'Z', "/"});
  if (!value || !*value) return;
  std::vector<char> given;
  for (const auto& raw : Split(value, ':')) {
    if (raw.size() < 3 || raw[1] != '=' || !std::isalpha(static_cast<unsigned char>(raw[0]))) {
      errors.push_back("ZK_DRIVES: bad entry \"" + raw + "\": expected X=/dir");
      continue;
    }
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(raw[0])));
    std::string dir = raw.substr(2);
    if (dir[0] != '/') {
      errors.push_back("ZK_DRIVES: bad entry \"" + raw +
                       "\": the directory must be an absolute path");
      continue;
    }
    if (std::find(given.begin(), given.end(), letter) != given.end()) {
      errors.push_back(std::string("ZK_DRIVES: drive ") + letter + ": is given twice");
      continue;
    }
    // Noted before the directory is checked, so a repeated letter is reported even if its first
    // entry proves unusable. The list is separate from out because the default Z must not count as
    // given.
    given.push_back(letter);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
      errors.push_back("ZK_DRIVES: cannot use " + raw + ": " + ErrnoText(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      errors.push_back("ZK_DRIVES: cannot use " + raw + ": " + ErrnoText(ENOTDIR));
      continue;
    }
    // Stored in canonical form, like stateDir, so that the two can be compared as text.
    DriveEntry d{letter, CanonicalPath(dir)};
    auto same = std::find_if(out.begin(), out.end(), [&](const DriveEntry& x) {
      return x.letter == letter;
    });
    if (same != out.end()) {
      *same = d;
    } else {
      out.push_back(d);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DriveEntry& a, const DriveEntry& b) { return a.letter < b.letter; });
}

// Ignores case. An unknown name adds an error and returns false, with out left at Xp.
bool ParseWinVersion(const char* value, WinVersion& out, std::vector<std::string>& errors) {
  out = WinVersion::Xp;
  if (!value || !*value) return true;
  static const struct {
    const char* name;
    WinVersion v;
  } names[] = {{"nt4", WinVersion::Nt4},      {"2000", WinVersion::Win2000},
               {"xp", WinVersion::Xp},        {"2003", WinVersion::Server2003},
               {"vista", WinVersion::Vista},  {"7", WinVersion::Win7}};
  std::string v = Lower(value);
  for (const auto& n : names) {
    if (v == n.name) {
      out = n.v;
      return true;
    }
  }
  errors.push_back(std::string("ZK_WINVER: unknown version \"") + value +
                   "\" (use nt4, 2000, xp, 2003, vista or 7)");
  return false;
}

// The reference stays valid after a reload but keeps describing the old settings; call again to
// see the new ones.
const Config& GetConfig() {
  // Every disk transfer and every path asks: the current configuration is read
  // without the lock once it is there.
  if (const Config* c = g_current.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> g(ConfigLock());
  // Checked again under the lock: of several threads that all found no configuration, only the
  // first reads the environment.
  if (Configs().empty()) Publish(ReadEnvironment());
  return *Configs().back();
}

std::string ConfigError() {
  const Config& c = GetConfig();
  std::string text;
  for (const auto& e : c.errors) text += (text.empty() ? "" : "\n") + e;
  return text;
}

void UseMemoryDisks(std::vector<std::shared_ptr<MemoryDisk>> disks) {
  {
    // The lock is released before ReloadConfig, which takes the same non-recursive mutex and would
    // otherwise deadlock. An empty list brings ZK_DISKS back.
    std::lock_guard<std::mutex> g(ConfigLock());
    MemoryDisks() = std::move(disks);
  }
  ReloadConfig();
}

void ReloadConfig() {
  {
    std::lock_guard<std::mutex> g(ConfigLock());
    Publish(ReadEnvironment());
  }
  // Both resets come after the new configuration is current and the lock is free.
  ResetFaultCounters();
  ResetRegistryStore();
}

// Picks the drive with the longest matching directory: with Z on "/" and C on "/data", "/data/a/b"
// becomes "C:\a\b". The comparison is textual and resolves no links. On failure winPath is left
// alone.
bool HostToWindowsPath(const std::string& hostPath, std::string& winPath) {
  const Config& c = GetConfig();
  const DriveEntry* best = nullptr;
  for (const auto& d : c.drives) {
    bool holds = d.dir == "/" ? hostPath[0] == '/'
                              : (hostPath == d.dir || hostPath.rfind(d.dir + "/", 0) == 0);
    // The strict comparison keeps the first of two drives on the same directory, which is the
    // lower letter because the drives are sorted.
    if (holds && (!best || d.dir.size() > best->dir.size())) best = &d;
  }
  if (!best || hostPath.empty()) return false;
  std::string rest = best->dir == "/" ? hostPath.substr(1) : hostPath.substr(best->dir.size());
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::replace(rest.begin(), rest.end(), '/', '\\');
  winPath = std::string(1, best->letter) + ":\\" + rest;
  return true;
}

// The part after the colon is taken from the drive's root, so "C:a" and "C:\a" give the same
// result. Whether the path exists is not checked, and hostPath is set only on success.
bool WindowsToHostPath(const std::string& winPath, std::string& hostPath) {
  if (winPath.size() < 2 || winPath[1] != ':') return false;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(winPath[0])));
  const Config& c = GetConfig();
  auto d = std::find_if(c.drives.begin(), c.drives.end(),
                        [&](const DriveEntry& x) { return x.letter == letter; });
  if (d == c.drives.end()) return false;
  std::string rest = winPath.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string result = d->dir;
  for (const auto& part : Split(rest, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;  // never climb out of the drive's directory
    result += (result == "/" ? "" : "/") + part;
  }
  hostPath = result;
  return true;
}

}  // namespace platform
