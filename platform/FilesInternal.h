// Shared by the host file layer's files (platform/File*.cpp, Volumes.cpp) and not beyond
// them: the records and helpers that more than one of them uses. Each helper is
// defined in the file named above its group.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Config.h"
#include "platform/Files.h"
#include "platform/Internal.h"

namespace platform {
namespace files {

constexpr char kAttrName[] = "user.zkaccess.attributes";
constexpr DWORD kKeptBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// A byte that is not UTF-8 stands for itself, out of the way of every character.
constexpr char32_t kRawByte = 0x110000;

// A directory that an open search holds open: names in it are looked up and opened
// relative to it, so the host walks one name instead of the whole path.
struct HeldDir {
  std::string host;
  int fd = -1;
  // The plain files the search listed, by name (in name order): what it saw of each.
  struct LISTED {
    std::string name;
    dev_t dev;
    ino_t ino;
    mode_t mode;
  };
  std::vector<LISTED> files;
  const LISTED* Listed(const std::string& name) const;
  // Where Listed looks first: the entry after the one it found last (only a hint).
  mutable std::atomic<std::size_t> next{0};
  ~HeldDir() {
    if (fd >= 0) close(fd);
  }
};

struct Resolved {
  bool trailing = false;   // its full form ends in "\" (a directory is meant)
  std::string host;        // the host path it names
  std::string parentHost;  // the host directory that holds it (== host for a root)
  std::string lastAnsi;    // its last component as given ("" for a root)
  bool isRoot = false;
  bool exists = false;
  struct stat st {};  // lstat, when it exists
  bool parentStatted = false;
  struct stat parentSt {};  // stat of parentHost, when parentStatted
  // When set, host is heldName in this directory, and st was taken through it.
  std::shared_ptr<HeldDir> held;
  std::string heldName;
  // st is only what the held directory's search saw of a plain file (its identity and
  // mode): the open checks it is still that file.
  bool listed = false;
};

struct OpenRecord {
  DWORD access;  // bit 0 read, bit 1 write
  DWORD share;
};
struct Key {
  u64 dev, ino;
  bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// FileHandles.cpp: while a HostSyncBatch is open, takes a written file's descriptor
// to sync with the batch instead of at its close; false when no batch is open.
// known: key is the identity of the open file (so that a failure needs no fstat);
// serial: when it was opened (NextOpenSerial), for the order of the batch's opens.
bool DeferSync(int fd, const std::string& host, const Key& key, bool known, u64 serial);
u64 NextOpenSerial();
// FileHandles.cpp: whether starting the write-back of the file does anything.
bool WritesBack(int fd);

// FileHandles.cpp: the open records of every host file, by its identity, one for each
// open handle (which keeps where its own record is).
using OpenRecords = std::multimap<Key, OpenRecord>;
std::mutex& OpenLock();
OpenRecords& Opens();

struct FileObject : Object {
  FileObject() : Object(ObjKind::File) {}
  // Written data reaches the host's disk before the file counts as closed: a full or
  // failing disk fails the close, not some later reader.
  bool Close() override {
    if (fd < 0) return true;
    if (written && !deleteOnClose && DeferSync(fd, host, key, registered, openSerial)) {
      fd = -1;
      return true;
    }
    int err = 0;
    if (written && fdatasync(fd) != 0 && errno != EINVAL) err = errno;
    if (close(fd) != 0 && errno != EINTR && err == 0) err = errno;
    fd = -1;
    if (err) SetLastError(WinErrorOf(err));
    return err == 0;
  }
  ~FileObject() override {
    if (registered) {
      std::lock_guard<std::mutex> g(OpenLock());
      Opens().erase(record);
    }
    if (fd >= 0) close(fd);
    if (deleteOnClose && !host.empty()) {
      if (isDir)
        rmdir(host.c_str());
      else
        unlink(host.c_str());
    }
  }
  int fd = -1;
  std::string host;
  bool canRead = false, canWrite = false, isDir = false, deleteOnClose = false;
  bool written = false;  // since the last flush
  u64 unstarted = 0;     // bytes written since write-back was last started
  u64 position = 0;
  bool registered = false;
  u64 openSerial = 0;  // NextOpenSerial at its open
  // A read-only handle keeps what it found at open for its size and times, so that a
  // copy asks the host once per file.
  bool statKept = false;
  bool viaLink = false;  // the name opened is a symbolic link
  // The kept attribute bits the file reads as, when this handle knows them (it made
  // the file or emptied them).
  bool keptKnown = false;
  DWORD keptBits = 0;
  struct stat kept {};
  u64 keptCreation = 0;
  // The mode found at open (or set through this handle), good while the layer has
  // changed no mode since (ModeChanges) and no write can have dropped a set-id bit.
  bool modeKnown = false;
  mode_t mode = 0;
  u64 modeStamp = 0;
  Key key{0, 0};
  OpenRecords::iterator record;  // in Opens(), when registered
};

// FileNames.cpp
void PutUtf8(std::string& out, char32_t u);
std::u32string Points(const std::string& s);
char32_t UpperPoint(char32_t u);
bool HasWildcards(const std::string& pattern);

// FileTimes.cpp
u64 ToFileTime(const struct timespec& ts);
FILETIME Split(u64 t);
u32 SerialOf(dev_t dev);
u64 CreationOf(const std::string& host, bool follow, const struct stat& st);
bool StatxAt(int dirfd, const char* path, int flags, struct stat* st, u64* creation);
bool StatxFd(int fd, struct stat* st, u64* creation);
u64 CreationOfFd(int fd, const struct stat& st);

// FileAttributes.cpp
bool IsReadOnlyMode(const struct stat& st);
DWORD AttributesOf(const std::string& host, const struct stat& st);
// AttributesOf of a search's entry (st from lstat), remembered for an open of the file
// that follows: the entry `name` of the open directory dirfd, or by its path host when
// dirfd is -1.
DWORD ListedAttributesAt(int dirfd, const char* name, const std::string& host,
                         const struct stat& st);
bool StoreKeptBits(const std::string& host, DWORD attributes);
// How many times the layer has changed a file's mode (read-only bit).
u64 ModeChanges();

// FilePaths.cpp
bool CurrentWindowsDir(std::string& out);
bool HasDrive(char letter);
bool MakeFull(const std::string& path, std::string& full);
struct stat DirStamp(const std::string& dirHost);
void IndexChanged(const std::string& dirHost, const std::string& hostName, bool added,
                  const struct stat& before);
void IndexForget(const std::string& dirHost);
// Registers a searched directory's descriptor (taken over) for the lookups that
// follow while the search lives; null when it cannot be kept.
std::shared_ptr<HeldDir> HoldDir(const std::string& dirHost, int fd,
                                 std::vector<HeldDir::LISTED> files = {});
std::string NameOf(const std::string& host);
bool FindEntry(const std::string& dirHost, const std::string& ansi, std::string& hostName,
               bool exactMissing = false, const struct stat* dirSt = nullptr,
               struct stat* found = nullptr);
std::string JoinHost(const std::string& dir, const std::string& name);
bool SplitPath(LPCSTR path, std::string& full, std::string& driveDir,
               std::vector<std::string>& parts);
// Where the last name of a full "X:\..." path starts, when that name is an ordinary
// one (not "." or "..", no control character); npos otherwise.
std::size_t PlainLastName(std::string_view p);
// The host directory of a path's names but the last (as SplitPath gives them), joined
// as given.
std::string ExactParent(const std::string& driveDir, const std::vector<std::string>& parts);
// Appends a name as the host spells it; ASCII reads the same in every code page, so
// only other names are converted.
void AppendHostName(std::string& host, std::string_view ansi);
// What SplitPath makes of the text before a full path's last name. The same text
// names the same host directory while the configuration (the drives) stays the one
// it was split with; no working directory enters a full path.
struct PARENT_SPLIT {
  const Config* config = nullptr;  // the configuration it was split with
  std::string dirText;             // the path up to its last name, as given
  std::string host;                // the host directory of its names, joined as given
};
// For a full path with a plain last name (PlainLastName, its start in lastAt): the
// split of the text before that name, kept for the thread from its last such call
// (good until its next one). Null for any other path, or one SplitPath refuses (the
// error as it was: the caller's own split says why).
const PARENT_SPLIT* SplitParent(LPCSTR path, std::size_t& lastAt);
// mayTakeListed: a name a search holds listed as a plain file may be answered from
// the listing (Resolved::listed), without asking the host.
bool Resolve(LPCSTR path, Resolved& r, bool mayTakeListed = false);
void ExactTarget(Resolved& r);
bool IsDrivesRoot(const std::string& host);

// FileHandles.cpp
bool DeleteBlocked(const struct stat& st);
std::shared_ptr<FileObject> FindFile(HANDLE h);

}  // namespace files

using namespace files;

}  // namespace platform
