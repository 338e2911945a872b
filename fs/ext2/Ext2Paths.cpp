// Paths of the ext2 volume: the library's form of a path, lookups that follow symbolic
// links, the remembered directories and the inodes a listing kept, and listings.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/disk/Disk.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/Wildcard.h"
#include "fs/ext2/Ext2FilesInternal.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

// As EXT2_DIRECTORY takes a larger directory for a damaged inode.
constexpr u64 kLargestNamedDirectory = 16u << 20;

// A directory path joined with a name ("" for the root).
std::string JoinPath(const char* dir, const char* name) {
  return *dir ? std::string(dir) + "/" + name : std::string(name);
}

// Links followed in one lookup before it counts as a loop.
constexpr int kMaxLinks = 16;

// Every inode the library writes on a handle that counts them: a kept inode is
// dropped by any, even one that does not reach the disk (a read-only handle's, or one
// whose block could not be read), as the library's own cache of it changes.
u64 g_inodeWrites = 0;

errcode_t SeeInodeWrite(ext2_filsys, ext2_ino_t, ext2_inode*) {
  ++g_inodeWrites;
  return EXT2_ET_CALLBACK_NOTHANDLED;
}

u32 KnownSlot(ext2_ino_t ino) { return ino * 2654435761u; }

// The text of a symbolic link: kept in the inode's block words (a fast link) or in
// its one data block.
errcode_t ReadLink(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, std::string* out) {
  const u64 size = EXT2_I_SIZE(inode);
  if (size == 0 || size >= fs->blocksize) return EXT2_ET_FILE_NOT_FOUND;
  if (ext2fs_is_fast_symlink(inode)) {
    out->assign(reinterpret_cast<const char*>(inode->i_block), static_cast<size_t>(size));
    return 0;
  }
  ext2_file_t f = nullptr;
  errcode_t rc = ext2fs_file_open2(fs, ino, inode, 0, &f);
  if (rc) return rc;
  std::string text(static_cast<size_t>(size), '\0');
  unsigned int got = 0;
  rc = ext2fs_file_read(f, text.data(), static_cast<unsigned int>(size), &got);
  ext2fs_file_close(f);
  if (rc == 0 && got != size) rc = EXT2_ET_SHORT_READ;
  if (rc == 0) *out = text;
  return rc;
}

void SplitInto(const std::string& path, std::deque<std::string>* parts, bool front) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    found.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (front) parts->insert(parts->begin(), found.begin(), found.end());
  else parts->insert(parts->end(), found.begin(), found.end());
}

// Looks a "/"-separated path up from a directory, following the symbolic links on
// the way (and the last one when asked). A link whose target is absolute or climbs
// above the root names something outside the volume: not found, never the volume's
// own file of that name.
// Where a lookup stands between two names: the directory reached and its link state.
struct LOOKUP_STATE {
  ext2_ino_t ino = 0;
  bool viaLink = false;
  int links = 0;
};

// The names of one directory, as its lookups find them.
struct KNOWN_NAMES {
  ext2_ino_t dir;
  const std::unordered_map<std::string, ext2_ino_t>* names;
};

