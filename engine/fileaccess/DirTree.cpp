// Directory trees: count, copy, move and remove, one level at a time over the
// file-access calls, with status events and one progress record per tree.
#include "engine/fileaccess/DirTree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/Wildcard.h"
#include "platform/Files.h"

u64 g_TreeItemsCounted = 0;
u64 g_TreeItemsDone = 0;

namespace {

constexpr u32 kStackBlock = 1000;

// Subdirectory names of one level, in blocks of 1,000; the last pushed pops first.
class PATH_STACK {
 public:
  PATH_STACK() = default;
  ~PATH_STACK() { Clear(); }
  PATH_STACK(const PATH_STACK&) = delete;
  PATH_STACK& operator=(const PATH_STACK&) = delete;

  bool Push(const char* name) {
    if (!front || front->count == kStackBlock) {
      Block* b = static_cast<Block*>(std::calloc(1, sizeof(Block)));
      if (!b) return false;
      b->next = front;
      front = b;
    }
    size_t n = std::strlen(name);
    char* entry = static_cast<char*>(std::malloc(n + 2));
    if (!entry) return false;
    std::memcpy(entry, name, n);
    entry[n] = '\\';
    entry[n + 1] = 0;
    front->slots[front->count++] = entry;
    return true;
  }
  // The caller frees the answer; none when empty.
  char* Pop() {
    while (front && front->count == 0) Drop();
    if (!front) return nullptr;
    char* entry = front->slots[--front->count];
    if (front->count == 0) Drop();
    return entry;
  }
  void Clear() {
    while (front) {
      for (u32 i = 0; i < front->count; ++i) std::free(front->slots[i]);
      Drop();
    }
  }

