// The one place through which the front end writes anything: console, log file,
// error file, and the error reporter whose first code becomes the exit status.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "app/FrontEndCodes.h"
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Formats are fixed texts of the program, checked by the compiler; user text only
// ever travels as an argument. They are written by the engine's formatter, so they
// keep to the conversions both agree on (no %l or %I64 forms).
#define FE_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// The exclude tests as the file-access layer calls them; user is the OUTPUT_LOG.
// A path whose second character is ":" is compared also without that prefix.
bool FileExcludeCallback(const char* path, u32 attributes, u64 size, u64 creation, u64 access,
                         u64 modification, void* user);
bool DirExcludeCallback(const char* path, void* user);

// Receives every printed piece (format and its arguments).
using OUTPUT_PRINT_HOOK = void (*)(const char* format, va_list args);
// Called after every error message with its code.
using OUTPUT_ERROR_HOOK = void (*)(u32 code, void* user);

class OUTPUT_LOG {
 public:
  explicit OUTPUT_LOG(const char* programPath);
  virtual ~OUTPUT_LOG();
  OUTPUT_LOG(const OUTPUT_LOG&) = delete;
  OUTPUT_LOG& operator=(const OUTPUT_LOG&) = delete;

  void PrintLine(const char* format, ...) FE_PRINTF(2, 3);
  void PrintBegin(const char* format, ...) FE_PRINTF(2, 3);
  void PrintMore(const char* format, ...) FE_PRINTF(2, 3);
  void PrintEnd(const char* format, ...) FE_PRINTF(2, 3);
  // As PrintBegin and PrintMore, but the text waits for the next piece that is not
  // held (the PrintEnd of the row), so that a row reaches the log and the console in
  // one write; the print hook still gets every piece as it comes.
  void PrintRowBegin(const char* format, ...) FE_PRINTF(2, 3);
  void PrintRowMore(const char* format, ...) FE_PRINTF(2, 3);
  // A row's text whole (terminated, no line end), written as PrintRowBegin, the
  // PrintRowMore pieces and the PrintEnd of its pieces would write them: only while
  // no print hook takes the pieces, and only for text without bytes from 0x80 (the
  // pieces' console form is then the text itself).
  bool RowAtOnce() const { return !printHook || (printHookTakes && !printHookTakes()); }
  void PrintRowText(const char* text, size_t length);
  void PrintStatus(const char* format, ...) FE_PRINTF(2, 3);
  void PrintStatusForced(const char* format, ...) FE_PRINTF(2, 3);
  void PrintRawForced(const char* format, ...) FE_PRINTF(2, 3);
  // Error reports: as PrintLine and PrintStatusForced, but to standard error, after
  // the status line is cleared and standard output flushed, so a terminal keeps the
  // order and a redirected standard output holds no error.
  void PrintErrorLine(const char* format, ...) FE_PRINTF(2, 3);
  void PrintErrorForced(const char* format, ...) FE_PRINTF(2, 3);

  // The error reporter: answers code.
  u32 ErrorMessage(u32 code, const char* format, ...) FE_PRINTF(3, 4);

  const char* CommandName(const char* defaultName) const;
  void SetCurrentCommand(const char* name);
  // takes (may be none: always): whether the hook does anything with the text now,
  // so that a status line no one sees need not be made.
  void SetPrintHook(OUTPUT_PRINT_HOOK hook, bool (*takes)() = nullptr);
  // Whether a status line (console only, drawn with a carriage return) reaches
  // anyone now: a console that redraws, a print hook that takes it, or a held row
  // that it would release. forced: as PrintStatusForced.
  bool StatusSeen(bool forced) const;
  void SetErrorHook(OUTPUT_ERROR_HOOK hook, void* user);
  void PrintUsage();
  void CloseFiles();
  // Writes out console text still held in the stdout buffer.
  void FlushConsole();