// from (when given) continues a lookup that stood there; beforeLast (when given)
// receives the state once only the path's last name is left, if the path has two
// names or more (ino 0 otherwise); atEnd the state at the end.
// inodes (when given) answer for the inodes they hold.
errcode_t Resolve(ext2_filsys fs, ext2_ino_t start, const char* path, bool followLast,
                  ext2_ino_t* outIno, ext2_inode* outInode, const LOOKUP_STATE* from = nullptr,
                  LOOKUP_STATE* beforeLast = nullptr, LOOKUP_STATE* atEnd = nullptr,
                  const KNOWN_NAMES* known = nullptr, const EXT2_KNOWN_INODES* inodes = nullptr) {
  if (known && from && from->ino == known->dir && *path && !std::strchr(path, '/') &&
      std::strcmp(path, ".") != 0 && std::strcmp(path, "..") != 0) {
    // One name of a directory whose names are known, and not a link to follow: the
    // walk below without its parts and strings.
    if (beforeLast) *beforeLast = LOOKUP_STATE{};
    ext2_inode node{}, childNode{};
    errcode_t rc = ext2ReadInode(fs, inodes, from->ino, &node);
    if (rc) return rc;
    if (!LINUX_S_ISDIR(node.i_mode)) return EXT2_ET_FILE_NOT_FOUND;
    const auto it = known->names->find(path);
    if (it == known->names->end()) return EXT2_ET_FILE_NOT_FOUND;
    rc = ext2ReadInode(fs, inodes, it->second, &childNode);
    if (rc) return rc;
    if (!LINUX_S_ISLNK(childNode.i_mode) || !followLast) {
      *outIno = it->second;
      if (outInode) *outInode = childNode;
      if (atEnd) *atEnd = LOOKUP_STATE{it->second, from->viaLink, from->links};
      return 0;
    }
  }
  std::deque<std::string> parts;
  SplitInto(path, &parts, false);
  ext2_ino_t cur = from ? from->ino : start;
  ext2_inode node{};
  errcode_t rc = ext2ReadInode(fs, inodes, cur, &node);
  bool viaLink = from ? from->viaLink : false;
  int links = from ? from->links : 0;
  // Names a link adds go in front, so the path's last name stays at the back until it
  // is taken: the first time it is alone, the names before it are done.
  bool lastAlone = parts.size() < 2;
  if (beforeLast) *beforeLast = LOOKUP_STATE{};
  while (rc == 0 && !parts.empty()) {
    if (!lastAlone && parts.size() == 1) {
      lastAlone = true;
      if (beforeLast && LINUX_S_ISDIR(node.i_mode)) *beforeLast = LOOKUP_STATE{cur, viaLink, links};
    }
    const std::string c = parts.front();
    parts.pop_front();
    if (c.empty() || c == ".") continue;
    if (!LINUX_S_ISDIR(node.i_mode)) return EXT2_ET_FILE_NOT_FOUND;
    if (c == ".." && cur == EXT2_ROOT_INO && viaLink) return EXT2_ET_FILE_NOT_FOUND;
    ext2_ino_t child = 0;
    ext2_inode childNode{};
    if (known && cur == known->dir) {
      const auto it = known->names->find(c);
      if (it == known->names->end()) rc = EXT2_ET_FILE_NOT_FOUND;
      else child = it->second;
    } else {
      rc = ext2fs_lookup(fs, cur, c.c_str(), static_cast<int>(c.size()), nullptr, &child);
    }
    if (rc == 0) rc = ext2ReadInode(fs, inodes, child, &childNode);
    if (rc) break;
    if (LINUX_S_ISLNK(childNode.i_mode) && (followLast || !parts.empty())) {
      if (++links > kMaxLinks) return EXT2_ET_SYMLINK_LOOP;
      std::string target;
      rc = ReadLink(fs, child, &childNode, &target);
      if (rc) break;
      if (target.empty() || target[0] == '/') return EXT2_ET_FILE_NOT_FOUND;
      SplitInto(target, &parts, true);
      viaLink = true;
      continue;
    }
    cur = child;
    node = childNode;
  }
  if (rc) return rc;
  *outIno = cur;
  if (outInode) *outInode = node;
  if (atEnd) *atEnd = LOOKUP_STATE{cur, viaLink, links};
  return 0;
}

// Every name of a directory with the inode its first entry gives, as ext2fs_lookup
// walks them: used entries only, in order.
int IndexEntry(ext2_dir_entry* e, int, int, char*, void* priv) {
  static_cast<std::unordered_map<std::string, ext2_ino_t>*>(priv)->emplace(
      std::string(e->name, ext2fs_dirent_name_len(e)), e->inode);
  return 0;
}

// A time as the listing shows it, kept for the entries after it: the files of one
// directory mostly share their few times, and the local-time conversion is dear.
struct LIST_STAMP {
  u32 seconds;
  DATE_REC date;
  TIME_REC time;
};