 private:
  struct Block {
    u32 count;
    Block* next;
    char* slots[kStackBlock];
  };
  void Drop() {
    Block* next = front->next;
    std::free(front);
    front = next;
  }
  Block* front = nullptr;
};

// A level's path with a final "\", and where the names of its entries go. On the heap
// and as long as the tree is deep: each path is held to its target's limit where the
// file object is chosen (a host's, FAT's and NTFS's text, ext2's bytes).
struct LEVEL_PATH {
  std::string text;
  size_t len = 0;
  explicit LEVEL_PATH(const char* dir) : text(dir) {
    if (text.empty() || text.back() != '\\') text += '\\';
    len = text.size();
  }
  // The level path followed by name.
  const char* With(const char* name) {
    text.resize(len);
    text += name;
    return text.c_str();
  }
  const char* Level() { return With(""); }
};

// The level path without its final "\" (for calls and events), unless that is a root.
std::string DirOf(const std::string& levelPath) {
  std::string s = levelPath;
  if (s.size() > 1 && s.back() == '\\' && s[s.size() - 2] != ':') s.pop_back();
  return s;
}

// The failure event of an item. The operation stops with the item's own status, so
// the host's answer to the event is not used.
void Failed(u32 event, const char* path, ZKSTATUS status) {
  u64 done = static_cast<u64>(static_cast<s64>(static_cast<s32>(status)));
  (void)zkFileSendStatus(event | FILE_EVENT_FAILED, path, done, 0);
}

// A copy or move of an item that failed. A path that its target refuses for its length
// alone, on either side, is named by its source path (the one the user can find) as
// too long; any other failure by its destination.
void FailedItem(u32 event, ZKSTATUS status, const char* src, PART_INFO* srcPi, u32 srcFlags, const char* dst,
                PART_INFO* dstPi, u32 dstFlags) {
  const bool tooLong = (status == ZK_BAD_PARAMETER || status == ZK_BAD_ENTRY_NAME) &&
                       (zkFilePathTooLong(src, srcPi, srcFlags) || zkFilePathTooLong(dst, dstPi, dstFlags));
  if (tooLong) Failed(event | FILE_EVENT_TOO_LONG, src, status);
  else Failed(event, dst, status);
}

// Event with the done count, which then rises by one.
ZKSTATUS Item(u32 event, const char* path) {
  ZKSTATUS ret = zkFileSendStatus(event, path, g_TreeItemsDone, g_TreeItemsCounted);
  ++g_TreeItemsDone;
  return ret;
}

void SetItemRange(Progress* progress) {
  if (!progress) return;
  u32 p = 0;
  if (g_TreeItemsCounted)
    p = static_cast<u32>(static_cast<double>(g_TreeItemsDone) * 100.0 /
                         static_cast<double>(g_TreeItemsCounted));
  progress->SetRange(p, p + 1);
}

void MonitorText(const char* text) {
  if (g_ProgressMonitor) g_ProgressMonitor->SetText(text);
}

// As Windows matches: a name without a dot is also tried with a final dot, so that
// "*.*" takes every file (README, Makefile) instead of silently leaving them out.
bool MatchOne(const char* pattern, const char* name) {
  if (!name[0]) return false;
  // "*" and "*.*" take every name; one of plain ASCII needs no matcher to say so.
  const bool everyName =
      pattern[0] == '*' && (!pattern[1] || (pattern[1] == '.' && pattern[2] == '*' && !pattern[3]));
  if (everyName && !CpHasHighBytes(name)) return true;
  if (WildcardMatch(pattern, name, WILD_MODE_NOCASE) == WILD_MATCH) return true;
  if (std::strchr(name, '.')) return false;
  std::string dotted = std::string(name) + ".";
  return WildcardMatch(pattern, dotted.c_str(), WILD_MODE_NOCASE) == WILD_MATCH;
}

bool Matches(const char* pattern, const FILE_FIND_INFO& info) {
  return MatchOne(pattern, info.name) || MatchOne(pattern, info.shortName);
}

// A long name that came through the callers' code page with '?' in it names no
// entry ('?' is in no file name a search returns): the short name still does.
bool LongNameLost(const FILE_FIND_INFO& info) {
  return info.name[0] && std::strchr(info.name, '?') && info.shortName[0] &&
         std::strcmp(info.name, info.shortName) != 0;
}

const char* EntryName(const FILE_FIND_INFO& info) {
  return info.name[0] && !LongNameLost(info) ? info.name : info.shortName;
}

// A crafted name never becomes part of a path: it is reported as a failed item.
ZKSTATUS BadName(u32 event, const char* levelPath, const char* name) {
  std::string shown = std::string(levelPath) + name;
  DbgPrintf("Refusing directory entry \"%s\": the name cannot be part of a path\n", shown.c_str());
  Failed(event, shown.c_str(), ZK_BAD_ENTRY_NAME);
  return ZK_BAD_ENTRY_NAME;
}

// "\" or a letter, ":" and "\": a root, which cannot be removed and counts as removed.
bool IsBareRoot(const std::string& dir) {
  return dir == "\\" || (dir.size() == 3 && dir[1] == ':' && dir[2] == '\\');
}

// The first search of a level: the end at once (or nothing matching) means an
// empty directory.
bool EmptyAtOnce(ZKSTATUS ret) { return ret == ZK_AT_END || ret == ZK_FILE_NOT_FOUND; }

struct FullDir {
  char buf[HOST_PATH_MAX];
  const char* path;
  bool ok = true;
  FullDir(const char* dir, PART_INFO* pi) : path(dir) {
    bool failed = false;
    if (MakeHostPathFull(dir, pi, buf, sizeof(buf), &failed)) path = buf;
    ok = !failed;
  }
};

// The names of a path inside a partition, as its file system walks them: either
// separator, "." and empty names left out, ".." back one name.
std::vector<std::string> PathNames(const char* path) {
  std::vector<std::string> names;
  std::string name;
  for (const char* p = path;; ++p) {
    if (*p && *p != '\\' && *p != '/') {
      name += *p;
      continue;
    }
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    name.clear();
    if (!*p) return names;
  }
}

// Whether inner lies below outer on one partition: outer's names begin inner's, each
// compared as that file system compares names (FAT and NTFS without regard to case,
// ext2 exactly), so that \work\inner is inside \work and \workshop is not.
bool BelowDir(const char* outer, const char* inner, bool ignoreCase) {
  const std::vector<std::string> o = PathNames(outer), in = PathNames(inner);
  if (in.size() <= o.size()) return false;
  for (size_t i = 0; i < o.size(); ++i) {
    if (!EqualNames(o[i].c_str(), in[i].c_str(), ignoreCase)) return false;
  }
  return true;
}

// A recursive copy or move into a directory inside its own source would never end.
bool DestinationInsideSource(const char* src, PART_INFO* srcPi, u32 srcFlags, const char* dst,
                             PART_INFO* dstPi, u32 dstFlags) {
  FILE_BASE* a = nullptr;
  FILE_BASE* b = nullptr;
  bool inside = false;
  if (InitFileAccess(&a, src, FILE_INIT_ONLY | (srcFlags & FILE_ENGINE_IO), srcPi, nullptr, 0,
                     nullptr) == ZK_OK &&
      InitFileAccess(&b, dst, FILE_INIT_ONLY | (dstFlags & FILE_ENGINE_IO), dstPi, nullptr, 0,
                     nullptr) == ZK_OK) {
    if (a->GetKind() == FILE_KIND_WIN32 && b->GetKind() == FILE_KIND_WIN32) {
      inside = platform::IsSameOrInside(a->GetFullPath(), b->GetFullPath()) &&
               !zkFileIsSameFile(src, srcPi, srcFlags, dst, dstPi, dstFlags);
    } else if (srcPi == dstPi && a->GetKind() == b->GetKind()) {
      inside = BelowDir(a->GetFullPath(), b->GetFullPath(), NamesIgnoreCase(b));
    }
  }
  // Path-only probes: nothing was written to give back.
  (void)ReleaseFileObject(&a);
  (void)ReleaseFileObject(&b);
  return inside;
}

// The destinations this tree has written, so that two names that differ only in case
// never become one file on a target that cannot hold both. Keyed loosely (ASCII
// letters upper-cased, each run of other bytes one mark) so that every twin is found.
std::multimap<std::string, std::string> g_written;

std::string TwinKey(const char* path) {
  std::string key;
  key.reserve(std::strlen(path));
  for (const char* p = path; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      if (key.empty() || key.back() != '\x80') key += '\x80';
    } else {
      key += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  return key;
}

// Keeps the record for one tree operation.
struct WrittenScope {
  WrittenScope() { g_written.clear(); }
  ~WrittenScope() { g_written.clear(); }
  WrittenScope(const WrittenScope&) = delete;
  WrittenScope& operator=(const WrittenScope&) = delete;
};

// The host writes every name as given: no name there is taken by a twin.
bool OnHost(const char* path, PART_INFO* pi, u32 flags) {
  FILE_BASE* probe = nullptr;
  const bool host = InitFileAccess(&probe, path, FILE_INIT_ONLY | (flags & FILE_ENGINE_IO), pi,
                                   nullptr, 0, nullptr) == ZK_OK &&
                    probe->GetKind() == FILE_KIND_WIN32;
  (void)ReleaseFileObject(&probe);  // a path-only probe: nothing to give back
  return host;
}

// Nothing is kept for a host target (see OnHost), so that a tree copied out costs no
// memory a file.
void NoteWritten(const char* path, bool onHost) {
  if (!onHost) g_written.emplace(TwinKey(path), path);
}

// Once a level is done nothing more is written into it, so its entries' twins cannot
// meet again: dropped, so that the record holds the levels being written, not the tree.
void ForgetLevel(const char* levelPath) {
  const std::string prefix = TwinKey(levelPath);
  auto first = g_written.lower_bound(prefix);
  auto last = first;
  while (last != g_written.end() && last->first.compare(0, prefix.size(), prefix) == 0) ++last;
  g_written.erase(first, last);
}

// True when the target takes path for an entry that this tree wrote under another
// name: something answers to the name, and the search for it finds no entry besides
// those twins (a target that holds both shows the name's own entry too).
bool TakenByTwin(const char* path, PART_INFO* pi, u32 flags) {
  if (g_written.empty()) return false;  // a host target: nothing is kept
  auto range = g_written.equal_range(TwinKey(path));
  u32 twins = 0;
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != path) ++twins;
  }
  if (twins == 0) return false;
  u32 attributes = 0;
  if (OnHost(path, pi, flags) || zkFileGetAttributes(path, &attributes, pi, flags) != ZK_OK)
    return false;
  FILE_BASE* search = nullptr;
  FILE_FIND_INFO info;
  u32 found = 0;
  for (ZKSTATUS rc = zkFileFindFirst(path, pi, &search, &info, flags, 0xFFFFFFFF); rc == ZK_OK;
       rc = zkFileFindNext(search, &info))
    ++found;
  zkFileFindClose(&search);
  return found <= twins;
}

