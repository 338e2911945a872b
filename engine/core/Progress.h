// Nested progress records and the progress monitor that reports them to the host.
#pragma once
#include "engine/core/ZkTypes.h"

// Host answers to events 1, 4 and 5.
constexpr u32 ZK_HOST_CANCEL = 1;
constexpr u32 ZK_HOST_SKIP = 2;

// Host events.
enum : u32 {
    ZK_PROGRESS_EVENT_REFRESH = 0,
    ZK_PROGRESS_EVENT_NOTIFY = 1,      // levels, text bits, value bits
    ZK_PROGRESS_EVENT_TEXT = 2,
    ZK_PROGRESS_EVENT_TEXT_VALUES = 3,
    ZK_PROGRESS_EVENT_POLL = 4,
    ZK_PROGRESS_EVENT_VALUE = 5,       // a value
};

// Host callback: event, cancel allowed, three values -> answer.
using PROGRESS_CALLBACK = u32 (*)(u32 event, u32 cancelAllowed, u32 v1, u32 v2, u32 v3);

class Progress {
public:
    Progress();
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void SetText(const char* text);
    void SetTextById(u32 id);
    void SetRange(u32 low, u32 high);
    void SetNextRange(u32 high);
    ZKSTATUS SetPercent(u32 percent);
    ZKSTATUS SetPosition(u64 done, u64 total);
    ZKSTATUS Done();
    ZKSTATUS AllowCancel();
    ZKSTATUS DisallowCancel();
    ZKSTATUS AllowSkip();
    ZKSTATUS CheckForUserInput();   // 0, 7 cancel or 12 skip
    u32 Notify();
    u32 NotifyValue(u32 value);

    u32 GetPercent() const { return m_current; }
    u32 GetLow() const { return m_low; }
    u32 GetHigh() const { return m_high; }
    u32 GetStep() const { return m_step; }
    const char* GetText() const { return m_text; }
    // Unique over the run to each text set (0 before the first): a copy taken under
    // a serial is still the record's text while the serial stays.
    u64 GetTextSerial() const { return m_textSerial; }
    Progress* GetParent() const { return m_parent; }
    Progress* GetChild() const { return m_child; }
    u32 IsCancelAllowed() const { return m_cancelAllowed; }
    u32 IsSkipAllowed() const { return m_skipAllowed; }
    u32 CancelSeen() const { return m_cancelSeen; }
    u32 SkipSeen() const { return m_skipSeen; }

private:
    void PushToParent(u32 value);
    u32 TakeAnswer(u32 answer);
    void Orphan();

    Progress* m_parent = nullptr;
    Progress* m_child = nullptr;
    u32 m_current = 0;
    u32 m_low = 0;
    u32 m_high = 100;
    // A text that fits stays in the record itself: a tree copy names one for every file.
    static constexpr size_t kInlineText = 128;
    char* m_text = nullptr;   // m_inlineText or an allocation of its own
    char m_inlineText[kInlineText];
    u64 m_textSerial = 0;
    u8 m_cancelAllowed = 0;
    u8 m_skipAllowed = 0;
    u8 m_cancelSeen = 0;
    u8 m_skipSeen = 0;
    u8 m_textChanged = 0;
    u8 m_valueChanged = 0;
    u32 m_lastPassed = 0;
    u32 m_step = 100;
    u32 m_lastPoll = 0;
    u8 m_orphan = 0;   // cut off the chain when its parent went first

    friend class PROGRESS_MONITOR;
};

u32 GetProgressCount();
Progress* GetMainProgress();     // the root of the chain
Progress* GetLatestProgress();

// One level of the chain (a record with a text), as the host shows it.
struct PROGRESS_LEVEL_VIEW {
    const char* text;   // "" when there is no such level
    u32 percent;        // 0 when there is none
    u64 textSerial;     // the record's GetTextSerial (0 when there is none)
};

