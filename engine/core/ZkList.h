// Doubly linked list with an optional maximum size and a remembered position.
#pragma once
#include "engine/core/ZkTypes.h"

// Status codes of the list (no texts in the error-text table).
// Named in engine/core/StatusCodes.h: ZK_LIST_EMPTY, ZK_LIST_FULL, ZK_LIST_SHORT,
// ZK_LIST_NO_NEXT, ZK_LIST_NO_PREVIOUS, ZK_LIST_BAD_INDEX, ZK_LIST_NOT_EMPTY.

constexpr u32 ZKLIST_NO_LIMIT = 0xFFFFFFFFu;

// Base of every element. A node is in at most one list at a time.
class LIST_NODE {
public:
    LIST_NODE() = default;
    LIST_NODE(const LIST_NODE&) = delete;
    LIST_NODE& operator=(const LIST_NODE&) = delete;
    virtual ~LIST_NODE() = default;

    LIST_NODE* next = nullptr;
    LIST_NODE* prev = nullptr;
};

// The list owns its nodes: clearing it deletes them.
class ZKLIST : public LIST_NODE {
public:
    explicit ZKLIST(u32 maxSize = ZKLIST_NO_LIMIT);
    ~ZKLIST() override;

    ZKSTATUS Add(LIST_NODE* node, u32 before = 0);
    ZKSTATUS Remove(LIST_NODE** node);
    ZKSTATUS DeleteCurrent();
    ZKSTATUS Clear();
    ZKSTATUS Retrieve(LIST_NODE** node, u32 index);
    LIST_NODE* RetrieveItem(u32 index);
    ZKSTATUS Next(LIST_NODE** node);
    ZKSTATUS Previous(LIST_NODE** node);
    ZKSTATUS Current(LIST_NODE** node);   // 735 when empty
    LIST_NODE* Current() { return m_current; }
    u32 GetIndex() const { return m_index; }
    u32 GetCount() const { return m_count; }
    u32 GetMaxSize() const { return m_maxSize; }
    u32 IsFull() const { return m_count >= m_maxSize ? 1u : 0u; }
    ZKSTATUS SetMaxSize(u32 size);
    LIST_NODE* Head() const { return m_head; }

private:
    u32 m_maxSize;
    u32 m_count = 0;
    LIST_NODE* m_head = nullptr;
    LIST_NODE* m_current = nullptr;
    u32 m_index = 0;
};

// Points at a caller's wide text; does not own it.
class TEXT_REF_NODE : public LIST_NODE {
public:
    explicit TEXT_REF_NODE(const char16_t* text = nullptr) : text(text) {}
    const char16_t* text;
};

// Holds an error handle (see ErrorList.h); the record is not owned.
class ERROR_HANDLE_NODE : public LIST_NODE {
public:
    explicit ERROR_HANDLE_NODE(u32 handle = 0) : handle(handle) {}
    class ERROR_OBJECT* GetErrorObject() const;
    static class ERROR_OBJECT* GetErrorObject(u32 handle);
    u32 handle;
};
