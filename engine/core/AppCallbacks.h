// The host's user-interface callbacks. A host derives its own class and installs it.
#pragma once
#include "engine/core/ZkTypes.h"

// Message-box flag: a notice that stays up until CloseNotice.
constexpr u32 ZK_MB_STAY_UP = 0x4000000;

class APP_CALLBACKS {
public:
    APP_CALLBACKS() = default;
    virtual ~APP_CALLBACKS() = default;

    // Shows the record behind the handle and, when it may be fixed, asks whether to fix it.
    virtual u32 ReportError(u32 handle);
    virtual u32 ShowError2(u32 code, u32 severity, const char16_t* text1, const char16_t* text2);
    virtual u32 ShowError1(u32 code, u32 severity, const char16_t* text);
    virtual u32 ShowError0(u32 code, u32 severity);
    // Answer: the code of the button chosen (Windows message-box convention).
    virtual u32 MessageBox(const char* text, u32 buttons, const char* title, u32 extra);
    virtual u32 Reserved(u32 a, u32 b, u32 c, u32 d);
    virtual void CloseNotice();
    virtual u32 DisplayError(u32 code, u32 severity, u32 textCount, const char16_t* text1,
                             const char16_t* text2);
    // Answer 0: no fix. *answerText may be set to a text the host keeps alive.
    virtual u32 AskFix(u32 code, u32 severity, u32 textCount, const char16_t* text1,
                       const char16_t* text2, const u32* choices, u32 choiceCount,
                       const char16_t** answerText);
    virtual void ReportFixResult(u32 code, u32 fixed);
    virtual const char* GetAppName();
    virtual const char* GetAppShortName();
    virtual const char* GetAppVersion();
    virtual const char* GetBootModeProgram();
    virtual const char* GetBatchFileName();
    virtual u32 AllowOnlineGrow();
};

// The engine's callback object: the host's when installed, else one with the defaults.
APP_CALLBACKS* GetAppCallbacks();
// Installs the host's object (none returns to the defaults). The host keeps ownership.
void SetAppCallbacks(APP_CALLBACKS* callbacks);
