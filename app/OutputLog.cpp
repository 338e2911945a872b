#include "app/OutputLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/Parsing.h"
#include "engine/core/CodePage.h"
#include "engine/core/ZkFormat.h"
#include "platform/Console.h"
#include "platform/Files.h"

namespace {

void CopyText(char* dst, u32 size, const char* src) {
  if (!src) src = "";
  size_t n = std::strlen(src);
  if (n > size - 1) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// A path the program holds in its code page, as the host names it (UTF-8).
std::string HostName(const char* path) { return platform::AnsiToUtf8(path); }

// The runtime library's ctime text of now (it ends in a line end).
std::string CtimeNow() {
  time_t now = time(nullptr);
  char text[64];
  if (!ctime_r(&now, text)) return "\n";
  return text;
}

// On a terminal every piece is shown at once. Redirected, stdout stays fully
// buffered and is flushed between commands (before a script line is read or a
// script opened, which may wait) and at exit; with the debug output on stderr it
// is flushed after every piece, so the two streams keep their order.
bool FlushEachPiece() {
  // Both are read once: the answer is asked for every printed piece.
  static const bool each = [] {
    if (isatty(STDOUT_FILENO)) return true;
    const char* debug = std::getenv("ZK_DEBUG_OUTPUT");
    return debug && std::strcmp(debug, "1") == 0;
  }();
  return each;
}

}  // namespace

OUTPUT_LOG::OUTPUT_LOG(const char* programPath) : redraws(isatty(STDOUT_FILENO) ? 1 : 0) {
  if (!programPath || !*programPath) {
    CopyText(programName, sizeof programName, "THIS-EXE");
    return;
  }
  // The last element, split at "\" as well as at "/".
  const char* name = programPath;
  for (const char* p = programPath; *p; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  CopyText(programName, sizeof programName, platform::TypedText(name).c_str());
  size_t n = std::strlen(programName);
  if (n > 4 && (std::strcmp(programName + n - 4, ".exe") == 0 ||
                std::strcmp(programName + n - 4, ".EXE") == 0)) {
    programName[n - 4] = 0;
  }
}

OUTPUT_LOG::~OUTPUT_LOG() {
  std::fflush(stdout);
  CloseFiles();
  ClearExcludeLists();
}

void OUTPUT_LOG::ClearStatusLine() {
  // "%79s\r" of an empty text.
  static const char kClear[] =
      "                                                                               \r";
  static_assert(sizeof kClear == 81, "79 blanks and a carriage return");
  std::fwrite(kClear, 1, sizeof kClear - 1, stdout);
}

void OUTPUT_LOG::FlushConsole() { std::fflush(stdout); }

void OUTPUT_LOG::Emit(u32 how, const char* format, va_list args) {
  va_list forHook;
  va_copy(forHook, args);
  // Formatted once into the stack when it fits (nearly always), else to its length.
  char line[512];
  va_list again;
  va_copy(again, args);
  const int n = ZkVFormat(line, sizeof line, format, args);
  std::string longer;
  const char* text = line;
  size_t length = n > 0 ? static_cast<size_t>(n) : 0;
  if (length >= sizeof line) {
    longer = ZkVFormatString(format, again);
    text = longer.data();
    length = longer.size();
  }
  va_end(again);
  // A byte from 0x80 only the console's form can show.
  if (CpHasHighBytes(text, length)) {
    longer = platform::ConsoleText(std::string(text, length));
    text = longer.data();
    length = longer.size();
  }
  if (how & OUT_HOLD) {
    // Written with the next piece that is not held.
    heldText.append(text, length);
    heldHow |= how & OUT_CLEAR;
    if (printHook) printHook(format, forHook);
    va_end(forHook);
    return;
  }
  Put(how, text, length);
  if (printHook) printHook(format, forHook);
  va_end(forHook);
}

void OUTPUT_LOG::PrintRowText(const char* text, size_t length) {
  Put(OUT_LOG | OUT_CONSOLE | OUT_CLEAR | OUT_NEWLINE, text, length);
}

void OUTPUT_LOG::Put(u32 how, const char* text, size_t length) {
  if (!heldText.empty()) {
    heldText.append(text, length);
    how |= heldHow;
    text = heldText.data();
    length = heldText.size();
  }
  bool console = (how & OUT_CONSOLE) && (consoleOn || (how & OUT_FORCED));
  if ((how & OUT_LOG) && logFile) {
    std::fputs(text, logFile);
    if (how & OUT_NEWLINE) std::fputc('\n', logFile);
    std::fflush(logFile);
  }
  // Off a terminal only the lines that stay are written: no status line, no clear.
  const bool redraw = !(how & OUT_LOG) && (length == 0 || text[length - 1] != '\n');
  if (console && (how & OUT_ERROR)) {
    if ((how & OUT_CLEAR) && redraws) ClearStatusLine();
    std::fflush(stdout);
    // One write for the line and its end, so that output merged with standard
    // output (2>&1) never splits it.
    std::string whole(text);
    if (how & OUT_NEWLINE) whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
  } else if (console && (redraws || !redraw)) {
    if ((how & OUT_CLEAR) && redraws) ClearStatusLine();
    std::fputs(text, stdout);
    if (how & OUT_NEWLINE) std::fputc('\n', stdout);
    if (FlushEachPiece()) std::fflush(stdout);
  }
  heldText.clear();
  heldHow = 0;
}

#define FE_EMIT(how)          \
  va_list args;               \
  va_start(args, format);     \
  Emit((how), format, args);  \
  va_end(args)

void OUTPUT_LOG::PrintLine(const char* format, ...) {
  FE_EMIT(OUT_LOG | OUT_CONSOLE | OUT_CLEAR | OUT_NEWLINE);
}
void OUTPUT_LOG::PrintBegin(const char* format, ...) { FE_EMIT(OUT_LOG | OUT_CONSOLE | OUT_CLEAR); }
void OUTPUT_LOG::PrintMore(const char* format, ...) { FE_EMIT(OUT_LOG | OUT_CONSOLE); }
void OUTPUT_LOG::PrintEnd(const char* format, ...) { FE_EMIT(OUT_LOG | OUT_CONSOLE | OUT_NEWLINE); }
void OUTPUT_LOG::PrintRowBegin(const char* format, ...) {
  FE_EMIT(OUT_LOG | OUT_CONSOLE | OUT_CLEAR | OUT_HOLD);
}
void OUTPUT_LOG::PrintRowMore(const char* format, ...) { FE_EMIT(OUT_LOG | OUT_CONSOLE | OUT_HOLD); }
void OUTPUT_LOG::PrintStatus(const char* format, ...) { FE_EMIT(OUT_CONSOLE | OUT_CLEAR); }
void OUTPUT_LOG::PrintStatusForced(const char* format, ...) {
  FE_EMIT(OUT_CONSOLE | OUT_CLEAR | OUT_FORCED);
}
void OUTPUT_LOG::PrintRawForced(const char* format, ...) { FE_EMIT(OUT_CONSOLE | OUT_FORCED); }
void OUTPUT_LOG::PrintErrorLine(const char* format, ...) {
  FE_EMIT(OUT_LOG | OUT_CONSOLE | OUT_CLEAR | OUT_NEWLINE | OUT_ERROR);
}
void OUTPUT_LOG::PrintErrorForced(const char* format, ...) {
  FE_EMIT(OUT_CONSOLE | OUT_CLEAR | OUT_FORCED | OUT_ERROR);
}

u32 OUTPUT_LOG::ErrorMessage(u32 code, const char* format, ...) {
  // Whole, however long: a message may name paths as long as a host or an ext2 volume
  // takes them, and its words (such as "length is too long") come after them.
  va_list args;
  va_start(args, format);
  const std::string text = ZkVFormatString(format, args);
  va_end(args);
  const char* message = text.c_str();
  if (firstError == 0) {
    firstError = code;
    if (errorFile) {
      std::fprintf(errorFile, "%u\nError %u: %s", code, code,
                   platform::ConsoleText(message).c_str());
      std::fclose(errorFile);
      errorFile = nullptr;
    }
  }
  u8 saved = consoleOn;
  consoleOn = 1;
  PrintErrorLine("Error %u: %s", code, message);
  if (errorHook) errorHook(code, errorHookUser);
  consoleOn = saved;
  return code;
}

const char* OUTPUT_LOG::CommandName(const char* defaultName) const {
  return currentCommand[0] ? currentCommand : defaultName;
}

void OUTPUT_LOG::SetCurrentCommand(const char* name) {
  // Between commands: what the last one printed is out before the next may wait.
  std::fflush(stdout);
  CopyText(currentCommand, sizeof currentCommand, name);
}

void OUTPUT_LOG::SetPrintHook(OUTPUT_PRINT_HOOK hook, bool (*takes)()) {
  printHook = hook;
  printHookTakes = hook ? takes : nullptr;
}

bool OUTPUT_LOG::StatusSeen(bool forced) const {
  if ((consoleOn || forced) && redraws) return true;
  if (printHook && (!printHookTakes || printHookTakes())) return true;
  return !heldText.empty();
}

void OUTPUT_LOG::SetErrorHook(OUTPUT_ERROR_HOOK hook, void* user) {
  errorHook = hook;
  errorHookUser = user;
}

void OUTPUT_LOG::PrintUsage() {
  std::fprintf(stdout, "Usage:\n\t%s <cmds>\nuse /help for more details\n",
               platform::ConsoleText(programName).c_str());
  std::fflush(stdout);
}

void OUTPUT_LOG::WriteLogClosing() {
  if (!logFile) return;
  std::fprintf(logFile, "Log file closed: %s\n", CtimeNow().c_str());
  std::fclose(logFile);
  logFile = nullptr;
}

void OUTPUT_LOG::CloseFiles() {
  WriteLogClosing();
  if (errorFile) {
    // Still open: no error since it was opened, so no error file is left. Only the
    // regular file opened is removed: never a device such as /dev/null, nor what
    // the name has come to stand for since.
    struct stat opened {}, named {};
    const std::string host = HostName(errorFilePath);
    const bool regular = fstat(fileno(errorFile), &opened) == 0 && S_ISREG(opened.st_mode) &&
                         lstat(host.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
                         named.st_ino == opened.st_ino;
    std::fclose(errorFile);
    errorFile = nullptr;
    if (regular) std::remove(host.c_str());
  }
}

u32 OUTPUT_LOG::CmdLogFile(const char* arg) {
  if (!arg) return ErrorMessage(ZK_STATUS_955, "Log command requires an argument");
  WriteLogClosing();
  if (!*arg) return ZK_OK;
  char path[FE_LINE_CHARS + 1];
  StripEnclosingQuotes(arg, path, sizeof path);
  logFile = std::fopen(HostName(path).c_str(), "w");
  if (!logFile) return ErrorMessage(ZK_LOG_FILE_OPEN, "Unable to open log file \"%s\"", path);
  std::fprintf(logFile, "Log file created: %s\n", CtimeNow().c_str());
  std::fflush(logFile);
  return ZK_OK;
}

u32 OUTPUT_LOG::CmdErrorFile(const char* arg) {
  if (!arg) return ErrorMessage(ZK_STATUS_955, "Error-File command requires an argument");
  char path[FE_LINE_CHARS + 1];
  StripEnclosingQuotes(arg, path, sizeof path);
  if (std::strlen(path) > FE_PATH_CHARS) {
    return ErrorMessage(ZK_ERROR_FILE, "Name of Error file is too long (%s)", path);
  }
  if (errorFile) {
    // Replaced before any error: the earlier file stays as it is.
    std::fclose(errorFile);
    errorFile = nullptr;
  }
  CopyText(errorFilePath, sizeof errorFilePath, path);
  if (!errorFilePath[0]) return ZK_OK;
  errorFile = std::fopen(HostName(errorFilePath).c_str(), "w");
  if (!errorFile) return ErrorMessage(ZK_ERROR_FILE, "Unable to open Error file \"%s\"", path);
  return ZK_OK;
}

u32 OUTPUT_LOG::CmdSilent(const char* arg) {
  if (!arg) {
    consoleOn = 0;
    return ZK_OK;
  }
  if (!*arg) return ErrorMessage(ZK_STATUS_955, "Silent command must specify yes/no");
  u8 yes = 0;
  if (ParseYesNo(arg, &yes) != 0) {
    return ErrorMessage(ZK_STATUS_955, "\"%s\" is not a valid argument for Silent command",
                        arg);
  }
  consoleOn = yes ? 0 : 1;
  return ZK_OK;
}

u32 OUTPUT_LOG::CmdIgnoreErrors(const char* arg) {
  if (!arg) {
    stopOnError = 0;
    return ZK_OK;
  }
  if (!*arg) {
    return ErrorMessage(ZK_STATUS_955, "Ignore-Errors command must specify yes/no");
  }
  u8 yes = 0;
  if (ParseYesNo(arg, &yes) != 0) {
    return ErrorMessage(ZK_STATUS_955,
                        "\"%s\" is not a valid argument for Ignore-Errors command", arg);
  }
  stopOnError = yes ? 0 : 1;
  return ZK_OK;
}

void OUTPUT_LOG::SetTypedWords(const char* argument, std::vector<std::string> words) {
  typedArgument = argument;
  typedWords = argument ? std::move(words) : std::vector<std::string>{};
}

const char* OUTPUT_LOG::UnquotedArgument(const char* arg, char* buffer, u32 size) const {
  if (arg && arg == typedArgument && typedWords.size() == 1 && buffer && size > 0) {
    std::size_t n = typedWords[0].size() < size - 1 ? typedWords[0].size() : size - 1;
    std::memcpy(buffer, typedWords[0].data(), n);
    buffer[n] = 0;
    return buffer;
  }
  return ::UnquotedArgument(arg, buffer, size);
}

u32 OUTPUT_LOG::SplitPathArguments(const char* text, char* first, char* rest, u32 size) {
  if (!text || !first || !rest || size == 0 || text != typedArgument || typedWords.empty()) {
    return SplitArguments(text, first, rest, size);
  }
  first[0] = 0;
  rest[0] = 0;
  // Each shell word is one argument: no blank, comma or quote inside it splits it.
  const std::string& word = typedWords[0];
  if (word.size() + 3 > size) {
    return ErrorMessage(ZK_STATUS_955, "Argument is too long");
  }
  if (word.empty()) {
    return ErrorMessage(ZK_STATUS_955, "No argument before the comma \"%s\"", text);
  }
  std::memcpy(first, word.c_str(), word.size() + 1);
  if (typedWords.size() == 2) {
    if (typedWords[1].size() + 2 > size) {
      first[0] = 0;
      return ErrorMessage(ZK_STATUS_955, "Argument is too long");
    }
    std::memcpy(rest, typedWords[1].c_str(), typedWords[1].size() + 1);
    return ZK_OK;
  }
  // Several words after the first: the rest as the text carries them.
  std::string after;
  for (std::size_t i = 1; i < typedWords.size(); ++i) {
    if (i > 1) after += ' ';
    after += QuotedWord(typedWords[i]);
  }
  return SplitRest(text, after.c_str(), rest, size);
}

u32 OUTPUT_LOG::SplitArguments(const char* text, char* first, char* rest, u32 size) {
  if (!text || !first || !rest || size == 0) {
    return ErrorMessage(ZK_STATUS_955, "Internal Argument error");
  }
  first[0] = 0;
  rest[0] = 0;
  const char* p = text;
  char quote = 0;
  if (*p == '"' || *p == '\'') quote = *p++;
  u32 n = 0;
  for (;; ++p) {
    char c = *p;
    if (!c) break;
    if (quote) {
      if (c == quote) {
        quote = 0;
        continue;
      }
    } else if (c == ' ' || c == '\t' || c == ',') {
      break;
    }
    if (n + 3 >= size) {
      first[0] = 0;
      return ErrorMessage(ZK_STATUS_955, "Argument is too long");
    }
    first[n++] = c;
  }
  first[n] = 0;
  if (quote) {
    return ErrorMessage(ZK_STATUS_955, "Matching %c not found in \"%s\"", quote, text);
  }
  if (n == 0) {
    return ErrorMessage(ZK_STATUS_955, "No argument before the comma \"%s\"", text);
  }
  return SplitRest(text, p, rest, size);
}

// The rest of an argument from p on: separators skipped, then everything, one
// quotation removed.
u32 OUTPUT_LOG::SplitRest(const char* text, const char* p, char* rest, u32 size) {
  char quote = 0;
  while (*p == ' ' || *p == '\t' || *p == ',') ++p;
  if (*p == '"' || *p == '\'') quote = *p++;
  u32 n = 0;
  for (; *p; ++p) {
    if (quote && *p == quote) {
      quote = 0;
      continue;
    }
    if (n + 3 > size) {
      rest[0] = 0;
      return ErrorMessage(ZK_STATUS_955, "Argument is too long");
    }
    rest[n++] = *p;
  }
  rest[n] = 0;
  if (quote) {
    return ErrorMessage(ZK_STATUS_955, "Matching %c not found in \"%s\"", quote, text);
  }
  return ZK_OK;
}
