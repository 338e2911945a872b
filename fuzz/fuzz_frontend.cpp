// Front-end text: the input as a command line (one word a line), as a script
// (read from memory), and as a message text. Every command is looked up and its
// argument split and parsed as yes/no, number and quoted text, never run; the
// words of `engine` are parsed as engine switches on a set of their own, never
// acted on. Message texts go through the %1-%4 substitution, the printf-style
// formatter with kinded arguments and the engine-text formatter.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/CommandApp.h"
#include "app/FrontEndApp.h"
#include "app/FrontEndCodes.h"
#include "app/Parsing.h"
#include "engine/core/CodePage.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/core/ZkFormat.h"
#include "fuzz/FuzzSupport.h"

namespace {

class LookupOnlyApp : public COMMAND_APP {
 public:
  LookupOnlyApp() : OUTPUT_LOG("zkaccess"), COMMAND_APP("zkaccess") {}
  u32 Execute(u32 i, const char* arg) override {
    ParseArgument(GetLongName(i), arg);
    return ZK_OK;
  }

 private:
  void ParseArgument(const char* command, const char* arg) {
    if (!arg) return;
    u8 yes = 0;
    (void)ParseYesNo(arg, &yes);
    u32 n32 = 0;
    u64 n64 = 0;
    (void)ParseNumber(arg, &n32);
    (void)ParseNumber64(arg, &n64);
    std::vector<char> stripped(std::strlen(arg) + 1);
    StripEnclosingQuotes(arg, stripped.data(), static_cast<u32>(stripped.size()));
    u32 prefix = 0;
    (void)NamePartAndPrefix(arg, &prefix);
    (void)LastPathElement(arg);
    (void)WildcardMatchName("Some File.TXT", arg);

    // The argument splitter, word by word, as the file and engine commands use it.
    std::vector<std::string> words;
    std::string rest = arg;
    std::vector<char> first(FE_LINE_CHARS + 1), remaining(FE_LINE_CHARS + 1);
    while (!rest.empty() && words.size() < 64) {
      if (SplitArguments(rest.c_str(), first.data(), remaining.data(), FE_LINE_CHARS + 1) != ZK_OK)
        return;
      words.emplace_back(first.data());
      if (std::strcmp(remaining.data(), rest.c_str()) == 0) break;
      rest = remaining.data();
    }
    if (command && std::strcmp(command, "engine") == 0) ParseSwitches(words);
  }

  static void ParseSwitches(const std::vector<std::string>& words) {
    std::vector<std::string> texts{"zkaccess"};
    for (const auto& w : words) texts.push_back("/" + w);
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    SWITCH_SET set;
    u32 rc = 0;
    if (char* message = set.Parse(static_cast<u32>(argv.size()), argv.data(), &rc, 0))
      std::free(message);
  }
};

void CommandLine(const std::string& input) {
  std::vector<std::string> words{"zkaccess"};
  size_t at = 0;
  while (at <= input.size() && words.size() < 64) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    words.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  LookupOnlyApp app;
  (void)app.RunCommandLine(static_cast<int>(argv.size()), argv.data());
}

void Script(const uint8_t* data, size_t size) {
  if (!size) return;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return;
  LookupOnlyApp app;
  COMMAND_APP::SCRIPT_READER script;
  script.file = f;
  std::vector<char> name(FE_NAME_BUFFER), arg(FE_LINE_CHARS + 1), text(FE_LINE_CHARS + 1);
  bool hasArg = false;
  for (int lines = 0; lines < 256 &&
                      app.ReadScriptLine(script, name.data(), arg.data(), &hasArg, text.data());
       ++lines) {
    if (app.ValidateCommand(name.data(), hasArg ? arg.data() : nullptr, text.data()) == ZK_OK)
      (void)app.RunCommand(name.data(), hasArg ? arg.data() : nullptr, text.data());
  }
  std::fclose(f);
}

void Messages(const std::string& text) {
  (void)FormatString(nullptr, text.c_str(), "one", "two", nullptr, "four");
  (void)FormatString(nullptr, text.c_str(), nullptr);
  static const u16 wide[] = {'w', 'i', 'd', 'e', 0};
  const ZK_ARG args[] = {ZK_ARG(u32{1234}), ZK_ARG("text"), ZK_ARG(u64{1} << 40), ZK_ARG(-2.5),
                         ZK_ARG(wide)};
  char out[300];
  for (u32 count = 0; count <= 5; ++count) {
    bool fitted = false;
    (void)ZkFormatArgs(out, sizeof out, text.c_str(), args, count, &fitted);
    (void)ZkFormatArgs(out, 8, text.c_str(), args, count, &fitted);
  }
  FormatEngineText(text.c_str(), 2, u"12", u"a text", out, sizeof out);
  FormatEngineText(text.c_str(), 1, u"4294967296", nullptr, out, sizeof out);
  char number[32];
  FormatNumber(text.size() * 1000003ull, number, static_cast<u32>(text.size() % 32));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkfuzz::InitWithEngineGlobals();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  CommandLine(input);
  Script(data, size);
  Messages(input.substr(0, input.find('\0')));
  return 0;
}