// The tree's progress record, current while the worker runs.
class TreeProgress {
 public:
  explicit TreeProgress(const char* text) {
    record.SetText(text);
    record.SetNextRange(100);
    previous = zkFileSetCurrentProgress(&record);
  }
  ~TreeProgress() { zkFileSetCurrentProgress(previous); }
  Progress* Get() { return &record; }

 private:
  Progress record;
  Progress* previous;
};

// The names of a level's subdirectories are kept until its search is closed: a
// search holds one of the few logical-I/O handles, so nested ones would limit the
// depth of a tree.
ZKSTATUS CountLevel(const char* dir, PART_INFO* pi, const char* pattern, u32 flags,
                    bool countSpecial) {
  LEVEL_PATH search(dir);
  FILE_BASE* object = nullptr;
  // A tree may be as deep as a path has names: nothing large stays on the stack a level.
  std::unique_ptr<FILE_FIND_INFO> held(new (std::nothrow) FILE_FIND_INFO);
  if (!held) return ZK_NO_MEMORY;
  FILE_FIND_INFO& info = *held;
  PATH_STACK below;
  ZKSTATUS ret = zkFileFindFirst(search.With("*.*"), pi, &object, &info, flags, 0xFFFFFFFF);
  if (EmptyAtOnce(ret)) {
    ret = ZK_AT_END;
  } else if (ret != ZK_OK) {
    // The directory that could not be searched (one too long for its file system
    // among them) is named to the host (a failed directory event without an
    // operation), so that the caller's error says where.
    Failed(FILE_EVENT_DIRECTORY, DirOf(search.Level()).c_str(), ret);
  }
  while (ret == ZK_OK) {
    const char* name = EntryName(info);
    if (info.attributes & ZK_ATTR_DIRECTORY) {
      ++g_TreeItemsCounted;
      // A name that cannot be joined is not entered (the walk stops at it later).
      if ((flags & FILE_RECURSE) && !zkFileIsUnsafeEntryName(name) && !below.Push(name)) {
        ret = ZK_NO_MEMORY;
        break;
      }
    } else if ((countSpecial || !info.special) && Matches(pattern, info)) {
      ++g_TreeItemsCounted;
    }
    ret = zkFileFindNext(object, &info);
  }
  zkFileFindClose(&object);
  if (ret == ZK_AT_END) ret = ZK_OK;
  while (ret == ZK_OK) {
    char* entry = below.Pop();
    if (!entry) break;
    entry[std::strlen(entry) - 1] = 0;   // without its final "\"
    ret = CountLevel(search.With(entry), pi, pattern, flags, countSpecial);
    std::free(entry);
  }
  return ret;
}

