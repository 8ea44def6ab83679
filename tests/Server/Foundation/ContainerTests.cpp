/*
 * Exercises the container wrappers and the Pick that moves contents between them without copying
 * elements. A Pick empties its source when built, and applying it swaps the contents into a target
 * once; whatever the target held before stays in the Pick until that is destroyed. The later tests
 * cover map, set, list and pair: lookup, ordering, deep copies, and deletion through the base
 * type.
 */
#include "Server/Foundation/BasicStringList.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pair.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace Ombrik::Foundation;

namespace {

// Counts live instances, to see when picked elements are destroyed.
struct Counted {
    static inline int alive = 0;
    int value;
    Counted(int v) : value(v) { ++alive; }
    // Declaring a copy constructor suppresses the implicit move, so temporaries pushed into a
    // vector are copied and counted too. The balance holds because each construction meets one
    // destruction.
    Counted(const Counted& other) : value(other.value) { ++alive; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --alive; }
};

// The Pick takes the contents out of the local vector, so they survive its end and wait for the
// caller to build a container from them.
Pick<Vector<int>> makeVector(std::initializer_list<int> values)
{
    Vector<int> local;
    local->assign(values);
    return Pick<Vector<int>>(local);
}

} // namespace

TEST(Pick, HandsOverOnce)
{
    Vector<int> source;
    source->assign({1, 2, 3});
    Pick<Vector<int>> pick(source);
    // The source is empty as soon as the Pick exists, not just once it is applied.
    EXPECT_TRUE(source.isEmpty());
    Vector<int> target;
    pick(&target);
    EXPECT_EQ(*target, (std::vector<int>{1, 2, 3}));

    Vector<int> other;
    try {
        // The second use throws before touching either side: the new target stays empty and the
        // first keeps its elements.
        pick(&other);
        FAIL() << "second apply did not throw";
    } catch (const Poco::IllegalStateException& e) {
        EXPECT_EQ(e.message(), "Pick has already been applied! You can only apply pick once");
    }
    EXPECT_TRUE(other.isEmpty());
    EXPECT_EQ(*target, (std::vector<int>{1, 2, 3}));
}

TEST(Pick, NullTargetLeavesPickUsable)
{
    Pick<Vector<int>> pick(makeVector({4, 5}));
    try {
        pick(nullptr);
        FAIL() << "null target did not throw";
    } catch (const Poco::NullPointerException& e) {
        EXPECT_EQ(e.message(), "Can not apply Pick to null object.");
    }
    // The null check comes before the Pick is marked as applied, so a failed attempt loses nothing
    // and the contents can still be delivered.
    EXPECT_FALSE(pick.isApplied());
    Vector<int> target(pick);
    EXPECT_EQ(*target, (std::vector<int>{4, 5}));
}

TEST(Pick, FormerTargetContentsDieWithThePick)
{
    Counted::alive = 0;
    {
        Vector<Counted> target;
        target->push_back(Counted(1));
        target->push_back(Counted(2));
        {
            Vector<Counted> source;
            source->push_back(Counted(3));
            Pick<Vector<Counted>> pick(source);
            pick(&target);
            ASSERT_EQ(target.size(), 1u);
            EXPECT_EQ(target[0].value, 3);
            // Applying swaps: the target now has 3 and the Pick has 1 and 2, so three instances
            // are alive until the Pick goes.
            EXPECT_EQ(Counted::alive, 3); // 1 and 2 still held by the pick
        }
        EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 0);
    {
        Vector<Counted> source;
        source->push_back(Counted(9));
        // An unapplied Pick owns what it took and destroys it, so contents that are never
        // delivered do not leak.
        Pick<Vector<Counted>> unapplied(source);
    }
    EXPECT_EQ(Counted::alive, 0);
}

TEST(Pick, SplitIntoStringList)
{
    BasicStringList<String> list(String("a,b").split(','));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "a");
    Vector<String> vector;
    // The result of split is a Pick that fits different containers: a string list is built from
    // one above, and here one is applied to a vector.
    String("x;y;z").split(';')(&vector);
    EXPECT_EQ(vector.size(), 3u);
    Pick<BasicStringList<String>> listPick(list);
    EXPECT_TRUE(list.isEmpty());
    BasicStringList<String> received(listPick);
    EXPECT_EQ(received[1], "b");
}

