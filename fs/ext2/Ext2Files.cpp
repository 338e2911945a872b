// File routines of the ext2 volume: paths, open files, attributes, times, names.
// Every change goes through the library handle; the names of a directory are edited
// with EXT2_DIRECTORY, which reloads the directory for each operation (the creates in
// the remembered directory link through its kept blocks).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/DirList.h"
#include "engine/fsbase/Wildcard.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

constexpr u16 kWriteBits = 0222;
constexpr u16 kReadOnlyTestBits = 0200 | 020 | 02;
// As EXT2_DIRECTORY takes a larger directory for a damaged inode.
constexpr u64 kLargestNamedDirectory = 16u << 20;

// The library's form of a path: at most 255 characters, and a path that begins
// with "\", ".\" or "..\" has its backslashes turned into slashes. A longer path
// is refused, never cut (cut, it could name another file).
ZKSTATUS VolumePath(const char* path, char (&out)[EXT2_MAX_PATH + 1]) {
  if (!path) return ZK_BAD_PARAMETER;
  // Without an escape the shown path is its bytes (as ext2VolumePath gives them).
  std::string bytes;
  std::string_view text = path;
  if (std::strchr(path, '%')) {
    if (!ext2VolumePath(path, bytes)) return ZK_BAD_ENTRY_NAME;
    text = bytes;
  }
  if (text.size() > EXT2_MAX_PATH) return ZK_BAD_ENTRY_NAME;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  if (out[0] == '\\' || std::strncmp(out, ".\\", 2) == 0 || std::strncmp(out, "..\\", 3) == 0)
    for (char* c = out; *c; ++c)
      if (*c == '\\') *c = '/';
  return ZK_OK;
}

u32 Now() { return GetSystemUnixTime(); }

// A name of a directory whose joined path would pass the path limit: refused, as a
// cut path could name another file. In the root the path is the name alone.
bool PathTooLong(const char* dir, const char* name) {
  const size_t n = std::strlen(name);
  const size_t d = std::strlen(dir);
  return n > EXT2_NAME_LEN || d + (d ? 1 : 0) + n > EXT2_MAX_PATH;
}

// A directory path joined with a name ("" for the root).
bool JoinPath(const char* dir, const char* name, char (&out)[EXT2_MAX_PATH + 1]) {
  const int n = *dir ? std::snprintf(out, sizeof out, "%s/%s", dir, name)
                     : std::snprintf(out, sizeof out, "%s", name);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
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

// An inode as the library reads it, or as it was kept.
errcode_t ReadInode(ext2_filsys fs, const EXT2_KNOWN_INODES* known, ext2_ino_t ino, ext2_inode* out) {
  if (known)
    if (const ext2_inode* k = known->Find(ino)) {
      *out = *k;
      return 0;
    }
  return ext2fs_read_inode(fs, ino, out);
}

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
    errcode_t rc = ReadInode(fs, inodes, from->ino, &node);
    if (rc) return rc;
    if (!LINUX_S_ISDIR(node.i_mode)) return EXT2_ET_FILE_NOT_FOUND;
    const auto it = known->names->find(path);
    if (it == known->names->end()) return EXT2_ET_FILE_NOT_FOUND;
    rc = ReadInode(fs, inodes, it->second, &childNode);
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
  errcode_t rc = ReadInode(fs, inodes, cur, &node);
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
    if (rc == 0) rc = ReadInode(fs, inodes, child, &childNode);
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

struct EMPTY_CONTEXT {
  bool empty = true;
};

int EmptyEntry(ext2_ino_t, int entry, ext2_dir_entry* e, int, int, char*, void* priv) {
  if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE || e->inode == 0) return 0;
  static_cast<EMPTY_CONTEXT*>(priv)->empty = false;
  return DIRENT_ABORT;
}

struct DOTDOT_CONTEXT {
  ext2_ino_t parent;
  bool done = false;
};

int RepointDotDot(ext2_ino_t, int entry, ext2_dir_entry* e, int, int, char*, void* priv) {
  if (entry != DIRENT_DOT_DOT_FILE) return 0;
  auto* c = static_cast<DOTDOT_CONTEXT*>(priv);
  e->inode = c->parent;
  c->done = true;
  return DIRENT_CHANGED | DIRENT_ABORT;
}

struct COLLECT_CONTEXT {
  std::vector<blk64_t>* blocks;
};

int CollectBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* priv) {
  static_cast<COLLECT_CONTEXT*>(priv)->blocks->push_back(*block);
  return 0;
}

// The blocks of the tree under an indirect block of the given level (1 single, 2
// double, 3 triple; 0 a data block), the tree's own blocks included. Every block must
// lie on the volume, and a map that names more blocks than the volume has (a loop)
// is damaged.
errcode_t CollectTree(ext2_filsys fs, blk_t b, int level, std::vector<blk64_t>& out) {
  if (b < fs->super->s_first_data_block || b >= ext2fs_blocks_count(fs->super) ||
      out.size() >= ext2fs_blocks_count(fs->super))
    return EXT2_ET_BAD_IND_BLOCK;
  out.push_back(b);
  if (level == 0) return 0;
  std::vector<blk_t> entries(fs->blocksize / 4);
  errcode_t rc = ext2fs_read_ind_block(fs, b, entries.data());
  for (size_t i = 0; rc == 0 && i < entries.size(); ++i)
    if (entries[i]) rc = CollectTree(fs, entries[i], level - 1, out);
  return rc;
}