// Copy and move share one level walker.
ZKSTATUS SubTree(bool move, const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                 PART_INFO* dstPi, const char* pattern, u32 srcFlags, u32 dstFlags,
                 Progress* progress) {
  const u32 base = move ? FILE_EVENT_TREE_MOVE : FILE_EVENT_TREE_COPY;
  if (move && zkFileIsSameFile(srcDir, srcPi, srcFlags, dstDir, dstPi, dstFlags))
    return ZK_FILE_EXISTS;
  LEVEL_PATH src(srcDir), dst(dstDir);
  PATH_STACK stack;
  const std::string srcShown = DirOf(src.Level());
  const std::string dstShown = DirOf(dst.Level());
  // One target directory is on one file system: asked once for the level.
  const bool onHost = OnHost(dstShown.c_str(), dstPi, dstFlags);

  ZKSTATUS ret = zkFileCreateDirectory(dstShown.c_str(), dstPi, dstFlags);
  if (ret == ZK_OK) {
    NoteWritten(dstShown.c_str(), onHost);
    ZKSTATUS answer = Item(base | FILE_EVENT_DIRECTORY, dstShown.c_str());
    if (!move && answer != ZK_OK) return answer;
  } else if (ret != ZK_FILE_EXISTS || TakenByTwin(dstShown.c_str(), dstPi, dstFlags)) {
    FailedItem(base | FILE_EVENT_DIRECTORY, ret, srcShown.c_str(), srcPi, srcFlags, dstShown.c_str(), dstPi,
               dstFlags);
    return ret;
  }

  FILE_BASE* search = nullptr;
  // A tree may be as deep as a path has names: nothing large stays on the stack a level.
  std::unique_ptr<FILE_FIND_INFO> held(new (std::nothrow) FILE_FIND_INFO);
  if (!held) return ZK_NO_MEMORY;
  FILE_FIND_INFO& info = *held;
  ret = zkFileFindFirst(src.With("*.*"), srcPi, &search, &info, srcFlags, 0xFFFFFFFF);
  if (EmptyAtOnce(ret)) ret = ZK_AT_END;
  else if (ret != ZK_OK) return ret;
  while (ret == ZK_OK) {
    SetItemRange(progress);
    const char* name = EntryName(info);
    if (LongNameLost(info)) {
      ret = zkFileSendStatus(base | FILE_EVENT_SHORT_NAME, src.With(info.name), g_TreeItemsDone,
                             g_TreeItemsCounted);
      if (ret != ZK_OK) break;
    }
    if (zkFileIsUnsafeEntryName(name)) {
      ret = BadName(base, src.Level(), name);
      break;
    }
    const char* srcPath = src.With(name);
    const char* dstPath = dst.With(name);
    if (info.special) {
      // Links that are not followed and device nodes hold no file's bytes.
      DbgPrintf("Passing over %s: neither a file nor a directory\n", srcPath);
    } else if (info.attributes & ZK_ATTR_DIRECTORY) {
      if (srcFlags & FILE_RECURSE) {
        if (zkFileAskDirExclude(srcPath)) {
          ret = Item(base | FILE_EVENT_DIRECTORY | FILE_EVENT_EXCLUDED, srcPath);
        } else if (!stack.Push(name)) {
          ret = ZK_NO_MEMORY;
        }
      }
    } else if (Matches(pattern, info)) {
      if (zkFileAskFileExclude(srcPath, info.attributes, info.creationTime, info.lastAccessTime,
                               info.modificationTime)) {
        ret = Item(base | FILE_EVENT_EXCLUDED, srcPath);
      } else {
        if (TakenByTwin(dstPath, dstPi, dstFlags)) {
          ret = ZK_FILE_EXISTS;
        } else if (!move) {
          ret = zkFileCopy(srcPath, srcPi, dstPath, dstPi, 0, srcFlags, dstFlags, nullptr);
        } else if (srcPi == dstPi) {
          ret = zkFileRename(srcPath, srcPi, dstPath, 0, srcFlags, nullptr);
        } else {
          ret = zkFileCopy(srcPath, srcPi, dstPath, dstPi, 0, srcFlags, dstFlags, nullptr);
          if (ret == ZK_OK) ret = zkFileDelete(srcPath, srcPi, srcFlags);
        }
        if (ret != ZK_OK) {
          FailedItem(base, ret, srcPath, srcPi, srcFlags, dstPath, dstPi, dstFlags);
          DbgPrintf(move ? "Failed moving %s to %s. Result = %d\n"
                         : "Failed copying %s to %s. Result = %d\n",
                    srcPath, dstPath, static_cast<int>(ret));
        } else {
          DbgPrintf(move ? "Successfully moved %s to %s.\n" : "Successfully copied %s to %s.\n",
                    srcPath, dstPath);
          NoteWritten(dstPath, onHost);
          ret = Item(base, dstPath);
        }
      }
    }
    if (ret != ZK_OK) break;
    ret = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  held.reset();
  if (ret == ZK_AT_END) ret = ZK_OK;

  if (ret == ZK_OK && (srcFlags & FILE_RECURSE)) {
    while (char* entry = stack.Pop()) {
      entry[std::strlen(entry) - 1] = 0;   // without its final "\"
      const std::string below = src.With(entry);
      ret = SubTree(move, below.c_str(), srcPi, dst.With(entry), dstPi, pattern, srcFlags, dstFlags, progress);
      std::free(entry);
      if (ret != ZK_OK) break;
    }
  }
  // The source directory goes after its subdirectories; a move that does not
  // recurse leaves it.
  if (ret == ZK_OK && move && (srcFlags & FILE_RECURSE)) {
    ret = zkFileRemoveDirectory(srcShown.c_str(), srcPi, srcFlags);
    if (ret == ZK_DIR_NOT_EMPTY || (ret != ZK_OK && IsBareRoot(srcShown))) ret = ZK_OK;
  }
  ForgetLevel(dst.Level());
  return ret;
}

// The files of a tree close under the lock held for it, so the destination's file
// system keeps what it writes at its unmount (counts, descriptors) until then; the
// tree's status must cover it. Only a file system already open: none is made here.
ZKSTATUS SettleDestination(PART_INFO* pi) {
  if (!pi || !pi->FileSystem || pi->FileSystem->openCount == 0) return ZK_OK;
  FILESYSTEM_BASE* fs = nullptr;
  if (OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr) != ZK_OK || !fs) return ZK_OK;
  ZKSTATUS rc = fs->SettleVolume();
  CloseFileSystem(&fs);
  return rc;
}