  // Splits an argument into its first word and the rest (quotes removed);
  // 0, or 955 after reporting.
  u32 SplitArguments(const char* text, char* first, char* rest, u32 size);
  // As SplitArguments, for an argument of paths: when the text is the command
  // line's, its first shell word is the first path whole, and the rest is the second
  // whole when it is one word, whatever blanks, commas or quotes they hold.
  u32 SplitPathArguments(const char* text, char* first, char* rest, u32 size);
  // The shell words that make up `argument` (the driver's own buffer, as the
  // command gets it); none (nullptr) when the text is not the command line's.
  void SetTypedWords(const char* argument, std::vector<std::string> words);
  // The free UnquotedArgument, with a command line's one word taken whole.
  const char* UnquotedArgument(const char* arg, char* buffer, u32 size) const;

  // Command handlers.
  u32 CmdErrorFile(const char* arg);
  u32 CmdLogFile(const char* arg);
  u32 CmdSilent(const char* arg);
  u32 CmdIgnoreErrors(const char* arg);
  u32 CmdExcludeDir(const char* arg);
  u32 CmdExcludeFile(const char* arg);
  u32 CmdExcludeWildcard(const char* arg);
  u32 CmdExcludeAttributes(const char* arg);
  u32 CmdExcludeNone(const char* arg);

  // Exclude tests; prefixLength characters of the path may be left out when it
  // is compared with the path entries.
  bool IsDirExcluded(const char* path, u32 prefixLength) const;
  bool IsFileExcluded(const char* path, u32 attributes, u32 prefixLength) const;
  void ClearExcludeLists();

  const char* ProgramName() const { return programName; }
  u32 FirstError() const { return firstError; }

  u8 consoleOn = 1;
  // 1 when the console is a terminal: status lines, progress and their clears are
  // drawn (with carriage returns); else only the lines that stay are written.
  u8 redraws;
  u8 stopOnError = 1;
  u8 usageOn = 1;
  u32 firstError = 0;
  char programName[FE_PATH_CHARS + 1] = {};
  FILE* logFile = nullptr;
  FILE* errorFile = nullptr;
  char errorFilePath[FE_PATH_CHARS + 1] = {};
  OUTPUT_PRINT_HOOK printHook = nullptr;   // none: the no-op
  bool (*printHookTakes)() = nullptr;      // none: the hook takes every piece
  OUTPUT_ERROR_HOOK errorHook = nullptr;
  void* errorHookUser = nullptr;
  char currentCommand[FE_PATH_CHARS + 1] = {};

  // Exclude lists: newest entry first.
  struct EXCLUDE_NODE {
    EXCLUDE_NODE* next;
    char* text;
    // An entry that begins with a partition name: that partition, and the length
    // of the name up to its ":" (none and 0 for any other entry).
    PART_INFO* partition = nullptr;
    u32 prefixLength = 0;
  };
  PART_INFO* excludePartition = nullptr;   // whose paths the tests are asked about
  EXCLUDE_NODE* excludedDirs = nullptr;
  EXCLUDE_NODE* excludedFiles = nullptr;
  EXCLUDE_NODE* excludedMasks = nullptr;
  u32 attrMustBeSet = 0;
  u32 attrNamed = 0;

 private:
  enum : u32 {
    OUT_LOG = 0x1,        // the text goes to the log file
    OUT_CONSOLE = 0x2,    // the text goes to the console when it is on
    OUT_CLEAR = 0x4,      // clear the status line on the console first
    OUT_NEWLINE = 0x8,    // a line end follows (log and console only)
    OUT_FORCED = 0x10,    // console on for this call
    OUT_HOLD = 0x20,      // kept for the next piece that is not held
    OUT_ERROR = 0x40,     // the console part goes to standard error
  };
  const char* typedArgument = nullptr;
  std::vector<std::string> typedWords;
  u32 SplitRest(const char* text, const char* p, char* rest, u32 size);
  std::string heldText;   // held pieces, in console form
  u32 heldHow = 0;        // OUT_CLEAR when a held piece asked for it
  void Emit(u32 how, const char* format, va_list args);
  // The text of a piece that is not held, in console form, after the held ones.
  void Put(u32 how, const char* text, size_t length);
  void ClearStatusLine();
  void WriteLogClosing();
};
