/*
 * Checks the timer registry, its timers and its call sites against a hand-driven tick counter,
 * clock and sleep, so tick sums, warnings and calibration come out as exact numbers. The fixture
 * installs the fakes before it acquires the registry, because calibration measures from the values
 * read when the registry is made. A test then sets the fake time, makes one call and compares
 * ticks, calls and running level. Warnings go to standard output, so they are captured and
 * compared as whole strings. The fakes are process-wide, and each test has to put the real sources
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/Timer.h"

namespace {

// The fakes hand out these values unchanged, so time stands still until a test assigns a new one.
u64 g_ticks = 0;
double g_secs = 0;
std::vector<u32> g_sleeps;

u64 FakeTicks() { return g_ticks; }
double FakeSecs() { return g_secs; }
// Records the wait and moves the fake clock on by it, so code that sleeps until a time is reached
// gets there: 1500 ms takes 10.5 s to 12.0 s.
void FakeSleep(u32 ms) {
    g_sleeps.push_back(ms);
    g_secs += ms / 1000.0;
}

struct TimerFixture : ::testing::Test {
    TIMER_REGISTRY* reg = nullptr;
    void SetUp() override {
        g_ticks = 1000;
        g_secs = 10.0;
        g_sleeps.clear();
        // Forces the counter to count as present, since acquiring answers null without one and the
        // fixture could not run on such a machine.
        TimerTestSetTscPresent(1);
        // Has to come before the acquire: the registry keeps its starting point, here tick 1000 at
        // 10.0 s, and calibration subtracts it later.
        TimerTestSetSources(FakeTicks, FakeSecs, FakeSleep);
        reg = AcquireTimerRegistry();
        ASSERT_NE(reg, nullptr);
    }
    // Releases until no registry is left, because a test may hold more than one reference or have
    // dropped them all. Only then do the real sources return, so no registry with fake starting
    // values reaches the next test.
    void TearDown() override {
        while (GetTimerRegistry()) ReleaseTimerRegistry();
        TimerTestSetTimingEnabled(1);
        TimerTestSetSources(nullptr, nullptr, nullptr);
        TimerTestSetTscPresent(-1);
    }
};

// Takes a plain function pointer, so only lambdas without captures fit; the timer therefore comes
// in as an argument.
std::string Captured(void (*fn)(TIMER*), TIMER* t) {
    testing::internal::CaptureStdout();
    fn(t);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Stands outside the fixture because the fixture's set-up demands a registry. A refused acquire
// must not count as a user, and the release after it must not take the count below zero.
TEST(TimerRegistry, NoTimeStampCounterMeansNoRegistry) {
    TimerTestSetTscPresent(0);
    EXPECT_EQ(AcquireTimerRegistry(), nullptr);
    EXPECT_EQ(GetTimerRegistryUsers(), 0u);
    EXPECT_EQ(GetTimerRegistry(), nullptr);
    ReleaseTimerRegistry();   // harmless
    EXPECT_EQ(DeleteTimer(nullptr), 0u);
    TimerTestSetTscPresent(-1);
}

// The registry lives as long as its user count is above zero: a second acquire answers the same
// object, and the release from 1 to 0 removes it.
TEST_F(TimerFixture, ReferenceCount) {
    EXPECT_EQ(GetTimerRegistryUsers(), 1u);
    EXPECT_EQ(AcquireTimerRegistry(), reg);
    EXPECT_EQ(GetTimerRegistryUsers(), 2u);
    ReleaseTimerRegistry();
    EXPECT_EQ(GetTimerRegistry(), reg);
    EXPECT_EQ(GetTimerRegistryUsers(), 1u);
    ReleaseTimerRegistry();
    EXPECT_EQ(GetTimerRegistry(), nullptr);
    EXPECT_EQ(GetTimerRegistryUsers(), 0u);
}

TEST_F(TimerFixture, NamesMasksAndOrder) {
    struct Case {
        const char* name;
        u32 mask;
        const char* expect;
    };
    // A null name is stored as an empty string, so GetName can be compared and printed without a
    // null check.
    const Case cases[] = {{"Program Total", 1, "Program Total"}, {"Section Total", 1, "Section Total"},
                          {"PhyIO Read", 4, "PhyIO Read"}, {nullptr, 2, ""}};
    for (const Case& c : cases) {
        TIMER* t = reg->CreateTimer(c.name, c.mask);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->GetName(), c.expect);
        EXPECT_EQ(t->GetMask(), c.mask);
        EXPECT_EQ(t->GetCalls(), 0u);
        EXPECT_EQ(t->GetRunning(), 0u);
        EXPECT_EQ(reg->FirstTimer(), t);   // newest first
    }
    // Each new timer goes to the front of the list, so the walk gives the reverse of the order in
    // which they were made.
    std::vector<std::string> names;
    for (TIMER* t = reg->FirstTimer(); t; t = reg->NextTimer(t)) names.push_back(t->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"", "PhyIO Read", "Section Total", "Program Total"}));
}

// With timing off, every CreateTimer call answers one shared timer with mask 0 that is never
// listed. Callers can start, stop and delete it as usual without testing for null.
TEST_F(TimerFixture, DisabledTimingAnswersTheSharedInertTimer) {
    TimerTestSetTimingEnabled(0);
    TIMER* a = reg->CreateTimer("one", 4);
    TIMER* b = reg->CreateTimer("two", 8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a->GetName(), "Disabled Timer");
    EXPECT_EQ(a->GetMask(), 0u);
    EXPECT_EQ(reg->FirstTimer(), nullptr);
    EXPECT_EQ(DeleteTimer(a), 1u);   // nothing deleted
    EXPECT_EQ(reg->CreateTimer("three", 1), a);
    // The counter moves from 5000 to 9000 between Start and Stop, so a timer that still read it
    // would show 4000 ticks.
    g_ticks = 5000;
    EXPECT_EQ(ReadTimerTicks(), 0u);
    EXPECT_EQ(GetPerformanceSeconds(), 0.0);
    a->Start();
    g_ticks = 9000;
    a->Stop();
    EXPECT_EQ(a->GetTicks(), 0u);   // the counter is not read
}

// A misplaced call warns but still takes effect. A second Stop adds the time since the old start:
// 1150 - 1000 = 150 on top of 100 gives 250. A second Start moves the start to 2010, so the Stop
// at 2030 adds only 20 and gives 270. The number in brackets is the running level found by the
// call.
TEST_F(TimerFixture, StartStopAndTheirWarnings) {
    TIMER* t = reg->CreateTimer("Disk", 1);
    struct Step {
        const char* what;
        u64 ticksAt;
        u64 expectTicks;
        u32 expectCalls, expectRunning;
        const char* warning;
    };
    const Step steps[] = {
        {"start", 1000, 0, 0, 1, ""},
        {"stop", 1100, 100, 1, 0, ""},
        {"stop", 1150, 250, 2, 0, "Warning: Timer \"Disk\" Stop/Stop (0) at 7 in f.cpp\n"},
        {"start", 2000, 250, 2, 1, ""},
        {"start", 2010, 250, 2, 1, "Warning: Timer \"Disk\" Start/Start (1) at 7 in f.cpp\n"},
        {"stop", 2030, 270, 3, 0, ""},
    };
    for (const Step& s : steps) {
        g_ticks = s.ticksAt;
        testing::internal::CaptureStdout();
        if (std::string(s.what) == "start")
            t->Start(7, "f.cpp");
        else
            t->Stop(7, "f.cpp");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.warning) << s.what << " " << s.ticksAt;
        EXPECT_EQ(t->GetTicks(), s.expectTicks) << s.what << " " << s.ticksAt;
        EXPECT_EQ(t->GetCalls(), s.expectCalls);
        EXPECT_EQ(t->GetRunning(), s.expectRunning);
    }
    // Without a file the warning is short.
    EXPECT_EQ(Captured([](TIMER* x) { x->Stop(); }, t), "Warning: Timer \"Disk\" Stop/Stop (0)\n");
}

// Elapsed ticks are weighted by the level they ran at: 10 at one level, then 20 at two levels
// makes 10 + 40 = 50. The StopNested at 135 adds its 5 ticks once, for the level it closes, giving
// 55.
TEST_F(TimerFixture, NestedIntervalsCountOncePerLevel) {
    TIMER* t = reg->CreateTimer("Nest", 1);
    g_ticks = 100;
    t->Start();
    g_ticks = 110;
    t->StartNested();   // 10 ticks at one level
    EXPECT_EQ(t->GetRunning(), 2u);
    EXPECT_EQ(t->GetTicks(), 10u);
    g_ticks = 130;
    t->Accumulate();    // 20 ticks at two levels
    EXPECT_EQ(t->GetTicks(), 50u);
    g_ticks = 135;
    t->StopNested();
    EXPECT_EQ(t->GetTicks(), 55u);
    EXPECT_EQ(t->GetRunning(), 1u);
    t->StopNested();
    EXPECT_EQ(t->GetRunning(), 0u);
    EXPECT_EQ(Captured([](TIMER* x) { x->StopNested(3, "n.cpp"); }, t),
              "Warning: Timer \"Nest\" Stop/ReStop at 3 in n.cpp\n");
    // Three StopNested calls were made, and the count includes the last one, which found nothing
    // running.
    EXPECT_EQ(t->GetCalls(), 3u);
}

// Restart resumes a stopped timer without moving its start. Unstop throws away ticks and calls and
// leaves the timer running. StopUnchecked books a call but neither warns nor ends the run.
TEST_F(TimerFixture, RestartUnstopAndStopUnchecked) {
    TIMER* t = reg->CreateTimer("R", 1);
    EXPECT_EQ(Captured([](TIMER* x) { x->Restart(5, "r.cpp"); }, t),
              "Warning: Timer \"R\" Restart at 5 in r.cpp never started\n");
    // The first Restart warned but left the timer running, so the second one finds level 1.
    EXPECT_EQ(Captured([](TIMER* x) { x->Restart(); }, t), "Warning: Timer \"R\" Restart not stopped (1)\n");
    g_ticks = 1000;
    t->Start();
    g_ticks = 1040;
    t->Stop();
    EXPECT_EQ(Captured([](TIMER* x) { x->Restart(); }, t), "");
    g_ticks = 1100;
    // The whole stretch since 1000 is added again: 40 from the first Stop plus 100 from this one
    // is 140.
    t->Stop();   // the start stayed at 1000
    EXPECT_EQ(t->GetTicks(), 140u);
    // Two stops have been booked, and Unstop expects exactly one to take back, hence the count in
    // the warning.
    EXPECT_EQ(Captured([](TIMER* x) { x->Unstop(); }, t), "Warning: Timer \"R\" Unstop count 2\n");
    EXPECT_EQ(t->GetTicks(), 0u);
    EXPECT_EQ(t->GetCalls(), 0u);
    EXPECT_EQ(t->GetRunning(), 1u);
    EXPECT_EQ(Captured([](TIMER* x) { x->Unstop(1, "u.cpp"); }, t),
              "Warning: Timer \"R\" Unstop not stopped (1) at 1 in u.cpp\n");
    g_ticks = 2000;
    t->Start();
    g_ticks = 2033;
    testing::internal::CaptureStdout();
    EXPECT_EQ(t->StopUnchecked(), 33u);
    EXPECT_EQ(t->StopUnchecked(), 33u);   // no warning, still running
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(t->GetRunning(), 1u);
    EXPECT_EQ(t->GetCalls(), 2u);
}

// A site keeps its timer while the registry's serial stands, and follows a newer
// timer of its name, a deleted one and a new registry.
TEST_F(TimerFixture, ASiteFindsItsTimerAgainOnlyWhenTheRegistryChanges) {
    // The site holds only a name, and Get makes the timer on first use. Later calls compare
    // serials, so the name is looked up again only after the registry has changed.
    TIMER_SITE site("Site Timer");
    TIMER* first = site.Get();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->GetName(), "Site Timer");
    EXPECT_EQ(FindOrMakeTimer(reg, "Site Timer"), first);
    EXPECT_EQ(site.Get(), first);
    const u64 serial = reg->serial;
    site.Get();
    EXPECT_EQ(reg->serial, serial);   // asking again makes nothing

    // Names need not be unique. The newest timer of a name wins the lookup, and deleting it brings
    // the older one back.
    TIMER* newer = reg->CreateTimer("Site Timer", 1);
    ASSERT_NE(newer, first);
    EXPECT_EQ(site.Get(), newer);
    EXPECT_EQ(DeleteTimer(newer), 1u);
    EXPECT_EQ(site.Get(), first);

    while (GetTimerRegistry()) ReleaseTimerRegistry();
    // The cached timer went away with its registry, so the site must answer null here and not the
    // old pointer.
    EXPECT_EQ(site.Get(), nullptr);
    reg = AcquireTimerRegistry();
    ASSERT_NE(reg, nullptr);
    TIMER* fresh = site.Get();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->registry, reg);
    EXPECT_EQ(FindOrMakeTimer(reg, "Site Timer"), fresh);
}

// A report walks the list, so a timer with calls stays linked while one is open and goes when the
// last report ends. Reports nest, and only the second EndReport brings their number back to zero.
TEST_F(TimerFixture, DeleteDuringAReportIsDeferred) {
    TIMER* used = reg->CreateTimer("used", 1);
    TIMER* idle = reg->CreateTimer("idle", 1);
    used->Start();
    used->Stop();
    reg->BeginReport();
    reg->BeginReport();
    EXPECT_EQ(DeleteTimer(used), 1u);
    EXPECT_EQ(DeleteTimer(idle), 1u);   // never called: deleted at once
    EXPECT_EQ(reg->FirstTimer(), used);
    EXPECT_EQ(reg->NextTimer(used), nullptr);
    reg->EndReport();
    EXPECT_EQ(reg->FirstTimer(), used);   // still one report open
    reg->EndReport();
    EXPECT_EQ(reg->FirstTimer(), nullptr);
    // Built directly and never linked, so the registry refuses it with 0; deleting it would also
    // be wrong for an object on the stack.
    TIMER other("not listed", 1, reg);
    EXPECT_EQ(reg->DeleteTimer(&other), 0u);
}

TEST_F(TimerFixture, ResetAllZeroesCountsAndDropsPendingTimers) {
    TIMER* a = reg->CreateTimer("a", 1);
    TIMER* b = reg->CreateTimer("b", 1);
    g_ticks = 1000;
    a->Start();
    b->Start();
    g_ticks = 1500;
    a->Stop();
    b->Stop();
    b->Start();
    reg->BeginReport();
    // Only marks the timer, because a report is open and it has one call. ResetAll then removes it
    // without waiting for EndReport, while b stays listed with its running level cleared too.
    DeleteTimer(a);
    reg->ResetAll();
    EXPECT_EQ(reg->FirstTimer(), b);
    EXPECT_EQ(reg->NextTimer(b), nullptr);
    EXPECT_EQ(b->GetTicks(), 0u);
    EXPECT_EQ(b->GetCalls(), 0u);
    EXPECT_EQ(b->GetRunning(), 0u);
    reg->EndReport();
}

TEST_F(TimerFixture, CalibrationWaitsUntilTwoSecondsAndConvertsTicks) {
    // Made at 10.0 s with the counter at 1000; asked 0.5 s later.
    g_secs = 10.5;
    g_ticks = 1000 + 4'000'000'000ull;   // 2 GHz over 2 s
    EXPECT_FALSE(reg->IsCalibrated());
    // Half a second has passed, so calibration sleeps the missing 1.5 s and then divides 2.0 s by
    // 4,000,000,000 ticks, which is 0.5 ns a tick.
    double spt = reg->GetSecondsPerTick();
    ASSERT_EQ(g_sleeps.size(), 1u);
    EXPECT_EQ(g_sleeps[0], 1500u);
    EXPECT_TRUE(reg->IsCalibrated());
    EXPECT_DOUBLE_EQ(spt, 2.0 / 4e9);
    EXPECT_DOUBLE_EQ(reg->GetSecondsPerTick(), spt);   // once only
    EXPECT_EQ(g_sleeps.size(), 1u);
    TIMER* t = reg->CreateTimer("t", 1);
    g_ticks = 0;
    t->Start();
    // 2,000,000,000 ticks at 0.5 ns each are exactly one second.
    g_ticks = 2'000'000'000ull;
    t->Stop();
    EXPECT_DOUBLE_EQ(t->GetSeconds(), 1.0);
}

TEST_F(TimerFixture, CalibrationWithoutTicksStaysUncalibrated) {
    // Three seconds have passed, more than the two needed, so no sleep is expected and only the
    // missing ticks can stop the calibration.
    g_secs = 13.0;
    g_ticks = 1001;   // under two ticks since the registry was made
    reg->Calibrate();
    EXPECT_FALSE(reg->IsCalibrated());
    EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(TimerFixture, CalibrationWithAStoppedClockEnds) {
    static double frozen = 10.0;
    // This sleep does not advance the clock, so a loop waiting only for the two seconds would run
    // for ever. The clock value is static because a lambda passed as a function pointer cannot
    // capture a local.
    TimerTestSetSources(FakeTicks, [] { return frozen; }, [](u32) {});
    g_ticks = 99999;
    reg->Calibrate();   // must not hang
    EXPECT_FALSE(reg->IsCalibrated());
}

TEST(PerformanceSeconds, RealCounterMovesForward) {
    TimerTestSetSources(nullptr, nullptr, nullptr);
    double a = GetPerformanceSeconds();
    double b = GetPerformanceSeconds();
    EXPECT_GE(a, 0.0);
    // Two reads may fall on the same tick, so equal values are allowed.
    EXPECT_GE(b, a);
}
