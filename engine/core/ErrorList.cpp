// Error records and the engine's error list.
#include "engine/core/ErrorList.h"

#include <new>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"

// Makes error records, keeps them in limited lists and announces each stored one to the host
// through a callback. A report builds a record, attaches its texts and hands it to LogError, which
// checks the limits, stores it, gives it a handle, calls the host and then works out the status.
// The host gets a handle into a slot table shared by all lists, so it may delete a record during
// the callback and later lookups simply answer null. Nothing here locks that table, so callers on
// several threads must take turns.
ERROR_LIST* g_ErrorList = nullptr;

namespace {

// Handle = generation << 24 | (slot + 1): never a pointer, and a handle whose
// record is gone misses instead of finding its successor in the slot.
constexpr u32 kSlotBits = 24;
constexpr u32 kSlotMask = (1u << kSlotBits) - 1;

// A slot outlives its records: record is null while the slot is free, and generation goes up at
// each release.
struct HandleSlot {
    ERROR_OBJECT* record = nullptr;
    u32 generation = 1;
};

// Static inside the function, so the table is built at first use, whatever order other static
// objects are constructed in.
std::vector<HandleSlot>& Slots() {
    static std::vector<HandleSlot> slots;
    return slots;
}
std::vector<u32>& FreeSlots() {
    static std::vector<u32> freeSlots;
    return freeSlots;
}

// Slot 0 in generation 1 gives 0x01000001; once that record is gone the next one there gets
// 0x02000001, and the old handle misses. Adding 1 to the slot keeps 0 free for "no handle". Only
// the low eight bits of the generation are stored, so a slot's handles repeat after 256 uses.
u32 MakeHandle(u32 slot, u32 generation) { return (generation & 0xFF) << kSlotBits | (slot + 1); }

// Turns the list's own limit codes into the one status that callers of the report methods test
// for.
ZKSTATUS MapLimit(ZKSTATUS st) {
    return (st == ZK_LIST_FULL || st == ZK_LIST_LIMIT) ? ZK_TOO_MANY_ERRORS : st;
}

}  // namespace