ZKSTATUS WholeTree(bool move, const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                   PART_INFO* dstPi, const char* pattern, u32 srcFlags, u32 dstFlags) {
  if (!srcDir || !dstDir || !srcDir[0] || !dstDir[0]) return ZK_BAD_PARAMETER;
  if (!pattern) pattern = "*.*";
  FullDir src(srcDir, srcPi), dst(dstDir, dstPi);
  if (!src.ok || !dst.ok) return ZK_BAD_PARAMETER;
  // Both partitions locked once for the whole tree, not once per file.
  LOG_LOCK_HOLD srcHold(srcPi), dstHold(dstPi);
  g_TreeItemsCounted = g_TreeItemsDone = 0;
  if ((srcFlags & FILE_RECURSE) &&
      DestinationInsideSource(src.path, srcPi, srcFlags, dst.path, dstPi, dstFlags)) {
    DbgPrintf("%s: [Error] Destination %s lies inside the source %s\n",
              move ? "zkFileMoveDirectoryTree" : "zkFileCopyDirectoryTree", dst.path, src.path);
    return ZK_BAD_PARAMETER;
  }
  ZKSTATUS ret = zkFileCountDirectoryTree(src.path, srcPi, pattern, srcFlags);
  if (ret != ZK_OK) {
    g_TreeItemsCounted = g_TreeItemsDone = 0;
    return ret;
  }
  char text[1024];
  std::snprintf(text, sizeof(text), move ? "moving directory %s into %s" : "copying directory %s into %s",
                src.path, dst.path);
  MonitorText(text);
  {
    TreeProgress progress(dst.path);
    WrittenScope written;
    // A copy's files reach the medium together at its end. A move flushes each file
    // at its close: its source goes right after, and must not go first.
    std::optional<LOG_FLUSH_BATCH> diskFlush;
    std::optional<platform::HostSyncBatch> hostSync;
    if (!move) {
      diskFlush.emplace();
      hostSync.emplace();
    }
    ret = SubTree(move, src.path, srcPi, dst.path, dstPi, pattern, srcFlags, dstFlags,
                  progress.Get());
    ZKSTATUS settled = SettleDestination(dstPi);
    if (ret == ZK_OK) ret = settled;
    if (!move) {
      ZKSTATUS flushed = diskFlush->Finish();
      if (ret == ZK_OK) ret = flushed;
      if (!hostSync->Finish() && ret == ZK_OK) ret = ZK_FILE_CLOSE_FAILED;
    }
  }
  g_TreeItemsCounted = g_TreeItemsDone = 0;
  return ret;
}

}  // namespace