struct LIST_CONTEXT {
  ext2_filsys fs;
  ext2_ino_t dir;
  DIR_LIST* list;
  ZKSTATUS error;
  // When given: only the names that match it, cut to nameRoom - 1 bytes.
  const char* pattern = nullptr;
  u32 nameRoom = 0;
  LIST_STAMP stamps[4] = {};
  u32 stampCount = 0;
  u32 nextStamp = 0;
  // When given: takes each entry's inode as read.
  EXT2_KNOWN_INODES* keep = nullptr;
};

// A time the clock cannot show (0, before 1980) leaves its stamp empty.
void ListStamp(LIST_CONTEXT* c, u32 seconds, DATE_REC* date, TIME_REC* time) {
  for (u32 i = 0; i < c->stampCount; ++i)
    if (c->stamps[i].seconds == seconds) {
      *date = c->stamps[i].date;
      *time = c->stamps[i].time;
      return;
    }
  if (TimeToDosDate(seconds, date) != ZK_OK || TimeToDosTime(seconds, time) != ZK_OK) *date = {}, *time = {};
  LIST_STAMP& slot = c->stamps[c->nextStamp];
  slot = LIST_STAMP{seconds, *date, *time};
  c->nextStamp = (c->nextStamp + 1) % 4;
  if (c->stampCount < 4) ++c->stampCount;
}

int ListEntry(ext2_ino_t, int, ext2_dir_entry* e, int, int, char*, void* priv) {
  auto* c = static_cast<LIST_CONTEXT*>(priv);
  unsigned int recLen = 0;
  ext2fs_get_rec_len(c->fs, e, &recLen);
  const u32 nameLen = ext2fs_dirent_name_len(e);
  if (nameLen + 8 > recLen) {
    c->error = ZK_BAD_ENTRY;
    return DIRENT_ABORT;
  }
  std::string name = ext2ShowName(e->name, nameLen);
  ext2_inode inode{};
  errcode_t rc = ext2fs_read_inode(c->fs, e->inode, &inode);
  if (rc) {
    c->error = ext2MapError(rc);
    return DIRENT_ABORT;
  }
  if (c->keep) c->keep->Add(e->inode, inode);
  // A link to a regular file of the volume lists as that file; any other link lists
  // as itself, for the walks to pass over.
  if (LINUX_S_ISLNK(inode.i_mode)) {
    ext2_ino_t target = 0;
    ext2_inode targetNode{};
    // Looked up by the entry's own bytes, not by the name as it is shown.
    if (Resolve(c->fs, c->dir, std::string(e->name, nameLen).c_str(), true, &target, &targetNode) == 0 &&
        LINUX_S_ISREG(targetNode.i_mode))
      inode = targetNode;
  }
  if (c->pattern) {
    name.resize(std::min(std::strlen(name.c_str()), static_cast<size_t>(c->nameRoom - 1)));
    // A lone star matches every name.
    const bool all = c->pattern[0] == '*' && c->pattern[1] == 0;
    if (name == "." || name == ".." ||
        (!all && WildcardMatch(c->pattern, name.c_str(), WILD_MODE_NOCASE) != WILD_MATCH))
      return 0;
  }
  u32 word = 0;
  ext2ModeToAttributes(&inode, &word);
  ZKSTATUS st;
  if (c->list->DetailsWanted()) {
    DATE_REC md{}, cd{}, ad{};
    TIME_REC mt{}, ct{}, at{};
    ListStamp(c, inode.i_mtime, &md, &mt);
    ListStamp(c, inode.i_ctime, &cd, &ct);
    ListStamp(c, inode.i_atime, &ad, &at);
    const u64 size = EXT2_I_SIZE(&inode);
    st = c->list->Add(name.c_str(), word, static_cast<u32>(size), static_cast<u32>(size >> 32),
                      md.month ? &md : nullptr, md.month ? &mt : nullptr, DIR_POSITION_NONE,
                      cd.month ? &cd : nullptr, cd.month ? &ct : nullptr,
                      ad.month ? &ad : nullptr, ad.month ? &at : nullptr);
  } else {
    st = c->list->Add(name.c_str(), word, 0, 0);
  }
  if (st != ZK_OK) {
    c->error = st;
    return DIRENT_ABORT;
  }
  return 0;
}

}  // namespace

