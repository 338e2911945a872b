#include "app/CommandApp.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/Parsing.h"
#include "app/StatusDisplay.h"
#include "engine/fileaccess/FileAccess.h"
#include "platform/Console.h"
#include "platform/Files.h"

namespace {

// The file-access layer passes its 64-bit values in halves and knows no file size
// in its exclude test; these adapt its calls to the front end's callbacks.
ZKSTATUS StatusAdapter(u32 event, const char* path, u32 doneLow, u32 doneHigh, u32 totalLow,
                       u32 totalHigh, void* user) {
  return UpdateStatus(event, path, (static_cast<u64>(doneHigh) << 32) | doneLow,
                      (static_cast<u64>(totalHigh) << 32) | totalLow, user);
}

u8 FileExcludeAdapter(const char* path, u32 attributes, u64 creation, u64 lastAccess,
                      u64 modification, void* user) {
  return FileExcludeCallback(path, attributes, 0, creation, lastAccess, modification, user) ? 1 : 0;
}

u8 DirExcludeAdapter(const char* path, void* user) { return DirExcludeCallback(path, user) ? 1 : 0; }

// The longest argument and script line, as the refusals write it.
std::string LineLimitText() {
  char text[16];
  FormatNumber(FE_LINE_CHARS, text, sizeof text);
  return text;
}

void CopyCut(char* dst, size_t size, const char* src) {
  size_t n = std::strlen(src);
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

COMMAND_APP::COMMAND_APP(const char* programPath)
    : COMMAND_APP(programPath, g_commandEntries, COMMAND_COUNT) {}

COMMAND_APP::COMMAND_APP(const char* programPath, COMMAND_ENTRY* table, u32 entryCount)
    : OUTPUT_LOG(programPath), LIST_OPTIONS(), COMMAND_TABLE(table, entryCount, this),
      ENGINE_CONTROL() {
  zkFileSetStatusCallback(StatusAdapter, this);
  zkFileSetFileExcludeCallback(FileExcludeAdapter, static_cast<OUTPUT_LOG*>(this));
  zkFileSetDirExcludeCallback(DirExcludeAdapter, static_cast<OUTPUT_LOG*>(this));
}

COMMAND_APP::~COMMAND_APP() {
  zkFileSetStatusCallback(nullptr, nullptr);
  zkFileSetFileExcludeCallback(nullptr, nullptr);
  zkFileSetDirExcludeCallback(nullptr, nullptr);
  delete[] listBuffer;
  listBuffer = nullptr;
  std::free(failedPath);
  failedPath = nullptr;
}

u32 COMMAND_APP::PollAbort() { return CheckAbort(); }

u32 COMMAND_APP::ExecuteCommand(const char* name, const char* arg, const char* commandText) {
  return RunCommand(name, arg, commandText);
}

u32 COMMAND_APP::ValidateCommand(const char* name, const char* /*arg*/, const char* commandText) {
  if (FindCommand(name) < 0) {
    return ErrorMessage(ZK_UNKNOWN_COMMAND, "Unknown command: \"%s\"", commandText);
  }
  return ZK_OK;
}

u32 COMMAND_APP::RunCommand(const char* name, const char* arg, const char* commandText) {
  s32 i = FindCommand(name);
  if (i < 0) return ErrorMessage(ZK_UNKNOWN_COMMAND, "Unknown command: \"%s\"", commandText);
  if (logCommands) PrintLine("Executing \"%s\"", commandText);
  ForgetNamedPartitions();
  return Execute(static_cast<u32>(i), arg);
}

namespace {

// A word is a command when it starts with "-", or with "/" followed by a name the
// table knows; any other "/" word is a host path.
bool IsCommandWord(const COMMAND_TABLE& table, const char* word) {
  if (word[0] == '-') return true;
  if (word[0] != '/') return false;
  char line[FE_LINE_CHARS + 1];
  CopyCut(line, sizeof line, word + 1);
  char name[FE_NAME_BUFFER];
  if (!ParseCommandLine(line, name, sizeof name, nullptr, 0, nullptr, nullptr)) return false;
  return table.FindCommand(name) != -1;
}

}  // namespace

u32 COMMAND_APP::RunCommandLine(int argc, const char* const* typedArgv) {
  if (argc <= 1) {
    if (usageOn) PrintUsage();
    return ZK_OK;
  }
  // The words as the program holds text: in its code page.
  std::vector<std::string> words(typedArgv, typedArgv + argc);
  std::vector<const char*> argv;
  for (std::string& w : words) {
    w = platform::TypedText(w);
    argv.push_back(w.c_str());
  }
  u32 lastResult = ZK_OK;
  for (int pass = 1; pass <= 2; ++pass) {
    if (pass == 2 && lastResult != ZK_OK) break;
    int i = 1;
    while (i < argc) {
      const char* word = argv[i];
      if (!IsCommandWord(*this, word)) {
        ErrorMessage(ZK_UNKNOWN_COMMAND, "Unknown command line argument \"%s\"", word);
        if (usageOn) PrintUsage();
        return ZK_UNKNOWN_COMMAND;
      }
      std::string text = word + 1;
      std::string typedText;  // the argument words as joined into text
      std::vector<std::string> typed;
      for (++i; i < argc && !IsCommandWord(*this, argv[i]); ++i) {
        const char* a = argv[i];
        const std::string joined = QuotedWord(a);
        text += ' ';
        text += joined;
        if (!typed.empty()) typedText += ' ';
        typedText += joined;
        typed.emplace_back(a);
        if (pass == 1) {
          char line[FE_LINE_CHARS + 1];
          CopyCut(line, sizeof line, a);
          char name[FE_NAME_BUFFER];
          if (ParseCommandLine(line, name, sizeof name, nullptr, 0, nullptr, nullptr) &&
              FindCommand(name) != -1) {
            PrintStatus("Warning: \"%s\" may be missing a leading \"-\" or \"/\"\n", a);
          }
        }
      }
      // The whole text is parsed, so that an argument too long to hold is seen and
      // refused rather than run cut; the messages quote it cut.
      char name[FE_NAME_BUFFER];
      char arg[FE_LINE_CHARS + 1];
      bool hasArg = false;
      bool tooLong = false;
      char* start = nullptr;
      const bool parsed = ParseCommandLine(text.data(), name, sizeof name, arg, sizeof arg,
                                           &hasArg, &start, &tooLong);
      char line[FE_LINE_CHARS + 1];
      CopyCut(line, sizeof line, parsed ? start : text.c_str());
      u32 rc;
      if (!parsed) {
        rc = ErrorMessage(ZK_UNKNOWN_COMMAND, "Unknown command: \"%s\"", line);
      } else if (pass == 1) {
        rc = ValidateCommand(name, hasArg ? arg : nullptr, line);
      } else if (tooLong) {
        rc = ErrorMessage(ZK_BAD_PARAMETER,
                          "The argument of command \"%s\" is longer than %s characters", name,
                          LineLimitText().c_str());
      } else {
        // The words themselves go with the text they make, so that none is split.
        if (hasArg && typedText == arg) SetTypedWords(arg, std::move(typed));
        rc = RunCommand(name, hasArg ? arg : nullptr, line);
        SetTypedWords(nullptr, {});
      }
      lastResult = rc;
      if (rc != ZK_OK) {
        if (stopOnError) {
          if (rc == ZK_CANCELED || rc == ZK_PROGRESS_SKIP) return firstError;
          PrintErrorForced("Aborting due to previous error\n");
          return rc;
        }
        if (rc == ZK_CANCELED) return firstError;
      }
      // Ctrl-C ends the run: in the first pass it also keeps the second from starting.
      if (PollAbort() != ZK_OK) return firstError;
    }
  }
  return firstError;
}

bool COMMAND_APP::ReadScriptLine(SCRIPT_READER& script, char* nameBuffer, char* argBuffer,
                                 bool* hasArgument, char* commandText) {
  char line[FE_LINE_CHARS + 1];
  for (;;) {
    // fgets ends its text in the last byte only when it filled the buffer (a NUL byte
    // read from the file would mislead strlen).
    line[sizeof line - 1] = 1;
    if (!std::fgets(line, sizeof line, script.file)) {
      if (std::ferror(script.file)) {
        ErrorMessage(ZK_FILE_READ_FAILED, "OS Read Error: %d", errno);
      }
      return false;
    }
    ++script.lineNumber;
    size_t n = std::strlen(line);
    // A line that fills the buffer fits only when its end (LF, CR LF or the file's end)
    // comes next. A longer one is one line, never pieces that each run: the rest is
    // read past, and the line is refused when it runs.
    script.lineTooLong = false;
    if (line[sizeof line - 1] == 0 && line[sizeof line - 2] != '\n') {
      int c = std::getc(script.file);
      if (c == '\r') c = std::getc(script.file);
      if (c != '\n' && c != EOF) {
        script.lineTooLong = true;
        while (c != '\n' && c != EOF) c = std::getc(script.file);
      }
    }
    // Line ends: LF or CR LF.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    // Never longer than the UTF-8 it came from.
    CopyCut(line, sizeof line, platform::TypedText(line).c_str());
    char* start = nullptr;
    if (ParseCommandLine(line, nameBuffer, FE_NAME_BUFFER, argBuffer, FE_LINE_CHARS + 1,
                         hasArgument, &start)) {
      CopyCut(commandText, FE_LINE_CHARS + 1, start);
      return true;
    }
    // Blanks that fill the buffer still lead to something: no comment, a line to refuse.
    if (script.lineTooLong && line[std::strspn(line, " \t\r\n\v\f")] == 0) {
      nameBuffer[0] = 0;
      commandText[0] = 0;
      return true;
    }
  }
}

u32 COMMAND_APP::CmdScriptFile(const char* arg) {
  if (!arg || !*arg) {
    return ErrorMessage(ZK_STATUS_955, "Script-File command requires an argument");
  }
  char path[FE_LINE_CHARS + 1];
  StripEnclosingQuotes(arg, path, sizeof path);
  // A script that runs itself, directly or through others, must end somewhere.
  if (scriptDepth >= FE_MAX_SCRIPT_DEPTH) {
    return ErrorMessage(ZK_SCRIPT_FILE_OPEN, "Script files nested too deeply (%s)", path);
  }
  SCRIPT_READER script;
  script.file = std::fopen(platform::AnsiToUtf8(path).c_str(), "r");
  struct stat st;
  if (script.file && (fstat(fileno(script.file), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(script.file);
    script.file = nullptr;
  }
  if (!script.file) {
    return ErrorMessage(ZK_SCRIPT_FILE_OPEN, "Unable to open Script file \"%s\"", path);
  }
  ++scriptDepth;
  u32 result = ZK_OK;
  char name[FE_NAME_BUFFER];
  char* argument = new char[FE_LINE_CHARS + 1];
  char* text = new char[FE_LINE_CHARS + 1];
  for (int pass = 1; pass <= 2; ++pass) {
    if (pass == 2) {
      if (result != ZK_OK) break;
      std::rewind(script.file);
      script.lineNumber = 0;
    }
    bool hasArg = false;
    while (ReadScriptLine(script, name, argument, &hasArg, text)) {
      const char* a = hasArg ? argument : nullptr;
      u32 rc;
      if (!script.lineTooLong) {
        rc = pass == 1 ? ValidateCommand(name, a, text) : RunCommand(name, a, text);
      } else if (pass == 1) {
        // Its name, when the line reached one, is looked up as any other.
        rc = name[0] ? ValidateCommand(name, nullptr, text) : u32{ZK_OK};
      } else if (name[0]) {
        rc = ErrorMessage(ZK_BAD_PARAMETER,
                          "The line of command \"%s\" is longer than %s characters", name,
                          LineLimitText().c_str());
      } else {
        rc = ErrorMessage(ZK_BAD_PARAMETER, "The line is longer than %s characters",
                          LineLimitText().c_str());
      }
      if (rc != ZK_OK) {
        if (rc == ZK_CANCELED) {
          PrintLine("\tCancelled by user while processing line %u in script file \"%s\"",
                    script.lineNumber, path);
          result = ZK_CANCELED;
          break;
        }
        PrintErrorLine("\tError occurred at line %u in script file \"%s\"", script.lineNumber, path);
        if (result == ZK_OK) result = rc;
        if (stopOnError) break;
      }
      u32 abort = PollAbort();
      if (abort != ZK_OK) {
        PrintLine("\tCancelled by user after processing line %u in script file \"%s\"",
                  script.lineNumber, path);
        result = abort;
        break;
      }
    }
    if (result == ZK_CANCELED) break;
  }
  delete[] argument;
  delete[] text;
  std::fclose(script.file);
  --scriptDepth;
  return result;
}

u32 COMMAND_APP::CmdEcho(const char* arg) {
  if (!arg) {
    PrintLine("%s", "");
    return ZK_OK;
  }
  char text[FE_LINE_CHARS + 1];
  const char* close = nullptr;
  if (arg[0] == '"' || arg[0] == '\'') close = std::strchr(arg + 1, arg[0]);
  if (close) {
    std::string joined(arg + 1, close);
    joined += close + 1;
    CopyCut(text, sizeof text, joined.c_str());
  } else {
    CopyCut(text, sizeof text, arg);
  }
  // The user's text is data, never a format.
  PrintLine("%s", text);
  return ZK_OK;
}

u32 COMMAND_APP::CmdLogCommands(const char* arg) {
  if (!arg) {
    logCommands = 1;
    return ZK_OK;
  }
  if (!*arg) {
    return ErrorMessage(ZK_STATUS_955, "Log-Commands command must specify yes/no");
  }
  u8 yes = 0;
  if (ParseYesNo(arg, &yes) != 0) {
    return ErrorMessage(ZK_STATUS_955,
                        "\"%s\" is not a valid argument for Log-Commands command", arg);
  }
  logCommands = yes;
  return ZK_OK;
}

u32 COMMAND_APP::CmdExit(const char* /*arg*/) {
  stopOnError = 1;
  return ZK_PROGRESS_SKIP;
}