u32 ErrorHandleOf(ERROR_OBJECT* record) {
    if (!record) return 0;
    // A record keeps one handle for life, so asking again does not take a second slot.
    if (record->handleSlot) return record->handleSlot;
    auto& slots = Slots();
    auto& freeSlots = FreeSlots();
    u32 slot;
    try {
        if (!freeSlots.empty()) {
            slot = freeSlots.back();
            freeSlots.pop_back();
        } else {
            // slot + 1 must fit in 24 bits: the last slot is 0xFFFFFE, which is stored as
            // 0xFFFFFF.
            if (slots.size() >= kSlotMask) return 0;
            slots.emplace_back();
            slot = static_cast<u32>(slots.size() - 1);
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    slots[slot].record = record;
    record->handleSlot = MakeHandle(slot, slots[slot].generation);
    return record->handleSlot;
}

ERROR_OBJECT* ERROR_HANDLE_NODE::GetErrorObject(u32 handle) {
    u32 slot1 = handle & kSlotMask;
    if (slot1 == 0) return nullptr;
    auto& slots = Slots();
    // slot1 counts from one, so a value equal to the table size is still the last valid slot.
    if (slot1 > slots.size()) return nullptr;
    HandleSlot& s = slots[slot1 - 1];
    // Comparing the whole rebuilt handle also checks the generation, which rejects a handle left
    // over from an earlier record in this slot.
    if (!s.record || MakeHandle(slot1 - 1, s.generation) != handle) return nullptr;
    return s.record;
}

ERROR_OBJECT* ERROR_HANDLE_NODE::GetErrorObject() const { return GetErrorObject(handle); }

ERROR_OBJECT::~ERROR_OBJECT() {
    if (handleSlot) {
        u32 slot = (handleSlot & kSlotMask) - 1;
        auto& slots = Slots();
        if (slot < slots.size() && slots[slot].record == this) {
            slots[slot].record = nullptr;
            // Raised before the slot goes back to the free list, so handles of this record are
            // dead by the time a new record moves in.
            ++slots[slot].generation;
            try {
                FreeSlots().push_back(slot);
            } catch (const std::bad_alloc&) {
                // the slot is simply not reused
            }
        }
    }
}

void ERROR_OBJECT::AddText(const char16_t* text) {
    // A copy the record owns, appended at the end so the texts keep their order:
    // callers pass texts of their own frames, and the record outlives them.
    ERROR_TEXT_NODE* node = new (std::nothrow) ERROR_TEXT_NODE;
    // Without memory the text is dropped and the record is still reported.
    if (!node) return;
    // Until Add succeeds the node belongs to this method, so either failure must delete it.
    if (node->SetText(text, 0) != ZK_OK || texts.Add(node, 0) != ZK_OK) delete node;
}

const char16_t* ERROR_OBJECT::GetText(u32 index) {
    LIST_NODE* node = nullptr;
    if (texts.Retrieve(&node, index) != ZK_OK || !node) return nullptr;
    // The texts can be of two node kinds, one that refers to a text and one with its own copy. The
    // pointer returned for a copy lasts as long as its node.
    if (auto* ref = dynamic_cast<TEXT_REF_NODE*>(node)) return ref->text;
    if (auto* own = dynamic_cast<ERROR_TEXT_NODE*>(node)) return own->text;
    return nullptr;
}

u32 UNFIXABLE_ERROR::Fix(FIX_ANSWER* answer) {
    if (answer) answer->answer = 0;
    fixed = 0;
    return 1;
}

// Marks the record and repairs nothing itself; LogError and ReportFs read the mark after the host
// returns. The result is 0 when fixed and 1 when not.
u32 FIXABLE_ERROR::Fix(FIX_ANSWER*) {
    if (mayFix == 1) {
        fixed = 1;
        return 0;
    }
    fixed = 0;
    return 1;
}

ERROR_TEXT_NODE::~ERROR_TEXT_NODE() { delete[] text; }

ZKSTATUS ERROR_TEXT_NODE::SetText(const char16_t* newText, u32 newValue) {
    value = newValue;
    char16_t* copy = nullptr;
    if (newText) {
        size_t n = 0;
        while (newText[n]) ++n;
        // The copy is complete before the old text is freed, so running out of memory keeps the
        // old text, and newText may even be that text. A null newText clears it.
        copy = new (std::nothrow) char16_t[n + 1];
        if (!copy) return ZK_NO_MEMORY;
        for (size_t i = 0; i <= n; ++i) copy[i] = newText[i];
    }
    delete[] text;
    text = copy;
    return ZK_OK;
}

// ---- lists ----

// A destructor: Clear fails only on a broken list.
ERROR_LIST_BASE::~ERROR_LIST_BASE() { (void)records.Clear(); }

ZKSTATUS ERROR_LIST_BASE::Retrieve(ERROR_OBJECT** record, u32 index) {
    LIST_NODE* node = nullptr;
    ZKSTATUS st = records.Retrieve(&node, index);
    if (record) *record = static_cast<ERROR_OBJECT*>(node);
    return st;
}

ZKSTATUS ERROR_LIST_BASE::Remove(ERROR_OBJECT** record) {
    LIST_NODE* node = nullptr;
    ZKSTATUS st = records.Remove(&node);
    auto* r = static_cast<ERROR_OBJECT*>(node);
    // The record now belongs to the caller. LogError relies on the cleared owner to see that the
    // host took a record out of the list.
    if (r) r->owner = nullptr;
    if (record) *record = r;
    else delete r;   // nobody to hand it to
    return st;
}

ZKSTATUS ERROR_LIST_BASE::DeleteCurrent() { return records.DeleteCurrent(); }

ZKSTATUS ERROR_LIST_BASE::Add(ERROR_OBJECT* record) { return records.Add(record, 0); }

ZKSTATUS ERROR_LIST_BASE::Clear() { return records.Clear(); }

ERROR_LIST::ERROR_LIST(u32 maxSize, u32 threshold, u32 countedMax)
    : ERROR_LIST_BASE(maxSize), threshold(threshold), countedMax(countedMax) {}

ERROR_LIST::~ERROR_LIST() = default;

ZKSTATUS ERROR_LIST::Clear() {
    ZKSTATUS st = records.Clear();
    // If clearing fails, records may remain, so their count is kept.
    if (st == ZK_OK) counted = 0;
    return st;
}

ZKSTATUS ERROR_LIST::ReportError(u32 code, u32 severity, u32* handle) {
    return ReportError2(code, severity, nullptr, nullptr, handle);
}

ZKSTATUS ERROR_LIST::ReportError1(u32 code, u32 severity, const char16_t* text, u32* handle) {
    ERROR_OBJECT* r = new (std::nothrow) UNFIXABLE_ERROR(code, severity);
    if (!r) return ZK_NO_MEMORY;
    r->AddText(text);
    return MapLimit(LogError(this, &r, handle));
}

ZKSTATUS ERROR_LIST::ReportError2(u32 code, u32 severity, const char16_t* text1, const char16_t* text2,
                                  u32* handle) {
    ERROR_OBJECT* r = new (std::nothrow) UNFIXABLE_ERROR(code, severity);
    if (!r) return ZK_NO_MEMORY;
    // A null first text still gets its own node when there is a second one, so text2 stays at
    // index 1.
    if (text1 || text2) r->AddText(text1);
    if (text2) r->AddText(text2);
    // LogError takes over the record on every path, so there is nothing to delete here, even on
    // failure.
    return MapLimit(LogError(this, &r, handle));
}

// Reports a file-system error and tells the caller whether to go on: ZK_OK only if the record is
// marked fixed when the host returns, ZK_CANCELED if it is not, or the failure status of LogError.
static ZKSTATUS ReportFs(ERROR_LIST* list, u32 mayFix, u8 fsKind, u32 code, u32 severity, u32 textCount,
                         const char16_t* text1, const char16_t* text2, u32* handle) {
    ERROR_OBJECT* r;
    if (fsKind == 9 || fsKind == 18)   // ext2, ext3
        r = new (std::nothrow) FIXABLE_ERROR(code, severity, mayFix == 1);
    else
        r = new (std::nothrow) UNFIXABLE_ERROR(code, severity);
    if (!r) return ZK_NO_MEMORY;
    if (textCount >= 1) r->AddText(text1);
    if (textCount >= 2) r->AddText(text2);
    // The handle is needed below even if the caller wants none. The record is found again through
    // it because LogError has cleared r and the host may have deleted the object.
    u32 local = 0;
    u32* cell = handle ? handle : &local;
    *cell = 0;
    ZKSTATUS st = MapLimit(LogError(list, &r, cell));
    if (st != ZK_OK) return st;
    ERROR_OBJECT* found = ERROR_HANDLE_NODE::GetErrorObject(*cell);
    return (found && found->fixed) ? ZK_OK : ZK_CANCELED;
}

ZKSTATUS ERROR_LIST::ReportFsError(u32 mayFix, u8 fsKind, u32 code, u32 severity, u32* handle) {
    return ReportFs(this, mayFix, fsKind, code, severity, 0, nullptr, nullptr, handle);
}

ZKSTATUS ERROR_LIST::ReportFsError1(u32 mayFix, u8 fsKind, u32 code, u32 severity, const char16_t* text,
                                    u32* handle) {
    return ReportFs(this, mayFix, fsKind, code, severity, 1, text, nullptr, handle);
}

ZKSTATUS ERROR_LIST::ReportFsError2(u32 mayFix, u8 fsKind, u32 code, u32 severity, const char16_t* text1,
                                    const char16_t* text2, u32* handle) {
    return ReportFs(this, mayFix, fsKind, code, severity, 2, text1, text2, handle);
}

ZKSTATUS ERROR_LIST::SetLimits(u32 newThreshold, u32 newCountedMax) {
    // New limits would not match a count made under the old ones, so they are accepted only for an
    // empty list.
    if (records.GetCount() != 0) return ZK_LIST_NOT_EMPTY;
    threshold = newThreshold;
    countedMax = newCountedMax;
    counted = 0;
    return ZK_OK;
}

ZKSTATUS ERROR_LIST::Reset(u32 capacity, u32 newCountedMax, u32 newThreshold) {
    // Clearing comes first because SetLimits refuses a list with records. If a later step fails,
    // the list is already empty but keeps its old error limits.
    ZKSTATUS st = Clear();
    if (st != ZK_OK) return st;
    st = records.SetMaxSize(capacity);
    if (st != ZK_OK) return st;
    return SetLimits(newThreshold, newCountedMax);
}

u32 ERROR_LIST::GetHandle(u32 index) {
    ERROR_OBJECT* r = nullptr;
    if (Retrieve(&r, index) != ZK_OK || !r) return 0;
    return ErrorHandleOf(r);
}

// Takes ownership of *record and sets it to null; each refusal below deletes the record, so a
// caller must not use it afterwards.
ZKSTATUS LogError(ERROR_LIST* list, ERROR_OBJECT** record, u32* handle) {
    if (!record || !*record) {
        DbgPrintf("LogError Error: Invalid error object passed into function\n");
        return ZK_BAD_PARAMETER;
    }
    ERROR_OBJECT* r = *record;
    *record = nullptr;
    if (!list) {
        DbgPrintf("LogError Error: Invalid error object passed into function\n");
        delete r;
        return ZK_BAD_PARAMETER;
    }
    // Copied now because the code is still needed after the record may have been deleted.
    const u32 code = r->code;
    if (list->records.IsFull()) {
        delete r;
        return ZK_TOO_MANY_ERRORS;
    }
    const bool counted = r->severity >= list->threshold;
    // Records below the threshold pass this test freely. With countedMax 1 the caller gets the
    // error's own code, since a single error is then the whole result.
    if (counted && list->counted >= list->countedMax) {
        delete r;
        return list->countedMax == 1 ? ZKSTATUS(code) : ZK_TOO_MANY_ERRORS;
    }
    if (list->Add(r) != ZK_OK) {
        delete r;
        return ZK_TOO_MANY_ERRORS;
    }
    r->owner = list;
    u32 h = ErrorHandleOf(r);
    if (handle) *handle = h;

    // By now the record is stored, has its owner and can be found by handle, so the host can look
    // it up, fix it or remove it during this call.
    ZKSTATUS result = GetAppCallbacks()->ReportError(h);

    // The host may have removed or deleted the record while it had it.
    ERROR_OBJECT* after = ERROR_HANDLE_NODE::GetErrorObject(h);
    const bool fixed = after && after->fixed;
    // A record the host deleted counts as not fixed, so deleting it does not free a place under
    // the limit.
    if (counted && !fixed) ++list->counted;
    // The limit is reported with the error that reaches it, not with the next one: with countedMax
    // 3 the third unfixed counted error is stored and still returns ZK_TOO_MANY_ERRORS. A failure
    // status from the host is left as it is.
    if (result == ZK_OK && (list->records.IsFull() || list->counted >= list->countedMax))
        result = (list->countedMax == 1 && list->counted >= 1) ? ZKSTATUS(code) : ZK_TOO_MANY_ERRORS;
    // An unfixed halt error that is still in this list overrides even an OK from the host:
    // ZK_CANCELED if it could have been fixed, otherwise its own code.
    if (after && after->owner == list && after->severity == ZK_SEVERITY_HALT && !after->fixed)
        result = after->mayFix ? ZK_CANCELED : ZKSTATUS(code);
    return result;
}
