// Default answers of the host callbacks.
#include "engine/core/AppCallbacks.h"

#include <new>

#include "engine/core/ErrorList.h"
#include "engine/core/Messages.h"
#include "engine/core/MessageIds.h"

namespace {
// Supplies the callbacks the engine uses until a host installs its own object, and the pointer
// that chooses between the two. ReportError holds the real flow: it finds the error record, shows
// it or asks AskFix, runs the record's Fix and passes the outcome to ReportFixResult. Those steps
// are virtual, so a host can replace the display or the question alone. The defaults show nothing
// and decline every fix.
APP_CALLBACKS g_defaultCallbacks;
APP_CALLBACKS* g_appCallbacks = nullptr;
constexpr u32 kChoiceWithText = 4;      // that answer comes with a text
}  // namespace

APP_CALLBACKS* GetAppCallbacks() { return g_appCallbacks ? g_appCallbacks : &g_defaultCallbacks; }

void SetAppCallbacks(APP_CALLBACKS* callbacks) { g_appCallbacks = callbacks; }

// Returns 0 on every path; the outcome of a fix reaches the host through ReportFixResult.
u32 APP_CALLBACKS::ReportError(u32 handle) {
    ERROR_OBJECT* r = ERROR_HANDLE_NODE::GetErrorObject(handle);
    if (!r) return 0;
    const u32 n = r->GetTextCount();
    const u32 shown = n < 2 ? n : 2;
    const char16_t* t1 = n > 0 ? r->GetText(0) : nullptr;
    const char16_t* t2 = n > 1 ? r->GetText(1) : nullptr;
    const u32 code = r->code;
    if (!r->mayFix) {
        DisplayError(code, r->severity, shown, t1, t2);
        return 0;
    }

    u32* choices = nullptr;
    u32 choiceCount = 0;
    u32 textCount = shown;
    // For cross-linked files the texts go to the host as a list of values to choose from, not as
    // message texts. If the array cannot be allocated, the question is asked with no choices.
    if (code == ZK_CROSS_LINKED && n > 0) {
        choices = new (std::nothrow) u32[n];
        if (choices) {
            LIST_NODE* node = nullptr;
            for (u32 i = 0; i < n; ++i) {
                if (r->texts.Retrieve(&node, i) != ZK_OK) break;
                auto* tn = dynamic_cast<ERROR_TEXT_NODE*>(node);
                // A node of another type still takes a place, as 0, so a choice keeps the index of
                // its text.
                choices[choiceCount++] = tn ? tn->value : 0;
            }
        }
        textCount = 0;
        t1 = t2 = nullptr;
    }
    const char16_t* answerText = nullptr;
    u32 a = AskFix(code, r->severity, textCount, t1, t2, choices, choiceCount, &answerText);
    if (a == 0) {
        ReportFixResult(code, 0);
    } else {
        FIX_ANSWER* answer = new (std::nothrow) FIX_ANSWER(a);
        if (answer && code == ZK_CROSS_LINKED && a == kChoiceWithText) {
            TEXT_REF_NODE* tn = new (std::nothrow) TEXT_REF_NODE(answerText);
            // The text node is freed here when the list did not take it.
            if (tn && answer->texts.Add(tn, 0) != ZK_OK) delete tn;
        }
        // Both signs are needed: Fix returns 0 and the record is marked fixed. A failed allocation
        // of the answer counts as not fixed.
        if (answer && r->Fix(answer) == 0 && r->fixed == 1) {
            ReportFixResult(code, 1);
        } else {
            ReportFixResult(code, 0);
            // The code goes to the host as a decimal text for message 990.
            char16_t codeText[12];
            char16_t digits[11];
            u32 len = 0, v = code;
            // Digits come out lowest first and are reversed below: 105 is collected as 5, 0, 1.
            // The largest u32 has ten digits, so both buffers suffice, and the do loop makes 0
            // print as "0".
            do {
                digits[len++] = static_cast<char16_t>(u'0' + v % 10);
                v /= 10;
            } while (v);
            for (u32 i = 0; i < len; ++i) codeText[i] = digits[len - 1 - i];
            codeText[len] = 0;
            DisplayError(ZK_UNABLE_TO_FIX, 96, 1, codeText, nullptr);
        }
        delete answer;
    }
    delete[] choices;
    return 0;
}

u32 APP_CALLBACKS::ShowError2(u32 code, u32 severity, const char16_t* text1, const char16_t* text2) {
    return DisplayError(code, severity, 2, text1, text2);
}

u32 APP_CALLBACKS::ShowError1(u32 code, u32 severity, const char16_t* text) {
    return DisplayError(code, severity, 1, text, nullptr);
}

u32 APP_CALLBACKS::ShowError0(u32 code, u32 severity) { return DisplayError(code, severity, 0, nullptr, nullptr); }

u32 APP_CALLBACKS::MessageBox(const char*, u32, const char*, u32) { return 0; }

u32 APP_CALLBACKS::Reserved(u32, u32, u32, u32) { return 0; }

void APP_CALLBACKS::CloseNotice() {}

u32 APP_CALLBACKS::DisplayError(u32, u32, u32, const char16_t*, const char16_t*) { return 0; }

u32 APP_CALLBACKS::AskFix(u32 code, u32 severity, u32 textCount, const char16_t* text1, const char16_t* text2,
                          const u32*, u32, const char16_t**) {
    // Forwards the question to DisplayError, so a host that overrides just that one still shows
    // the error.
    DisplayError(code, severity, textCount, text1, text2);
    return 0;
}

void APP_CALLBACKS::ReportFixResult(u32, u32) {}

const char* APP_CALLBACKS::GetAppName() { return GetString(MSG_THE_PROGRAM); }

const char* APP_CALLBACKS::GetAppShortName() { return GetString(MSG_THE_PROGRAM); }

const char* APP_CALLBACKS::GetAppVersion() { return "1.0"; }

const char* APP_CALLBACKS::GetBootModeProgram() { return "HOLT2000.EXE"; }

const char* APP_CALLBACKS::GetBatchFileName() { return "ZK_BATCH.ZKB"; }

u32 APP_CALLBACKS::AllowOnlineGrow() { return 0; }