bool zkFileIsInsideTree(const char* srcDir, PART_INFO* srcPi, u32 srcFlags, const char* dstDir,
                        PART_INFO* dstPi, u32 dstFlags) {
  if (!srcDir || !dstDir || !srcDir[0] || !dstDir[0]) return false;
  FullDir src(srcDir, srcPi), dst(dstDir, dstPi);
  if (!src.ok || !dst.ok) return false;
  return DestinationInsideSource(src.path, srcPi, srcFlags, dst.path, dstPi, dstFlags);
}

ZKSTATUS zkFileCountDirectoryTree(const char* dir, PART_INFO* pi, const char* pattern, u32 flags) {
  if (!dir || !pattern) return ZK_BAD_PARAMETER;
  MonitorText("calculating number of files to perform an operation on");
  FullDir full(dir, pi);
  if (!full.ok) return ZK_BAD_PARAMETER;
  // The count needs each entry's name and kind only.
  platform::CountingSearch counting;
  return CountLevel(full.path, pi, pattern, flags, false);
}

ZKSTATUS zkFileCopyDirectoryTree(const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                                 PART_INFO* dstPi, const char* pattern, u32 srcFlags,
                                 u32 dstFlags) {
  return WholeTree(false, srcDir, srcPi, dstDir, dstPi, pattern, srcFlags, dstFlags);
}

