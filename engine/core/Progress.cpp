// Nested progress records and the progress monitor that reports them to the host.
#include "engine/core/Progress.h"

#include <cstring>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/ZkFormat.h"
#include "platform/Clock.h"
#include "engine/core/MessageIds.h"

namespace {

// Head of a single chain that runs from the outermost record to the innermost through m_child.
// Notify and the level getters of the monitor all walk it from here.
Progress* g_root = nullptr;
Progress* g_latest = nullptr;
u32 g_count = 0;
PROGRESS_MONITOR* g_monitor = nullptr;
u32 g_levelCount = 0;   // levels last sent with event 1
u64 g_textSerial = 0;   // of the last text a record was given

u32 (*g_pollClock)() = nullptr;
double (*g_clock)() = nullptr;

// Seconds within the current hour, 0 to 3599: 10:59:59 gives 3599 and 11:00:05 gives 5.
// CheckForUserInput handles the fall at the turn of the hour.
u32 PollClock() {
    if (g_pollClock) return g_pollClock();
    SYSTEMTIME st{};
    GetSystemTime(&st);
    return static_cast<u32>(st.wMinute) * 60 + st.wSecond;
}

double NowSeconds() {
    if (g_clock) return g_clock();
    _timeb tb{};
    _ftime(&tb);
    return static_cast<double>(tb.time) + tb.millitm * 0.001;
}

// A start stamp of 0 means that the clock is not running, so a clock given to SetClock must return
// values above 0.01 to count as started.
bool Started(double start) { return start > 0.01; }

char* CopyText(const char* text) {
    size_t n = std::strlen(text);
    char* copy = new (std::nothrow) char[n + 1];
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

// Mapping of a child's percent into this record's range.
u32 MapPercent(u32 low, u32 high, u32 p) {
    // With low 20, high 60 and p 50 this gives 20 + 40 * 50 / 100 = 40. The caller must keep high
    // >= low, since the difference is unsigned; SetRange and SetNextRange see to that.
    u64 v = low + static_cast<u64>(high - low) * p / 100;
    return v > 100 ? 100u : static_cast<u32>(v);
}

}  // namespace

void SetProgressPollClock(u32 (*clock)()) { g_pollClock = clock; }

u32 GetProgressCount() { return g_count; }
Progress* GetMainProgress() { return g_root; }
Progress* GetLatestProgress() { return g_latest; }

// ---- Progress ----

Progress::Progress() {
    // A new record always goes to the inner end of the chain, so records must be destroyed in the
    // reverse order of their making.
    ++g_count;
    g_latest = this;
    if (!g_root) {
        g_root = this;
        m_cancelAllowed = 1;
        m_step = 100;
    } else {
        Progress* last = g_root;
        while (last->m_child) last = last->m_child;
        m_parent = last;
        last->m_child = this;
        // The permission is copied once; a later change in the parent does not reach a child that
        // already exists.
        m_cancelAllowed = last->m_cancelAllowed;
        // The step is how many points this record must gain before the parent moves by about one.
        // A parent range of 20 to 60 gives 100 / 40 = 2. It is not computed again later, so the
        // parent's range should be set before the child is made.
        m_step = last->m_high > last->m_low ? 100 / (last->m_high - last->m_low) : 100;
    }
    m_valueChanged = 1;
    // The root's direct child begins with a text of its own, and SetText notifies by itself.
    if (m_parent && m_parent == g_root)
        SetTextById(MSG_ENTIRE_PROGRESS);
    else
        Notify();
}

void Progress::Orphan() {
    // A parent that goes before its child cannot destroy it (the child belongs to
    // its maker, often on the stack): cut it off the chain instead.
    m_parent = nullptr;
    // The mark tells the destructor that this record lacks a parent because it was cut off, not
    // because it is the main progress.
    m_orphan = 1;
}

Progress::~Progress() {
    // A record that ends early still counts as finished: its whole share goes to the parent, and
    // the host is told while the record is still linked into the chain.
    if (m_parent && m_current < 100 && !m_orphan) {
        m_current = 100;
        m_parent->PushToParent(MapPercent(m_low, m_high, 100));
        m_valueChanged = 1;
        Notify();
    }
    if (m_child) {
        DbgPrintf("Progress Destructor - Error: Parent progress deleted before child\n");
        m_child->Orphan();
        m_child = nullptr;
    }
    if (g_count) --g_count;
    if (m_orphan) {
        if (g_latest == this) g_latest = nullptr;
    } else if (m_parent) {
        Progress* parent = m_parent;
        g_latest = parent;
        // Unlinking comes before the parent's Notify, which would otherwise walk into the record
        // being destroyed.
        parent->m_child = nullptr;
        parent->m_textChanged = 1;
        parent->Notify();
        // Once its child has ended the root goes back to 0, since its percent otherwise only rises
        // and the next task could not start from the beginning.
        if (parent == g_root) parent->m_current = 0;
    } else {
        DbgPrintf("Progress Destructor - Error: MainProgress being deleted\n");
        if (g_root == this) g_root = nullptr;
        if (g_latest == this) g_latest = nullptr;
    }
    // m_text points either to the inline buffer or to a heap block, and only the latter may be
    // freed.
    if (m_text != m_inlineText) delete[] m_text;
}

// Stores a copy, in the inline buffer when the text and its terminator fit, else on the heap. A
// record without text takes up no level in the monitor's count.
void Progress::SetText(const char* text) {
    if (!text) return;
    if (!m_text) m_valueChanged = 1;   // a new level comes into being
    const size_t n = std::strlen(text);
    char* copy = m_inlineText;
    if (n < sizeof m_inlineText) {
        // The text may come from this same buffer, so the move must allow overlap.
        std::memmove(m_inlineText, text, n + 1);
    } else {
        copy = new (std::nothrow) char[n + 1];
        if (copy) std::memcpy(copy, text, n + 1);
    }
    // The old block is freed only after the copy, so the argument may point into the old text.
    if (m_text != m_inlineText) delete[] m_text;
    m_text = copy;
    if (!m_text) return;
    m_textSerial = ++g_textSerial;
    m_textChanged = 1;
    Notify();
}

void Progress::SetTextById(u32 id) { SetText(GetString(id)); }

// Sets the part of this record that the work below it fills. Bad bounds are corrected rather than
// refused: (120, 50) becomes 100 to 100. The current percent stays as it is.
void Progress::SetRange(u32 low, u32 high) {
    if (high > 100) {
        DbgPrintf("Progress SetRange - The high range is more than 100\n");
        high = 100;
    }
    if (low > 100) {
        DbgPrintf("Progress SetRange - The low range is more than 100\n");
        low = 100;
    }
    if (high < low) {
        DbgPrintf("Progress SetRange - The high range is lower than the low range\n");
        high = low;
    }
    m_low = low;
    m_high = high;
}

// Moves on to the adjoining range: after 0 to 30, a call with 70 gives 30 to 70. While the upper
// bound is 100 the lower one is kept, so a first call with 30 on 0 to 100 gives 0 to 30.
void Progress::SetNextRange(u32 high) {
    if (high > 100) {
        DbgPrintf("Progress SetRange - The high range is more than 100\n");
        high = 100;
    }
    if (m_high < 100) m_low = m_high;
    if (high < m_low) {
        DbgPrintf("Progress SetRange - The high range is lower than the low range\n");
        high = m_low;
    }
    m_high = high;
}

// Called by the child with its own percent, which is mapped into this record's range and handed
// further up. It only marks the change; the record that began the push sends the notification for
// the whole chain.
void Progress::PushToParent(u32 value) {
    if (m_current >= 100) return;
    u32 v = MapPercent(m_low, m_high, value);
    if (v <= m_current) return;
    m_current = v;
    // Small gains are held back until they add up to a step: with step 2 and 50 last passed, 51
    // stays here and 52 goes up.
    if (v >= m_step + m_lastPassed && m_parent) {
        m_parent->PushToParent(v);
        m_lastPassed = m_current;
    }
    m_valueChanged = 1;
}

// The percent never goes down, and a call that moves nothing still asks for user input, so callers
// must heed the returned status each time.
ZKSTATUS Progress::SetPercent(u32 percent) {
    if (m_current < 100) {
        u32 v = MapPercent(m_low, m_high, percent);
        if (v > m_current) {
            m_current = v;
            if (v >= m_step + m_lastPassed && m_parent) {
                m_parent->PushToParent(v);
                m_lastPassed = m_current;
            }
            m_valueChanged = 1;
            Notify();
        }
    }
    return CheckForUserInput();
}

ZKSTATUS Progress::SetPosition(u64 done, u64 total) {
    // Without a total there is nothing to move; only the user is asked.
    if (total == 0) return CheckForUserInput();
    if (done > total) done = total;
    // The product with 100 can exceed 64 bits for large totals, hence the wider type. The result
    // is rounded down: 3 of 7 gives 42.
    unsigned __int128 p = static_cast<unsigned __int128>(done) * 100 / total;
    return SetPercent(static_cast<u32>(p));
}

// Pushes without regard to the step, so a held-back remainder still reaches the parent. With
// m_current at 100, later SetPercent calls and the destructor add nothing more.
ZKSTATUS Progress::Done() {
    m_current = 100;
    if (m_child && m_child->m_current < 100) DbgPrintf("Progress Done - Parent completed before child\n");
    // The parent gets this record's whole share, as SetPercent (100) would give it.
    if (m_parent) m_parent->PushToParent(MapPercent(m_low, m_high, 100));
    m_valueChanged = 1;
    Notify();
    return CheckForUserInput();
}

// Cancel can be allowed only where the parent allows it too, so an inner record cannot open what
// an outer one has closed at that time.
ZKSTATUS Progress::AllowCancel() {
    if (!m_cancelAllowed && (!m_parent || m_parent->m_cancelAllowed)) {
        m_cancelAllowed = 1;
        Notify();
    }
    return CheckForUserInput();
}

ZKSTATUS Progress::DisallowCancel() {
    if (m_cancelAllowed) {
        m_cancelAllowed = 0;
        Notify();
    }
    return CheckForUserInput();
}

ZKSTATUS Progress::AllowSkip() {
    if (!m_skipAllowed) {
        m_skipAllowed = 1;
        Notify();
    }
    return CheckForUserInput();
}

// A cancel or skip, once seen, is returned by every later call on this record, with cancel going
// first. Otherwise the host is asked, but not on every call, as tight loops come through here.
ZKSTATUS Progress::CheckForUserInput() {
    if (m_cancelSeen) {
        DbgLog(3, "User Cancel detected.  Total Progress %lu%% complete.\n", g_root ? g_root->m_current : 0u);
        DbgLog(3, "To disallow user cancel, add command 'Set Allow User Cancel Off'.\n");
        return ZK_CANCELED;
    }
    if (m_skipSeen) {
        DbgPrintf("Progress CheckForUserInput - User Skip detected\n");
        return ZK_PROGRESS_SKIP;
    }
    u32 t = PollClock();
    if (t < m_lastPoll) m_lastPoll = 0;   // a new hour began
    // At least two counted seconds must lie between polls: after a poll at 10, the call at 11
    // returns at once and the one at 12 asks.
    if (t <= m_lastPoll + 1) return ZK_OK;
    u32 answer = g_monitor ? g_monitor->Poll() : 0;
    m_lastPoll = t;
    // An answer that this record does not permit is dropped, and the work goes on.
    if (answer == ZK_HOST_CANCEL && m_cancelAllowed) {
        m_cancelSeen = 1;
        DbgPrintf("Progress CheckForUserInput - User CANCEL detected\n");
        return ZK_CANCELED;
    }
    if (answer == ZK_HOST_SKIP && m_skipAllowed) {
        m_skipSeen = 1;
        DbgPrintf("Progress CheckForUserInput - User SKIP detected\n");
        return ZK_PROGRESS_SKIP;
    }
    return ZK_OK;
}

// Keeps an answer that came back from a notification, so that the next CheckForUserInput can turn
// it into a status.
u32 Progress::TakeAnswer(u32 answer) {
    if (answer == ZK_HOST_CANCEL && m_cancelAllowed) m_cancelSeen = 1;
    if (answer == ZK_HOST_SKIP && m_skipAllowed) m_skipSeen = 1;
    return answer;
}

// Numbers the records that have a text from the outermost, as bit 0, inwards, and gathers their
// changes into two masks. If the second of three such records has a new percent, levels is 3 and
// valueBits is 2.
u32 Progress::Notify() {
    if (!g_monitor) return 0;
    u32 levels = 0, textBits = 0, valueBits = 0;
    for (Progress* p = g_root; p; p = p->m_child) {
        if (p->m_text) {
            // The masks have 32 bits; deeper levels are counted but have no bit.
            if (levels < 32) {
                if (p->m_textChanged) textBits |= 1u << levels;
                if (p->m_valueChanged) valueBits |= 1u << levels;
            }
            ++levels;
        }
        p->m_textChanged = 0;
        p->m_valueChanged = 0;
    }
    return TakeAnswer(g_monitor->Notify(m_cancelAllowed, levels, textBits, valueBits));
}

// Goes straight to Call, so the depth, quiet and change tests of the monitor's Notify do not
// apply.
u32 Progress::NotifyValue(u32 value) {
    if (!g_monitor) return 0;
    return TakeAnswer(g_monitor->Call(ZK_PROGRESS_EVENT_VALUE, m_cancelAllowed, value, 0, 0));
}

// ---- PROGRESS_MONITOR ----

PROGRESS_MONITOR::PROGRESS_MONITOR() {
    // Monitors form a stack: the newest receives all reports, and its destructor gives them back
    // to the one before.
    m_previous = g_monitor;
    g_monitor = this;
}

PROGRESS_MONITOR::~PROGRESS_MONITOR() {
    if (g_monitor == this) {
        g_monitor = m_previous;
    } else {
        // Destroyed out of order: a newer monitor must not come back to this one.
        for (PROGRESS_MONITOR* p = g_monitor; p; p = p->m_previous)
            if (p->m_previous == this) {
                p->m_previous = m_previous;
                break;
            }
    }
    delete[] m_text;
}

PROGRESS_MONITOR* PROGRESS_MONITOR::GetCurrent() { return g_monitor; }

void PROGRESS_MONITOR::SetClock(double (*clock)()) { g_clock = clock; }

void PROGRESS_MONITOR::SetCallback(PROGRESS_CALLBACK callback) { m_callback = callback; }

// Every event to the host passes through here. Without a callback the answer is 0, which the
// records treat as no request.
u32 PROGRESS_MONITOR::Call(u32 event, u32 cancelAllowed, u32 v1, u32 v2, u32 v3) {
    if (!m_callback) return 0;
    // Cancel is offered only while the user's preferences allow it.
    if (!(g_EnginePreferences && g_EnginePreferences->AllowUserCancel())) cancelAllowed = 0;
    return m_callback(event, cancelAllowed, v1, v2, v3);
}

// Filters what the records report. Depth 0 silences it wholly; a change in the cancel permission
// is sent even when quiet; after that a new level count or a change in a visible level is needed.
u32 PROGRESS_MONITOR::Notify(u32 cancelAllowed, u32 levels, u32 textBits, u32 valueBits) {
    if (m_maxDepth == 0) return 0;
    if (levels > m_maxDepth) levels = m_maxDepth;
    if (cancelAllowed != m_cancelMode) {
        m_cancelMode = static_cast<u8>(cancelAllowed ? 1 : 0);
        return Call(ZK_PROGRESS_EVENT_NOTIFY, cancelAllowed, levels, textBits, valueBits);
    }
    if (m_quiet) return 0;
    if (levels != g_levelCount) {
        g_levelCount = levels;
        return Call(ZK_PROGRESS_EVENT_NOTIFY, cancelAllowed, levels, textBits, valueBits);
    }
    // Depth 3 gives the mask 7, so a change in the fourth level alone is not sent. Depth 32 needs
    // its own case, as shifting a 32-bit value by 32 is undefined.
    u32 mask = m_maxDepth >= 32 ? 0xFFFFFFFFu : ((1u << m_maxDepth) - 1);
    if ((textBits | valueBits) & mask)
        return Call(ZK_PROGRESS_EVENT_NOTIFY, cancelAllowed, levels, textBits, valueBits);
    return 0;
}

u32 PROGRESS_MONITOR::Poll() { return Call(ZK_PROGRESS_EVENT_POLL, m_cancelMode, 0, 0, 0); }

void PROGRESS_MONITOR::Refresh() { Call(ZK_PROGRESS_EVENT_REFRESH, m_cancelMode, 0, 0, 0); }

void PROGRESS_MONITOR::SetText(const char* text) {
    if (!text) return;
    // Copying first keeps the old text if memory runs out, and lets the argument be the old text
    // itself.
    char* copy = CopyText(text);
    if (!copy) return;
    delete[] m_text;
    m_text = copy;
    Call(ZK_PROGRESS_EVENT_TEXT, m_cancelMode, 0, 0, 0);
    m_textChangedFlag = 1;
}

// A null text leaves the present one in place, while the values are stored and the event is sent
// regardless.
u32 PROGRESS_MONITOR::SetTextAndValues(const char* text, u32 value1, u32 value2) {
    if (text) {
        char* copy = CopyText(text);
        if (copy) {
            delete[] m_text;
            m_text = copy;
            m_textChangedFlag = 1;
        }
    }
    m_value1 = value1;
    m_value2 = value2;
    return Call(ZK_PROGRESS_EVENT_TEXT_VALUES, m_cancelMode, 0, 0, 0);
}

// Does nothing while the clock runs; RestartElapsed therefore clears the start stamp first.
void PROGRESS_MONITOR::StartElapsed() {
    if (Started(m_elapsedStart)) return;
    m_elapsedStart = NowSeconds();
    m_expected = 0;
    // Pauses of an earlier run of the clock do not count against this one.
    m_elapsedPauseTotal = 0;
    m_elapsedPauseStart = 0;
}

// Clearing the stamps stops the elapsed, operation and throughput clocks alike. RestartElapsed
// starts only the first again.
void PROGRESS_MONITOR::ResetClocks() {
    m_elapsedStart = 0;
    m_opStart = 0;
    m_tpStart = 0;
    m_expected = 0;
}

void PROGRESS_MONITOR::RestartElapsed() {
    ResetClocks();
    StartElapsed();
}

void PROGRESS_MONITOR::PauseElapsed() {
    if (Started(m_elapsedStart)) m_elapsedPauseStart = NowSeconds();
}

void PROGRESS_MONITOR::ResumeElapsed() {
    if (!Started(m_elapsedPauseStart)) return;
    m_elapsedPauseTotal += NowSeconds() - m_elapsedPauseStart;
    m_elapsedPauseStart = 0;
}

// Starts two clocks: one for the whole operation, and one that RestartThroughput can set back on
// its own to measure a new stretch.
void PROGRESS_MONITOR::StartThroughput() {
    if (Started(m_opStart)) return;
    m_opStart = NowSeconds();
    m_opPauseTotal = 0;
    RestartThroughput();
}

void PROGRESS_MONITOR::RestartThroughput() {
    m_transferredChanged = 1;
    m_tpStart = NowSeconds();
    m_transferred = 0;
    m_tpPauseTotal = 0;
    m_expected = 0;
}

void PROGRESS_MONITOR::SuspendTiming() {
    if (Started(m_opStart)) m_timingPauseStart = NowSeconds();
}

void PROGRESS_MONITOR::ResumeTiming() {
    if (!Started(m_timingPauseStart)) return;
    // One pause is charged to both clocks, each of which keeps its own total because they can
    // start at different times.
    double d = NowSeconds() - m_timingPauseStart;
    m_opPauseTotal += d;
    m_tpPauseTotal += d;
    m_timingPauseStart = 0;
}

double PROGRESS_MONITOR::GetThroughputSeconds() {
    double s = NowSeconds() - m_tpStart - m_tpPauseTotal;
    return s > 0 ? s : 0;
}

double PROGRESS_MONITOR::GetOperationSeconds() {
    double s = NowSeconds() - m_opStart - m_opPauseTotal;
    return s > 0 ? s : 0;
}

// Counts only after StartThroughput. The rate is in MiB per minute: 30 MiB in 10 seconds gives
// 180.
void PROGRESS_MONITOR::AddBytes(double bytes) {
    if (!Started(m_opStart)) return;
    double mib = bytes / 1048576.0;
    m_transferred += mib;
    m_recent += mib;
    double secs = GetThroughputSeconds();
    double rate = secs > 0 ? m_transferred / secs * 60.0 : 0.0;
    // The bounds are tested before the cast, because converting a double outside the range of u32
    // is undefined.
    m_rate = rate <= 0 ? 0u : rate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(rate);
    // More data than announced shows the total to be wrong, so it is dropped and GetRemainingText
    // no longer builds on it.
    if (m_expected > 0.1 && m_recent > m_expected) m_expected = 0;
    m_transferredChanged = 1;
    m_recentChanged = 1;
    m_rateChanged = 1;
}

// Call this after the clocks are started or reset and after ResetRecent, as these set the expected
// amount back to 0.
void PROGRESS_MONITOR::SetTotalBytes(double bytes) { m_expected = bytes / 1048576.0; }

// Reading clears the change mark, as in the getters below. The pointer holds only until the next
// text is set.
const char* PROGRESS_MONITOR::GetText() {
    m_textChangedFlag = 0;
    return m_text ? m_text : "";
}

double PROGRESS_MONITOR::GetMiBDone() {
    m_transferredChanged = 0;
    return m_transferred;
}

double PROGRESS_MONITOR::GetMiBRecent() {
    m_recentChanged = 0;
    return m_recent;
}

u32 PROGRESS_MONITOR::GetRate() {
    m_rateChanged = 0;
    return m_rate;
}

void PROGRESS_MONITOR::ResetRecent() {
    m_recentChanged = 1;
    m_transferred = 0;
    m_recent = 0;
    m_expected = 0;
}

void PROGRESS_MONITOR::ResetRate() {
    m_rate = 0;
    m_rateChanged = 1;
}

double PROGRESS_MONITOR::ElapsedSeconds(double now) const {
    double s = now - m_elapsedStart - m_elapsedPauseTotal;
    return s > 0 ? s : 0;
}

// The buffer must hold 16 bytes. 3725 seconds are split into 01, 02 and 05, and the message
// decides how they are joined.
void PROGRESS_MONITOR::FillTimeText(char* out, double seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds > 3.6e9) seconds = 3.6e9;   // keeps the hours within 32 bits
    u32 total = static_cast<u32>(seconds);
    char h[12], m[12], s[12];
    ZkFormat(h, sizeof h, "%02ld", total / 3600);
    ZkFormat(m, sizeof m, "%02ld", total / 60 % 60);
    ZkFormat(s, sizeof s, "%02ld", total % 60);
    const char* text = FormatMessageById(nullptr, MSG_TIME_FORMAT, h, m, s);
    if (!text) text = "";
    std::strncpy(out, text, 15);
    // strncpy writes no terminator when the text fills all 15 places.
    out[15] = 0;
}