TEST(Containers, MapLookup)
{
    Map<String, int> map;
    int fallback = 99;
    // The fallback comes back by reference, not as a copy, so it must outlive the use of the
    // result.
    EXPECT_EQ(&map.get("missing", fallback), &fallback);
    try {
        map.at("missing");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Map index is out of range");
    }
    (*map)["b"] = 2;
    (*map)["a"] = 1;
    EXPECT_TRUE(map.contains("a"));
    EXPECT_FALSE(map.contains("c"));
    EXPECT_EQ(map.at("b"), 2);
    EXPECT_EQ(map.get("a", fallback), 1);
    // Keys follow the map's order, not insertion: "b" went in first but "a" is listed first.
    Vector<String> keys(map.keys());
    EXPECT_EQ(*keys, (std::vector<String>{"a", "b"}));

    Map<String, int> copy(map);
    EXPECT_TRUE(copy == map);
    (*copy)["b"] = 3;
    EXPECT_FALSE(copy == map);
    EXPECT_EQ(map.at("b"), 2);

    // Keys equivalent under the ordering are the same key.
    auto caseless = [](const String& a, const String& b) { return a.compareIgnoreCase(b) < 0; };
    // Two keys are equal when neither sorts before the other, as with "Key" and "KEY" under this
    // comparison.
    Map<String, int, decltype(caseless)> folded(caseless);
    (*folded)["Key"] = 5;
    EXPECT_TRUE(folded.contains("KEY"));
}

TEST(Containers, SetInsertErase)
{
    Set<int> set;
    auto inserted = set.insert(4);
    EXPECT_TRUE(inserted.second);
    auto again = set.insert(4);
    EXPECT_FALSE(again.second);
    // A rejected insert returns the position of the element already there.
    EXPECT_EQ(again.first, inserted.first);
    EXPECT_EQ(*again.first, 4);
    EXPECT_TRUE(set.contains(4));
    EXPECT_EQ(set.erase(5), 0u);
    EXPECT_EQ(set.erase(4), 1u);
    EXPECT_FALSE(set.contains(4));
}

TEST(Containers, ListCopyIsDeep)
{
    List<String> list;
    list.append("one");
    List<String> copy(list);
    copy.append("two");
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(copy.contains("two"));
    EXPECT_FALSE(list.contains("two"));
    // Comparison is lexicographic, and a list that is a prefix of another is the smaller one.
    EXPECT_TRUE(list < copy);
    copy = list;
    EXPECT_TRUE(copy == list);

    Vector<int> a(makeVector({1, 2}));
    Vector<int> b(makeVector({1, 3}));
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
}

TEST(Containers, DeleteThroughBase)
{
    Counted::alive = 0;
    auto* vector = new Vector<Counted>();
    (*vector)->push_back(Counted(1));
    // Deleting the vector through this pointer needs a virtual destructor in WrapperBase;
    // otherwise the behaviour is undefined and the element could stay alive.
    std::unique_ptr<WrapperBase<std::vector<Counted>, Vector<Counted>>> base(vector);
    base.reset();
    EXPECT_EQ(Counted::alive, 0);
}

TEST(Containers, PairBindsToOwnValues)
{
    auto source = std::make_unique<Pair<String, int>>("name", 3);
    Pair<String, int> copy(*source);
    // The source is destroyed before the copy is read, so a copy that referred to the source's
    // values would now read freed memory.
    source.reset();
    EXPECT_EQ(copy.first, "name");
    EXPECT_EQ(copy.second, 3);
    copy.second = 4;
    Pair<String, int> assigned("x", 0);
    assigned = copy;
    EXPECT_EQ(assigned.second, 4);
    Pair<String, int> fromStd(std::make_pair(String("s"), 1));
    EXPECT_EQ(fromStd.first, "s");
}