ZKSTATUS zkFileMoveDirectoryTree(const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                                 PART_INFO* dstPi, const char* pattern, u32 srcFlags,
                                 u32 dstFlags) {
  return WholeTree(true, srcDir, srcPi, dstDir, dstPi, pattern, srcFlags, dstFlags);
}

ZKSTATUS zkFileSubCopyDirectoryTree(const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                                    PART_INFO* dstPi, const char* pattern, u32 srcFlags,
                                    u32 dstFlags, Progress* progress) {
  if (!srcDir || !dstDir || !pattern) return ZK_BAD_PARAMETER;
  WrittenScope written;
  return SubTree(false, srcDir, srcPi, dstDir, dstPi, pattern, srcFlags, dstFlags, progress);
}

ZKSTATUS zkFileSubMoveDirectoryTree(const char* srcDir, PART_INFO* srcPi, const char* dstDir,
                                    PART_INFO* dstPi, const char* pattern, u32 srcFlags,
                                    u32 dstFlags, Progress* progress) {
  if (!srcDir || !dstDir || !pattern) return ZK_BAD_PARAMETER;
  WrittenScope written;
  return SubTree(true, srcDir, srcPi, dstDir, dstPi, pattern, srcFlags, dstFlags, progress);
}

namespace {

// One level of a tree removal. What the exclude tests name stays, with the
// directories above it: *kept tells the level above that this one stays.
ZKSTATUS RemoveLevel(const char* dir, PART_INFO* pi, u32 flags, Progress* progress, bool* kept) {
  LEVEL_PATH path(dir);
  PATH_STACK stack;
  const std::string shown = DirOf(path.Level());
  FILE_BASE* search = nullptr;
  // A tree may be as deep as a path has names: nothing large stays on the stack a level.
  std::unique_ptr<FILE_FIND_INFO> held(new (std::nothrow) FILE_FIND_INFO);
  if (!held) return ZK_NO_MEMORY;
  FILE_FIND_INFO& info = *held;
  ZKSTATUS ret = zkFileFindFirst(path.With("*.*"), pi, &search, &info, flags, 0xFFFFFFFF);
  if (EmptyAtOnce(ret)) {
    ret = ZK_AT_END;
  } else if (ret != ZK_OK) {
    Failed(FILE_EVENT_TREE_REMOVE | FILE_EVENT_DIRECTORY, shown.c_str(), ret);
    return ret;
  }
  while (ret == ZK_OK) {
    SetItemRange(progress);
    const char* name = EntryName(info);
    if (zkFileIsUnsafeEntryName(name)) {
      ret = BadName(FILE_EVENT_TREE_REMOVE, path.Level(), name);
      break;
    }
    const char* entryPath = path.With(name);
    if (info.attributes & ZK_ATTR_DIRECTORY) {
      if (zkFileAskDirExclude(entryPath)) {
        *kept = true;
        ret = Item(FILE_EVENT_TREE_REMOVE | FILE_EVENT_DIRECTORY | FILE_EVENT_EXCLUDED, entryPath);
      } else if (!stack.Push(name)) {
        ret = ZK_NO_MEMORY;
      }
    } else if (zkFileAskFileExclude(entryPath, info.attributes, info.creationTime,
                                    info.lastAccessTime, info.modificationTime)) {
      *kept = true;
      ret = Item(FILE_EVENT_TREE_REMOVE | FILE_EVENT_EXCLUDED, entryPath);
    } else {
      ret = zkFileDelete(entryPath, pi, flags);
      if (ret == ZK_OK) {
        ret = Item(FILE_EVENT_TREE_REMOVE, entryPath);
      } else {
        Failed(FILE_EVENT_TREE_REMOVE, entryPath, ret);
        DbgPrintf("zkFileSubRemoveDirectoryTree: [Error] Failed while deleting file %s\n",
                  entryPath);
      }
    }
    if (ret != ZK_OK) break;
    ret = zkFileFindNext(search, &info);
  }
  zkFileFindClose(&search);
  held.reset();
  if (ret == ZK_AT_END) ret = ZK_OK;
  if (ret != ZK_OK) return ret;

  while (char* entry = stack.Pop()) {
    entry[std::strlen(entry) - 1] = 0;   // without its final "\"
    const std::string below = path.With(entry);
    std::free(entry);
    ret = RemoveLevel(below.c_str(), pi, flags, progress, kept);
    if (ret != ZK_OK) {
      DbgPrintf("zkFileSubRemoveDirectoryTree: [Error] Failed deleting next directory %s\n",
                below.c_str());
      return ret;
    }
  }

  SetItemRange(progress);
  ret = zkFileRemoveDirectory(shown.c_str(), pi, flags);
  if (ret != ZK_OK) {
    if (IsBareRoot(shown)) return ZK_OK;
    // Not empty because an excluded item stays in it: not a failure.
    if (*kept && ret == ZK_DIR_NOT_EMPTY) return ZK_OK;
    Failed(FILE_EVENT_TREE_REMOVE | FILE_EVENT_DIRECTORY, shown.c_str(), ret);
    DbgPrintf("zkFileSubRemoveDirectoryTree: [Error] Failed deleting directory %s\n",
              shown.c_str());
    return ret;
  }
  return Item(FILE_EVENT_TREE_REMOVE | FILE_EVENT_DIRECTORY, shown.c_str());
}

}  // namespace