const char* PROGRESS_MONITOR::GetElapsedText() {
    if (Started(m_elapsedStart)) {
        FillTimeText(m_elapsedText, ElapsedSeconds(NowSeconds()));
    } else {
        const char* text = GetString(MSG_ZERO_TIME);
        std::strncpy(m_elapsedText, text ? text : "", 15);
        m_elapsedText[15] = 0;
    }
    return m_elapsedText;
}

// Takes the larger of two estimates. After 30 seconds at 25 percent the first gives 30 / 25 * 100
// - 30 = 90; with 50 of 200 MiB moved in 20 seconds the second gives 20 / 0.25 - 20 = 60, so 90 is
// shown. With no basis for either, the time is zero.
const char* PROGRESS_MONITOR::GetRemainingText() {
    double r = 0;
    if (m_maxDepth != 0 && Started(m_elapsedStart)) {
        double s = ElapsedSeconds(NowSeconds());
        if (s > 0) {
            // At 0 percent the share done says nothing yet: no estimate from it.
            u32 pct = g_root ? g_root->m_current : 0;
            if (pct > 0) r = s / pct * 100.0 - s;
            if (Started(m_tpStart) && m_expected > 0.1 && m_transferred > 0.1) {
                double t = GetThroughputSeconds();
                double est = t / (m_transferred / m_expected) - t;
                if (est > r) r = est;
            }
        }
    }
    FillTimeText(m_remainingText, r);
    return m_remainingText;
}

// Levels are numbered as in Progress::Notify, skipping records without text, so a bit position
// from the event can be used as the level here. The text belongs to the record and may go with it.
const char* PROGRESS_MONITOR::GetProgressText(u32 level) {
    u32 n = 0;
    for (Progress* p = g_root; p; p = p->m_child) {
        if (!p->m_text) continue;
        if (n == level) return p->m_text;
        ++n;
    }
    return "";
}

void PROGRESS_MONITOR::GetProgressLevels(PROGRESS_LEVEL_VIEW* levels, u32 count) {
    u32 n = 0;
    for (Progress* p = g_root; p && n < count; p = p->m_child) {
        if (p->m_text) levels[n++] = PROGRESS_LEVEL_VIEW{p->m_text, p->m_current, p->m_textSerial};
    }
    // Unused places get serial 0, which no text has, since serials start at 1.
    for (; n < count; ++n) levels[n] = PROGRESS_LEVEL_VIEW{"", 0, 0};
}

u32 PROGRESS_MONITOR::GetProgressPercent(u32 level) {
    u32 n = 0;
    for (Progress* p = g_root; p; p = p->m_child) {
        if (!p->m_text) continue;
        if (n == level) return p->m_current;
        ++n;
    }
    return 0;
}
