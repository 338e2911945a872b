// Named tick-counter timers in a reference-counted registry.
#pragma once
#include "engine/core/ZkTypes.h"

class TIMER_REGISTRY;

class TIMER {
public:
    TIMER(const char* name, u32 mask, TIMER_REGISTRY* registry);
    ~TIMER();
    TIMER(const TIMER&) = delete;
    TIMER& operator=(const TIMER&) = delete;

    void Start(int line = 0, const char* file = nullptr);
    void Restart(int line = 0, const char* file = nullptr);
    void Stop(int line = 0, const char* file = nullptr);
    void StopNested(int line = 0, const char* file = nullptr);
    void Unstop(int line = 0, const char* file = nullptr);
    u64 StopUnchecked();
    void StartNested();
    void Accumulate();
    double GetSeconds();

    const char* GetName() const { return name; }
    u32 GetCalls() const { return calls; }
    u32 GetRunning() const { return running; }
    u32 GetMask() const { return mask; }
    u64 GetTicks() const { return ticks; }
    // Zeroes the totals (the timing report does this for the start-up timers).
    void ZeroTotals() { ticks = 0; calls = 0; }

    u64 ticks = 0;
    u64 start = 0;
    char* name;
    TIMER* next = nullptr;
    TIMER_REGISTRY* registry;
    u32 calls = 0;
    u32 running = 0;
    u32 mask;
    u8 deletePending = 0;
};

class TIMER_REGISTRY_BASE {
public:
    virtual ~TIMER_REGISTRY_BASE() = default;
    virtual TIMER* CreateTimer(const char* name, u32 mask) = 0;
    virtual u32 DeleteTimer(TIMER* timer) = 0;
    virtual TIMER* FirstTimer() = 0;
    virtual TIMER* NextTimer(TIMER* timer) = 0;
    virtual void ResetAll() = 0;
    virtual void Calibrate() = 0;
    virtual u64 GetStartTicks() = 0;
    virtual double GetStartSeconds() = 0;
    virtual void BeginReport() = 0;
    virtual void EndReport() = 0;
    virtual double GetSecondsPerTick() = 0;
};

class TIMER_REGISTRY : public TIMER_REGISTRY_BASE {
public:
    TIMER_REGISTRY();
    ~TIMER_REGISTRY() override;

    TIMER* CreateTimer(const char* name, u32 mask) override;
    u32 DeleteTimer(TIMER* timer) override;   // 1 when deleted (or deferred)
    TIMER* FirstTimer() override { return first; }
    TIMER* NextTimer(TIMER* timer) override { return timer ? timer->next : nullptr; }
    void ResetAll() override;
    void Calibrate() override;
    u64 GetStartTicks() override { return startTicks; }
    double GetStartSeconds() override { return startSeconds; }
    void BeginReport() override { ++reportDepth; }
    void EndReport() override;
    double GetSecondsPerTick() override;

    u32 IsCalibrated() const { return calibrated; }
    TIMER* GetInertTimer() const { return inert; }

    double secondsPerTick = 0;
    double startSeconds = 0;
    u64 startTicks = 0;
    TIMER* first = nullptr;
    TIMER* inert = nullptr;
    u32 reportDepth = 0;
    u8 calibrated = 0;
    // Unique over the run: a new registry, or a timer removed from this one, gives a
    // new value, so holders of timer pointers know when to look them up again.
    u64 serial = 0;
};

// Makes the registry on first use (only when the processor has a time-stamp counter)
// and counts one more user; answers the registry or none.
TIMER_REGISTRY* AcquireTimerRegistry();
void ReleaseTimerRegistry();
TIMER_REGISTRY* GetTimerRegistry();
u32 GetTimerRegistryUsers();
// None is ignored.
u32 DeleteTimer(TIMER* timer);
// The registry's newest timer of a name, made when there is none. A few names a
// thread asked last are remembered while the registry's serial stands, as a
// per-file call asks by name.
TIMER* FindOrMakeTimer(TIMER_REGISTRY* reg, const char* name);
// The timer of one place in the code under a constant name: looked up in the
// current registry once, and again only when the registry or its timers change (its
// serial), so that a call timed every time asks for no name. The name outlives it.
class TIMER_SITE {
public:
    explicit constexpr TIMER_SITE(const char* name) : m_name(name) {}
    TIMER* Get();   // none without a registry

private:
    const char* m_name;
    const TIMER_REGISTRY* m_registry = nullptr;
    u64 m_serial = 0;
    TIMER* m_timer = nullptr;
};

inline TIMER* TIMER_SITE::Get() {
    TIMER_REGISTRY* reg = GetTimerRegistry();
    if (!reg) return nullptr;
    if (reg != m_registry || reg->serial != m_serial || !m_timer) {
        m_timer = FindOrMakeTimer(reg, m_name);
        m_registry = reg;
        m_serial = reg->serial;   // taken after: a timer made moves it
    }
    return m_timer;
}

// Seconds of the performance counter since its first use (0 with timing disabled).
double GetPerformanceSeconds();
u32 IsTimingEnabled();
// Reads the time-stamp counter (0 with timing disabled).
u64 ReadTimerTicks();

// Test seams: replace the processor's time-stamp-counter answer (-1 restores it),
// and the tick, performance-counter and sleep sources (none restores each).
void TimerTestSetTscPresent(int present);
void TimerTestSetSources(u64 (*ticks)(), double (*seconds)(), void (*sleepMs)(u32));
// Switches timing off or on as a missing performance counter would.
void TimerTestSetTimingEnabled(u32 on);
