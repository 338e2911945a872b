// The front end's answers to the engine: messages and errors on the console and
// in the log, questions answered without asking, the program's names.
#pragma once
#include "engine/core/AppCallbacks.h"
#include "engine/core/ZkTypes.h"

class ENGINE_CONTROL;

class FRONT_END_APP : public APP_CALLBACKS {
 public:
  FRONT_END_APP() = default;
  ~FRONT_END_APP() override;

  u32 MessageBox(const char* text, u32 buttons, const char* title, u32 extra) override;
  u32 DisplayError(u32 code, u32 severity, u32 textCount, const char16_t* text1,
                   const char16_t* text2) override;
  void ReportFixResult(u32 code, u32 fixed) override;
  const char* GetAppName() override;
  const char* GetAppShortName() override;
  const char* GetAppVersion() override;
  const char* GetBootModeProgram() override;
  const char* GetBatchFileName() override;

  ENGINE_CONTROL* control = nullptr;
};

// The process's one object, installed as the engine's callbacks before main runs.
FRONT_END_APP& GetFrontEndApp();

// The answer to a question with these buttons, chosen without asking.
u32 MessageBoxAnswer(u32 buttons);
// An engine text used as a format for up to two parameter texts: checked, the
// texts taken as numbers where the conversions ask for numbers; a text whose
// conversions fit neither way is written raw, followed by the parameters.
void FormatEngineText(const char* format, u32 textCount, const char16_t* text1,
                      const char16_t* text2, char* out, u32 size);