// Frees the blocks of a block-mapped inode past size, before the size is written:
// the block words (direct ones and whole trees) that lie past the end leave the inode
// in one write, then their blocks are freed in the bitmaps; only a tree that the end
// falls into is cut by the library. A cut between these writes leaves blocks marked
// used that nothing holds, never a size short of its blocks.
errcode_t ShrinkBlocks(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, u64 size, bool* dropped) {
  if (inode->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL) || !ext2fs_inode_has_valid_blocks2(fs, inode))
    return 0;
  const u64 perBlock = fs->blocksize / 4;
  const u64 keep = (size + fs->blocksize - 1) / fs->blocksize;
  ext2_inode cut = *inode;
  std::vector<blk64_t> drop;
  bool partial = false;
  u64 first = 0;
  for (int slot = 0; slot < EXT2_N_BLOCKS; ++slot) {
    const int level = slot < EXT2_NDIR_BLOCKS ? 0 : slot - EXT2_NDIR_BLOCKS + 1;
    u64 span = 1;
    for (int l = 0; l < level; ++l) span *= perBlock;
    if (cut.i_block[slot] && first + span > keep) {
      if (first < keep) {
        partial = true;
      } else {
        errcode_t rc = CollectTree(fs, cut.i_block[slot], level, drop);
        if (rc) return rc;
        cut.i_block[slot] = 0;
      }
    }
    first += span;
  }
  if (!drop.empty()) {
    if (ext2fs_iblk_sub_blocks(fs, &cut, drop.size())) ext2fs_iblk_set(fs, &cut, 0);
    errcode_t rc = ext2fs_write_inode(fs, ino, &cut);
    if (rc) return rc;
    *inode = cut;
    *dropped = true;
    for (blk64_t b : drop)
      if (ext2fs_test_block_bitmap2(fs->block_map, b)) ext2fs_block_alloc_stats2(fs, b, -1);
  }
  if (!partial) return 0;
  *dropped = true;
  return ext2fs_punch(fs, ino, inode, nullptr, keep, ~0ULL);
}

}  // namespace

void ext2ModeToAttributes(const ext2_inode* inode, u32* word) {
  const u16 mode = inode->i_mode;
  u32 w = static_cast<u32>(mode) << 16 | 0x100;
  if (LINUX_S_ISDIR(mode)) w |= ZK_ATTR_DIRECTORY;
  if (!(mode & kReadOnlyTestBits)) w |= 0x1;
  if (inode_uid(*inode) == 0) w |= 0x1000;
  if (inode_gid(*inode) == 0) w |= 0x2000;
  *word = w;
}

void ext2AttributesToMode(u32 word, ext2_inode* inode) {
  // A word without a mode (from FAT, NTFS or the host) keeps the inode's own one, or
  // the usual 0644 and 0755 of a new file or directory: never a world-writable file.
  u16 mode = static_cast<u16>(word >> 16);
  if (word < 0x10000) {
    mode = inode->i_mode;
    if ((mode & 0xF000) == 0)
      mode = (word & ZK_ATTR_DIRECTORY) ? (LINUX_S_IFDIR | 0755) : (LINUX_S_IFREG | 0644);
  }
  // The read-only bit rules the write bits: set, none stays; cleared on a mode
  // without any, the owner gets his back.
  if (word & 0x1) mode = static_cast<u16>(mode & ~kWriteBits);
  else if (!(mode & kReadOnlyTestBits)) mode = static_cast<u16>(mode | 0200);
  inode->i_mode = mode;
  if (word & 0x1000) {
    inode->i_uid = 0;
    ext2fs_set_i_uid_high(*inode, 0);
  }
  if (word & 0x2000) {
    inode->i_gid = 0;
    ext2fs_set_i_gid_high(*inode, 0);
  }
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

ZKSTATUS EXT2_FILESYSTEM::OpenFile(const char* path, EXT2_FILE_HOLDER** out, bool write) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!fs) return ZK_NOT_LOADED;
  if (write && readOnly) return ZK_WRITE_PROTECTED;
  char p[EXT2_MAX_PATH + 1];
  ZKSTATUS st = VolumePath(path, p);
  if (st != ZK_OK) return st;
  ext2_ino_t ino = 0;
  ext2_inode inode{};
  errcode_t rc = ResolvePath(p, &ino, &inode);
  if (rc) return ext2MapError(rc);
  // A FIFO, socket or device node holds no bytes of a file to read or write.
  if (!LINUX_S_ISREG(inode.i_mode) && !LINUX_S_ISDIR(inode.i_mode)) return ZK_NOT_SUPPORTED;
  auto* h = new (std::nothrow) EXT2_FILE_HOLDER{nullptr};
  if (!h) return ZK_NO_MEMORY;
  // The inode the lookup has just read: the handle need not read it again.
  rc = ext2fs_file_open2(fs, ino, &inode, write ? EXT2_FILE_WRITE : 0, &h->file);
  if (rc) {
    delete h;
    return ext2MapError(rc);
  }
  *out = h;
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::LookupInode(const char* path, ext2_ino_t* ino, ext2_inode* inode) {
  if (!fs) return ZK_NOT_LOADED;
  if (!path || !ino || !inode) return ZK_BAD_PARAMETER;
  char p[EXT2_MAX_PATH + 1];
  ZKSTATUS st = VolumePath(path, p);
  if (st != ZK_OK) return st;
  ext2_ino_t found = EXT2_ROOT_INO;
  errcode_t rc = ResolvePath(p, &found, inode);
  if (rc) return ext2MapError(rc);
  *ino = found;
  return ZK_OK;
}

