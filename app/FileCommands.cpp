// The file commands: settings (recursive, over-write, use-os-calls), version, and
// the commands that make, remove, delete, copy, move and rename.
#include <cstring>
#include <string>

#include "app/CommandApp.h"
#include "app/Parsing.h"
#include "engine/disk/PI.h"
#include "engine/fileaccess/DirTree.h"
#include "engine/fileaccess/FileAccess.h"

namespace {

// Carries out the commands that change files and directories, on a partition through the engine or
// on a host path. A command unquotes or splits its argument, starts the engine, resolves each path
// into a partition record and a rest, calls the matching zkFile function and turns a failure into
// a message. The setting commands only store values that later commands read: recursion,
// overwriting and the I/O flags for source and destination. Tree operations also depend on shared
// state, namely the counters, the remembered failed item and the exclude partition, which must be
// set before the walk starts.
constexpr u32 kDirectoryAttribute = 0x10;

bool HasWildcards(const char* s) { return std::strpbrk(s, "*?") != nullptr; }

bool EndsWithSeparator(const char* s) {
  size_t n = std::strlen(s);
  // The length test comes first, as an empty string has no last character to look at.
  return n > 0 && (s[n - 1] == '\\' || s[n - 1] == '/');
}

bool IsLetterAscii(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The name a path ends in: after its last "\" or "/", else after its drive ("X:"). A
// ":" further on is part of the name (ext2 and Linux hold such names).
const char* OwnName(const char* path) {
  const char* name = path;
  // "C:a.txt" gives "a.txt", and "C:\dir\x:y" gives "x:y". A path that ends in a separator gives
  // an empty name.
  if (IsLetterAscii(path[0]) && path[1] == ':') name = path + 2;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

bool IsDriveOnly(const char* s) {
  // The tests run left to right and stop at the terminator, so a string shorter than two
  // characters is not read past its end.
  return ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' && !s[2];
}

// A status that a path refused for its length alone comes with (the file-object
// choice's 4, a file system's 505); the message then says the path is too long.
bool RefusedForLength(u32 rc, const char* path, PART_INFO* pi, u32 flags) {
  // The status alone is ambiguous, as both codes have other causes, so the path itself is measured
  // as well. Any other status is never blamed on length, however long the path is. A null path
  // answers false.
  return (rc == ZK_BAD_PARAMETER || rc == ZK_BAD_ENTRY_NAME) && path && zkFilePathTooLong(path, pi, flags);
}

constexpr const char* kTooLong = "Path/File Name \"%s\" length is too long";

// Copies at most size - 1 characters; false when the text had to be cut.
bool CopyInto(char* dst, u32 size, const std::string& text) {
  size_t n = text.size();
  bool fits = n < size;
  // size must be at least 1, or this subtraction wraps. With size 4, "abcd" is stored as "abc" and
  // the result is false.
  if (!fits) n = size - 1;
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
  return fits;
}

}  // namespace

// Accepts host paths as well as partition paths. The path buffer must hold FE_PATH_BUFFER bytes,
// and callers set the record to null beforehand, so that a null record stands for the host.
u32 COMMAND_APP::ResolveArgument(const char* arg, u32 flags, PART_INFO** record, char* path) {
  u32 rc = ResolvePartitionPath(arg, record, path, FE_PATH_BUFFER, flags);
  // Neither a letter that no partition carries nor a path without a partition name is an error
  // here: both go on as host paths.
  if (rc == ZK_OK || rc == FE_NO_SUCH_DRIVE || rc == FE_PLAIN_PATH) return ZK_OK;
  if (rc == FE_PARTITION_NOT_FOUND) return ErrorMessage(ZK_BAD_PARAMETER, "Unable to access %s", arg);
  return rc;
}

// ---- Settings and version ----

u32 COMMAND_APP::CmdVersion(const char* arg) {
  // Tests the pointer, not the text, so an empty argument is refused too.
  if (arg) {
    return ErrorMessage(ZK_ARGUMENT_NOT_TAKEN, "Version command does not take an argument (%s)",
                        arg);
  }
  PrintLine("\n%s", appTitle);
  PrintLine("%s (%s) Build %d.%02d.%s on %s", ProgramName(), "Win32", 1, 1, "1500",
            "Nov 30, 2006 17:48:01");
  PrintLine("%s", "Files inside disk partitions, read and written by the partition engine");
  return ZK_OK;
}

u32 COMMAND_APP::CmdRecursive(const char* arg) {
  // No argument at all means yes, while an empty one is an error.
  if (!arg) {
    recursive = 1;
    return ZK_OK;
  }
  if (!*arg) return ErrorMessage(ZK_STATUS_955, "%s", "Recursive command must specify yes/no");
  u8 yes = 0;
  // Parsed into a local, so a word that is not understood leaves the setting as it was.
  if (ParseYesNo(arg, &yes) != 0) {
    return ErrorMessage(ZK_STATUS_955,
                        "\"%s\" is not a valid argument for Recursive command", arg);
  }
  recursive = yes;
  return ZK_OK;
}

u32 COMMAND_APP::CmdOverwrite(const char* arg) {
  if (!arg) {
    overwriteMode = 1;
    return ZK_OK;
  }
  if (!*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s", "Overwrite command must specify yes/no/always");
  }
  u8 yes = 0;
  if (ParseYesNo(arg, &yes) == 0) {
    // Stores 0 for no and 1 for yes; the words for "always" store 2. CopyOrMove switches on these
    // values.
    overwriteMode = yes;
    return ZK_OK;
  }
  static const char* const kAlways[] = {"always", "replace", "r", "a"};
  for (const char* w : kAlways) {
    if (MatchCommandName(w, arg)) {
      overwriteMode = 2;
      return ZK_OK;
    }
  }
  return ErrorMessage(ZK_STATUS_955,
                      "\"%s\" is not a valid argument for Overwrite command", arg);
}

// Chooses for each side whether the operating system may be used. A flag of 0 permits it and
// FE_OPEN_ENGINE_IO forces the engine. Naming one side forces the engine on the other: "src"
// leaves src at 0 and sets dst and check to 0x100.
u32 COMMAND_APP::CmdUseOsCalls(const char* arg) {
  const char* name = CommandName("Use-OS-Calls");
  u32 src = 0, dst = 0, check = 0;
  u8 yes = 1;
  static const char* const kSource[] = {"source", "src", "s"};
  static const char* const kDest[] = {"destination", "dest", "dst", "d"};
  auto any = [arg](const char* const* words, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (MatchCommandName(words[i], arg)) return true;
    }
    return false;
  };
  if (!arg) {
    // the operating system wherever it can serve the path
  } else if (!*arg) {
    return ErrorMessage(ZK_STATUS_955, "%s command must specify yes/no/src/dest", name);
  } else if (ParseYesNo(arg, &yes) == 0) {
    if (!yes) src = dst = check = FE_OPEN_ENGINE_IO;
  } else if (any(kSource, 3)) {
    dst = check = FE_OPEN_ENGINE_IO;
  } else if (any(kDest, 4)) {
    // Only the source is forced here. The disk check follows the destination in each case, so it
    // stays at 0 as well.
    src = FE_OPEN_ENGINE_IO;
  } else {
    return ErrorMessage(ZK_STATUS_955, "Unknown argument \"%s\" to %s command", arg, name);
  }
  // The three flags change together and only after the argument was understood.
  sourceFlags = src;
  destFlags = dst;
  checkDiskFlags = check;
  return ZK_OK;
}

// ---- Directories and deletion ----

u32 COMMAND_APP::StartPathCommand(const char* argument, const char* command, char* typed,
                                  const char** arg, PART_INFO** record, char* path) {
  *arg = UnquotedArgument(argument, typed, FE_LINE_CHARS + 1);
  // Checked before the engine is started, so a command without an argument fails without that
  // work.
  if (!*arg || !**arg)
    return ErrorMessage(ZK_BAD_PARAMETER, "No directory specified to %s command", CommandName(command));
  // The engine has to run before the argument is resolved, since a partition name is looked up
  // among its partitions.
  u32 rc = InitEngine(true);
  if (rc != ZK_OK) return rc;
  // The destination flags apply, because the commands that start here change what the path names.
  return ResolveArgument(*arg, destFlags, record, path);
}

u32 COMMAND_APP::CmdMkdir(const char* argument) {
  char typed[FE_LINE_CHARS + 1];
  char path[FE_PATH_BUFFER];
  const char* arg = nullptr;
  PART_INFO* pi = nullptr;
  u32 rc = StartPathCommand(argument, "MkDir", typed, &arg, &pi, path);
  if (rc != ZK_OK) return rc;
  PrintLine("Creating directory \"%s\"", arg);
  rc = zkFileCreateDirectory(path, pi, destFlags);
  if (rc == ZK_OK) return ZK_OK;
  // Only a name that was there already: a directory that shows after a write failed
  // may not be on the disk.
  if (rc == ZK_FILE_EXISTS && zkFileIsDirectory(path, pi, destFlags) == ZK_OK) {
    PrintLine("Warning: directory \"%s\" already exists", arg);
    return ZK_OK;
  }
  if (RefusedForLength(rc, path, pi, destFlags)) return ErrorMessage(rc, kTooLong, arg);
  return ErrorMessage(rc, "Unable to create directory \"%s\"", arg);
}

u32 COMMAND_APP::CmdRmdir(const char* argument) {
  char typed[FE_LINE_CHARS + 1];
  char path[FE_PATH_BUFFER];
  const char* arg = nullptr;
  PART_INFO* pi = nullptr;
  u32 rc = StartPathCommand(argument, "RmDir", typed, &arg, &pi, path);
  if (rc != ZK_OK) return rc;
  PrintLine("Removing directory \"%s\"", arg);
  rc = zkFileRemoveDirectory(path, pi, destFlags);
  if (rc == ZK_OK) return ZK_OK;
  // Tested ahead of the general message, so the user learns that the directory's contents stand in
  // the way.
  if (rc == ZK_DIR_NOT_EMPTY) return ErrorMessage(rc, "Directory \"%s\" is not empty", arg);
  if (RefusedForLength(rc, path, pi, destFlags)) return ErrorMessage(rc, kTooLong, arg);
  return ErrorMessage(rc, "Unable to delete directory \"%s\"", arg);
}

// A pattern that nothing matched is no failure (the layer counts it as done), but it
// is said: a mistyped pattern would pass in silence. Nothing done and no entry to be
// found (one may be there, excluded).
void COMMAND_APP::WarnIfNoMatch(const char* path, PART_INFO* pi, u32 flags, const char* typed) {
  // The caller must have cleared the counters before its operation, or an earlier command's files
  // would silence the warning. The search comes last, so it runs only when nothing was counted.
  if (!HasWildcards(path) || filesDone || dirsDone || FindsEntry(path, pi, flags)) return;
  PrintLine("Warning: no files match \"%s\"", typed);
}

u32 COMMAND_APP::CmdDelete(const char* argument) {
  char typed[FE_LINE_CHARS + 1];
  char path[FE_PATH_BUFFER];
  const char* arg = nullptr;
  PART_INFO* pi = nullptr;
  u32 rc = StartPathCommand(argument, "Delete", typed, &arg, &pi, path);
  if (rc != ZK_OK) return rc;
  PrintLine("Deleting \"%s\"", arg);
  // WarnIfNoMatch reads these counters after the deletion, so they must cover this command alone.
  ClearCounters();
  rc = zkFileDelete(path, pi, destFlags);
  if (rc == ZK_OK) {
    WarnIfNoMatch(path, pi, destFlags, arg);
    return ZK_OK;
  }
  if (RefusedForLength(rc, path, pi, destFlags)) return ErrorMessage(rc, kTooLong, arg);
  if (HasWildcards(path)) return ErrorMessage(rc, "Error deleting files \"%s\"", arg);
  return ErrorMessage(rc, "Unable to delete file \"%s\"", arg);
}

u32 COMMAND_APP::CmdDeleteTree(const char* argument) {
  // Forgets the item an earlier command failed on. Otherwise an error that has no item of its own
  // would be reported with the old name.
  SetFailedItem(nullptr, 1);
  char typed[FE_LINE_CHARS + 1];
  char path[FE_PATH_BUFFER];
  const char* arg = nullptr;
  PART_INFO* pi = nullptr;
  u32 rc = StartPathCommand(argument, "Delete-Tree", typed, &arg, &pi, path);
  if (rc != ZK_OK) return rc;
  PrintLine("Deleting Directory Tree \"%s\"", arg);
  ClearCounters();
  inTreeOperation = 1;
  // Exclude entries bound to a partition can match only while that partition is set. It is taken
  // back right after the walk, on failure too, so that it does not affect later commands.
  SetExcludePartition(pi);
  rc = zkFileRemoveDirectoryTree(path, pi, destFlags);
  SetExcludePartition(nullptr);
  inTreeOperation = 0;
  // Printed before the result is examined, so a walk that stopped halfway still reports what it
  // had deleted.
  PrintTotals(rc, "Deleted");
  if (rc == ZK_OK) return ZK_OK;
  u8 isFile = 1;
  const char* failed = GetFailedItem(&isFile);
  // The length is measured on the item that failed, not on the tree's root, as a path deep in the
  // tree can be too long when the root is not.
  if (failed && RefusedForLength(rc, failed, pi, destFlags)) {
    return ErrorMessage(rc, "Path/File Name \"%s\" length is too long\n\twhile deleting directory tree \"%s\"",
                        failed, arg);
  }
  if (failed) {
    return ErrorMessage(rc, "Unable to delete %s \"%s\"\n\twhile deleting directory tree \"%s\"",
                        isFile ? "file" : "directory", failed, arg);
  }
  return ErrorMessage(rc, "Unable to delete directory tree \"%s\"", arg);
}

// ---- Copy, move, rename ----

u32 COMMAND_APP::CmdCopy(const char* arg) { return CopyOrMove(arg, false); }
u32 COMMAND_APP::CmdMove(const char* arg) { return CopyOrMove(arg, true); }

// Runs both commands in one sequence: split and resolve the names, decide between a single file
// and a tree, settle or create the target, then transfer. The checks that can refuse the command
// without touching the disk come before the target directory is created.
u32 COMMAND_APP::CopyOrMove(const char* arg, bool move) {
  const char* name = CommandName(move ? "Move" : "Copy");
  if (move) SetFailedItem(nullptr, 1);
  if (!arg) return ErrorMessage(ZK_BAD_PARAMETER, "No argument specified to %s command", name);
  char srcArg[FE_PATH_BUFFER + 1];
  char dstArg[FE_PATH_BUFFER + 1];
  u32 rc = SplitPathArguments(arg, srcArg, dstArg, FE_PATH_BUFFER);
  if (rc != ZK_OK) return rc;
  if (!dstArg[0]) return ErrorMessage(ZK_BAD_PARAMETER, "No target name specified to %s command", name);

  rc = InitEngine(true);
  if (rc != ZK_OK) return rc;
  PART_INFO* srcPi = nullptr;
  char src[FE_PATH_BUFFER];
  rc = ResolveArgument(srcArg, sourceFlags, &srcPi, src);
  if (rc != ZK_OK) return rc;

  bool tree = false;
  std::string pattern;
  std::string srcDir;
  // "C:\dir\*.txt" splits into the pattern "*.txt" and the directory "C:\dir". For "C:\*.txt" the
  // directory stays "C:\", since without its separator it would name the drive's current
  // directory. A bare "*.txt" leaves nothing and becomes ".".
  if (HasWildcards(src)) {
    tree = true;
    const char* last = LastPathElement(src);
    pattern = last;
    srcDir.assign(src, static_cast<size_t>(last - src));
    // The separator before the pattern goes, unless it is all there is of a root.
    if (srcDir.size() > 1 && (srcDir.back() == '\\' || srcDir.back() == '/') &&
        srcDir[srcDir.size() - 2] != ':') {
      srcDir.pop_back();
    }
    if (srcDir.empty()) srcDir.assign(1, '.');
  } else if (zkFileIsDirectory(src, srcPi, sourceFlags) == ZK_OK) {
    tree = true;
    pattern.assign(1, '*');
    srcDir = src;
  }

  PART_INFO* dstPi = nullptr;
  char dst[FE_PATH_BUFFER];
  rc = ResolveArgument(dstArg, destFlags, &dstPi, dst);
  if (rc != ZK_OK) return rc;
  // Tested on the resolved path, so the partition prefix is already gone.
  if (HasWildcards(dst)) {
    return ErrorMessage(ZK_BAD_PARAMETER, move ? "Target of move cannot include wildcard characters"
                                              : "Target of copy cannot include wildcard characters");
  }
  if (!dst[0]) {
    // A partition named alone is its root.
    std::strcpy(dst, dstPi ? "\\" : ".");
  } else if (IsDriveOnly(dst)) {
    // "D:" becomes "D:.", the current directory of that drive. The test guarantees a text of two
    // characters, so one more fits.
    std::strcat(dst, ".");
  }
  // A recursive walk of the source would enter the target it fills: refused before
  // the target is made.
  if (tree && recursive &&
      zkFileIsInsideTree(srcDir.c_str(), srcPi, sourceFlags, dst, dstPi, destFlags)) {
    return ErrorMessage(ZK_BAD_PARAMETER,
                        move ? "Target of move \"%s\" lies inside the source \"%s\""
                             : "Target of copy \"%s\" lies inside the source \"%s\"",
                        dstArg, srcArg);
  }

  u32 attributes = 0;
  rc = zkFileGetAttributes(dst, &attributes, dstPi, destFlags);
  bool intoDirectory = false;
  // A missing target is created only for a tree or when it ends in a separator. For a single file,
  // "new" is then the name of the copy, while "new\" is a directory to put it in. The not-found
  // status that remains in rc is overwritten by the transfer.
  if (rc == ZK_FILE_NOT_FOUND) {
    if (tree || EndsWithSeparator(dst)) {
      rc = zkFileCreateDirectory(dst, dstPi, destFlags);
      if (rc != ZK_OK && RefusedForLength(rc, dst, dstPi, destFlags))
        return ErrorMessage(rc, kTooLong, dst);
      if (rc != ZK_OK) return ErrorMessage(rc, "Unable to create target directory %s", dst);
      intoDirectory = true;
    }
  } else if (rc != ZK_OK) {
    if (RefusedForLength(rc, dst, dstPi, destFlags)) return ErrorMessage(rc, kTooLong, dst);
    return ErrorMessage(rc, "%s", "Unable to access destination location");
  } else if (attributes & kDirectoryAttribute) {
    // An existing directory receives the source under its own name, or a tree's entries directly.
    intoDirectory = true;
  } else if (tree) {
    return ErrorMessage(ZK_NOT_DIRECTORY,
                        "%s commands requires destination to be a directory when using wildcards",
                        name);
  }
  if (intoDirectory && !tree) {
    std::string full = dst;
    // The separator follows the style of the target. The host path "/tmp/out" gets "/" and becomes
    // "/tmp/out/a.txt"; a path on a partition, or one that holds a backslash, gets a backslash.
    if (!EndsWithSeparator(dst)) full += (!dstPi && std::strchr(dst, '/') && !std::strchr(dst, '\\')) ? '/' : '\\';
    full += LastPathElement(src);
    // A shortened path would name a different file, so the command stops instead of using what
    // fits.
    if (!CopyInto(dst, sizeof dst, full)) {
      return ErrorMessage(ZK_BAD_ENTRY_NAME, "Invalid Path: Path is too long (%s)", full.c_str());
    }
  }

  // A move did this at its start. In both cases GetFailedItem must speak of this transfer only.
  if (!move) SetFailedItem(nullptr, 1);
  u32 flags;
  // "always" replaces an existing file and creates a missing one, as "yes" does.
  switch (overwriteMode) {
    case 0: flags = 0x20; break;
    case 1:
    case 2: flags = move ? 0x40 : 0x20040; break;
    default:
      return ErrorMessage(ZK_NOT_SUPPORTED, "Invalid value for Overwrite: %d",
                          static_cast<int>(overwriteMode));
  }
  // Adds the I/O choice to the overwrite bits: a copy in mode 1 with engine I/O has 0x20040 |
  // 0x100 = 0x20140. From here on flags describes the destination, and the length checks after a
  // failure use it in place of destFlags.
  flags |= destFlags;
  ClearCounters();

  if (tree) {
    PrintLine(move ? "Moving %s" : "Copying %s", arg);
    u32 treeFlags = sourceFlags | (recursive ? FILE_RECURSE : 0);
    inTreeOperation = move ? 1 : 0;
    // The exclude tests are asked about source paths, so the source's partition is set, not the
    // target's.
    SetExcludePartition(srcPi);
    rc = move ? zkFileMoveDirectoryTree(srcDir.c_str(), srcPi, dst, dstPi, pattern.c_str(),
                                        treeFlags, flags)
              : zkFileCopyDirectoryTree(srcDir.c_str(), srcPi, dst, dstPi, pattern.c_str(),
                                        treeFlags, flags);
    SetExcludePartition(nullptr);
    inTreeOperation = 0;
    PrintTotals(rc, move ? "Moved" : "Copied");
    // Given the source with its pattern, not srcDir, because the warning depends on the wildcards.
    // A directory copied whole has none and gives no warning.
    if (rc == ZK_OK) WarnIfNoMatch(src, srcPi, sourceFlags, srcArg);
  } else {
    rc = move ? zkFileMove(src, srcPi, dst, dstPi, 0, sourceFlags, flags, nullptr)
              : zkFileCopy(src, srcPi, dst, dstPi, 0, sourceFlags, flags, nullptr);
    PrintTotals(rc, nullptr);
    if (rc == ZK_OK) PrintLine(move ? "Moved %s" : "Copied %s", arg);
  }
  if (rc == ZK_OK) return ZK_OK;

  // The texts as typed.
  if (SplitPathArguments(arg, srcArg, dstArg, FE_PATH_BUFFER) != ZK_OK) return rc;
  u8 isFile = 1;
  const char* failed = GetFailedItem(&isFile);
  const char* how = move ? "moving" : "copying";
  // A failed item lies on either side: the directory a count could not search on the
  // source, a file or directory that could not be made on the destination, the source
  // of a path too long for its target (the walk names it so).
  const char* tooLong = nullptr;
  // A remembered item is judged before the two command paths, since it names the exact place of
  // the failure. Only when there is none are the source and then the target measured.
  if (failed) {
    if (isFile == FE_FAILED_TOO_LONG || RefusedForLength(rc, failed, srcPi, sourceFlags) ||
        (isFile != FE_FAILED_SEARCH && RefusedForLength(rc, failed, dstPi, flags)))
      tooLong = failed;
  } else if (RefusedForLength(rc, src, srcPi, sourceFlags)) {
    tooLong = src;
  } else if (RefusedForLength(rc, dst, dstPi, flags)) {
    tooLong = dst;
  }
  // Length goes first, because a too long name can come with any kind of failed item and would
  // otherwise get a general message.
  if (tooLong) {
    ErrorMessage(rc, "Path/File Name \"%s\" length is too long\n\twhile %s \"%s\" to \"%s\"", tooLong, how,
                 srcArg, dstArg);
  } else if (failed && isFile == FE_FAILED_SEARCH) {
    // The tree is counted before anything is copied: the directory it stopped at.
    ErrorMessage(rc, "Unable to read directory \"%s\"\n\twhile %s \"%s\" to \"%s\"", failed, how, srcArg,
                 dstArg);
  } else if (failed && isFile) {
    ErrorMessage(rc, move ? "Unable to move file \"%s\"\n\twhile moving \"%s\" to \"%s\""
                          : "Unable to copy file \"%s\"\n\twhile copying \"%s\" to \"%s\"",
                 failed, srcArg, dstArg);
  } else if (failed) {
    ErrorMessage(rc, move ? "Unable to create directory \"%s\"\n\twhile moving \"%s\" to \"%s\""
                          : "Unable to create directory \"%s\"\n\twhile copying \"%s\" to \"%s\"",
                 failed, srcArg, dstArg);
  } else {
    ErrorMessage(rc, move ? "Unable to move \"%s\" to \"%s\"" : "Failed during copy of \"%s\" to \"%s\"",
                 srcArg, dstArg);
  }
  // An extra line below whichever message was printed, since those name the items but not this
  // cause.
  if (rc == ZK_FILE_EXISTS) PrintErrorLine("%s", "\tFile already exists");
  return rc;
}

u32 COMMAND_APP::CmdRename(const char* arg) {
  const char* name = CommandName("Rename");
  if (!arg) return ErrorMessage(ZK_BAD_PARAMETER, "No argument specified to %s command", name);
  char oldArg[FE_PATH_BUFFER + 1];
  char newArg[FE_PATH_BUFFER + 1];
  u32 rc = SplitPathArguments(arg, oldArg, newArg, FE_PATH_BUFFER);
  if (rc != ZK_OK) return rc;
  if (!newArg[0]) return ErrorMessage(ZK_BAD_PARAMETER, "No target name specified to %s command", name);

  // Needed before the names are looked at, as IsUnclaimedLetter and the resolver rely on a running
  // engine.
  rc = InitEngine(true);
  if (rc != ZK_OK) return rc;
  PART_INFO* oldPi = nullptr;
  char oldPath[FE_PATH_BUFFER];
  rc = ResolveArgument(oldArg, destFlags, &oldPi, oldPath);
  if (rc != ZK_OK) return rc;

  PART_INFO* newPi = nullptr;
  char newPath[FE_PATH_BUFFER];
  // A new name of one letter that no partition or drive carries is a name.
  if (IsUnclaimedLetter(newArg)) {
    std::strcpy(newPath, newArg);
    rc = FE_PLAIN_PATH;
  } else {
    rc = ResolvePartitionPath(newArg, &newPi, newPath, sizeof newPath, destFlags);
  }
  std::string target;
  // Points into oldPath, so the distance between the two is the length of the directory part,
  // separator included.
  const char* oldLast = OwnName(oldPath);
  if (rc == ZK_OK || rc == FE_NO_SUCH_DRIVE) {
    target = newPath;
    size_t n = target.size();
    // A ":" ends a directory only as the drive's: "X:".
    auto isSep = [&target](size_t at) {
      const char c = target[at];
      return c == '\\' || c == '/' || (c == ':' && at == 1 && IsLetterAscii(target[0]));
    };
    // A new name that ends in a directory keeps the old file name. Renaming "1:\dir\a.txt" to
    // "1:\other\" leaves "\other\" after resolving and gives the target "\other\a.txt".
    if (n > 0 && isSep(n - 1)) {
      target += oldLast;
    } else if (n > 0 && target[n - 1] == '.' && (n == 1 || isSep(n - 2))) {
      target.pop_back();
      target += oldLast;
    }
  } else if (rc == FE_PARTITION_NOT_FOUND) {
    return ErrorMessage(ZK_BAD_PARAMETER, "Unable to access %s", newArg);
  } else if (rc == FE_PLAIN_PATH) {
    // No partition named: the new name lies on the old name's partition.
    newPi = oldPi;
    // A rooted name replaces the whole path but stays on the old drive: "C:\dir\a.txt" renamed to
    // "\b.txt" becomes "C:\b.txt".
    if (newPath[0] == '\\' || newPath[0] == '/') {
      target = newPath;
      bool lettered = ((oldPath[0] >= 'A' && oldPath[0] <= 'Z') ||
                       (oldPath[0] >= 'a' && oldPath[0] <= 'z')) && oldPath[1] == ':';
      if (lettered) target = std::string(oldPath, 2) + target;
    } else {
      // Any other name is relative to the old file's directory, not to the current one:
      // "C:\dir\a.txt" renamed to "b.txt" becomes "C:\dir\b.txt".
      target.assign(oldPath, static_cast<size_t>(oldLast - oldPath));
      target += newPath;
    }
  } else {
    return rc;
  }
  // The target was joined from two texts that each fit, but their sum may not. The limit leaves
  // room for the terminator.
  if (target.size() >= FE_PATH_BUFFER) {
    return ErrorMessage(ZK_BAD_ENTRY_NAME, "Invalid Path: Path is too long (%s)", target.c_str());
  }
  // Compares the records themselves. Two host paths both have none and pass, so zkFileRename
  // decides about those.
  if (oldPi != newPi) {
    return ErrorMessage(ZK_RENAME_FAILED,
                        "Source and Destination names for %s command are not in the same partition",
                        name);
  }
  PrintLine("Renaming %s", arg);
  rc = zkFileRename(oldPath, oldPi, target.c_str(), 0, destFlags, nullptr);
  if (rc != ZK_OK) {
    // Measures the old name first, then the new one, both against the one partition they were just
    // found to share. The cast gives the two list elements the same type, which the loop needs.
    for (const char* p : {static_cast<const char*>(oldPath), target.c_str()})
      if (RefusedForLength(rc, p, oldPi, destFlags)) return ErrorMessage(rc, kTooLong, p);
    return ErrorMessage(rc, "Unable to rename \"%s\" to \"%s\"", oldPath, target.c_str());
  }
  return ZK_OK;
}
