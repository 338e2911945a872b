// The application object: the whole state of one zkaccess process.
#pragma once
#include <cstdio>
#include <string>

#include "app/CommandTable.h"
#include "app/EngineControl.h"
#include "app/ListOptions.h"
#include "app/OutputLog.h"
#include "engine/core/ZkTypes.h"
#include "platform/WinTypes.h"

struct PART_INFO;

// Path buffers of the file commands and the listing: as long as a host path may be
// (the full form counts, HOST_PATH_MAX with the NUL); a path on a partition is held to
// its own, shorter limit where it is used.
constexpr u32 FE_PATH_BUFFER = HOST_PATH_MAX;

constexpr u8 FE_FAILED_SEARCH = 2;
constexpr u8 FE_FAILED_TOO_LONG = 3;

// Whether a search of path (a pattern in its last element) finds an entry besides "."
// and ".." (Listing.cpp).
bool FindsEntry(const char* path, PART_INFO* pi, u32 flags);

// Where COMMAND_APP's methods are:
//   CommandApp.cpp        construction, the command-line and script drivers, command
//                         lookup and run, echo, exit, log-commands, script, Ctrl-C poll
//   CommandTable.cpp      help and validate
//   FileCommands.cpp      copy, move, rename, delete, delete-tree, mkdir, rmdir, the
//                         setting commands (over-write, recursive, use-os-calls, version)
//   Listing.cpp           list
//   TimeAttrCommands.cpp  attributes and the touch commands
//   StatusDisplay.cpp     counters, totals, progress line, the failed item
class COMMAND_APP : public LIST_OPTIONS, public COMMAND_TABLE, public ENGINE_CONTROL {
 public:
  explicit COMMAND_APP(const char* programPath);
  // A table other than the program's (tests).
  COMMAND_APP(const char* programPath, COMMAND_ENTRY* table, u32 entryCount);
  ~COMMAND_APP() override;

  u32 PollAbort() override;
  u32 ExecuteCommand(const char* name, const char* arg, const char* commandText) override;

  // Drivers.
  u32 RunCommandLine(int argc, const char* const* argv);
  u32 ValidateCommand(const char* name, const char* arg, const char* commandText);
  u32 RunCommand(const char* name, const char* arg, const char* commandText);
  // An open script file being read.
  struct SCRIPT_READER {
    FILE* file = nullptr;
    u32 lineNumber = 0;       // physical line last read, from 1
    bool lineTooLong = false; // it is longer than FE_LINE_CHARS: its rest was read past
  };
  // Next command line of an open script (name buffer FE_NAME_BUFFER bytes, argument
  // and command text FE_LINE_CHARS + 1); false at its end. A line too long comes with
  // what the buffers hold of it (an empty name when that is all blanks).
  bool ReadScriptLine(SCRIPT_READER& script, char* nameBuffer, char* argBuffer,
                      bool* hasArgument, char* commandText);

  // Commands that read the table.
  u32 CmdHelp(const char* arg);
  u32 CmdValidate(const char* arg);

  // Commands of the drivers.
  u32 CmdScriptFile(const char* arg);
  u32 CmdEcho(const char* arg);
  u32 CmdLogCommands(const char* arg);
  u32 CmdExit(const char* arg);

  // File, time and attribute commands and the listing.
  u32 CmdVersion(const char* arg);
  u32 CmdRecursive(const char* arg);
  u32 CmdMkdir(const char* arg);
  u32 CmdRmdir(const char* arg);
  u32 CmdDeleteTree(const char* arg);
  u32 CmdDelete(const char* arg);
  u32 CmdCopy(const char* arg);
  u32 CmdRename(const char* arg);
  u32 CmdMove(const char* arg);
  u32 CmdTouch(const char* arg);
  u32 CmdTouchAccess(const char* arg);
  u32 CmdTouchCreate(const char* arg);
  u32 CmdAttributes(const char* arg);
  u32 CmdList(const char* arg);
  u32 CmdUseOsCalls(const char* arg);
  u32 CmdOverwrite(const char* arg);

  // The common path step of the file commands: resolves arg into path (a
  // FE_PATH_BUFFER-byte buffer) and *record. 0 to go on (partition found, unknown
  // drive letter or plain path); 4 "Unable to access %s" for a partition that is
  // not there; any other code as the resolver reported it.
  u32 ResolveArgument(const char* arg, u32 flags, PART_INFO** record, char* path);
  // The start of the one-path commands (mkdir, rmdir, delete, delete-tree): the
  // argument unquoted into typed (FE_LINE_CHARS + 1 bytes) and refused when empty
  // ("No directory specified to %s command" with the command's name), the engine
  // started, the path resolved as ResolveArgument does. *arg is the typed argument.
  u32 StartPathCommand(const char* argument, const char* command, char* typed, const char** arg,
                       PART_INFO** record, char* path);
  // copy and move share everything but their words and flags.
  u32 CopyOrMove(const char* arg, bool move);
  // After a copy, move or delete of a pattern: a warning when it did nothing and
  // matches no entry.
  void WarnIfNoMatch(const char* path, PART_INFO* pi, u32 flags, const char* typed);
  // touch, touch-access and touch-create: which stamp, 0 creation, 1 last access,
  // 2 modification.
  u32 TouchCommand(const char* arg, u32 stamp);

  // The listing (one row, the header line with none, the totals line).
  u32 ListFile(LIST_RECORD* record, const char* fullPath, PART_INFO* partition);

  // Status counters of the operation under way.
  void ClearCounters();
  // isFile: 1 a file, 0 a directory, FE_FAILED_SEARCH a directory that could not be
  // searched (the tree's count stopped there), FE_FAILED_TOO_LONG the source of an
  // item whose path is too long for its target.
  void SetFailedItem(const char* path, u8 isFile);
  const char* GetFailedItem(u8* isFile) const;
  // The status line cleared, then with a word "%s-> Directories:%d, Files:%d" and
  // the ending that the result code calls for.
  void PrintTotals(u32 code, const char* word);
  // The listing's status line.
  void PrintListProgress(const char* path, u64 total, u64 done, const char* extra);
  // Time since the application object was made; answers the length.
  u32 ElapsedText(char* buffer, u32 size);

  u8 recursive = 0;
  u32 overwriteMode = 1;
  u8* listBuffer = nullptr;
  char* failedPath = nullptr;
  u8 failedIsFile = 0;
  u32 sourceFlags = 0;
  u32 destFlags = 0;
  u32 filesDone = 0;
  u32 dirsDone = 0;
  u64 bytesDone = 0;
  // A tree deletion or move runs: the file layer reports each file it deletes
  // for the tree (16, or 4 moved) and once more as a plain deletion (8), which is
  // then neither printed nor counted.
  u8 inTreeOperation = 0;
  // A tree entry's long name as shown, while it is copied under its short name.
  std::string shortNameOf;
  u32 scriptDepth = 0;   // script files running inside each other
};
