// Named tick-counter timers in a reference-counted registry.
#include "engine/core/Timer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/core/ZkFormat.h"
#include "platform/Clock.h"
#include "platform/Cpu.h"

namespace {

TIMER_REGISTRY* g_registry = nullptr;
// Counts the AcquireTimerRegistry calls that got a registry. The registry and its timers live
// until ReleaseTimerRegistry brings this back to 0.
u32 g_users = 0;
bool g_timingEnabled = true;

int g_tscOverride = -1;
u64 (*g_tickSource)() = nullptr;
double (*g_secondsSource)() = nullptr;
void (*g_sleepSource)(u32) = nullptr;

// Performance counter state, taken on first use.
bool g_perfStarted = false;
// Stays true once the performance counter has failed, so a registry made later does not turn
// timing on again just because the processor has a time-stamp counter.
bool g_perfMissing = false;
double g_perfFrequency = 1.0;
LONGLONG g_perfOrigin = 0;

bool HasTsc() {
    if (g_tscOverride >= 0) return g_tscOverride != 0;
    return platform::HasTimeStampCounter();
}

u64 RawTicks() { return g_tickSource ? g_tickSource() : platform::ReadTimeStampCounter(); }

// With timing disabled this gives 0, so a Start and Stop pair made in that state adds 0 ticks,
// though calls still goes up.
u64 Now() { return g_timingEnabled ? RawTicks() : 0; }

void SleepMs(u32 ms) {
    if (g_sleepSource)
        g_sleepSource(ms);
    else
        Sleep(ms);
}

char* CopyName(const char* name) {
    if (!name) name = "";
    size_t n = std::strlen(name);
    char* copy = new (std::nothrow) char[n + 1];
    if (copy) std::memcpy(copy, name, n + 1);
    return copy;
}

void Warn(const char* text) {
    // The text goes out through fputs and not as a format, since a timer name inside it may hold
    // percent signs.
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// "Warning: Timer \"%s\" <what> at %d in %s\n", or without the position when there is no file.
void WarnAt(const char* name, const char* what, int line, const char* file) {
    char buf[512];
    if (file)
        ZkFormat(buf, sizeof buf, "Warning: Timer \"%s\" %s at %d in %s\n", name, what, line, file);
    else
        ZkFormat(buf, sizeof buf, "Warning: Timer \"%s\" %s\n", name, what);
    Warn(buf);
}

void WarnCount(const char* name, const char* what, u32 count, int line, const char* file) {
    char buf[512];
    if (file)
        ZkFormat(buf, sizeof buf, "Warning: Timer \"%s\" %s (%d) at %d in %s\n", name, what, count, line, file);
    else
        ZkFormat(buf, sizeof buf, "Warning: Timer \"%s\" %s (%d)\n", name, what, count);
    Warn(buf);
}

}  // namespace

double GetPerformanceSeconds() {
    if (g_secondsSource) return g_timingEnabled ? g_secondsSource() : 0.0;
    if (!g_perfStarted) {
        // Set before the outcome is known, so a failed query is not tried again.
        g_perfStarted = true;
        LARGE_INTEGER f{}, c{};
        if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0 || !QueryPerformanceCounter(&c)) {
            // Turns off tick timing as well: without seconds, Calibrate has nothing to measure the
            // ticks against.
            g_timingEnabled = false;
            g_perfMissing = true;
            g_perfFrequency = 1.0;
        } else {
            g_perfFrequency = static_cast<double>(f.QuadPart);
            g_perfOrigin = c.QuadPart;
        }
    }
    if (!g_timingEnabled) return 0.0;
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart - g_perfOrigin) / g_perfFrequency;
}

u32 IsTimingEnabled() { return g_timingEnabled ? 1u : 0u; }

u64 ReadTimerTicks() { return Now(); }

void TimerTestSetTscPresent(int present) { g_tscOverride = present; }

void TimerTestSetSources(u64 (*ticks)(), double (*seconds)(), void (*sleepMs)(u32)) {
    g_tickSource = ticks;
    g_secondsSource = seconds;
    g_sleepSource = sleepMs;
}

void TimerTestSetTimingEnabled(u32 on) { g_timingEnabled = on != 0; }

// ---- TIMER ----

TIMER::TIMER(const char* timerName, u32 timerMask, TIMER_REGISTRY* owner)
    : name(CopyName(timerName)), registry(owner), mask(timerMask) {
    // The second try needs only one byte. It can fail too, which leaves name null, so the warnings
    // read the name through NameOf.
    if (!name) name = CopyName(nullptr);
}

TIMER::~TIMER() { delete[] name; }

static const char* NameOf(const TIMER* t) { return t->name ? t->name : ""; }

void TIMER::Start(int line, const char* file) {
    // The call goes ahead after the warning: running is forced to 1, so levels opened by
    // StartNested are forgotten and the interval begins anew.
    if (running && g_timingEnabled)
        WarnCount(NameOf(this), running == 1 ? "Start/Start" : "Non-reentrant Start", running, line, file);
    running = 1;
    start = Now();
}

