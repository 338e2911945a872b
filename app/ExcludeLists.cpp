// Exclude lists: directories and files by path, files by wildcard and by
// attribute. They live in the output log so that they outlast single commands.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/OutputLog.h"
#include "app/Parsing.h"

namespace {

// Keeps what the exclude commands name and answers whether a path is to be skipped. The commands
// split their argument at ";" and add the pieces to three linked lists in the output log, while
// the attribute command stores two bit masks instead. During a file operation the two callbacks at
// the end turn their user pointer back into the log and ask it. Entries accumulate from command to
// command until the lists are cleared, but each accepted attribute command replaces the masks
// before it.
constexpr u32 kAttrReadOnly = 0x01;
constexpr u32 kAttrHidden = 0x02;
constexpr u32 kAttrSystem = 0x04;
constexpr u32 kAttrDirectory = 0x10;
constexpr u32 kAttrArchive = 0x20;
constexpr u32 kAttrCompressed = 0x40;

// An entry that cannot be allocated is simply not added.
void AddEntry(OUTPUT_LOG::EXCLUDE_NODE** list, const std::string& text) {
  auto* node = new (std::nothrow) OUTPUT_LOG::EXCLUDE_NODE;
  if (!node) return;
  node->text = static_cast<char*>(std::malloc(text.size() + 1));
  // A node without text must not reach the list, because the comparisons read the text of each
  // entry unchecked.
  if (!node->text) {
    delete node;
    return;
  }
  std::memcpy(node->text, text.c_str(), text.size() + 1);
  // New entries go to the front. The order has no effect on the answer, since one match anywhere
  // is enough.
  node->next = *list;
  *list = node;
}

// Leaves the caller's head pointer null, so the list can be filled again at once. The text came
// from malloc and the node from new, hence the two ways of release.
void FreeList(OUTPUT_LOG::EXCLUDE_NODE** list) {
  while (*list) {
    OUTPUT_LOG::EXCLUDE_NODE* next = (*list)->next;
    std::free((*list)->text);
    delete *list;
    *list = next;
  }
}

// Letter case aside, "/" and "\" are one separator: the file layer reports host
// paths as Z:\dir\name while the user types /dir/name.
bool SamePath(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x == '/') x = '\\';
    if (y == '/') y = '\\';
    // Only the ASCII letters are folded, so other characters must agree byte for byte.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (!x) return true;
  }
}

// An entry bound to a partition matches that partition's paths only, compared
// without both prefixes; any other entry the path, or the path without its prefix.
bool InList(const OUTPUT_LOG::EXCLUDE_NODE* list, const char* path, u32 prefixLength,
            const PART_INFO* partition) {
  // With the path "C:\tmp\a" and a prefix length of 2, bare is "\tmp\a", so an unbound entry
  // matches as "c:/tmp/A" or as "/tmp/a". A prefix longer than the path leaves only the whole path
  // to compare.
  const char* bare = prefixLength <= std::strlen(path) ? path + prefixLength : nullptr;
  for (; list; list = list->next) {
    if (list->partition) {
      if (list->partition == partition && bare && SamePath(list->text + list->prefixLength, bare))
        return true;
    } else if (SamePath(list->text, path) || (bare && SamePath(list->text, bare))) {
      return true;
    }
  }
  return false;
}

// Each non-empty piece between ";".
template <class F>
void ForEachPiece(const char* arg, F add) {
  const char* p = arg;
  for (;;) {
    const char* end = std::strchr(p, ';');
    std::string piece = end ? std::string(p, end) : std::string(p);
    // Doubled or trailing separators add nothing: "a;;b;" yields "a" and "b".
    if (!piece.empty()) add(piece);
    if (!end) break;
    p = end + 1;
  }
}

// 0 means an unknown letter, which the caller reports as an invalid argument.
u32 AttributeOfLetter(char c) {
  switch (c) {
    case 'a': case 'A': return kAttrArchive;
    case 'c': case 'C': return kAttrCompressed;
    case 'd': case 'D': return kAttrDirectory;
    case 'h': case 'H': return kAttrHidden;
    case 'r': case 'R': return kAttrReadOnly;
    case 's': case 'S': return kAttrSystem;
    default: return 0;
  }
}

}  // namespace

void OUTPUT_LOG::ClearExcludeLists() {
  FreeList(&excludedDirs);
  FreeList(&excludedFiles);
  FreeList(&excludedMasks);
  // With both masks zero the attribute test compares 0 with 0 and excludes no file.
  attrMustBeSet = 0;
  attrNamed = 0;
}

u32 OUTPUT_LOG::CmdExcludeDir(const char* argument) {
  char typed[FE_LINE_CHARS + 1];
  const char* arg = UnquotedArgument(argument, typed, sizeof typed);
  if (!arg || !*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify a directory",
                        CommandName("Exclude-Dir"));
  }
  ForEachPiece(arg, [this](std::string piece) {
    // Queries lose their trailing separator in IsDirExcluded, so entries must lose theirs to
    // match: "C:\dir\" is kept as "C:\dir".
    if (piece.size() > 2 && (piece.back() == '/' || piece.back() == '\\')) piece.pop_back();
    AddEntry(&excludedDirs, piece);
  });
  return ZK_OK;
}