bool EXT2_FILESYSTEM::FileExists(const char* name, const char* dir) {
  if (!name || !dir) return false;
  ext2_ino_t ino = 0;
  ext2_inode inode{};
  if (!*name) return LookupInode(dir, &ino, &inode) == ZK_OK;
  char p[EXT2_MAX_PATH + 1];
  return JoinPath(dir, name, p) && LookupInode(p, &ino, &inode) == ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::WritableParent(const char* dir, const char* name, bool refuseDots,
                                         ext2_ino_t* dirIno, ext2_inode* dirInode) {
  if (!dir || !name) return ZK_BAD_PARAMETER;
  if (PathTooLong(dir, name)) return ZK_BAD_ENTRY_NAME;
  if (!fs) return ZK_NOT_LOADED;
  if (readOnly) return ZK_WRITE_PROTECTED;
  if (refuseDots && (!*name || !std::strcmp(name, ".") || !std::strcmp(name, ".."))) return ZK_BAD_ENTRY_NAME;
  ZKSTATUS st = LookupInode(dir, dirIno, dirInode);
  if (st != ZK_OK) return st;
  return LINUX_S_ISDIR(dirInode->i_mode) ? ZK_OK : ZK_PATH_NOT_FOUND;
}

bool EXT2_FILESYSTEM::KnownMissing(ext2_ino_t dir, const ext2_inode* dirInode, const char* name) const {
  // The names of the remembered directory, read whole since its last change by anything
  // else, answer as a search of its blocks would (one that finds damage is never
  // indexed); a directory too large for the search is left to it.
  return names.valid && names.handle == fs && names.writes == phyWriteCount() && names.indexed &&
         names.ino == dir && EXT2_I_SIZE(dirInode) <= kLargestNamedDirectory &&
         names.index.find(name) == names.index.end();
}

// A new name leaves every name that was found where it was: a lookup that got past a
// name still gets past it, and the new one was missing.
ZKSTATUS EXT2_FILESYSTEM::CreateFile(const char* name, const char* dir) {
  EXT2_KEEP_NAMES keep(this);
  std::string bytes;
  if (name && !ext2VolumePath(name, bytes)) return ZK_BAD_ENTRY_NAME;
  if (name) name = bytes.c_str();
  ext2_ino_t dirIno = 0;
  ext2_inode dirInode{};
  ZKSTATUS st = WritableParent(dir, name, false, &dirIno, &dirInode);
  if (st != ZK_OK) return st;
  EXT2_DIRECTORY d(fs, dirIno, &dirInode);
  // The directory's blocks as the last create here left them, while no other change
  // has reached the disk (the remembered directory's rule); loaded anew otherwise.
  const bool remembered = names.valid && names.handle == fs && names.writes == phyWriteCount() && names.ino == dirIno;
  if (!remembered) room.ino = 0;
  ext2_ino_t existing = 0;
  errcode_t rc = KnownMissing(dirIno, &dirInode, name) ? EXT2_ET_FILE_NOT_FOUND : d.Lookup(name, &existing);
  if (rc == 0) return ZK_FILE_EXISTS;
  if (rc != EXT2_ET_FILE_NOT_FOUND) return ext2MapError(rc);
  ext2_ino_t ino = 0;
  std::vector<char> old;
  st = NewInode(dirIno, &dirInode, 0, &ino, &old);
  if (st != ZK_OK) return st;
  EXT2_ALLOC_SCOPE order(this);
  ext2_inode inode{};
  inode.i_links_count = 1;
  inode.i_mode = LINUX_S_IFREG | 0644;
  inode.i_atime = inode.i_ctime = inode.i_mtime = Now();
  rc = ext2fs_write_new_inode(fs, ino, &inode);
  if (rc == 0) rc = d.AddMissingEntry(name, ino, EXT2_FT_REG_FILE, remembered ? &room : nullptr);
  if (rc) {
    // Left with a link count, the unnamed inode would count as a lost file; left
    // marked, as a used one that nothing names.
    ext2UndoNewInode(fs, ino, old);
    DropIndex();
    return ext2MapError(rc);
  }
  NameAdded(dirIno, name, ino);
  ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::NewInode(ext2_ino_t dirIno, const ext2_inode* dirInode, u16 mode, ext2_ino_t* ino,
                                   std::vector<char>* old) {
  // Damage in the directory to be edited or in the group to allocate from refuses the
  // change before anything is written.
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc) return ext2MapError(rc);
  ZKSTATUS st = ext2InodeWriteFault(fs, dirIno, dirInode, true);
  if (st != ZK_OK) return st;
  bool isReserved = false;
  rc = PickInode(dirIno, mode, ino, &isReserved);
  if (rc) return ext2MapError(rc);
  // The directory's own group was looked at just now, with the same bitmaps.
  if (ext2fs_group_of_ino(fs, *ino) != ext2fs_group_of_ino(fs, dirIno)) {
    st = ext2GroupWriteFault(fs, ext2fs_group_of_ino(fs, *ino));
    if (st != ZK_OK) return st;
  }
  rc = ext2SaveInode(fs, *ino, old);
  // An inode the bitmap calls free that still has links belongs to a file: taking it
  // would join the two.
  if (rc == 0 && reinterpret_cast<const ext2_inode*>(old->data())->i_links_count) return ZK_INODE_USED_NOT_MARKED_USED;
  // Marked used on the disk before the inode and its name are written: with the next
  // free ones of its group, for the files that follow.
  if (rc == 0 && !isReserved) rc = ReserveInodes(*ino);
  if (rc == 0) TakeReservedInode(*ino);
  return ext2MapError(rc);
}

ZKSTATUS EXT2_FILESYSTEM::GetFileTimes(EXT2_FILE_HOLDER* f, u64* creation, u64* access,
                                       u64* modification, u64* fourth) {
  if (!f || !fs) return ZK_BAD_PARAMETER;
  ext2_inode inode{};
  errcode_t rc = ReadInode(fs, KnownInodes(), ext2fs_file_get_inode_num(f->file), &inode);
  if (rc) return ext2MapError(rc);
  if (creation) *creation = UnixTimeToFileTime(static_cast<s32>(inode.i_ctime));
  if (access) *access = UnixTimeToFileTime(static_cast<s32>(inode.i_atime));
  if (modification) *modification = UnixTimeToFileTime(static_cast<s32>(inode.i_mtime));
  if (fourth) *fourth = ~0ULL;
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::SetFileTimes(EXT2_FILE_HOLDER* f, u64 creation, u64 access,
                                       u64 modification) {
  if (!f || !fs) return ZK_BAD_PARAMETER;
  if (creation == ~0ULL && access == ~0ULL && modification == ~0ULL) return ZK_OK;
  if (readOnly) return ZK_WRITE_PROTECTED;
  // The handle's own inode copy, written at once: a later write of that copy (a size
  // change) keeps the times, and the times keep what the handle changed.
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  if (creation != ~0ULL) inode->i_ctime = FileTimeToUnixTime(creation);
  if (access != ~0ULL) inode->i_atime = FileTimeToUnixTime(access);
  if (modification != ~0ULL) inode->i_mtime = FileTimeToUnixTime(modification);
  return ext2MapError(ext2fs_write_inode(fs, ext2fs_file_get_inode_num(f->file), inode));
}

ZKSTATUS EXT2_FILESYSTEM::InodeBlocks(ext2_ino_t ino, ext2_inode* inode, std::vector<blk64_t>* blocks) {
  // Only inodes whose block words are blocks (not fast-symlink text or device
  // numbers) have blocks to free.
  blocks->clear();
  if (!ext2fs_inode_has_valid_blocks2(fs, inode)) return ZK_OK;
  COLLECT_CONTEXT c{blocks};
  return ext2MapError(ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, nullptr, CollectBlock, &c));
}

ZKSTATUS EXT2_FILESYSTEM::FreeInode(ext2_ino_t ino, ext2_inode* inode, const std::vector<blk64_t>& blocks) {
  // Only blocks of the volume that are in use are freed.
  const blk64_t first = fs->super->s_first_data_block, count = ext2fs_blocks_count(fs->super);
  for (blk64_t b : blocks)
    if (b >= first && b < count && ext2fs_test_block_bitmap2(fs->block_map, b))
      ext2fs_block_alloc_stats2(fs, b, -1);
  inode->i_dtime = Now();
  inode->i_links_count = 0;
  errcode_t rc = ext2fs_write_inode(fs, ino, inode);
  if (rc) return ext2MapError(rc);
  if (ext2fs_test_inode_bitmap2(fs->inode_map, ino))
    ext2fs_inode_alloc_stats2(fs, ino, -1, LINUX_S_ISDIR(inode->i_mode) ? 1 : 0);
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::DeleteEntry(const char* dir, const char* name) {
  DropNames();
  std::string bytes;
  if (name && !ext2VolumePath(name, bytes)) return ZK_BAD_ENTRY_NAME;
  if (name) name = bytes.c_str();
  ext2_ino_t dirIno = 0;
  ext2_inode dirInode{};
  ZKSTATUS st = WritableParent(dir, name, true, &dirIno, &dirInode);
  if (st != ZK_OK) return st;
  // The name itself, not what a symbolic link of that name points at.
  EXT2_DIRECTORY d(fs, dirIno, &dirInode);
  ext2_ino_t ino = 0;
  errcode_t rc = d.Lookup(name, &ino);
  if (rc == 0) rc = ext2fs_read_bitmaps(fs);
  ext2_inode inode{};
  if (rc == 0) rc = ext2fs_read_inode(fs, ino, &inode);
  if (rc) return ext2MapError(rc);
  st = ext2InodeWriteFault(fs, dirIno, &dirInode, true);
  if (st == ZK_OK) st = ext2InodeWriteFault(fs, ino, &inode, false);
  if (st != ZK_OK) return st;
  const bool isDir = LINUX_S_ISDIR(inode.i_mode);
  if (isDir) {
    EMPTY_CONTEXT e;
    rc = ext2fs_dir_iterate2(fs, ino, 0, nullptr, EmptyEntry, &e);
    if (rc) return ext2MapError(rc);
    if (!e.empty) return ZK_DIR_NOT_EMPTY;
  }
  // The block map the inode's release walks is read before the name goes: a damaged
  // one refuses the delete with nothing written.
  std::vector<blk64_t> blocks;
  if (isDir || inode.i_links_count <= 1) {
    st = InodeBlocks(ino, &inode, &blocks);
    if (st != ZK_OK) return st;
  }
  rc = d.Delete(name);
  if (rc) return ext2MapError(rc);
  if (isDir) {
    st = FreeInode(ino, &inode, blocks);
    // The parent loses the removed directory's "..".
    ext2_inode parent{};
    if (st == ZK_OK && ext2fs_read_inode(fs, dirIno, &parent) == 0 && parent.i_links_count > 1) {
      --parent.i_links_count;
      rc = ext2fs_write_inode(fs, dirIno, &parent);
      if (rc) st = ext2MapError(rc);
    }
    return st;
  }
  // One name of a file: the inode goes with its last link.
  if (inode.i_links_count > 1) {
    --inode.i_links_count;
    return ext2MapError(ext2fs_write_inode(fs, ino, &inode));
  }
  return FreeInode(ino, &inode, blocks);
}

ZKSTATUS EXT2_FILESYSTEM::CreateDirectory(const char* dir, const char* name) {
  EXT2_KEEP_NAMES keep(this);
  std::string bytes;
  if (name && !ext2VolumePath(name, bytes)) return ZK_BAD_ENTRY_NAME;
  if (name) name = bytes.c_str();
  ext2_ino_t dirIno = 0;
  ext2_inode dirInode{};
  ZKSTATUS st = WritableParent(dir, name, false, &dirIno, &dirInode);
  if (st != ZK_OK) return st;
  EXT2_DIRECTORY d(fs, dirIno, &dirInode);
  ext2_ino_t existing = 0;
  errcode_t rc = d.Lookup(name, &existing);
  if (rc == 0) return ZK_DIR_EXISTS;
  if (rc != EXT2_ET_FILE_NOT_FOUND) return ext2MapError(rc);
  // The inode is chosen here to be marked used on the disk before mkdir names it.
  ext2_ino_t ino = 0;
  std::vector<char> old;
  st = NewInode(dirIno, &dirInode, LINUX_S_IFDIR | 0755, &ino, &old);
  if (st != ZK_OK) return st;
  EXT2_ALLOC_SCOPE order(this);
  // The library's own link edits the parent's blocks.
  if (room.ino == dirIno) room.ino = 0;
  rc = ext2fs_mkdir(fs, dirIno, ino, name);
  if (rc == EXT2_ET_DIR_NO_SPACE) {
    rc = ext2fs_expand_dir(fs, dirIno);
    if (rc == 0) rc = ext2fs_mkdir(fs, dirIno, ino, name);
  }
  // The library counts the inode only once its name is in: a failure leaves it free.
  if (rc) {
    ext2UndoNewInode(fs, ino, old);
    DropIndex();
  } else {
    NameAdded(dirIno, name, ino);
  }
  return ext2MapError(rc);
}

ZKSTATUS EXT2_FILESYSTEM::RenameFile(const char* oldName, const char* oldDir, const char* newName,
                                     const char* newDir) {
  DropNames();
  std::string oldBytes, newBytes;
  if ((oldName && !ext2VolumePath(oldName, oldBytes)) || (newName && !ext2VolumePath(newName, newBytes)))
    return ZK_BAD_ENTRY_NAME;
  if (oldName) oldName = oldBytes.c_str();
  if (newName) newName = newBytes.c_str();
  if (!oldName || !oldDir || !newName || !newDir) return ZK_BAD_PARAMETER;
  if (PathTooLong(oldDir, oldName) || PathTooLong(newDir, newName)) return ZK_BAD_ENTRY_NAME;
  if (!fs) return ZK_NOT_LOADED;
  if (readOnly) return ZK_WRITE_PROTECTED;
  if (!*newName || std::strchr(newName, '/') || !std::strcmp(newName, ".") ||
      !std::strcmp(newName, "..") || std::strlen(newName) > EXT2_NAME_LEN)
    return ZK_BAD_ENTRY_NAME;
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc) return ext2MapError(rc);
  EXT2_ALLOC_SCOPE order(this);
  ext2_ino_t oldDirIno = 0, newDirIno = 0;
  ext2_inode oldDirInode{}, newDirInode{};
  ZKSTATUS st = LookupInode(oldDir, &oldDirIno, &oldDirInode);
  if (st == ZK_OK) st = LookupInode(newDir, &newDirIno, &newDirInode);
  if (st != ZK_OK) return st;
  if (!LINUX_S_ISDIR(oldDirInode.i_mode) || !LINUX_S_ISDIR(newDirInode.i_mode))
    return ZK_PATH_NOT_FOUND;
  EXT2_DIRECTORY from(fs, oldDirIno, &oldDirInode);
  ext2_ino_t ino = 0;
  rc = from.Lookup(oldName, &ino);
  if (rc) return ext2MapError(rc);
  ext2_inode inode{};
  rc = ext2fs_read_inode(fs, ino, &inode);
  if (rc) return ext2MapError(rc);
  const u8 type = ext2FileTypeOfMode(inode.i_mode);
  st = ext2InodeWriteFault(fs, oldDirIno, &oldDirInode, true);
  if (st == ZK_OK && newDirIno != oldDirIno) st = ext2InodeWriteFault(fs, newDirIno, &newDirInode, true);
  if (st == ZK_OK) st = ext2InodeWriteFault(fs, ino, &inode, LINUX_S_ISDIR(inode.i_mode));
  if (st != ZK_OK) return st;
  // An existing new name is refused before anything changes.
  EXT2_DIRECTORY to(fs, newDirIno, &newDirInode);
  ext2_ino_t clash = 0;
  rc = to.Lookup(newName, &clash);
  if (rc == 0) return ZK_DIR_EXISTS;
  if (rc != EXT2_ET_FILE_NOT_FOUND) return ext2MapError(rc);

  if (oldDirIno == newDirIno) return ext2MapError(from.Rename(oldName, newName, ino, type));

  const bool isDir = LINUX_S_ISDIR(inode.i_mode);
  if (isDir) {
    // A directory cannot go into its own subtree: walk up from the new parent.
    ext2_ino_t up = newDirIno;
    for (u32 depth = 0; up != EXT2_ROOT_INO; ++depth) {
      if (up == ino || depth > 65536) return ZK_BAD_ENTRY_NAME;
      ext2_ino_t parent = 0;
      rc = ext2fs_lookup(fs, up, "..", 2, nullptr, &parent);
      if (rc) return ext2MapError(rc);
      if (parent == up) break;
      up = parent;
    }
  }
  rc = to.AddEntry(newName, ino, type);
  if (rc == 0) rc = from.Remove(oldName);
  if (rc) return ext2MapError(rc);
  if (isDir) {
    DOTDOT_CONTEXT c{newDirIno};
    rc = ext2fs_dir_iterate2(fs, ino, 0, nullptr, RepointDotDot, &c);
    ext2_inode p{};
    if (rc == 0 && ext2fs_read_inode(fs, oldDirIno, &p) == 0 && p.i_links_count > 1) {
      --p.i_links_count;
      rc = ext2fs_write_inode(fs, oldDirIno, &p);
    }
    if (rc == 0) rc = ext2fs_read_inode(fs, newDirIno, &p);
    if (rc == 0) {
      ++p.i_links_count;
      rc = ext2fs_write_inode(fs, newDirIno, &p);
    }
  }
  return ext2MapError(rc);
}

ZKSTATUS EXT2_FILESYSTEM::ReadDirectory(DIR_LIST* list, const char* path, u32) {
  return ReadDirectoryMatching(list, path, nullptr, 0);
}

ZKSTATUS EXT2_FILESYSTEM::ReadDirectoryMatching(DIR_LIST* list, const char* path, const char* pattern,
                                                u32 nameRoom) {
  if (!list || !path || (pattern && nameRoom == 0)) return ZK_BAD_PARAMETER;
  if (!fs) return ZK_NOT_LOADED;
  char p[EXT2_MAX_PATH + 1];
  ZKSTATUS st = VolumePath(path, p);
  if (st != ZK_OK) return st;
  ext2_ino_t ino = EXT2_ROOT_INO;
  // A final link is not followed: a link to a directory is never walked.
  errcode_t rc = ResolveListed(p, &ino);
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

FILE_EXTENTS* EXT2_FILESYSTEM::GetFileExtents(const char* path) {
  if (!path || !fs) return nullptr;
  EXT2_FILE_HOLDER* f = nullptr;
  if (OpenFile(path, &f, false) != ZK_OK) return nullptr;
  const ext2_ino_t ino = ext2fs_file_get_inode_num(f->file);
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  const u64 size = EXT2_I_SIZE(inode);
  const u64 blocks = (size + fs->blocksize - 1) / fs->blocksize;
  auto* list = new (std::nothrow) FILE_EXTENTS;
  const blk64_t first = fs->super->s_first_data_block, count = ext2fs_blocks_count(fs->super);
  for (u64 i = 0; list && i < blocks; ++i) {
    // Mapped without allocation: a hole is reported, never filled.
    blk64_t phys = 0;
    errcode_t rc = ext2fs_bmap2(fs, ino, inode, nullptr, 0, i, nullptr, &phys);
    if (rc || phys == 0 || phys < first || phys >= count ||
        list->Add(static_cast<u32>(phys * sectorsPerBlock), sectorsPerBlock) != ZK_OK) {
      delete list;
      list = nullptr;
      break;
    }
    DbgPrintf("\r\nt->ulStartSector = %lu", static_cast<unsigned long>(phys * sectorsPerBlock));
    DbgPrintf("\r\nt->ulNumSectors = %lu", static_cast<unsigned long>(sectorsPerBlock));
  }
  ext2FileClose(f);
  return list;
}

ZKSTATUS ext2FileClose(EXT2_FILE_HOLDER* f) {
  if (!f) return ZK_OK;
  errcode_t rc = ext2fs_file_close(f->file);
  delete f;
  return ext2MapError(rc);
}

ZKSTATUS ext2FileSeek(EXT2_FILE_HOLDER* f, u64 position) {
  if (!f) return ZK_BAD_PARAMETER;
  return ext2MapError(ext2fs_file_llseek(f->file, position, EXT2_SEEK_SET, nullptr));
}

u64 ext2FileGetPosition(EXT2_FILE_HOLDER* f) {
  if (!f) return 0;
  __u64 pos = 0;
  if (ext2fs_file_llseek(f->file, 0, EXT2_SEEK_CUR, &pos)) return 0;
  return pos;
}

// A file whose blocks the inode maps by itself: its direct block words, or extents
// held in the inode. Reading it reads its data blocks only (inline data may read an
// attribute block).
bool MapsInInode(ext2_filsys fs, const ext2_inode* inode) {
  if (inode->i_flags & EXT4_INLINE_DATA_FL) return false;
  if (inode->i_flags & EXT4_EXTENTS_FL) {
    // The extent header's magic and depth words (ext3_extents.h).
    u16 words[4];
    std::memcpy(words, inode->i_block, sizeof words);
    return ext2fs_le16_to_cpu(words[0]) == 0xF30A && ext2fs_le16_to_cpu(words[3]) == 0;
  }
  return EXT2_I_SIZE(inode) <= static_cast<u64>(EXT2_NDIR_BLOCKS) * fs->blocksize;
}

// The map blocks of a read of a block-mapped file, read (and so cached) before its
// data: each run of a block's worth of block numbers past the direct words shares
// one chain of indirect blocks, so one block of each run is mapped. false when the
// file is not block-mapped and its map is left to the read itself.
bool MapAhead(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, u64 pos, u32 count) {
  if (inode->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL) || !ext2fs_inode_has_valid_blocks2(fs, inode))
    return false;
  if (count == 0) return true;
  const u64 bs = fs->blocksize, perBlock = bs / 4;
  const u64 first = pos / bs, last = (pos + count - 1) / bs;
  std::vector<char> work(static_cast<size_t>(bs) * 2);
  for (u64 l = std::max<u64>(first, EXT2_NDIR_BLOCKS); l <= last;) {
    blk64_t phys = 0;
    // A failure is the read's own to meet and report.
    ext2fs_bmap2(fs, ino, inode, work.data(), 0, l, nullptr, &phys);
    l = (l - EXT2_NDIR_BLOCKS) / perBlock * perBlock + EXT2_NDIR_BLOCKS + perBlock;
  }
  return true;
}

ZKSTATUS ext2FileRead(EXT2_FILE_HOLDER* f, void* buffer, u32 count) {
  if (!f || !buffer) return ZK_OK;
  unsigned int got = 0;
  ext2_filsys fs = ext2fs_file_get_fs(f->file);
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  __u64 pos = 0;
  bool dataOnly = MapsInInode(fs, inode);
  if (!dataOnly && ext2fs_file_llseek(f->file, 0, EXT2_SEEK_CUR, &pos) == 0)
    dataOnly = MapAhead(fs, ext2fs_file_get_inode_num(f->file), inode, pos, count);
  EXT2_DATA_READ_SCOPE data(dataOnly);
  f->bufferUsed = true;
  errcode_t rc = ext2fs_file_read(f->file, buffer, count, &got);
  if (rc) return ext2MapError(rc);
  return got == count ? ZK_OK : ZK_MISC;
}

// A write that grows a block-mapped file into holes of its direct block words only:
// its blocks are taken as the library takes them (the same goal, the same allocator),
// each written with its bytes, and then named with the new size in one inode write.
// The library would write the size, then each block as zeros, the inode naming it, and
// the bytes; here the bytes come before the inode, and the library's own write of them
// finds the disk holding them already. alone: the channel keeps no copy of the blocks,
// for no such write is to follow when the blocks are *whole (every one written and
// named). *named is false when the write is not of that kind and nothing was changed.
errcode_t GrowIntoNewBlocks(ext2_file_t file, u64 pos, const char* data, u32 count, bool alone, bool* named,
                            bool* whole) {
  *named = *whole = false;
  ext2_filsys fs = ext2fs_file_get_fs(file);
  ext2_inode* inode = ext2fs_file_get_inode(file);
  const ext2_ino_t ino = ext2fs_file_get_inode_num(file);
  const u32 bs = fs->blocksize;
  if (count == 0 || !ino || !fs->get_alloc_block || fs->get_alloc_block2 ||
      (inode->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL)) ||
      !ext2fs_inode_has_valid_blocks2(fs, inode))
    return 0;
  const u64 first = pos / bs, last = (pos + count - 1) / bs;
  if (last >= EXT2_NDIR_BLOCKS) return 0;
  for (u64 l = first; l <= last; ++l)
    if (inode->i_block[l]) return 0;
  // The first block's allocation failing leaves it all to the library, unchanged.
  blk64_t goal = first ? inode->i_block[first - 1] : ext2fs_find_inode_goal(fs, ino, inode, first);
  blk64_t b = 0;
  if (fs->get_alloc_block(fs, goal, &b)) return 0;
  *named = true;
  errcode_t rc = ext2fs_inode_size_set(fs, inode, pos + count);
  std::unique_ptr<char[]> block(new (std::nothrow) char[bs]);
  if (!block) rc = EXT2_ET_NO_MEMORY;
  u32 added = 0;
  for (u64 l = first; rc == 0 && l <= last; ++l) {
    if (l != first) {
      goal = inode->i_block[l - 1];
      // A failed allocation is the library's to meet again and report.
      if (fs->get_alloc_block(fs, goal, &b)) break;
    }
    // The block as the library's buffer holds it: zeros around the bytes written.
    const u64 start = l * bs;
    const u64 from = std::max<u64>(start, pos), to = std::min<u64>(start + bs, pos + count);
    std::memset(block.get(), 0, static_cast<size_t>(from - start));
    std::memcpy(block.get() + (from - start), data + (from - pos), static_cast<size_t>(to - from));
    std::memset(block.get() + (to - start), 0, static_cast<size_t>(start + bs - to));
    {
      // A block of the reserve: its bytes may reach the disk before what is held.
      EXT2_WRITE_ORDER_SCOPE order(ext2AllocatesFromReserve(fs) ? EXT2_WRITE_ORDER::UNNAMED
                                                                 : EXT2_WRITE_ORDER::IN_TURN);
      EXT2_DATA_WRITE_SCOPE dataBlock(alone);
      rc = io_channel_write_blk64(fs->io, b, 1, block.get());
    }
    if (rc) break;
    ext2fs_block_alloc_stats2(fs, b, +1);
    inode->i_block[l] = static_cast<u32>(b);
    ++added;
  }
  // The size and the blocks that hold their bytes, in one write; after a failure too,
  // as the library would have written them.
  errcode_t named_rc = added ? ext2fs_iblk_add_blocks(fs, inode, added) : 0;
  if (named_rc == 0) named_rc = ext2fs_write_inode(fs, ino, inode);
  *whole = rc == 0 && named_rc == 0 && added == last - first + 1;
  return rc ? rc : named_rc;
}

