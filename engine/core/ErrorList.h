// Error records and the engine's error list.
#pragma once
#include "engine/core/ZkList.h"

class ERROR_LIST;

constexpr u32 ZK_SEVERITY_HALT = 128;            // halts unless fixed

// What the host answered when asked to fix a record.
class FIX_ANSWER {
public:
    explicit FIX_ANSWER(u32 answer = 0) : answer(answer) {}
    u32 answer;
    ZKLIST texts;   // TEXT_REF_NODEs with answer texts
};

class ERROR_OBJECT : public LIST_NODE {
public:
    ERROR_OBJECT(u32 code, u32 severity) : code(code), severity(severity) {}
    ~ERROR_OBJECT() override;
    // 0 when fixed.
    virtual u32 Fix(FIX_ANSWER* answer) = 0;

    // Adds a copy of a parameter text (an ERROR_TEXT_NODE at the end); dropped silently when it cannot be added.
    void AddText(const char16_t* text);
    // Parameter text at a position, or none.
    const char16_t* GetText(u32 index);
    u32 GetTextCount() const { return texts.GetCount(); }

    ZKLIST texts;
    ERROR_LIST* owner = nullptr;
    u32 code;
    u32 severity;
    u32 detail = 0;
    u32 mayFix = 0;
    u32 fixed = 0;
    u32 userValue = 0;

    // Table slot behind the record's handle (0 = none); see ErrorHandleOf.
    u32 handleSlot = 0;
};

class UNFIXABLE_ERROR : public ERROR_OBJECT {
public:
    using ERROR_OBJECT::ERROR_OBJECT;
    u32 Fix(FIX_ANSWER* answer) override;
};

class FIXABLE_ERROR : public ERROR_OBJECT {
public:
    FIXABLE_ERROR(u32 code, u32 severity, u32 mayFixFlag) : ERROR_OBJECT(code, severity) { mayFix = mayFixFlag ? 1 : 0; }
    u32 Fix(FIX_ANSWER* answer) override;
};

// Owned copy of a wide text with a value (lists of choices).
class ERROR_TEXT_NODE : public LIST_NODE {
public:
    ERROR_TEXT_NODE() = default;
    ~ERROR_TEXT_NODE() override;
    ZKSTATUS SetText(const char16_t* text, u32 value);   // 3 when the copy cannot be made
    char16_t* text = nullptr;
    u32 value = 0;
};

// Error handles are u32 indexes into a table of live records (never pointers):
// a handle stays valid while its record is in a list and misses once it is gone.
u32 ErrorHandleOf(ERROR_OBJECT* record);   // assigns one on first use

// Holds the records; its Clear only clears the list.
class ERROR_LIST_BASE {
public:
    explicit ERROR_LIST_BASE(u32 maxSize = ZKLIST_NO_LIMIT) : records(maxSize) {}
    virtual ~ERROR_LIST_BASE();
    virtual ZKSTATUS Retrieve(ERROR_OBJECT** record, u32 index);
    virtual ZKSTATUS Remove(ERROR_OBJECT** record);
    virtual ZKSTATUS DeleteCurrent();
    virtual ZKSTATUS Add(ERROR_OBJECT* record);   // after the current record
    virtual ZKSTATUS Clear();

    ZKLIST records;
};

class ERROR_LIST : public ERROR_LIST_BASE {
public:
    explicit ERROR_LIST(u32 maxSize = ZKLIST_NO_LIMIT, u32 threshold = ZK_SEVERITY_HALT,
                        u32 countedMax = 0xFFFFFFFFu);
    ~ERROR_LIST() override;

    // Clears the list; on success the counted errors become 0.
    ZKSTATUS Clear() override;

    ZKSTATUS ReportError(u32 code, u32 severity, u32* handle);
    ZKSTATUS ReportError1(u32 code, u32 severity, const char16_t* text, u32* handle);
    ZKSTATUS ReportError2(u32 code, u32 severity, const char16_t* text1, const char16_t* text2, u32* handle);
    ZKSTATUS ReportFsError(u32 mayFix, u8 fsKind, u32 code, u32 severity, u32* handle);
    ZKSTATUS ReportFsError1(u32 mayFix, u8 fsKind, u32 code, u32 severity, const char16_t* text, u32* handle);
    ZKSTATUS ReportFsError2(u32 mayFix, u8 fsKind, u32 code, u32 severity, const char16_t* text1,
                            const char16_t* text2, u32* handle);

    ZKSTATUS SetLimits(u32 threshold, u32 countedMax);
    ZKSTATUS Reset(u32 capacity, u32 countedMax, u32 threshold);
    u32 GetHandle(u32 index);

    u32 GetCount() const { return records.GetCount(); }
    u32 GetThreshold() const { return threshold; }
    u32 GetCountedMax() const { return countedMax; }
    u32 GetCounted() const { return counted; }

    u32 threshold;
    u32 countedMax;
    u32 counted = 0;
};

// Adds the record to the list and reports it to the host. *record is none afterwards.
ZKSTATUS LogError(ERROR_LIST* list, ERROR_OBJECT** record, u32* handle);

// The engine's error list (made by enCreateEngineGlobals, deleted by enDestroyEngineGlobals).
extern ERROR_LIST* g_ErrorList;
