// Doubly linked list with an optional maximum size and a remembered position.
#include "engine/core/ZkList.h"

#include "engine/core/DbgMgr.h"

// Keeps nodes in a chain with a cursor: m_current is a node and m_index its position counted from
// m_head. Adding, removing and stepping work at the cursor and must keep the two in agreement,
// because Retrieve walks from there to an index. Nodes still in the list are deleted by Clear and
// the destructor, so they must come from new; Remove hands its node back to the caller.
ZKLIST::ZKLIST(u32 maxSize) : m_maxSize(maxSize) {}

ZKLIST::~ZKLIST() { (void)Clear(); }  // a destructor: Clear fails only on a broken list

ZKSTATUS ZKLIST::Add(LIST_NODE* node, u32 before) {
    if (!node) return ZK_OK;
    // Checked before the node is touched, so a refused node stays unchanged and with the caller.
    if (m_count >= m_maxSize) return ZK_LIST_FULL;
    node->next = nullptr;
    node->prev = nullptr;
    if (!m_head) {
        m_head = node;
        m_current = node;
        m_index = 0;
    } else if (before) {
        // The new node takes the current index; the old current moves one on.
        node->next = m_current;
        node->prev = m_current->prev;
        if (m_current->prev) m_current->prev->next = node;
        m_current->prev = node;
        if (m_current == m_head) m_head = node;
        // m_index stays as it is. In A B C with B current at 1, adding N before gives A N B C with
        // N at 1; adding it after gives A B N C with N at 2.
        m_current = node;
    } else {
        node->prev = m_current;
        node->next = m_current->next;
        if (m_current->next) m_current->next->prev = node;
        m_current->next = node;
        m_current = node;
        ++m_index;
    }
    ++m_count;
    return ZK_OK;
}

ZKSTATUS ZKLIST::Remove(LIST_NODE** node) {
    if (node) *node = nullptr;
    if (!m_current) return ZK_LIST_EMPTY;
    LIST_NODE* cur = m_current;
    LIST_NODE* succ = cur->next;
    if (cur->prev) cur->prev->next = succ;
    if (succ) succ->prev = cur->prev;
    if (cur == m_head) m_head = succ;
    --m_count;
    if (succ) {
        m_current = succ;   // same index
    } else {
        // Removing the last node sends the cursor to the head, not to the node before.
        m_current = m_head;
        m_index = 0;
    }
    if (m_count == 0) {
        m_head = nullptr;
        m_current = nullptr;
        m_index = 0;
    }
    cur->next = nullptr;
    cur->prev = nullptr;
    if (node) *node = cur;
    return ZK_OK;
}

ZKSTATUS ZKLIST::DeleteCurrent() {
    LIST_NODE* node = nullptr;
    ZKSTATUS st = Remove(&node);
    // On an empty list node is still null, and deleting null does nothing.
    delete node;
    return st;
}

ZKSTATUS ZKLIST::Clear() {
    for (;;) {
        ZKSTATUS st = DeleteCurrent();
        // Empty is the normal end of the loop, so it is turned into success.
        if (st == ZK_LIST_EMPTY) return ZK_OK;
        if (st != ZK_OK) return st;
    }
}

ZKSTATUS ZKLIST::Retrieve(LIST_NODE** node, u32 index) {
    if (node) *node = nullptr;
    if (m_count == 0 || !m_current) return ZK_LIST_EMPTY;
    // The count is known to be above 0 here, so the subtraction cannot wrap.
    if (index > m_count - 1) return ZK_LIST_BAD_INDEX;
    // Walks from the cursor: going from index 7 to 5 takes two steps back. The cursor itself moves
    // only once the node is found.
    LIST_NODE* p = m_current;
    u32 i = m_index;
    while (i != index) {
        p = (index > i) ? p->next : p->prev;
        if (!p) {
            DbgPrintf("ZKLIST::Retrieve()\r\n  list smaller than indicated size\r\n");
            return ZK_LIST_SHORT;
        }
        i = (index > i) ? i + 1 : i - 1;
    }
    m_current = p;
    m_index = index;
    if (node) *node = p;
    return ZK_OK;
}

LIST_NODE* ZKLIST::RetrieveItem(u32 index) {
    LIST_NODE* node = nullptr;
    return Retrieve(&node, index) == ZK_OK ? node : nullptr;
}

ZKSTATUS ZKLIST::Next(LIST_NODE** node) {
    if (node) *node = nullptr;
    if (!m_current) return ZK_LIST_EMPTY;
    // At the last node the cursor stays put, so the call can be repeated.
    if (!m_current->next) return ZK_LIST_NO_NEXT;
    m_current = m_current->next;
    ++m_index;
    if (node) *node = m_current;
    return ZK_OK;
}

ZKSTATUS ZKLIST::Previous(LIST_NODE** node) {
    if (node) *node = nullptr;
    if (!m_current) return ZK_LIST_EMPTY;
    if (!m_current->prev) return ZK_LIST_NO_PREVIOUS;
    m_current = m_current->prev;
    --m_index;
    if (node) *node = m_current;
    return ZK_OK;
}

ZKSTATUS ZKLIST::Current(LIST_NODE** node) {
    if (node) *node = m_current;
    return m_current ? ZK_OK : ZK_LIST_EMPTY;
}

ZKSTATUS ZKLIST::SetMaxSize(u32 size) {
    if (size < m_count) {
        DbgPrintf("ZKLIST::SetMaxSize()\r\n  requested max size < current size\r\n");
        // Raised to the current count, so no node is dropped; the call still answers ZK_OK.
        size = m_count;
    }
    m_maxSize = size;
    return ZK_OK;
}