ZKSTATUS ext2FileWrite(EXT2_FILE_HOLDER* f, const void* buffer, u32 count) {
  if (!f || !buffer) return ZK_OK;
  // The size covers the bytes before their blocks are named: the library writes the
  // inode with each new block, and a size short of its blocks is a damaged file.
  __u64 pos = 0, size = 0;
  errcode_t rc = ext2fs_file_llseek(f->file, 0, EXT2_SEEK_CUR, &pos);
  if (rc == 0) rc = ext2fs_file_get_lsize(f->file, &size);
  bool named = false, whole = false;
  f->grownTo = ~0ull;
  if (rc == 0 && pos + count > size) {
    rc = ext2fs_file_flush(f->file);
    if (rc == 0)
      rc = GrowIntoNewBlocks(f->file, pos, static_cast<const char*>(buffer), count, !f->bufferUsed, &named,
                             &whole);
    if (rc == 0 && !named) rc = ext2fs_file_set_size2(f->file, pos + count);
  }
  if (rc) return ext2MapError(rc);
  if (whole && !f->bufferUsed) {
    // Every byte is on the disk and named, and the library's buffer holds no block:
    // its own write would only move the position past them.
    rc = ext2fs_file_llseek(f->file, pos + count, EXT2_SEEK_SET, nullptr);
    if (rc) return ext2MapError(rc);
    f->grownTo = pos + count;
    return ZK_OK;
  }
  f->bufferUsed = true;
  unsigned int done = 0;
  rc = ext2fs_file_write(f->file, buffer, count, &done);
  if (rc) return ext2MapError(rc);
  if (done != count) return ZK_WRITE_FAULT;
  // Its new blocks hold zeros past the bytes (GrowIntoNewBlocks).
  if (named) f->grownTo = pos + count;
  return ZK_OK;
}