ZKSTATUS ext2LibraryPath(const char* path, std::string& out) {
  if (!path) return ZK_BAD_PARAMETER;
  // Without an escape the shown path is its bytes (as ext2VolumePath gives them).
  if (std::strchr(path, '%')) {
    if (!ext2VolumePath(path, out)) return ZK_BAD_ENTRY_NAME;
  } else {
    out = path;
  }
  // Counted as ext2PathBytes counts it: a separator at either end is no byte of it.
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  size_t bytes = out.size();
  if (bytes && isSeparator(out.front())) --bytes;
  if (bytes && isSeparator(out.back())) --bytes;
  if (bytes > EXT2_MAX_PATH) return ZK_BAD_ENTRY_NAME;
  if (out[0] == '\\' || out.compare(0, 2, ".\\") == 0 || out.compare(0, 3, "..\\") == 0)
    for (char& c : out)
      if (c == '\\') c = '/';
  return ZK_OK;
}

errcode_t ext2ReadInode(ext2_filsys fs, const EXT2_KNOWN_INODES* known, ext2_ino_t ino, ext2_inode* out) {
  if (known)
    if (const ext2_inode* k = known->Find(ino)) {
      *out = *k;
      return 0;
    }
  return ext2fs_read_inode(fs, ino, out);
}

u64 EXT2_FILESYSTEM::NamesMark() const { return phyWriteCount(); }

void EXT2_FILESYSTEM::NameAdded(ext2_ino_t dir, const char* name, ext2_ino_t ino) {
  if (names.ino != dir) return;
  if (names.indexed) names.index.emplace(name, ino);
}

void EXT2_FILESYSTEM::KeepNames(u64 mark) {
  if (names.valid && names.writes == mark) names.writes = phyWriteCount();
}

const ext2_inode* EXT2_KNOWN_INODES::Find(ext2_ino_t ino) const {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t at = KnownSlot(ino) & mask;; at = (at + 1) & mask) {
    const u32 s = slots[at];
    if (s == 0) return nullptr;
    if (inos[s - 1] == ino) return &inodes[s - 1];
  }
}

