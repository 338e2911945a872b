/*
 * Checks the doubly linked list with a current position: where nodes go in, which node becomes
 * current after each change, which status the edges give and who deletes a node. NamedNode carries
 * a letter, so Walk can turn the chain into a string such as ADCB while it verifies the back
 * links. Its destructor writes the name to a log that the fixture owns, which shows deletions and
 * their order. A node belongs to the list once Add accepts it, and to the caller again after
 * Remove or a refused Add.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/ZkList.h"

namespace {

// Null outside the fixture, in which case destructors log nothing.
std::vector<std::string>* g_deleted = nullptr;

// The list deletes through LIST_NODE pointers, so the log is filled only because that destructor
// is virtual.
struct NamedNode : LIST_NODE {
    explicit NamedNode(std::string n) : name(std::move(n)) {}
    ~NamedNode() override {
        if (g_deleted) g_deleted->push_back(name);
    }
    std::string name;
};

// The cast is unchecked, so this suits only lists made up of NamedNode; a nested ZKLIST must not
// be passed in. A null node shows as a dash.
std::string NameOf(LIST_NODE* n) { return n ? static_cast<NamedNode*>(n)->name : std::string("-"); }

// Names from the head on, walking the links, and checks the back links.
std::string Walk(ZKLIST& list) {
    std::string out;
    LIST_NODE* prev = nullptr;
    for (LIST_NODE* n = list.Head(); n; n = n->next) {
        // The head must have no predecessor, and each later node must point back to the one just
        // visited.
        EXPECT_EQ(n->prev, prev);
        out += NameOf(n);
        prev = n;
    }
    return out;
}

struct ListFixture : ::testing::Test {
    std::vector<std::string> deleted;
    void SetUp() override { g_deleted = &deleted; }
    // The vector dies with the fixture, so the pointer is cleared first and later destructors
    // cannot write to it.
    void TearDown() override { g_deleted = nullptr; }
};

}  // namespace

// Add works relative to the current node and makes the new node current. From AB with B current, C
// before gives ACB at index 1, D before C gives ADCB, still at 1, and E after D gives ADECB at
// index 2.
TEST_F(ListFixture, AddAfterAndBeforeKeepOrderIndexAndCount) {
    struct Step {
        const char* name;
        u32 before;
        const char* order;
        u32 index;
    };
    const Step steps[] = {
        {"A", 0, "A", 0}, {"B", 0, "AB", 1}, {"C", 1, "ACB", 1}, {"D", 1, "ADCB", 1},
        {"E", 0, "ADECB", 2},
    };
    ZKLIST list;
    u32 count = 0;
    for (const Step& s : steps) {
        ASSERT_EQ(list.Add(new NamedNode(s.name), s.before), ZK_OK) << s.name;
        ++count;
        EXPECT_EQ(Walk(list), s.order) << s.name;
        EXPECT_EQ(list.GetIndex(), s.index) << s.name;
        EXPECT_EQ(NameOf(list.Current()), s.name);
        EXPECT_EQ(list.GetCount(), count);
    }
    // Before the head: the new node becomes the head at index 0.
    LIST_NODE* n = nullptr;
    // Moves the current position to A, so that the next insertion happens in front of the head.
    ASSERT_EQ(list.Retrieve(&n, 0), ZK_OK);
    ASSERT_EQ(list.Add(new NamedNode("H"), 1), ZK_OK);
    EXPECT_EQ(Walk(list), "HADECB");
    EXPECT_EQ(list.GetIndex(), 0u);
    // A null node is accepted and ignored, and the count stays at the five steps plus H.
    EXPECT_EQ(list.Add(nullptr, 0), ZK_OK);
    EXPECT_EQ(list.GetCount(), 6u);
}

// Remove unlinks the current node and hands it over undeleted. The successor takes its place, so
// the index stays at 1 while current moves from B to C.
TEST_F(ListFixture, RetrieveNextRemoveAsInTheWalkThrough) {
    ZKLIST list;
    for (const char* n : {"A", "B", "C"}) ASSERT_EQ(list.Add(new NamedNode(n), 0), ZK_OK);
    LIST_NODE* n = nullptr;
    ASSERT_EQ(list.Retrieve(&n, 0), ZK_OK);
    EXPECT_EQ(NameOf(n), "A");
    ASSERT_EQ(list.Next(&n), ZK_OK);
    EXPECT_EQ(NameOf(n), "B");
    ASSERT_EQ(list.Remove(&n), ZK_OK);
    EXPECT_EQ(NameOf(n), "B");
    // Both links are cleared, so a removed node cannot lead back into the list.
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->prev, nullptr);
    EXPECT_EQ(NameOf(list.Current()), "C");
    EXPECT_EQ(list.GetIndex(), 1u);
    EXPECT_EQ(Walk(list), "AC");
    // The list no longer owns this node, so the caller has to delete it.
    delete n;
}

TEST_F(ListFixture, RemovingTheLastMakesTheHeadCurrentAndHeadRemovalMovesTheHead) {
    ZKLIST list;
    for (const char* n : {"A", "B", "C"}) ASSERT_EQ(list.Add(new NamedNode(n), 0), ZK_OK);
    ASSERT_EQ(list.GetIndex(), 2u);
    // C has no successor, so the position wraps round to the head at index 0 and does not step
    // back to B.
    ASSERT_EQ(list.DeleteCurrent(), ZK_OK);
    EXPECT_EQ(deleted, std::vector<std::string>{"C"});
    EXPECT_EQ(NameOf(list.Current()), "A");
    EXPECT_EQ(list.GetIndex(), 0u);
    ASSERT_EQ(list.DeleteCurrent(), ZK_OK);   // the head
    EXPECT_EQ(NameOf(list.Head()), "B");
    EXPECT_EQ(NameOf(list.Current()), "B");
    EXPECT_EQ(list.GetIndex(), 0u);
    ASSERT_EQ(list.DeleteCurrent(), ZK_OK);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.Head(), nullptr);
    EXPECT_EQ(list.Current(), nullptr);
    // An empty list reports its state and does not fail, so a loop may delete until this status
    // appears.
    EXPECT_EQ(list.DeleteCurrent(), ZK_LIST_EMPTY);
}

// Runs each operation on an empty list and on A B with B current. On the empty list the out
// pointer must come back null as well.
TEST_F(ListFixture, StatusCodesAtTheEdges) {
    ZKLIST list;
    LIST_NODE* n = reinterpret_cast<LIST_NODE*>(&list);   // must be overwritten with none
    struct Case {
        const char* what;
        ZKSTATUS (*op)(ZKLIST&, LIST_NODE**);
        ZKSTATUS onEmpty;
        ZKSTATUS onTwoAtEnd;   // list A B with B current
    };
    const Case cases[] = {
        {"Next", [](ZKLIST& l, LIST_NODE** p) { return l.Next(p); }, ZK_LIST_EMPTY, ZK_LIST_NO_NEXT},
        {"Previous", [](ZKLIST& l, LIST_NODE** p) { return l.Previous(p); }, ZK_LIST_EMPTY, ZK_OK},
        {"Retrieve 2", [](ZKLIST& l, LIST_NODE** p) { return l.Retrieve(p, 2); }, ZK_LIST_EMPTY,
         ZK_LIST_BAD_INDEX},
        {"Current", [](ZKLIST& l, LIST_NODE** p) { return l.Current(p); }, ZK_LIST_EMPTY, ZK_OK},
        {"Remove", [](ZKLIST& l, LIST_NODE** p) { return l.Remove(p); }, ZK_LIST_EMPTY, ZK_OK},
    };
    for (const Case& c : cases) {
        // Set to a non-null value again for every case, since the previous one left it null; the
        // pointer is only compared, never followed.
        n = reinterpret_cast<LIST_NODE*>(&list);
        EXPECT_EQ(c.op(list, &n), c.onEmpty) << c.what;
        EXPECT_EQ(n, nullptr) << c.what;
        // A fresh list for each case, because these operations move the position or take a node
        // out.
        ZKLIST two;
        ASSERT_EQ(two.Add(new NamedNode("A"), 0), ZK_OK);
        ASSERT_EQ(two.Add(new NamedNode("B"), 0), ZK_OK);
        LIST_NODE* m = nullptr;
        EXPECT_EQ(c.op(two, &m), c.onTwoAtEnd) << c.what;
        // Only Remove gives the node away. After the others it still belongs to the list, and
        // deleting it here would free it twice.
        if (std::string(c.what) == "Remove") delete m;
    }
    ZKLIST two;
    ASSERT_EQ(two.Add(new NamedNode("A"), 0), ZK_OK);
    ASSERT_EQ(two.Add(new NamedNode("B"), 0), ZK_OK);
    ASSERT_EQ(two.Previous(&n), ZK_OK);
    // The first Previous moved from B to A, so this one stands on the head.
    EXPECT_EQ(two.Previous(&n), ZK_LIST_NO_PREVIOUS);
    EXPECT_EQ(two.RetrieveItem(5), nullptr);
    EXPECT_EQ(NameOf(two.RetrieveItem(1)), "B");
}

TEST_F(ListFixture, RetrieveWalksBothWaysFromTheCurrentNode) {
    ZKLIST list;
    const char* names[] = {"A", "B", "C", "D", "E", "F"};
    for (const char* n : names) ASSERT_EQ(list.Add(new NamedNode(n), 0), ZK_OK);
    // The position starts on F at index 5. The sequence steps back to 3 and 0, forward to 5, back
    // to 2, stays on 2, goes forward to 4 and back to 1, so both directions and a move of zero are
    // covered.
    const u32 order[] = {3, 0, 5, 2, 2, 4, 1};
    for (u32 i : order) {
        LIST_NODE* n = nullptr;
        ASSERT_EQ(list.Retrieve(&n, i), ZK_OK);
        EXPECT_EQ(NameOf(n), names[i]);
        EXPECT_EQ(list.GetIndex(), i);
        EXPECT_EQ(list.Current(), n);
    }
}

TEST_F(ListFixture, RetrieveOnABrokenChainAnswers737) {
    ZKLIST list;
    for (const char* n : {"A", "B", "C"}) ASSERT_EQ(list.Add(new NamedNode(n), 0), ZK_OK);
    LIST_NODE* n = nullptr;
    ASSERT_EQ(list.Retrieve(&n, 0), ZK_OK);
    LIST_NODE* b = n->next;
    LIST_NODE* c = b->next;
    // Index 2 passes the range check against the count, so the break shows only when the walk from
    // A runs out of links after B.
    b->next = nullptr;   // the count says 3, the links reach 2
    EXPECT_EQ(list.Retrieve(&n, 2), ZK_LIST_SHORT);
    EXPECT_EQ(n, nullptr);
    // Joins the chain again, so that C is linked when the list is destroyed.
    b->next = c;
}

TEST_F(ListFixture, MaximumSize) {
    struct Case {
        u32 max;
        u32 adds;
        u32 expectCount;
        ZKSTATUS lastStatus;
    };
    // A maximum of 0 means that nothing fits; an unlimited list needs ZKLIST_NO_LIMIT. With 2
    // allowed and 3 adds, the third is refused and the count stays at 2.
    const Case cases[] = {
        {2, 3, 2, ZK_LIST_FULL}, {0, 1, 0, ZK_LIST_FULL}, {1, 1, 1, ZK_OK},
        {ZKLIST_NO_LIMIT, 1000, 1000, ZK_OK},
    };
    for (const Case& c : cases) {
        ZKLIST list(c.max);
        ZKSTATUS st = ZK_OK;
        for (u32 i = 0; i < c.adds; ++i) {
            auto* node = new NamedNode("x");
            st = list.Add(node, 0);
            // A refused node was never taken over, so it is still ours to delete.
            if (st != ZK_OK) delete node;
        }
        EXPECT_EQ(list.GetCount(), c.expectCount) << c.max;
        EXPECT_EQ(st, c.lastStatus) << c.max;
        EXPECT_EQ(list.IsFull(), c.expectCount >= c.max ? 1u : 0u);
    }
    // A full list is left unchanged by a refused add.
    ZKLIST two(2);
    ASSERT_EQ(two.Add(new NamedNode("A"), 0), ZK_OK);
    ASSERT_EQ(two.Add(new NamedNode("B"), 0), ZK_OK);
    // Can live on the stack only because the add is refused; an accepted node would be deleted by
    // the list.
    NamedNode extra("Z");
    EXPECT_EQ(two.Add(&extra, 1), ZK_LIST_FULL);
    EXPECT_EQ(Walk(two), "AB");
    EXPECT_EQ(extra.next, nullptr);
}

TEST_F(ListFixture, SetMaxSizeBelowTheCountKeepsTheCount) {
    ZKLIST list;
    for (const char* n : {"A", "B", "C"}) ASSERT_EQ(list.Add(new NamedNode(n), 0), ZK_OK);
    // The limit never falls below what the list already holds: asking for 1 with three nodes
    // succeeds and sets 3.
    EXPECT_EQ(list.SetMaxSize(1), ZK_OK);
    EXPECT_EQ(list.GetMaxSize(), 3u);
    EXPECT_EQ(list.SetMaxSize(10), ZK_OK);
    EXPECT_EQ(list.GetMaxSize(), 10u);
}

// A ZKLIST is itself a node, so deleting it as an element deletes its contents too. Clear
// therefore logs four names: o1, i1, i2 and o2.
TEST_F(ListFixture, ClearAndDestructorDeleteEveryNodeAndNestedLists) {
    {
        ZKLIST outer;
        auto* inner = new ZKLIST(5);
        ASSERT_EQ(inner->Add(new NamedNode("i1"), 0), ZK_OK);
        ASSERT_EQ(inner->Add(new NamedNode("i2"), 0), ZK_OK);
        ASSERT_EQ(outer.Add(new NamedNode("o1"), 0), ZK_OK);
        ASSERT_EQ(outer.Add(inner, 0), ZK_OK);
        ASSERT_EQ(outer.Add(new NamedNode("o2"), 0), ZK_OK);
        EXPECT_EQ(outer.Clear(), ZK_OK);
        EXPECT_EQ(outer.GetCount(), 0u);
        EXPECT_EQ(deleted.size(), 4u);
        // Shows that the list is usable after Clear, and leaves one node for the destructor to
        // delete at the end of the block.
        ASSERT_EQ(outer.Add(new NamedNode("late"), 0), ZK_OK);
    }
    EXPECT_EQ(deleted.back(), "late");
    EXPECT_EQ(deleted.size(), 5u);
}

TEST(TextRefNode, DoesNotOwnItsText) {
    // An array on the stack, so a node that tried to free its text would corrupt memory here and
    // not pass unnoticed.
    char16_t text[] = u"kept";
    {
        ZKLIST list;
        ASSERT_EQ(list.Add(new TEXT_REF_NODE(text), 0), ZK_OK);
    }
    EXPECT_EQ(std::u16string(text), u"kept");
}
