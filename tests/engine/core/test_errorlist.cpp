/*
 * Checks how an error list takes records, counts them by severity and tells its caller to stop.
 * Records come from two small factories and go in through LogError, or the list builds them itself
 * in its Report methods; the tests then read the status, the two counts and the record found again
 * through its handle. Tests on the fixture install a recording host in SetUp and remove it in
 * TearDown, so they can choose the answer to a fix question. The plain tests leave the default
 * host in place, which fixes nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/ErrorList.h"

namespace {

// A host that records what it is shown and answers AskFix with a set value.
struct RecordingHost : APP_CALLBACKS {
    // Returned by AskFix whatever the question is: 1 agrees to the fix, 0 declines it.
    u32 fixAnswer = 0;
    std::vector<u32> displayed;        // codes given to DisplayError
    std::vector<u32> asked;            // codes given to AskFix
    // Pairs of code and fixed flag, in the order ReportFixResult got them.
    std::vector<std::pair<u32, u32>> results;
    u32 DisplayError(u32 code, u32, u32, const char16_t*, const char16_t*) override {
        displayed.push_back(code);
        return 0;
    }
    u32 AskFix(u32 code, u32, u32, const char16_t*, const char16_t*, const u32*, u32,
               const char16_t**) override {
        asked.push_back(code);
        return fixAnswer;
    }
    void ReportFixResult(u32 code, u32 fixed) override { results.emplace_back(code, fixed); }
};

// The host is a member of the fixture, so TearDown has to take its address back out of the global
// callbacks before the fixture is destroyed.
struct HostFixture : ::testing::Test {
    RecordingHost host;
    void SetUp() override { SetAppCallbacks(&host); }
    void TearDown() override { SetAppCallbacks(nullptr); }
};

// Both factories return a raw pointer that the caller hands to LogError, which takes the record
// over and sets the pointer to null.
ERROR_OBJECT* Fixable(u32 code, u32 severity, u32 mayFix = 1) { return new FIXABLE_ERROR(code, severity, mayFix); }
ERROR_OBJECT* Unfixable(u32 code, u32 severity) { return new UNFIXABLE_ERROR(code, severity); }

}  // namespace

TEST(ErrorList, DefaultLimitsSeverityAndTheDefaultHost) {
    // The defaults fix nothing: a halting record answers its code, or 7 when it could be fixed.
    struct Case {
        bool fixable;
        u32 severity;
        ZKSTATUS expect;
        u32 counted;
    };
    // The default threshold is 128, so 127 is not counted while 128 and 200 are. An unfixable
    // record of severity 128 answers its own code 1001; a fixable one answers 7 instead.
    const Case cases[] = {
        {false, 128, 1001, 1}, {true, 128, 7, 1}, {false, 127, ZK_OK, 0}, {true, 96, ZK_OK, 0},
        {false, 200, ZK_OK, 1},   // counted, but only severity 128 itself halts
    };
    for (const Case& c : cases) {
        ERROR_LIST list;
        ERROR_OBJECT* r = c.fixable ? Fixable(1001, c.severity) : Unfixable(1001, c.severity);
        u32 handle = 0;
        EXPECT_EQ(LogError(&list, &r, &handle), c.expect) << c.severity;
        // The pointer is emptied even when the status is a halt, so from here on the record can
        // only be reached through its handle.
        EXPECT_EQ(r, nullptr);
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(list.GetCount(), 1u);
        EXPECT_EQ(list.GetCounted(), c.counted) << c.severity;
        ERROR_OBJECT* found = ERROR_HANDLE_NODE::GetErrorObject(handle);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->code, 1001u);
        EXPECT_EQ(found->owner, &list);
        EXPECT_EQ(found->fixed, 0u);
    }
}

TEST(ErrorList, InvalidRecordAnswers4) {
    ERROR_LIST list;
    ERROR_OBJECT* none = nullptr;
    EXPECT_EQ(LogError(&list, &none, nullptr), ZK_BAD_PARAMETER);
    EXPECT_EQ(LogError(&list, nullptr, nullptr), ZK_BAD_PARAMETER);
    ERROR_OBJECT* r = Unfixable(5, 0);
    // With no list to hold it, the record is still taken from the caller: the pointer comes back
    // null and must not be used again.
    EXPECT_EQ(LogError(nullptr, &r, nullptr), ZK_BAD_PARAMETER);
    EXPECT_EQ(r, nullptr);
}

TEST(ErrorList, CountedMaximumOfOne) {
    ERROR_LIST list;
    // SetLimits takes the threshold first and the counted maximum second, while Reset takes
    // capacity, maximum, threshold. Swapping them here would give a threshold of 1 and a maximum
    // of 96.
    ASSERT_EQ(list.SetLimits(96, 1), ZK_OK);
    ERROR_OBJECT* r = Unfixable(2001, 96);
    EXPECT_EQ(LogError(&list, &r, nullptr), 2001u);   // first counted error: its own code at once
    EXPECT_EQ(list.GetCounted(), 1u);
    r = Unfixable(2002, 100);
    EXPECT_EQ(LogError(&list, &r, nullptr), 2002u);   // refused with its own code
    // The second counted record was not stored, unlike the severity 95 record below, which is
    // stored although its status also says stop.
    EXPECT_EQ(list.GetCount(), 1u);
    // Below the threshold: kept and never counted, but the maximum stays reached.
    r = Unfixable(2003, 95);
    EXPECT_EQ(LogError(&list, &r, nullptr), 2003u);
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.GetCounted(), 1u);
}

TEST(ErrorList, WarningsBelowTheThresholdNeverHalt) {
    ERROR_LIST list;
    ASSERT_EQ(list.Reset(100, 30, 96), ZK_OK);
    struct Case {
        u32 severity, counted;
    };
    // One list serves all five cases, so the expected counts add up: 0, 0, 1, 2, 2. Severity 127
    // is counted but answers ZK_OK, because two is far from the maximum of 30 and only 128 halts
    // by itself.
    const Case cases[] = {{95, 0}, {0, 0}, {96, 1}, {127, 2}, {95, 2}};
    for (const Case& c : cases) {
        ERROR_OBJECT* r = Unfixable(2100 + c.severity, c.severity);
        EXPECT_EQ(LogError(&list, &r, nullptr), ZK_OK) << c.severity;
        EXPECT_EQ(list.GetCounted(), c.counted) << c.severity;
    }
}

TEST(ErrorList, CapacityAndCountedLimitsHaltWith983) {
    // As a check sets them: capacity 100, counted maximum 30, threshold 96.
    struct Case {
        u32 capacity, countedMax, threshold, severity;
        u32 haltsAt;   // 1-based record that answers 983
        u32 kept;      // records in the list afterwards (after one more try)
    };
    // In the last row severity 10 is below the threshold of 128 and the maximum is out of reach,
    // so only the capacity of 3 can halt, at the third record.
    const Case cases[] = {
        {100, 30, 96, 96, 30, 30},    // 30th counted error reaches the maximum
        {100, 30, 96, 50, 100, 100},  // warnings only: the capacity halts
        {3, 0xFFFFFFFF, 128, 10, 3, 3},
    };
    for (const Case& c : cases) {
        ERROR_LIST list;
        ASSERT_EQ(list.Reset(c.capacity, c.countedMax, c.threshold), ZK_OK);
        u32 haltedAt = 0;
        for (u32 i = 1; i <= c.haltsAt; ++i) {
            ERROR_OBJECT* r = Unfixable(3000 + i, c.severity);
            ZKSTATUS st = LogError(&list, &r, nullptr);
            // Only the first halt is noted. If the list halted too early, the next 983 would fall
            // into the else branch and fail there.
            if (st == ZK_TOO_MANY_ERRORS && !haltedAt) haltedAt = i;
            else EXPECT_EQ(st, ZK_OK) << i;
        }
        EXPECT_EQ(haltedAt, c.haltsAt);
        // The record that reaches a limit is still stored, but this one after it is refused: in
        // the first case the list stays at 30.
        ERROR_OBJECT* r = Unfixable(4000, c.severity);
        EXPECT_EQ(LogError(&list, &r, nullptr), ZK_TOO_MANY_ERRORS);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(list.GetCount(), c.kept);
    }
}

TEST(ErrorList, SetLimitsOnAFilledListAnswers742AndResetEmptiesIt) {
    ERROR_LIST list;
    ASSERT_EQ(list.ReportError(10, 1, nullptr), ZK_OK);
    // Limits cannot change while the list holds a record. The refused call leaves both at their
    // defaults, 128 and 0xFFFFFFFF.
    EXPECT_EQ(list.SetLimits(96, 30), ZK_LIST_NOT_EMPTY);
    EXPECT_EQ(list.GetThreshold(), 128u);
    EXPECT_EQ(list.GetCountedMax(), 0xFFFFFFFFu);
    ASSERT_EQ(list.ReportError(11, 128, nullptr), 11u);
    EXPECT_EQ(list.GetCounted(), 1u);
    // Reset empties the list and sets all three limits in one call, so it works where SetLimits is
    // refused.
    EXPECT_EQ(list.Reset(100, 30, 96), ZK_OK);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.GetCounted(), 0u);
    EXPECT_EQ(list.GetThreshold(), 96u);
    EXPECT_EQ(list.GetCountedMax(), 30u);
    EXPECT_EQ(list.records.GetMaxSize(), 100u);
}

TEST(ErrorList, HandlesFindTheirRecordAndMissOnceItIsGone) {
    ERROR_LIST list;
    u32 h1 = 0, h2 = 0;
    ASSERT_EQ(list.ReportError(21, 1, &h1), ZK_OK);
    ASSERT_EQ(list.ReportError(22, 1, &h2), ZK_OK);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(list.GetHandle(0), h1);
    EXPECT_EQ(list.GetHandle(1), h2);
    // An index past the last record gives handle 0, which finds no record either.
    EXPECT_EQ(list.GetHandle(2), 0u);
    ERROR_HANDLE_NODE node(h2);
    ASSERT_NE(node.GetErrorObject(), nullptr);
    EXPECT_EQ(node.GetErrorObject()->code, 22u);
    // Clearing the list ends the handles too: a lookup gives null, not a pointer to a freed
    // record.
    ASSERT_EQ(list.Clear(), ZK_OK);
    EXPECT_EQ(ERROR_HANDLE_NODE::GetErrorObject(h1), nullptr);
    EXPECT_EQ(ERROR_HANDLE_NODE::GetErrorObject(h2), nullptr);
    // A new record may take the slot but not the old handle.
    u32 h3 = 0;
    ASSERT_EQ(list.ReportError(23, 1, &h3), ZK_OK);
    EXPECT_NE(h3, h1);
    EXPECT_NE(h3, h2);
    EXPECT_EQ(ERROR_HANDLE_NODE::GetErrorObject(h1), nullptr);
    EXPECT_EQ(ERROR_HANDLE_NODE::GetErrorObject(0), nullptr);
    EXPECT_EQ(ERROR_HANDLE_NODE::GetErrorObject(0xFFFFFFFF), nullptr);
}

TEST(ErrorList, ParameterTextsKeepTheirOrderInEveryClass) {
    // Each record holds copies of the texts, in the order given.
    const char16_t* a = u"first";
    const char16_t* b = u"second";
    ERROR_LIST list;
    u32 h = 0;
    ASSERT_EQ(list.ReportError2(31, 1, a, b, &h), ZK_OK);
    ERROR_OBJECT* r = ERROR_HANDLE_NODE::GetErrorObject(h);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->GetTextCount(), 2u);
    EXPECT_EQ(std::u16string(r->GetText(0)), a);
    EXPECT_EQ(std::u16string(r->GetText(1)), b);
    // The file system variants take the fix permission and the kind before code and severity.
    // ZK_CANCELED does not mean the record was refused: it is in the list and h finds it.
    ASSERT_EQ(list.ReportFsError2(1, 9, 32, 1, a, b, &h), ZK_CANCELED);   // the default host fixes nothing
    r = ERROR_HANDLE_NODE::GetErrorObject(h);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(dynamic_cast<FIXABLE_ERROR*>(r), nullptr);
    ASSERT_EQ(r->GetTextCount(), 2u);
    EXPECT_EQ(std::u16string(r->GetText(0)), a);
    EXPECT_EQ(std::u16string(r->GetText(1)), b);
    ASSERT_EQ(list.ReportError1(33, 1, b, &h), ZK_OK);
    r = ERROR_HANDLE_NODE::GetErrorObject(h);
    ASSERT_EQ(r->GetTextCount(), 1u);
    EXPECT_EQ(std::u16string(r->GetText(0)), b);
    ASSERT_EQ(list.ReportError(34, 1, &h), ZK_OK);
    EXPECT_EQ(ERROR_HANDLE_NODE::GetErrorObject(h)->GetTextCount(), 0u);
}

TEST_F(HostFixture, FsErrorsByKindAndTheHostsFixAnswer) {
    struct Case {
        u8 kind;
        u32 mayFix;
        u32 hostAnswer;
        ZKSTATUS expect;
        u32 fixed;
        bool asked;
    };
    // The kind decides the class of the record, so a permission of 1 has no effect for FAT and
    // NTFS. For the ext kinds both the permission and the host's answer must be 1 before the
    // record counts as fixed.
    const Case cases[] = {
        {1, 1, 1, ZK_CANCELED, 0, false},    // FAT: unfixable, only shown
        {15, 1, 1, ZK_CANCELED, 0, false},   // FAT32
        {4, 1, 1, ZK_CANCELED, 0, false},    // NTFS
        {9, 1, 1, ZK_OK, 1, true},               // ext2, the host agrees
        {18, 1, 1, ZK_OK, 1, true},              // ext3
        {9, 1, 0, ZK_CANCELED, 0, true},     // the host declines
        {9, 0, 1, ZK_CANCELED, 0, false},    // not fixable: shown only
    };
    for (const Case& c : cases) {
        // Assigning in place empties the recorded calls and keeps the address that SetUp
        // registered.
        host = RecordingHost{};
        host.fixAnswer = c.hostAnswer;
        ERROR_LIST list;
        u32 h = 0;
        // Severity 64 is below the default threshold, so the status here comes from the fix alone
        // and not from a limit.
        EXPECT_EQ(list.ReportFsError(c.mayFix, c.kind, 41, 64, &h), c.expect) << int(c.kind);
        ERROR_OBJECT* r = ERROR_HANDLE_NODE::GetErrorObject(h);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->fixed, c.fixed) << int(c.kind);
        EXPECT_EQ(!host.asked.empty(), c.asked) << int(c.kind);
        if (c.asked) {
            ASSERT_EQ(host.results.size(), 1u);
            // The result is reported after a refusal as well, then with fixed 0.
            EXPECT_EQ(host.results[0], std::make_pair(41u, c.fixed));
        } else {
            EXPECT_EQ(host.displayed, std::vector<u32>{41});
        }
    }
}

TEST_F(HostFixture, FixedHaltingRecordIsNotCountedAndDoesNotHalt) {
    host.fixAnswer = 1;
    ERROR_LIST list;
    ASSERT_EQ(list.Reset(100, 1, 96), ZK_OK);
    // The fix is settled before counting: severity 128 with a maximum of one would otherwise halt
    // here.
    EXPECT_EQ(list.ReportFsError(1, 9, 51, 128, nullptr), ZK_OK);
    EXPECT_EQ(list.GetCounted(), 0u);
    host.fixAnswer = 0;
    // A declined record is counted, yet its status is ZK_CANCELED and not its code 52, although it
    // reaches the maximum.
    EXPECT_EQ(list.ReportFsError(1, 9, 52, 128, nullptr), ZK_CANCELED);   // declined
    EXPECT_EQ(list.GetCounted(), 1u);
    EXPECT_EQ(list.ReportFsError(1, 9, 53, 128, nullptr), 53u);   // over the maximum of one
}

TEST(ErrorList, FixClassesAndErrorTextNodes) {
    FIX_ANSWER answer(5);
    UNFIXABLE_ERROR u(1, 1);
    u.mayFix = 1;
    // Setting mayFix by hand does not make this class fixable: Fix returns 1, clears the answer
    // from 5 to 0 and leaves fixed at 0.
    EXPECT_EQ(u.Fix(&answer), 1u);
    EXPECT_EQ(answer.answer, 0u);
    EXPECT_EQ(u.fixed, 0u);
    FIXABLE_ERROR yes(1, 1, 1), no(1, 1, 0);
    // Fix returns 0 for success, the opposite sense of the fixed field.
    EXPECT_EQ(yes.Fix(&answer), 0u);
    EXPECT_EQ(yes.fixed, 1u);
    EXPECT_EQ(no.Fix(&answer), 1u);
    EXPECT_EQ(no.fixed, 0u);

    ERROR_TEXT_NODE t;
    EXPECT_EQ(t.SetText(u"choice", 7), ZK_OK);
    EXPECT_EQ(std::u16string(t.text), u"choice");
    EXPECT_EQ(t.value, 7u);
    // A second call replaces the first text and does not append to it.
    EXPECT_EQ(t.SetText(u"other", 8), ZK_OK);
    EXPECT_EQ(std::u16string(t.text), u"other");
}