void TIMER::Restart(int line, const char* file) {
    if (running)
        WarnCount(NameOf(this), "Restart not stopped", running, line, file);
    else if (start == 0) {
        char buf[512];
        if (file)
            ZkFormat(buf, sizeof buf, "Warning: Timer \"%s\" Restart at %d in %s never started\n", NameOf(this), line,
                     file);
        else
            ZkFormat(buf, sizeof buf, "Warning: Timer \"%s\" Restart never started\n", NameOf(this));
        Warn(buf);
    }
    running = 1;
}

void TIMER::Stop(int line, const char* file) {
    ticks += Now() - start;
    ++calls;
    if (running != 1 && g_timingEnabled)
        WarnCount(NameOf(this), running == 0 ? "Stop/Stop" : "Non-reentrant Stop", running, line, file);
    running = 0;
}

void TIMER::StopNested(int line, const char* file) {
    ticks += Now() - start;
    ++calls;
    if (running || !g_timingEnabled) {
        if (running) --running;
    } else {
        WarnAt(NameOf(this), "Stop/ReStop", line, file);
    }
}

// Takes back a single Stop by dropping its total while keeping start. Start at 100, Stop at 150,
// Unstop and Stop at 180 give 80 ticks and one call. With calls other than 1, more than that one
// interval would be lost, hence the warning.
void TIMER::Unstop(int line, const char* file) {
    if (g_timingEnabled) {
        if (running)
            WarnCount(NameOf(this), "Unstop not stopped", running, line, file);
        else if (calls != 1) {
            char buf[512];
            if (file)
                ZkFormat(buf, sizeof buf, "Warning: Timer \"%s\" Unstop count %d at %d in %s\n", NameOf(this), calls,
                         line, file);
            else
                ZkFormat(buf, sizeof buf, "Warning: Timer \"%s\" Unstop count %d\n", NameOf(this), calls);
            Warn(buf);
        }
    }
    ticks = 0;
    running = 1;
    calls = 0;
}

// Neither checks nor changes running, and leaves start alone, so a second call measures from the
// same start again. The answer is this interval only, not the total.
u64 TIMER::StopUnchecked() {
    u64 added = Now() - start;
    ticks += added;
    ++calls;
    return added;
}

void TIMER::Accumulate() {
    // Going on with timing disabled would overwrite start with 0.
    if (!g_timingEnabled) return;
    u64 now = Now();
    ticks += (now - start) * running;
    start = now;
}

// Each open level earns its own time. Levels opened at 0 and 10 and closed by StopNested at 30 and
// 50 give 10 * 1, then 30 - 10, then 50 - 10: 70 ticks, which is 50 for the outer level plus 20
// for the inner. Accumulate must run before running goes up, or the new level would be charged for
// time before it began.
void TIMER::StartNested() {
    Accumulate();
    ++running;
}

// Covers only what is already in ticks; an open interval is left out. The first call may block for
// about two seconds while the registry calibrates.
double TIMER::GetSeconds() {
    double spt = registry ? registry->GetSecondsPerTick() : 0.0;
    return static_cast<double>(ticks) * spt;
}

// ---- registry ----

static u64 g_registrySerial = 0;

TIMER_REGISTRY::TIMER_REGISTRY() {
    // The counter outlives each registry, so a new one at the address of a deleted one still has a
    // different serial.
    serial = ++g_registrySerial;
    // Must come first: GetPerformanceSeconds reads this flag, and may clear it again when the
    // performance counter is missing.
    g_timingEnabled = HasTsc() && !g_perfMissing;
    if (g_timingEnabled) startTicks = RawTicks();
    startSeconds = GetPerformanceSeconds();
}

TIMER_REGISTRY::~TIMER_REGISTRY() {
    while (first) {
        TIMER* t = first;
        first = t->next;
        delete t;
    }
    // The inert timer is not linked into the list, so the loop above does not reach it.
    delete inert;
}

TIMER* TIMER_REGISTRY::CreateTimer(const char* timerName, u32 timerMask) {
    if (g_timingEnabled) {
        TIMER* t = new (std::nothrow) TIMER(timerName, timerMask, this);
        if (t) {
            t->next = first;
            first = t;
            // A newer timer of a name hides the older: remembered lookups look again.
            serial = ++g_registrySerial;
            return t;
        }
        // out of memory: callers get the inert timer rather than none
    }
    // One inert timer is shared by all callers. The answer is null only if even this allocation
    // fails.
    if (!inert) inert = new (std::nothrow) TIMER("Disabled Timer", 0, this);
    return inert;
}

u32 TIMER_REGISTRY::DeleteTimer(TIMER* timer) {
    if (!timer) return 0;
    // Reported as deleted but kept, because other callers may hold the same pointer.
    if (timer == inert) return 1;
    if (reportDepth > 0 && timer->calls != 0) {
        // still being reported on: delete after the report
        timer->deletePending = 1;
        return 1;
    }
    // Walking the links rather than the timers lets the first timer be unlinked like the others. A
    // timer that is not in this list is not freed and gives 0.
    for (TIMER** p = &first; *p; p = &(*p)->next) {
        if (*p == timer) {
            *p = timer->next;
            delete timer;
            serial = ++g_registrySerial;
            return 1;
        }
    }
    return 0;
}

