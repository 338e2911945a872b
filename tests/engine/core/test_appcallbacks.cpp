/*
 * Checks how logged errors reach the application: LogError takes a record to whichever callbacks
 * object is installed, which shows it, asks whether to fix it and is told the outcome. The test
 * hosts record what they are given and return a preset answer, so the assertions compare recorded
 * calls. The installed host is global state, and each test that sets one puts the default back
 * with SetAppCallbacks(nullptr) before its host leaves scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/ErrorList.h"

namespace {

struct Shown {
    u32 code, severity, count;
    std::u16string t1, t2;
    bool operator==(const Shown&) const = default;
};

// Overrides only what it needs to see, so the defaults around it are exercised.
struct DisplayOnlyHost : APP_CALLBACKS {
    std::vector<Shown> shown;
    // Null texts are stored as empty strings, since a u16string cannot be built from null; the
    // count tells how many were really passed.
    u32 DisplayError(u32 code, u32 severity, u32 count, const char16_t* t1, const char16_t* t2) override {
        shown.push_back({code, severity, count, t1 ? t1 : u"", t2 ? t2 : u""});
        return 0;
    }
};

struct AnsweringHost : DisplayOnlyHost {
    u32 answer = 0;
    const char16_t* answerText = nullptr;
    std::vector<u32> choices;
    // Starts at 99 so that a test expecting 0 texts also proves that AskFix was called.
    u32 askedTextCount = 99;
    std::vector<std::pair<u32, u32>> results;
    u32 AskFix(u32, u32, u32 count, const char16_t*, const char16_t*, const u32* c, u32 n,
               const char16_t** text) override {
        askedTextCount = count;
        choices.assign(c, c + n);
        *text = answerText;
        return answer;
    }
    void ReportFixResult(u32 code, u32 fixed) override { results.emplace_back(code, fixed); }
};

// Records whether Fix saw the answer text.
struct ChoiceError : ERROR_OBJECT {
    using ERROR_OBJECT::ERROR_OBJECT;
    std::u16string seenText;
    u32 seenAnswer = 0;
    // Copies the answer during the call, so the test does not depend on how long the FIX_ANSWER
    // lives. Setting fixed to 1 is what later reaches ReportFixResult as success.
    u32 Fix(FIX_ANSWER* a) override {
        seenAnswer = a->answer;
        if (a->texts.GetCount()) seenText = static_cast<TEXT_REF_NODE*>(a->texts.RetrieveItem(0))->text;
        fixed = 1;
        return 0;
    }
};

}  // namespace

TEST(AppCallbacks, DefaultAnswers) {
    APP_CALLBACKS& d = *GetAppCallbacks();
    EXPECT_EQ(d.MessageBox("text", 4, "title", 0), 0u);
    EXPECT_EQ(d.Reserved(1, 2, 3, 4), 0u);
    EXPECT_STREQ(d.GetAppVersion(), "1.0");
    EXPECT_STREQ(d.GetBootModeProgram(), "HOLT2000.EXE");
    EXPECT_STREQ(d.GetBatchFileName(), "ZK_BATCH.ZKB");
    EXPECT_EQ(d.AllowOnlineGrow(), 0u);
    EXPECT_NE(d.GetAppName(), nullptr);
    EXPECT_STREQ(d.GetAppName(), d.GetAppShortName());
    // The default must cope with a null place for the answer text; 0 means the fix is declined.
    EXPECT_EQ(d.AskFix(1, 1, 0, nullptr, nullptr, nullptr, 0, nullptr), 0u);
}

TEST(AppCallbacks, InstallingAHostReplacesTheDefaults) {
    DisplayOnlyHost host;
    APP_CALLBACKS* before = GetAppCallbacks();
    SetAppCallbacks(&host);
    EXPECT_EQ(GetAppCallbacks(), &host);
    SetAppCallbacks(nullptr);
    EXPECT_EQ(GetAppCallbacks(), before);
}

TEST(AppCallbacks, OverridingDisplayErrorChangesTheShowOperationsAndDefaultAskFix) {
    DisplayOnlyHost host;
    host.ShowError0(1, 10);
    host.ShowError1(2, 20, u"a");
    host.ShowError2(3, 30, u"b", u"c");
    const char16_t* answer = nullptr;
    // AskFix is not overridden in this host, so the default runs: it passes code, severity and
    // texts on to DisplayError and then declines with 0.
    EXPECT_EQ(host.AskFix(4, 40, 1, u"d", nullptr, nullptr, 0, &answer), 0u);
    const std::vector<Shown> expect = {
        {1, 10, 0, u"", u""}, {2, 20, 1, u"a", u""}, {3, 30, 2, u"b", u"c"}, {4, 40, 1, u"d", u""}};
    EXPECT_EQ(host.shown, expect);
}

TEST(AppCallbacks, DefaultReportErrorShowsAFixableRecordOnceAndReportsItNotFixed) {
    DisplayOnlyHost host;
    SetAppCallbacks(&host);
    ERROR_LIST list;
    ERROR_OBJECT* r = new FIXABLE_ERROR(61, 128, 1);
    r->AddText(u"file");
    u32 h = 0;
    EXPECT_EQ(LogError(&list, &r, &h), ZK_CANCELED);   // declined
    SetAppCallbacks(nullptr);
    ASSERT_EQ(host.shown.size(), 1u);
    EXPECT_EQ(host.shown[0], (Shown{61, 128, 1, u"file", u""}));
    // The record is looked up again through the handle that LogError filled in, and it must still
    // be marked as not fixed.
    EXPECT_EQ(ERROR_HANDLE_NODE::GetErrorObject(h)->fixed, 0u);
}

TEST(AppCallbacks, ReportErrorCases) {
    struct Case {
        const char* what;
        bool fixable;   // FIXABLE_ERROR with may fix 1, else UNFIXABLE_ERROR with may fix set
        u32 answer;
        std::vector<std::pair<u32, u32>> results;
        std::vector<Shown> shown;
    };
    // An agreed fix is reported as {71, 1} and a declined one as {71, 0}. An unfixable record
    // stays at 0 even when the user agrees, and then a further error 990 is shown with the
    // original code "71" as its text.
    const Case cases[] = {
        {"fixable, agreed", true, 1, {{71, 1}}, {}},
        {"fixable, declined", true, 0, {{71, 0}}, {}},
        {"unfixable, agreed", false, 1, {{71, 0}}, {{990, 96, 1, u"71", u""}}},
    };
    for (const Case& c : cases) {
        AnsweringHost host;
        host.answer = c.answer;
        SetAppCallbacks(&host);
        ERROR_LIST list;
        ERROR_OBJECT* r = c.fixable ? static_cast<ERROR_OBJECT*>(new FIXABLE_ERROR(71, 50, 1))
                                    : static_cast<ERROR_OBJECT*>(new UNFIXABLE_ERROR(71, 50));
        // Set for both kinds so that the unfixable record is also put to the user; its third case
        // depends on that question being asked.
        r->mayFix = 1;
        r->AddText(u"one");
        r->AddText(u"two");
        r->AddText(u"three");
        EXPECT_EQ(LogError(&list, &r, nullptr), ZK_OK) << c.what;
        SetAppCallbacks(nullptr);
        EXPECT_EQ(host.results, c.results) << c.what;
        EXPECT_EQ(host.shown, c.shown) << c.what;
        EXPECT_EQ(host.askedTextCount, 2u) << c.what;   // at most two texts are passed
    }
}

// For this code the texts of the record are choices: their numbers 3, 4 and 9 go to AskFix as the
// list, and the text count is 0. The answer 4 and the typed text then have to arrive in Fix.
TEST(AppCallbacks, Code501PassesChoicesAndTheAnswerText) {
    AnsweringHost host;
    host.answer = 4;
    host.answerText = u"typed by the user";
    SetAppCallbacks(&host);
    ERROR_LIST list;
    auto* r = new ChoiceError(501, 50);
    r->mayFix = 1;
    for (u32 v : {3u, 4u, 9u}) {
        auto* t = new ERROR_TEXT_NODE();
        ASSERT_EQ(t->SetText(u"choice", v), ZK_OK);
        ASSERT_EQ(r->texts.Add(t, 0), ZK_OK);
    }
    // LogError takes the address of a base pointer, so a second pointer is passed and r keeps the
    // derived type for reading what Fix saw.
    ERROR_OBJECT* rec = r;
    EXPECT_EQ(LogError(&list, &rec, nullptr), ZK_OK);
    SetAppCallbacks(nullptr);
    EXPECT_EQ(host.choices, (std::vector<u32>{3, 4, 9}));
    EXPECT_EQ(host.askedTextCount, 0u);
    EXPECT_EQ(r->seenAnswer, 4u);
    EXPECT_EQ(r->seenText, u"typed by the user");
    EXPECT_EQ(host.results, (std::vector<std::pair<u32, u32>>{{501, 1}}));
}