void EXT2_KNOWN_INODES::Add(ext2_ino_t ino, const ext2_inode& inode) {
  if (ino == 0 || inos.size() >= kCapacity) return;
  if (slots.size() < 2 * (inos.size() + 1)) {
    // At most half full: a probe ends soon.
    slots.assign(slots.empty() ? 256 : slots.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    for (u32 i = 0; i < inos.size(); ++i) {
      size_t at = KnownSlot(inos[i]) & mask;
      while (slots[at]) at = (at + 1) & mask;
      slots[at] = i + 1;
    }
  }
  const size_t mask = slots.size() - 1;
  size_t at = KnownSlot(ino) & mask;
  for (; slots[at]; at = (at + 1) & mask)
    if (inos[slots[at] - 1] == ino) return;
  inos.push_back(ino);
  inodes.push_back(inode);
  slots[at] = static_cast<u32>(inos.size());
}

void EXT2_KNOWN_INODES::Clear() {
  handle = nullptr;
  if (inos.empty()) return;
  inos.clear();
  inodes.clear();
  std::fill(slots.begin(), slots.end(), 0);
}

const EXT2_KNOWN_INODES* EXT2_FILESYSTEM::KnownInodes() {
  if (!known.handle) return nullptr;
  // The disk as it was (no write reached it, none is held back, no remap moved a
  // block), and no inode written through the library.
  if (fs && known.handle == fs && known.writes == phyWriteCount() && known.inodeWrites == g_inodeWrites &&
      fs->write_inode == SeeInodeWrite && !WriteBehind() && !ext2RemapActive())
    return &known;
  known.Clear();
  return nullptr;
}

EXT2_KNOWN_INODES* EXT2_FILESYSTEM::RestartKnownInodes() {
  known.Clear();
  if (!fs || WriteBehind() || ext2RemapActive()) return nullptr;
  // Another hook (the check's) is left alone, and nothing is kept while it is there.
  if (!fs->write_inode) fs->write_inode = SeeInodeWrite;
  if (fs->write_inode != SeeInodeWrite) return nullptr;
  known.handle = fs;
  known.writes = phyWriteCount();
  known.inodeWrites = g_inodeWrites;
  return &known;
}

bool EXT2_FILESYSTEM::Fresh(const NAMED_DIR& d) const {
  return d.valid && d.handle == fs && d.writes == phyWriteCount();
}

namespace {

// path is one name in the directory dir, slash its last '/'.
bool InDirectory(const char* path, const char* slash, const std::string& dir) {
  const size_t n = dir.size();
  return slash && static_cast<size_t>(slash - path) == n && std::memcmp(path, dir.data(), n) == 0;
}

}  // namespace

errcode_t EXT2_FILESYSTEM::ResolvePath(const char* path, ext2_ino_t* ino, ext2_inode* inode) {
  const char* slash = std::strrchr(path, '/');
  const EXT2_KNOWN_INODES* inodes = KnownInodes();
  // A walk of all its names costs about two lookups: taken from the second name on.
  // A walk that fails (damage past a name a lookup would find) leaves it to lookups.
  auto indexed = [this](NAMED_DIR& d) {
    if (!d.indexed && ++d.lookups >= 2) {
      d.index.clear();
      d.indexed = ext2fs_dir_iterate(fs, d.ino, 0, nullptr, IndexEntry, &d.index) == 0;
      if (!d.indexed) d.index.clear();
    }
    return d.indexed;
  };
  if (Fresh(names)) {
    // The directory itself, or one name in it: the lookup goes on from where the
    // directory's own lookup ended, as a lookup from the root passes through there.
    const LOOKUP_STATE from{names.ino, names.viaLink, names.links};
    if (names.path == path) return Resolve(fs, EXT2_ROOT_INO, "", true, ino, inode, &from, nullptr, nullptr, nullptr, inodes);
    if (InDirectory(path, slash, names.path)) {
      const KNOWN_NAMES known{names.ino, &names.index};
      return Resolve(fs, EXT2_ROOT_INO, slash + 1, true, ino, inode, &from, nullptr, nullptr,
                     indexed(names) ? &known : nullptr, inodes);
    }
  }
  if (Fresh(upper) && InDirectory(path, slash, upper.path)) {
    // A directory beside the remembered one: found from their parent as the walk from
    // the root finds it, and remembered in its place as that walk would.
    const LOOKUP_STATE from{upper.ino, upper.viaLink, upper.links};
    const KNOWN_NAMES known{upper.ino, &upper.index};
    LOOKUP_STATE end;
    errcode_t rc = Resolve(fs, EXT2_ROOT_INO, slash + 1, true, ino, inode, &from, nullptr, &end,
                           indexed(upper) ? &known : nullptr, inodes);
    if (rc == 0 && LINUX_S_ISDIR(inode->i_mode)) {
      DropIndex();
      names.path = path;
      Remember(names, end.ino, end.viaLink, end.links);
      return rc;
    }
  }
  LOOKUP_STATE before, end;
  errcode_t rc = Resolve(fs, EXT2_ROOT_INO, path, true, ino, inode, nullptr, &before, &end, nullptr, inodes);
  const bool isDir = rc == 0 && LINUX_S_ISDIR(inode->i_mode);
  // The path when it led to a directory, else the directory before its last name (a
  // missing last name leaves the way there as it was).
  if (isDir || before.ino) DropIndex();
  if (isDir && before.ino) {
    // Its parent, for the directories beside it.
    upper.ForgetIndex();
    upper.path.assign(path, static_cast<size_t>(slash - path));
    Remember(upper, before.ino, before.viaLink, before.links);
  }
  if (isDir) {
    names.path = path;
    before = end;
  } else if (before.ino) {
    names.path.assign(path, static_cast<size_t>(slash - path));
  } else {
    return rc;
  }
  Remember(names, before.ino, before.viaLink, before.links);
  return rc;
}

void EXT2_FILESYSTEM::Remember(NAMED_DIR& d, ext2_ino_t ino, bool viaLink, int links) {
  d.valid = true;
  d.ino = ino;
  d.viaLink = viaLink;
  d.links = links;
  d.handle = fs;
  d.writes = phyWriteCount();
}

errcode_t EXT2_FILESYSTEM::ResolveListed(const char* path, ext2_ino_t* ino) {
  *ino = EXT2_ROOT_INO;
  if (!path[0]) return 0;
  const char* slash = std::strrchr(path, '/');
  const EXT2_KNOWN_INODES* inodes = KnownInodes();
  ext2_inode inode{};
  // The names before the last one are followed as the remembered directory's lookup
  // followed them; the last one, a link, is not.
  for (NAMED_DIR* d : {&names, &upper})
    if (Fresh(*d) && InDirectory(path, slash, d->path)) {
      const LOOKUP_STATE from{d->ino, d->viaLink, d->links};
      const KNOWN_NAMES known{d->ino, &d->index};
      return Resolve(fs, EXT2_ROOT_INO, slash + 1, false, ino, &inode, &from, nullptr, nullptr,
                     d->indexed ? &known : nullptr, inodes);
    }
  return Resolve(fs, EXT2_ROOT_INO, path, false, ino, nullptr, nullptr, nullptr, nullptr, nullptr, inodes);
}

ZKSTATUS EXT2_FILESYSTEM::LookupInode(const char* path, ext2_ino_t* ino, ext2_inode* inode) {
  if (!fs) return ZK_NOT_LOADED;
  if (!path || !ino || !inode) return ZK_BAD_PARAMETER;
  std::string p;
  ZKSTATUS st = ext2LibraryPath(path, p);
  if (st != ZK_OK) return st;
  ext2_ino_t found = EXT2_ROOT_INO;
  errcode_t rc = ResolvePath(p.c_str(), &found, inode);
  if (rc) return ext2MapError(rc);
  *ino = found;
  return ZK_OK;
}

bool EXT2_FILESYSTEM::FileExists(const char* name, const char* dir) {
  if (!name || !dir) return false;
  ext2_ino_t ino = 0;
  ext2_inode inode{};
  if (!*name) return LookupInode(dir, &ino, &inode) == ZK_OK;
  return LookupInode(JoinPath(dir, name).c_str(), &ino, &inode) == ZK_OK;
}

bool EXT2_FILESYSTEM::KnownMissing(ext2_ino_t dir, const ext2_inode* dirInode, const char* name) const {
  // The names of the remembered directory, read whole since its last change by anything
  // else, answer as a search of its blocks would (one that finds damage is never
  // indexed); a directory too large for the search is left to it.
  return names.valid && names.handle == fs && names.writes == phyWriteCount() && names.indexed &&
         names.ino == dir && EXT2_I_SIZE(dirInode) <= kLargestNamedDirectory &&
         names.index.find(name) == names.index.end();
}

ZKSTATUS EXT2_FILESYSTEM::ReadDirectory(DIR_LIST* list, const char* path, u32) {
  return ReadDirectoryMatching(list, path, nullptr, 0);
}

ZKSTATUS EXT2_FILESYSTEM::ReadDirectoryMatching(DIR_LIST* list, const char* path, const char* pattern,
                                                u32 nameRoom) {
  if (!list || !path || (pattern && nameRoom == 0)) return ZK_BAD_PARAMETER;
  if (!fs) return ZK_NOT_LOADED;
  std::string p;
  ZKSTATUS st = ext2LibraryPath(path, p);
  if (st != ZK_OK) return st;
  ext2_ino_t ino = EXT2_ROOT_INO;
  // A final link is not followed: a link to a directory is never walked.
  errcode_t rc = ResolveListed(p.c_str(), &ino);
  if (rc) return ext2MapError(rc);
  LIST_CONTEXT c{fs, ino, list, ZK_OK};
  c.pattern = pattern;
  c.nameRoom = nameRoom;
  // Its files' opens and times that follow find their inodes read.
  c.keep = RestartKnownInodes();
  rc = ext2fs_dir_iterate2(fs, ino, 0, nullptr, ListEntry, &c);
  if (rc) return ext2MapError(rc);
  return c.error;
}
