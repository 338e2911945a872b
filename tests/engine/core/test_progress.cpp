/*
 * Checks the tree of progress records and the monitor that reports it to a host callback. A new
 * Progress goes under the latest one, so the order of declaration in a test builds the chain, and
 * a percentage set on an inner record is scaled through the ranges above it up to the root. The
 * monitor turns changes into events for Host, which logs them and gives back the answer a test has
 * chosen; a poll's answer can cancel or skip the work. Time comes from two fake clocks, so it
 * moves when a test changes g_clockT or g_seconds. The fixture installs these globals and takes
 * them away again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"

namespace {

// One call of the host callback, argument by argument. For a notify event v1 is the number of
// levels with a text, v2 the bits of the levels whose text changed and v3 the bits of those whose
// percentage changed.
struct Event {
    u32 event, cancel, v1, v2, v3;
};

std::vector<Event>* g_events = nullptr;
// Null answers 0, which means carry on. It is a plain function pointer, so the lambdas assigned to
// it cannot capture and read static variables instead.
u32 (*g_answer)(u32 event) = nullptr;
// Built from minute and second alone, so it falls back to 0 at each full hour.
u32 g_clockT = 100;     // minute * 60 + second
double g_seconds = 1000.0;

u32 Host(u32 event, u32 cancel, u32 v1, u32 v2, u32 v3) {
    if (g_events) g_events->push_back({event, cancel, v1, v2, v3});
    return g_answer ? g_answer(event) : 0;
}

u32 FakePollClock() { return g_clockT; }
double FakeSeconds() { return g_seconds; }

Event LastOf(const std::vector<Event>& ev, u32 which) {
    for (auto it = ev.rbegin(); it != ev.rend(); ++it)
        if (it->event == which) return *it;
    // An event number that the tests do not look for, with zero fields, so a missing event fails
    // the checks on it instead of crashing them.
    return {99, 0, 0, 0, 0};
}

u32 CountEvents(const std::vector<Event>& ev, u32 which) {
    u32 n = 0;
    for (const Event& e : ev) n += e.event == which;
    return n;
}

// A monitor with the root record, as the engine's global set-up makes them.
struct ProgressFixture : ::testing::Test {
    std::vector<Event> events;
    ENGINE_PREFERENCES prefs;
    PROGRESS_MONITOR* monitor = nullptr;
    Progress* root = nullptr;
    bool ownFormatter = false;

    void SetUp() override {
        static bool loaded = false;
        // Loaded once for the whole run; after a failed load the next test tries again.
        if (!loaded) loaded = LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false);
        if (!g_stringFormatter) {
            g_stringFormatter = new STRING_FORMATTER();
            // Remembers who made the formatter, so that TearDown deletes it only when this fixture
            // created it.
            ownFormatter = true;
        }
        prefs.SetAllowUserCancel(1);
        g_EnginePreferences = &prefs;
        g_events = &events;
        g_answer = nullptr;
        g_clockT = 100;
        g_seconds = 1000.0;
        // Both clocks are replaced before the monitor and the root exist, so nothing they record
        // comes from real time.
        SetProgressPollClock(FakePollClock);
        PROGRESS_MONITOR::SetClock(FakeSeconds);
        monitor = new PROGRESS_MONITOR();
        monitor->SetMaxDepth(8);
        monitor->SetCallback(Host);
        // Made while no other record exists, which is what makes it the main progress; records
        // declared in the tests go below it.
        root = new Progress();
        ASSERT_EQ(GetMainProgress(), root);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the root goes while its monitor still exists. Deleting a record
        // can complete it and raise events, so g_events and the preferences are cleared only after
        // both deletes.
        delete root;
        delete monitor;
        // The records in a test's body are already destroyed here, so a count above 0 means that
        // one was leaked.
        EXPECT_EQ(GetProgressCount(), 0u);
        EXPECT_EQ(GetMainProgress(), nullptr);
        g_events = nullptr;
        g_answer = nullptr;
        g_EnginePreferences = nullptr;
        SetProgressPollClock(nullptr);
        PROGRESS_MONITOR::SetClock(nullptr);
        if (ownFormatter) {
            delete g_stringFormatter;
            g_stringFormatter = nullptr;
        }
    }
};

}  // namespace

TEST_F(ProgressFixture, ChildOfTheRootIsNamedAndStepsFollowTheParentsRange) {
    Progress op;
    EXPECT_EQ(op.GetParent(), root);
    EXPECT_EQ(root->GetChild(), &op);
    // The root's direct child gets this text by itself; the deeper record below has none until it
    // is set.
    EXPECT_STREQ(op.GetText(), "Entire Progress");
    EXPECT_EQ(op.GetStep(), 1u);
    EXPECT_EQ(GetProgressCount(), 2u);
    EXPECT_EQ(GetLatestProgress(), &op);
    op.SetRange(20, 40);
    Progress sub;
    EXPECT_EQ(sub.GetText(), nullptr);
    // The step is 100 divided by the width of the parent's range: 100 / (40 - 20) = 5. Under an
    // empty range it is 100, which avoids a division by zero.
    EXPECT_EQ(sub.GetStep(), 5u);
    sub.SetRange(30, 30);
    Progress subsub;   // under an empty range
    EXPECT_EQ(subsub.GetParent(), &sub);
    EXPECT_EQ(subsub.GetStep(), 100u);
}

TEST_F(ProgressFixture, PercentMappingAndPositions) {
    struct Case {
        u32 low, high;
        const char* op;   // "p" SetPercent(a), "pos" SetPosition(a, b)
        u64 a, b;
        u32 expect;
    };
    // A percentage p becomes low + (high - low) * p / 100, so 50 in 20-40 gives 30, and 150 is
    // first cut to 100. Positions round down: 1 of 3 is 33. A total of 0 leaves the percentage at
    // 0, even in the range 20-40, where it does not move to 20. The large pair needs 64-bit
    // arithmetic to come out as one half.
    const Case cases[] = {
        {20, 40, "p", 50, 0, 30},   {0, 100, "p", 50, 0, 50},   {0, 100, "p", 150, 0, 100},
        {50, 100, "p", 10, 0, 55},  {0, 100, "pos", 5, 0, 0},   {0, 100, "pos", 7, 5, 100},
        {0, 100, "pos", 1, 3, 33},  {0, 100, "pos", 0xFFFFFFFFFFull, 0x1FFFFFFFFFEull, 50},
        {20, 40, "pos", 5, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, because a percentage does not go down again and an earlier
        // case would hide a lower result.
        Progress op;
        op.SetRange(c.low, c.high);
        if (std::strcmp(c.op, "p") == 0) {
            EXPECT_EQ(op.SetPercent(static_cast<u32>(c.a)), ZK_OK);
        } else {
            EXPECT_EQ(op.SetPosition(c.a, c.b), ZK_OK);
        }
        EXPECT_EQ(op.GetPercent(), c.expect) << c.low << "-" << c.high << " " << c.op << " " << c.a << "/" << c.b;
    }
}

TEST_F(ProgressFixture, PercentNeverGoesDownAndStopsAt100) {
    Progress op;
    EXPECT_EQ(op.SetPercent(60), ZK_OK);
    // A lower value is accepted with ZK_OK but ignored, so a caller need not check for it.
    EXPECT_EQ(op.SetPercent(40), ZK_OK);
    EXPECT_EQ(op.GetPercent(), 60u);
    EXPECT_EQ(op.Done(), ZK_OK);
    EXPECT_EQ(op.GetPercent(), 100u);
    EXPECT_EQ(root->GetPercent(), 100u);
}

TEST_F(ProgressFixture, RangesAreBoundedAndConsecutive) {
    struct Case {
        u32 low, high, expLow, expHigh;
    };
    // Both ends are cut to 100, and then a high below its low is raised to it: 60-40 becomes the
    // empty range 60-60, and 120-50 becomes 100-100.
    const Case cases[] = {{120, 50, 100, 100}, {10, 200, 10, 100}, {60, 40, 60, 60}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        Progress op;
        op.SetRange(c.low, c.high);
        EXPECT_EQ(op.GetLow(), c.expLow) << c.low << "," << c.high;
        EXPECT_EQ(op.GetHigh(), c.expHigh) << c.low << "," << c.high;
    }
    Progress op;
    // Columns: the new high, then the expected low and high. The first range starts at 0 and the
    // later ones where the one before ended, so a sequence of steps needs to name just its end
    // points.
    const u32 next[][3] = {{30, 0, 30}, {70, 30, 70}, {150, 70, 100}};
    for (auto& n : next) {
        op.SetNextRange(n[0]);
        EXPECT_EQ(op.GetLow(), n[1]);
        EXPECT_EQ(op.GetHigh(), n[2]);
    }
}

TEST_F(ProgressFixture, NestedRecordsPassTheirShareUpTheChain) {
    Progress op;             // the whole operation, root's child
    op.SetRange(0, 100);
    Progress step;           // second half of the operation
    step.SetRange(50, 100);
    Progress part;           // first fifth of the step
    part.SetRange(0, 20);
    EXPECT_EQ(part.SetPercent(50), ZK_OK);     // part 10 of the step -> step 55 -> op 55 -> root 55
    // GetPercent gives the value after scaling into the record's own range: half of 0-20 is 10.
    EXPECT_EQ(part.GetPercent(), 10u);
    EXPECT_EQ(step.GetPercent(), 55u);
    EXPECT_EQ(op.GetPercent(), 55u);
    EXPECT_EQ(root->GetPercent(), 55u);
    EXPECT_EQ(part.Done(), ZK_OK);
    // Done takes part to the top of its range, 20, and a fifth of the way through 50-100 is 60.
    EXPECT_EQ(step.GetPercent(), 60u);
    EXPECT_EQ(root->GetPercent(), 60u);
}

TEST_F(ProgressFixture, DestroyingARecordBelow100CompletesIt) {
    Progress op;
    {
        Progress half;
        half.SetRange(0, 50);
        EXPECT_EQ(half.SetPercent(10), ZK_OK);
        // Half's 10 percent of the range 0-50 adds 5 to op. Leaving the block then counts the step
        // as finished and takes op to 50, so code that returns early does not leave its parent
        // short.
        EXPECT_EQ(op.GetPercent(), 5u);
    }
    EXPECT_EQ(op.GetPercent(), 50u);
    EXPECT_EQ(GetLatestProgress(), &op);
    EXPECT_EQ(op.GetChild(), nullptr);
}

TEST_F(ProgressFixture, RootPercentReturnsToZeroWhenItsChildGoes) {
    {
        Progress op;
        EXPECT_EQ(op.SetPercent(70), ZK_OK);
        EXPECT_EQ(root->GetPercent(), 70u);
    }
    // Without this return to zero the next operation under the same root would start at 70, since
    // percentages do not go down.
    EXPECT_EQ(root->GetPercent(), 0u);
}

TEST_F(ProgressFixture, ParentDestroyedBeforeItsChildLeavesTheChildAlone) {
    auto* op = new Progress();
    Progress child;   // on the stack: must not be deleted by its parent
    // The opposite of the usual order, in which inner records go first. The parent must cut its
    // link to the child, or the child's destructor would later reach into freed memory.
    delete op;
    EXPECT_EQ(root->GetChild(), nullptr);
    EXPECT_EQ(child.GetParent(), nullptr);
    // The root and the child; the orphan still counts until it goes out of scope.
    EXPECT_EQ(GetProgressCount(), 2u);
    EXPECT_EQ(child.SetPercent(40), ZK_OK);   // harmless
    // The child has no parent any more, so its percentage no longer reaches the root.
    EXPECT_EQ(root->GetPercent(), 0u);
}

TEST_F(ProgressFixture, AHostThatCancelsOrSkipsAtFiftyPercent) {
    struct Case {
        u32 answer;
        ZKSTATUS expect;
    };
    const Case cases[] = {{ZK_HOST_CANCEL, ZK_CANCELED}, {ZK_HOST_SKIP, ZK_PROGRESS_SKIP}};
    static u32 answer;
    for (const Case& c : cases) {
        answer = c.answer;
        g_answer = [](u32 event) -> u32 {
            // Answers with the request on a poll once the root has reached 50, and with 0
            // otherwise. Each case starts below that, because the root returns to 0 when the
            // previous case's op is destroyed.
            return event == ZK_PROGRESS_EVENT_POLL && GetMainProgress()->GetPercent() >= 50 ? answer : 0;
        };
        Progress op;
        ASSERT_EQ(op.AllowCancel(), ZK_OK);
        ASSERT_EQ(op.AllowSkip(), ZK_OK);
        u32 stoppedAt = 0;
        for (u32 p = 0; p <= 100; p += 5) {
            // Two seconds is the shortest time between polls, so this lets each SetPercent ask the
            // host.
            g_clockT += 2;
            ZKSTATUS st = op.SetPercent(p);
            if (st != ZK_OK) {
                EXPECT_EQ(st, c.expect);
                stoppedAt = p;
                break;
            }
        }
        // The new percentage reaches the root before the host is asked, so the call that sets 50
        // is the one that reports the stop.
        EXPECT_EQ(stoppedAt, 50u) << c.answer;
        EXPECT_EQ(op.CancelSeen(), c.expect == ZK_CANCELED ? 1u : 0u);
        EXPECT_EQ(op.SkipSeen(), c.expect == ZK_PROGRESS_SKIP ? 1u : 0u);
        // Once seen, the record answers at once without asking again.
        size_t polls = CountEvents(events, ZK_PROGRESS_EVENT_POLL);
        EXPECT_EQ(op.CheckForUserInput(), c.expect);
        g_clockT += 10;
        EXPECT_EQ(op.SetPercent(90), c.expect);
        // The clock has moved on by ten seconds, enough for another poll, so an equal count shows
        // that the remembered request answers by itself.
        EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_POLL), polls);
        // A child made afterwards inherits the permission, not the request.
        Progress child;
        EXPECT_EQ(child.IsCancelAllowed(), 1u);
        EXPECT_EQ(child.CancelSeen(), 0u);
        EXPECT_EQ(child.SkipSeen(), 0u);
        g_answer = nullptr;
    }
}

TEST_F(ProgressFixture, CancelAndSkipNeedPermission) {
    struct Case {
        u32 answer;
        bool allowCancel, allowSkip, preferenceAllows;
        ZKSTATUS expect;
    };
    // A request counts only if its own permission was given: with only cancel allowed, a skip is
    // ignored, and the other way round. An answer that is neither, such as 3, means carry on.
    const Case cases[] = {
        {ZK_HOST_CANCEL, true, false, true, ZK_CANCELED},
        {ZK_HOST_CANCEL, false, false, true, ZK_OK},   // cancel not allowed: no cancel
        {ZK_HOST_SKIP, false, true, true, ZK_PROGRESS_SKIP},
        {ZK_HOST_SKIP, true, false, true, ZK_OK},
        {3, true, true, true, ZK_OK},
    };
    static u32 answer;
    for (const Case& c : cases) {
        answer = c.answer;
        g_answer = [](u32 event) -> u32 { return event == ZK_PROGRESS_EVENT_POLL ? answer : 0; };
        prefs.SetAllowUserCancel(c.preferenceAllows);
        Progress op;
        // A new record inherits permissions from its parent, so cancel is taken away first and the
        // case's own settings decide.
        EXPECT_EQ(op.DisallowCancel(), ZK_OK);
        // Moves past the two-second limit, so that the permission call below can really ask the
        // host.
        g_clockT += 5;
        // A permission asks the host at once: a request it now permits is its answer.
        if (c.allowCancel) {
            EXPECT_EQ(op.AllowCancel(), c.expect);
        }
        if (c.allowSkip) {
            EXPECT_EQ(op.AllowSkip(), c.expect);
        }
        g_clockT += 5;
        EXPECT_EQ(op.CheckForUserInput(), c.expect) << c.answer << c.allowCancel << c.allowSkip;
        EXPECT_EQ(op.SkipSeen(), c.expect == ZK_PROGRESS_SKIP ? 1u : 0u);
    }
}

TEST_F(ProgressFixture, CancelFilterFollowsThePreference) {
    Progress op;
    events.clear();
    prefs.SetAllowUserCancel(0);
    g_clockT += 5;
    EXPECT_EQ(op.CheckForUserInput(), ZK_OK);
    // With the preference off the host is still polled; the callback's cancel argument tells it
    // that cancelling is not on offer.
    ASSERT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_POLL), 1u);
    EXPECT_EQ(events.back().cancel, 0u);
    prefs.SetAllowUserCancel(1);
    g_clockT += 5;
    EXPECT_EQ(op.CheckForUserInput(), ZK_OK);
    EXPECT_EQ(events.back().cancel, 1u);
}

TEST_F(ProgressFixture, TheHostIsPolledAtMostOnceInTwoSeconds) {
    Progress op;
    struct Step {
        u32 t;       // minute * 60 + second
        bool asks;
    };
    // 10:59:59 asks; 11:00:01 does not (the hour reset the last poll to 0); 11:00:02 asks.
    const Step steps[] = {{3599, true}, {3599, false}, {1, false}, {2, true}, {3, false}, {4, true}};
    // After the poll at 2, the time 3 is one second later and stays silent, while 4 is two seconds
    // later and asks again. A clock that went backwards must not block polling until the old time
    // comes round again.
    for (const Step& s : steps) {
        events.clear();
        g_clockT = s.t;
        EXPECT_EQ(op.CheckForUserInput(), ZK_OK);
        EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_POLL), s.asks ? 1u : 0u) << s.t;
    }
}

TEST_F(ProgressFixture, NotifyReportsLevelsAndChangedBits) {
    Progress op;   // level 1 "Entire Progress"; the root has no text
    // Drops the events that creating the records raised, so the counts below belong to the next
    // call.
    events.clear();
    EXPECT_EQ(op.SetPercent(10), ZK_OK);
    ASSERT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_NOTIFY), 1u);
    EXPECT_EQ(LastOf(events, ZK_PROGRESS_EVENT_NOTIFY).v1, 1u);   // one level with a text
    EXPECT_EQ(LastOf(events, ZK_PROGRESS_EVENT_NOTIFY).v3, 1u);   // its value changed
    Progress sub;
    sub.SetText("Copying");
    const Event e = LastOf(events, ZK_PROGRESS_EVENT_NOTIFY);
    EXPECT_EQ(e.v1, 2u);
    // Bit n stands for level n, counted from the first record with a text, so "Copying" is level 1
    // and bit value 2.
    EXPECT_EQ(e.v2 & 2u, 2u);   // level 1's text changed
    EXPECT_STREQ(monitor->GetProgressText(0), "Entire Progress");
    EXPECT_STREQ(monitor->GetProgressText(1), "Copying");
    // A level that does not exist reads as an empty text and 0 percent, so a host may ask for more
    // levels than there are.
    EXPECT_STREQ(monitor->GetProgressText(2), "");
    EXPECT_EQ(sub.SetPercent(50), ZK_OK);
    EXPECT_EQ(monitor->GetProgressPercent(1), 50u);
    // sub covers 0-100 of op, so its 50 raises op from 10 to 50 as well.
    EXPECT_EQ(monitor->GetProgressPercent(0), 50u);
    EXPECT_EQ(monitor->GetProgressPercent(5), 0u);
    // Nothing changed since: no event.
    events.clear();
    EXPECT_EQ(op.Notify(), 0u);
    EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_NOTIFY), 0u);
}

// Texts short and long, replaced either way, read back whole; every text set has a
// serial of its own, and the levels read in one walk are those read one by one.
TEST_F(ProgressFixture, TextsOfAnyLengthAndTheirSerials) {
    Progress op;
    Progress sub;
    EXPECT_EQ(sub.GetTextSerial(), 0u);
    // 127 characters and their terminator fill exactly 128 bytes, and 128 characters need one
    // more, so the two lengths test both sides of that limit.
    const std::string longText(300, 'L'), edge(127, 'e'), over(128, 'o');
    // Starts with op's serial: later texts of sub must have higher ones, so the serials are a
    // single sequence shared by the records.
    std::vector<u64> serials{op.GetTextSerial()};
    for (const std::string& text : {std::string("short"), longText, edge, over, std::string("x"),
                                    std::string(""), longText + "2"}) {
        events.clear();
        sub.SetText(text.c_str());
        EXPECT_EQ(std::string(sub.GetText()), text);
        EXPECT_STREQ(monitor->GetProgressText(1), text.c_str());
        EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_NOTIFY), 1u) << text.size();
        serials.push_back(sub.GetTextSerial());
    }
    // The same text set again is a new setting too.
    sub.SetText(sub.GetText());
    EXPECT_EQ(std::string(sub.GetText()), longText + "2");
    serials.push_back(sub.GetTextSerial());
    for (size_t i = 1; i < serials.size(); ++i) EXPECT_GT(serials[i], serials[i - 1]) << i;

    EXPECT_EQ(sub.SetPercent(30), ZK_OK);
    PROGRESS_LEVEL_VIEW levels[4];
    // Asks for four levels where two exist. The entries beyond must be filled as well, with an
    // empty text, 0 percent and serial 0.
    monitor->GetProgressLevels(levels, 4);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_STREQ(levels[i].text, monitor->GetProgressText(i)) << i;
        EXPECT_EQ(levels[i].percent, monitor->GetProgressPercent(i)) << i;
    }
    EXPECT_EQ(levels[0].textSerial, op.GetTextSerial());
    EXPECT_EQ(levels[1].textSerial, sub.GetTextSerial());
    EXPECT_EQ(levels[2].textSerial, 0u);
}

TEST_F(ProgressFixture, MaxDepthZeroSendsNoEvent1ButPollsAndTexts) {
    monitor->SetMaxDepth(0);
    Progress op;
    EXPECT_EQ(op.AllowSkip(), ZK_OK);
    // Cleared after AllowSkip, which may poll by itself and would spoil the count of one poll
    // below.
    events.clear();
    EXPECT_EQ(op.SetPercent(30), ZK_OK);
    op.SetText("x");
    g_clockT += 5;
    EXPECT_EQ(op.CheckForUserInput(), ZK_OK);
    monitor->SetText("status");
    monitor->SetTextAndValues("status 2", 7, 8);
    EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_NOTIFY), 0u);
    EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_POLL), 1u);
    EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_TEXT), 1u);
    EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_TEXT_VALUES), 1u);
    // The text set together with values replaces the earlier one, and the values are kept for the
    // host to read.
    EXPECT_STREQ(monitor->GetText(), "status 2");
    EXPECT_EQ(monitor->GetValue1(), 7u);
    EXPECT_EQ(monitor->GetValue2(), 8u);
    EXPECT_EQ(op.NotifyValue(9), 0u);
    EXPECT_EQ(events.back().event, ZK_PROGRESS_EVENT_VALUE);
    EXPECT_EQ(events.back().v1, 9u);
}

TEST_F(ProgressFixture, QuietMonitorStillReportsACancelModeChange) {
    Progress op;
    monitor->SetQuiet(1);
    events.clear();
    EXPECT_EQ(op.SetPercent(20), ZK_OK);
    EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_NOTIFY), 0u);
    // A host that shows a cancel button has to learn of this change, so the event goes out even
    // when percentages are silenced.
    EXPECT_EQ(op.DisallowCancel(), ZK_OK);
    EXPECT_EQ(CountEvents(events, ZK_PROGRESS_EVENT_NOTIFY), 1u);
}

TEST_F(ProgressFixture, NoCallbackAnswersZero) {
    monitor->SetCallback(nullptr);
    // Would cancel the operation if it were asked. ZK_OK below shows that without a callback the
    // answer is 0.
    g_answer = [](u32) -> u32 { return ZK_HOST_CANCEL; };
    Progress op;
    EXPECT_EQ(op.AllowCancel(), ZK_OK);
    g_clockT += 5;
    EXPECT_EQ(op.SetPercent(50), ZK_OK);
    EXPECT_TRUE(events.empty() || CountEvents(events, ZK_PROGRESS_EVENT_POLL) == 0);
}

TEST_F(ProgressFixture, NestedMonitorsRestoreThePreviousOne) {
    EXPECT_EQ(PROGRESS_MONITOR::GetCurrent(), monitor);
    {
        // A new monitor makes itself the current one and its destructor brings back the one
        // before, so monitors nest like scopes.
        PROGRESS_MONITOR inner;
        EXPECT_EQ(PROGRESS_MONITOR::GetCurrent(), &inner);
    }
    EXPECT_EQ(PROGRESS_MONITOR::GetCurrent(), monitor);
    // Out of order: the newest stays current, and the older one is forgotten.
    auto* a = new PROGRESS_MONITOR();
    auto* b = new PROGRESS_MONITOR();
    // b was created with a as its predecessor. Deleting a must make b point past it, or deleting b
    // would make freed memory the current monitor.
    delete a;
    EXPECT_EQ(PROGRESS_MONITOR::GetCurrent(), b);
    delete b;
    EXPECT_EQ(PROGRESS_MONITOR::GetCurrent(), monitor);
}

TEST_F(ProgressFixture, ElapsedAndRemainingTexts) {
    EXPECT_STREQ(monitor->GetElapsedText(), "00:00:00");
    monitor->StartElapsed();
    g_seconds += 3725;   // 1:02:05
    EXPECT_STREQ(monitor->GetElapsedText(), "01:02:05");
    monitor->PauseElapsed();
    g_seconds += 100;
    monitor->ResumeElapsed();
    // The 100 seconds between pause and resume are left out, so the text has not moved.
    EXPECT_STREQ(monitor->GetElapsedText(), "01:02:05");

    // At 0 percent there is no estimate yet (and no division by zero).
    EXPECT_STREQ(monitor->GetRemainingText(), "00:00:00");
    Progress op;
    EXPECT_EQ(op.SetPercent(25), ZK_OK);   // 3725 s for a quarter: three more quarters
    // A quarter took 3725 s, so the other three need 3 * 3725 = 11175 s, which is 3:06:15.
    EXPECT_STREQ(monitor->GetRemainingText(), "03:06:15");
    monitor->SetMaxDepth(0);
    // With no levels to report the monitor gives no estimate either.
    EXPECT_STREQ(monitor->GetRemainingText(), "00:00:00");
}

TEST_F(ProgressFixture, RemainingTimeFromTheTransferWhenItIsLonger) {
    monitor->StartElapsed();
    monitor->StartThroughput();
    monitor->SetTotalBytes(100.0 * 1048576);
    g_seconds += 60;
    monitor->AddBytes(10.0 * 1048576);   // a tenth in a minute
    // 10 MiB in 60 s. The 90 MiB still to go need nine minutes at that rate.
    EXPECT_EQ(monitor->GetRate(), 10u);  // MiB per minute
    EXPECT_DOUBLE_EQ(monitor->GetMiBDone(), 10.0);
    // root at 0 percent: only the transfer estimate, nine more minutes
    EXPECT_STREQ(monitor->GetRemainingText(), "00:09:00");
    Progress op;
    EXPECT_EQ(op.SetPercent(50), ZK_OK);   // the percent says one more minute; the transfer says nine
    // The longer of the two estimates is shown: at 50 percent after 60 s the percentage alone
    // would promise 00:01:00.
    EXPECT_STREQ(monitor->GetRemainingText(), "00:09:00");
}

TEST_F(ProgressFixture, ThroughputClocksAndTheirPauses) {
    // The bytes are dropped and not saved up, so StartThroughput has to come before the first
    // transfer that should count.
    monitor->AddBytes(1048576);   // operation clock not started: ignored
    EXPECT_DOUBLE_EQ(monitor->GetMiBDone(), 0.0);
    monitor->StartThroughput();
    g_seconds += 10;
    monitor->SuspendTiming();
    g_seconds += 50;
    monitor->ResumeTiming();
    g_seconds += 20;
    // 10 s before the suspension and 20 s after it; the 50 s between are left out of both clocks.
    EXPECT_DOUBLE_EQ(monitor->GetOperationSeconds(), 30.0);
    EXPECT_DOUBLE_EQ(monitor->GetThroughputSeconds(), 30.0);
    monitor->AddBytes(3.0 * 1048576);
    EXPECT_EQ(monitor->RateChanged(), 1u);
    // 3 MiB in 30 s is 6 MiB per minute. The change is reported once, and RateChanged is 0 again
    // afterwards.
    EXPECT_EQ(monitor->GetRate(), 6u);
    EXPECT_EQ(monitor->RateChanged(), 0u);
    EXPECT_DOUBLE_EQ(monitor->GetMiBRecent(), 3.0);
    monitor->ResetRecent();
    EXPECT_DOUBLE_EQ(monitor->GetMiBRecent(), 0.0);
    monitor->ResetRate();
    EXPECT_EQ(monitor->GetRate(), 0u);
    monitor->RestartThroughput();
    EXPECT_DOUBLE_EQ(monitor->GetThroughputSeconds(), 0.0);
    // The restart sets the transfer clock back to zero, while the operation clock keeps its 30 s.
    EXPECT_DOUBLE_EQ(monitor->GetOperationSeconds(), 30.0);
}