u64 ext2FileGetSize(EXT2_FILE_HOLDER* f) {
  if (!f) return 0;
  __u64 size = 0;
  if (ext2fs_file_get_lsize(f->file, &size)) return 0;
  return size;
}

ZKSTATUS ext2FileSetSize(EXT2_FILE_HOLDER* f, u64 size) {
  if (!f) return ZK_BAD_PARAMETER;
  ext2_filsys fs = ext2fs_file_get_fs(f->file);
  const ext2_ino_t ino = ext2fs_file_get_inode_num(f->file);
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  // A shorter size frees the blocks past it: without the bitmaps loaded the library
  // would count them free but leave them marked used. The data written so far goes
  // first, so a new size on the volume has its bytes there.
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc == 0) rc = ext2fs_file_flush(f->file);
  // The size a write just grew the file to: the library would write the same inode
  // and zero what is zero already.
  const bool grown = f->grownTo == size && EXT2_I_SIZE(inode) == size;
  f->grownTo = ~0ull;
  if (grown) return ext2MapError(rc);
  bool dropped = false;
  if (rc == 0 && size < EXT2_I_SIZE(inode)) rc = ShrinkBlocks(fs, ino, inode, size, &dropped);
  if (rc == 0) rc = ext2fs_file_set_size2(f->file, size);
  if (rc == 0 && dropped) {
    // The handle may still hold a block that is free now: opened anew, it maps its
    // blocks again.
    __u64 pos = 0;
    ext2_file_t again = nullptr;
    rc = ext2fs_file_llseek(f->file, 0, EXT2_SEEK_CUR, &pos);
    if (rc == 0) rc = ext2fs_file_close(f->file);
    if (rc == 0) rc = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &again);
    f->file = again;
    if (rc == 0) rc = ext2fs_file_llseek(again, pos, EXT2_SEEK_SET, nullptr);
  }
  return ext2MapError(rc);
}

ZKSTATUS ext2FileGetAttributes(EXT2_FILE_HOLDER* f, u32* word) {
  if (!f || !word) return ZK_BAD_PARAMETER;
  ext2ModeToAttributes(ext2fs_file_get_inode(f->file), word);
  return ZK_OK;
}

ZKSTATUS ext2FileSetAttributes(EXT2_FILE_HOLDER* f, u32 word) {
  if (!f) return ZK_BAD_PARAMETER;
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  const u16 type = inode->i_mode & 0xF000;
  ext2AttributesToMode(word, inode);
  // The file stays what it is: only the permission bits and the owners change.
  inode->i_mode = static_cast<u16>(type | (inode->i_mode & 07777));
  ext2_filsys fs = ext2fs_file_get_fs(f->file);
  return ext2MapError(ext2fs_write_inode(fs, ext2fs_file_get_inode_num(f->file), inode));
}