// Clock of the cancel/skip poll: minute * 60 + second of the system time (UTC).
// Tests may replace it; none restores the system clock.
void SetProgressPollClock(u32 (*clock)());

class PROGRESS_MONITOR {
public:
    PROGRESS_MONITOR();              // becomes the current monitor
    virtual ~PROGRESS_MONITOR();     // the one it replaced becomes current again
    PROGRESS_MONITOR(const PROGRESS_MONITOR&) = delete;
    PROGRESS_MONITOR& operator=(const PROGRESS_MONITOR&) = delete;

    static PROGRESS_MONITOR* GetCurrent();

    void SetCallback(PROGRESS_CALLBACK callback);
    void SetMaxDepth(u32 levels) { m_maxDepth = levels; }
    u32 GetMaxDepth() const { return m_maxDepth; }
    void SetQuiet(u32 quiet) { m_quiet = quiet; }

    u32 Notify(u32 cancelAllowed, u32 levels, u32 textBits, u32 valueBits);
    u32 Poll();
    void Refresh();
    void SetText(const char* text);
    u32 SetTextAndValues(const char* text, u32 value1, u32 value2);
    u32 GetValue1() const { return m_value1; }
    u32 GetValue2() const { return m_value2; }

    void StartElapsed();
    void ResetClocks();
    void RestartElapsed();
    void PauseElapsed();
    void ResumeElapsed();
    void StartThroughput();
    void RestartThroughput();
    void SuspendTiming();
    void ResumeTiming();
    double GetThroughputSeconds();
    double GetOperationSeconds();

    void AddBytes(double bytes);
    void SetTotalBytes(double bytes);

    // Each clears its changed flag.
    const char* GetText();
    double GetMiBDone();
    double GetMiBRecent();
    u32 GetRate();
    void ResetRecent();
    void ResetRate();
    u32 TextChanged() const { return m_textChangedFlag; }
    u32 TransferredChanged() const { return m_transferredChanged; }
    u32 RecentChanged() const { return m_recentChanged; }
    u32 RateChanged() const { return m_rateChanged; }

    const char* GetElapsedText();
    const char* GetRemainingText();

    const char* GetProgressText(u32 level);   // "" when there is none
    u32 GetProgressPercent(u32 level);        // 0 when there is none
    // Levels 0 to count - 1 in one walk, as the two above answer them.
    void GetProgressLevels(PROGRESS_LEVEL_VIEW* levels, u32 count);

    // Time source of the clocks in seconds (ftime-like); tests may replace it.
    static void SetClock(double (*clock)());

private:
    // Calls the host through the cancel-permission filter (0 without a host).
    u32 Call(u32 event, u32 cancelAllowed, u32 v1, u32 v2, u32 v3);
    double ElapsedSeconds(double now) const;
    void FillTimeText(char* out, double seconds);

    PROGRESS_CALLBACK m_callback = nullptr;   // the host function; none answers 0
    u32 m_maxDepth = 0;   // no events until the host sets a depth
    u32 m_quiet = 0;
    double m_opPauseTotal = 0;
    double m_tpPauseTotal = 0;
    double m_elapsedPauseTotal = 0;
    double m_elapsedStart = 0;
    double m_opStart = 0;
    double m_tpStart = 0;
    double m_elapsedPauseStart = 0;
    double m_timingPauseStart = 0;
    char m_elapsedText[16] = {};
    char m_remainingText[16] = {};
    char* m_text = nullptr;
    double m_transferred = 0;
    double m_recent = 0;
    double m_expected = 0;
    u32 m_rate = 0;
    u8 m_textChangedFlag = 0;
    u8 m_transferredChanged = 0;
    u8 m_recentChanged = 0;
    u8 m_rateChanged = 0;
    u8 m_cancelMode = 1;
    u32 m_value1 = 0;
    u32 m_value2 = 0;

    PROGRESS_MONITOR* m_previous = nullptr;
    friend class Progress;
};