static void DeletePending(TIMER** first, u64* serial) {
    for (TIMER** p = first; *p;) {
        if ((*p)->deletePending) {
            TIMER* t = *p;
            *p = t->next;
            delete t;
            *serial = ++g_registrySerial;
        } else {
            // Moves on only when nothing was removed; after a removal *p is already the next
            // timer.
            p = &(*p)->next;
        }
    }
}

void TIMER_REGISTRY::EndReport() {
    if (reportDepth > 0) --reportDepth;
    // Reports may nest, so deferred deletions wait for the outermost one to end.
    if (reportDepth == 0) DeletePending(&first, &serial);
}

void TIMER_REGISTRY::ResetAll() {
    // Done whatever reportDepth is, so a timer whose deletion was deferred must not be used after
    // this call.
    DeletePending(&first, &serial);
    for (TIMER* t = first; t; t = t->next) {
        t->ticks = 0;
        t->running = 0;
        t->calls = 0;
    }
    if (inert) {
        inert->ticks = 0;
        inert->running = 0;
        inert->calls = 0;
    }
}

// Measures ticks against seconds since the registry was made. At an age of 0.5 s it sleeps 1500
// ms; 6,000,000,000 ticks over 2.0 s then give about 3.33e-10 seconds per tick. A registry already
// two seconds old needs no sleep.
void TIMER_REGISTRY::Calibrate() {
    if (!g_timingEnabled) return;
    u64 c = 0;
    double d = 0;
    // The clock is expected to reach two seconds after a sleep or two; the bound
    // keeps a clock that does not move from holding the caller forever.
    for (u32 tries = 0;; ++tries) {
        c = RawTicks();
        d = GetPerformanceSeconds() - startSeconds;
        if (d >= 2.0) break;
        // Leaves calibrated at 0, so the next GetSecondsPerTick tries again and until then answers
        // 0.
        if ((tries > 0 && d <= 0.0) || tries >= 16) return;   // unfinished
        SleepMs(static_cast<u32>((2.0 - d) * 1000.0));
    }
    if (c - startTicks >= 2) {
        calibrated = 1;
        secondsPerTick = d / static_cast<double>(c - startTicks);
    }
}

double TIMER_REGISTRY::GetSecondsPerTick() {
    if (!calibrated) Calibrate();
    return secondsPerTick;
}

TIMER_REGISTRY* AcquireTimerRegistry() {
    if (g_users == 0 && !g_registry) {
        if (!HasTsc()) return nullptr;
        g_registry = new (std::nothrow) TIMER_REGISTRY();
    }
    // A caller that got null is not counted and has nothing to release.
    if (g_registry) ++g_users;
    return g_registry;
}

void ReleaseTimerRegistry() {
    if (!g_registry) return;
    if (g_users > 0) --g_users;
    if (g_users == 0) {
        // Frees the timers too, so TIMER pointers must not be used after the last release.
        delete g_registry;
        g_registry = nullptr;
    }
}

TIMER_REGISTRY* GetTimerRegistry() { return g_registry; }

u32 GetTimerRegistryUsers() { return g_users; }

TIMER* FindOrMakeTimer(TIMER_REGISTRY* reg, const char* name) {
    struct SEEN {
        const char* name;
        TIMER* timer;
    };
    constexpr int kSeen = 8;
    thread_local const TIMER_REGISTRY* seenReg = nullptr;
    thread_local u64 seenSerial = 0;
    thread_local SEEN seen[kSeen] = {};
    thread_local int nextSlot = 0;
    if (!reg || !name) return nullptr;
    // What is remembered holds for one registry at one serial.
    auto current = [&] {
        if (reg == seenReg && reg->serial == seenSerial) return;
        // Emptied slots have a null name, which cannot equal the non-null name asked for, so their
        // null timer is not looked at.
        for (SEEN& s : seen) s = SEEN{nullptr, nullptr};
        seenReg = reg;
        seenSerial = reg->serial;
    };
    auto named = [name](TIMER* t) { return t->GetName() && std::strcmp(t->GetName(), name) == 0; };
    current();
    // The same text at the same place: a caller's buffer may hold another name later.
    for (const SEEN& s : seen)
        if (s.name == name && named(s.timer)) return s.timer;
    TIMER* t = reg->FirstTimer();
    while (t && !named(t)) t = reg->NextTimer(t);
    if (!t) t = reg->CreateTimer(name, 1);
    if (!t) return nullptr;
    // Without this the slot filled below would be thrown away by the next call, which would see a
    // changed serial.
    current();  // a new timer moves the serial
    // Slots are reused in turn, so a ninth name replaces the first. An inert timer stored here is
    // not found again by name, as its own name differs.
    seen[nextSlot] = SEEN{name, t};
    nextSlot = (nextSlot + 1) % kSeen;
    return t;
}

u32 DeleteTimer(TIMER* timer) {
    if (!timer) return 0;
    if (timer->registry) return timer->registry->DeleteTimer(timer);
    return 0;
}