ZKSTATUS zkFileSubRemoveDirectoryTree(const char* dir, PART_INFO* pi, u32 flags,
                                      Progress* progress) {
  if (!dir) return ZK_BAD_PARAMETER;
  // An excluded top stays whole, as an excluded subdirectory does.
  const std::string top = DirOf(dir);
  if (!IsBareRoot(top) && zkFileAskDirExclude(top.c_str()))
    return Item(FILE_EVENT_TREE_REMOVE | FILE_EVENT_DIRECTORY | FILE_EVENT_EXCLUDED, top.c_str());
  bool kept = false;
  return RemoveLevel(dir, pi, flags, progress, &kept);
}

ZKSTATUS zkFileRemoveDirectoryTree(const char* dir, PART_INFO* pi, u32 flags) {
  if (!dir || !dir[0]) return ZK_BAD_PARAMETER;
  FullDir full(dir, pi);
  if (!full.ok) return ZK_BAD_PARAMETER;
  g_TreeItemsCounted = g_TreeItemsDone = 0;
  // A removal takes links and device nodes with the rest.
  MonitorText("calculating number of files to perform an operation on");
  ZKSTATUS ret = CountLevel(full.path, pi, "*.*", flags | FILE_RECURSE, true);
  if (ret != ZK_OK) {
    g_TreeItemsCounted = g_TreeItemsDone = 0;
    return ret;
  }
  char text[1024];
  std::snprintf(text, sizeof(text), "removing directory %s", full.path);
  MonitorText(text);
  {
    TreeProgress progress(full.path);
    ret = zkFileSubRemoveDirectoryTree(full.path, pi, flags, progress.Get());
  }
  g_TreeItemsCounted = g_TreeItemsDone = 0;
  return ret;
}