u32 OUTPUT_LOG::CmdExcludeFile(const char* argument) {
  char typed[FE_LINE_CHARS + 1];
  const char* arg = UnquotedArgument(argument, typed, sizeof typed);
  if (!arg || !*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify a file",
                        CommandName("Exclude-File"));
  }
  ForEachPiece(arg, [this](const std::string& piece) { AddEntry(&excludedFiles, piece); });
  return ZK_OK;
}

u32 OUTPUT_LOG::CmdExcludeWildcard(const char* argument) {
  char typed[FE_LINE_CHARS + 1];
  const char* arg = UnquotedArgument(argument, typed, sizeof typed);
  if (!arg || !*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify a mask",
                        CommandName("Exclude-WC"));
  }
  ForEachPiece(arg, [this](const std::string& piece) { AddEntry(&excludedMasks, piece); });
  return ZK_OK;
}

// A sign holds for the letters after it until the next sign, and letters before any sign count as
// "+". "+h-r" gives named = 0x03 and mustBeSet = 0x01.
u32 OUTPUT_LOG::CmdExcludeAttributes(const char* arg) {
  const char* name = CommandName("Exclude-Attrib");
  if (!arg || !*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify some attributes", name);
  }
  bool minus = false;
  u32 named = 0;
  u32 mustBeSet = 0;
  for (const char* p = arg; *p; ++p) {
    if (*p == '+') {
      minus = false;
      continue;
    }
    if (*p == '-') {
      minus = true;
      continue;
    }
    u32 bit = AttributeOfLetter(*p);
    if (!bit) {
      return ErrorMessage(ZK_STATUS_955, "Invalid argument \"%s\" to %s command", arg,
                          name);
    }
    if (named & bit) {
      return ErrorMessage(ZK_STATUS_955, "Attribute %c specified twice", *p);
    }
    named |= bit;
    if (minus) mustBeSet |= bit;
  }
  // Signs without a letter, such as "+-", end here.
  if (!named) {
    return ErrorMessage(ZK_STATUS_955, "Invalid argument \"%s\" to %s command", arg,
                        name);
  }
  // Stored only after the whole argument was accepted, so a refused command leaves the earlier
  // masks in force.
  attrNamed = named;
  attrMustBeSet = mustBeSet;
  return ZK_OK;
}

u32 OUTPUT_LOG::CmdExcludeNone(const char* arg) {
  if (arg) {
    return ErrorMessage(ZK_ARGUMENT_NOT_TAKEN, "%s command does not take an argument (arg=%s)",
                        CommandName("Exclude-None"), arg);
  }
  ClearExcludeLists();
  return ZK_OK;
}

bool OUTPUT_LOG::IsDirExcluded(const char* path, u32 prefixLength) const {
  if (!path || !*path) return false;
  // Whole: a host path may pass 519 characters, and cut it could match an entry that
  // names a directory above it.
  std::string text = path;
  if (text.back() == '/' || text.back() == '\\') text.pop_back();
  return InList(excludedDirs, text.c_str(), prefixLength, excludePartition);
}

bool OUTPUT_LOG::IsFileExcluded(const char* path, u32 attributes, u32 prefixLength) const {
  // A file passes only if its named bits equal the required ones. After "+h-r" (0x03 and 0x01) a
  // file with 0x21 gives 0x01 and passes, while 0x20 gives 0 and is excluded.
  if ((attributes & attrNamed) != attrMustBeSet) return true;
  if (!path) return false;
  if (InList(excludedFiles, path, prefixLength, excludePartition)) return true;
  // Masks are tried on the last element alone, so a directory name in the path cannot match them.
  const char* name = LastPathElement(path);
  for (const EXCLUDE_NODE* n = excludedMasks; n; n = n->next) {
    if (WildcardMatchName(name, n->text)) return true;
  }
  return false;
}

bool FileExcludeCallback(const char* path, u32 attributes, u64, u64, u64, u64, void* user) {
  if (!path || !*path || !user) return false;
  // The user pointer must have been an OUTPUT_LOG pointer when it became void: the class is a
  // virtual base, and a derived object's address may differ from it. A drive such as "C:" counts
  // as a prefix of 2.
  return static_cast<OUTPUT_LOG*>(user)->IsFileExcluded(path, attributes, path[1] == ':' ? 2 : 0);
}

bool DirExcludeCallback(const char* path, void* user) {
  if (!path || !*path || !user) return false;
  return static_cast<OUTPUT_LOG*>(user)->IsDirExcluded(path, path[1] == ':' ? 2 : 0);
}
