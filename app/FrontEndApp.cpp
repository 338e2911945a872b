/*
 * Answers the engine's callbacks for a console program through one global object, installed during
 * static initialisation and withdrawn at exit. The object borrows its control pointer, which
 * starts null; until it is set, messages and errors print nothing and the name queries return
 * fixed texts. An error with an engine text goes from DisplayError through FormatEngineText, which
 * turns the UTF-16 parameters into bytes and fits them to the text's conversions, and ends in
 * control's error line.
 */
#include "app/FrontEndApp.h"

#include <cctype>
#include <cstring>
#include <string>

#include "app/EngineControl.h"
#include "engine/core/Switches.h"
#include "engine/core/ZkFormat.h"

namespace {

constexpr u32 kShownChars = 999;

// Must stay declared before g_installer: objects of one source file are built in order and
// destroyed in reverse, so the callbacks are withdrawn while this object still exists.
FRONT_END_APP g_frontEndApp;

// The engine calls this object from the start of the process; at exit the engine
// goes back to its own answers.
struct INSTALLER {
  INSTALLER() { SetAppCallbacks(&g_frontEndApp); }
  ~INSTALLER() { SetAppCallbacks(nullptr); }
} g_installer;

// A UTF-16 parameter as a byte text (characters outside ASCII as '?').
std::string Narrow(const char16_t* text) {
  std::string s;
  if (!text) return s;
  // Works on UTF-16 units, so a character stored as a surrogate pair becomes two question marks.
  for (; *text; ++text) s += *text < 0x80 ? static_cast<char>(*text) : '?';
  return s;
}

// Accepts one to ten digits with no sign or blank, and writes value only on success. Ten digits
// cannot overflow the 64-bit sum, so the range test can wait until the end: 4294967295 passes,
// 4294967296 does not.
bool IsDecimal(const std::string& s, u32* value) {
  if (s.empty() || s.size() > 10) return false;
  u64 v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<u64>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<u32>(v);
  return true;
}

}  // namespace

FRONT_END_APP& GetFrontEndApp() { return g_frontEndApp; }

FRONT_END_APP::~FRONT_END_APP() { control = nullptr; }

u32 MessageBoxAnswer(u32 buttons) {
  // The order of the tests is the priority when several buttons are offered: 0x06 answers 3,
  // because 0x04 is tested before 0x02.
  if (buttons & 0x01) return 1;
  if (buttons & 0x10) return 4;
  if (buttons & 0x04) return 3;
  if (buttons & 0x20) return 6;
  if (buttons & 0x08) return 5;
  // Gives 2 when that bit is set, and 0 when none of the six tested bits is.
  return buttons & 0x02;
}

u32 FRONT_END_APP::MessageBox(const char* text, u32 buttons, const char* title, u32) {
  // The answer does not depend on control; without it only the printing is left out.
  if (control) {
    if (title) control->PrintLine("%s", title);
    if (text) control->PrintLine("%s", text);
  }
  return MessageBoxAnswer(buttons);
}

void FormatEngineText(const char* format, u32 textCount, const char16_t* text1,
                      const char16_t* text2, char* out, u32 size) {
  const std::string p1 = Narrow(text1);
  const std::string p2 = Narrow(text2);
  // A count of 3 stands for one text, as it does in DisplayError; a count other than 1, 2 or 3
  // means no parameters.
  const u32 n = textCount == 2 ? 2 : (textCount == 1 || textCount == 3) ? 1 : 0;
  if (n == 0) {
    ZkFormatArgs(out, size, format, nullptr, 0);
    return;
  }
  ZK_ARG asTexts[2] = {ZK_ARG(p1.c_str()), ZK_ARG(p2.c_str())};
  if (ZkFormatCheck(format, asTexts, n)) {
    ZkFormatArgs(out, size, format, asTexts, n);
    return;
  }
  // The engine passes numbers as decimal texts; a format that asks for numbers
  // gets them as numbers.
  u32 v1 = 0, v2 = 0;
  ZK_ARG asNumbers[2] = {ZK_ARG(p1.c_str()), ZK_ARG(p2.c_str())};
  // Each parameter is converted on its own, so a name and a number can be mixed; one that is not a
  // decimal number stays a text.
  if (IsDecimal(p1, &v1)) asNumbers[0] = ZK_ARG(v1);
  if (n > 1 && IsDecimal(p2, &v2)) asNumbers[1] = ZK_ARG(v2);
  if (ZkFormatCheck(format, asNumbers, n)) {
    ZkFormatArgs(out, size, format, asNumbers, n);
    return;
  }
  ZkFormatArgs(out, size, format, asTexts, n);   // raw text and the parameters
}

u32 FRONT_END_APP::DisplayError(u32 code, u32, u32 textCount, const char16_t* text1,
                                const char16_t* text2) {
  if (!control || SwIsSet(SW_NMD) || code == ZK_CANCELED) return 0;
  char text[kShownChars + 1];
  // The range test comes first, so EngineErrorText is asked only for codes below kErrorTextCodes.
  const char* format = code < kErrorTextCodes ? EngineErrorText(code) : nullptr;
  if (format && *format) {
    FormatEngineText(format, textCount, text1, text2, text, sizeof text);
  } else if (textCount == 2) {
    ZkFormat(text, sizeof text, "No description of error available (%s %s)",
             Narrow(text1).c_str(), Narrow(text2).c_str());
  } else if (textCount == 1 || textCount == 3) {
    ZkFormat(text, sizeof text, "No description of error available (%s)", Narrow(text1).c_str());
  } else {
    ZkFormat(text, sizeof text, "%s", "No description of error available");
  }
  // The console is switched on for this one line, so the error shows even while console output is
  // off; the earlier setting is put back afterwards.
  u8 saved = control->consoleOn;
  control->consoleOn = 1;
  control->PrintErrorLine("Engine Error %u: %s", code, text);
  control->consoleOn = saved;
  return 0;
}

void FRONT_END_APP::ReportFixResult(u32 code, u32 fixed) {
  if (control) control->PrintLine("%s error %u", fixed ? "Fixed" : "Did not fix", code);
}

const char* FRONT_END_APP::GetAppName() { return control ? control->appTitle : "ZK-Application"; }

const char* FRONT_END_APP::GetAppShortName() { return control ? control->ProgramName() : "ZK-App"; }

const char* FRONT_END_APP::GetAppVersion() {
  if (!control) return "v?.??";
  const char* found = nullptr;
  for (const char* p = control->appTitle; *p; ++p) {
    // Keeps the last match, so a title ending in "v2 v3.1" gives "v3.1". Reading p[1] stays inside
    // the text, since at the last character it is the terminator. The result points into appTitle
    // and runs to its end.
    if (*p == 'v' && std::isdigit(static_cast<unsigned char>(p[1]))) found = p;
  }
  return found ? found : "v?.??";
}

const char* FRONT_END_APP::GetBootModeProgram() { return "NoBootModeApp"; }

const char* FRONT_END_APP::GetBatchFileName() { return "NoBatchFileSupported"; }
