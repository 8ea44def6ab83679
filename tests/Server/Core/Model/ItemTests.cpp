/*
 * Checks how ItemId behaves as a value and as a container key, and how Item holds its ids, texts
 * and media information. The helpers build an id from a loader id, a server id and a property map,
 * so a test can state a relation between two ids in one expression. Equality and order have to
 * agree with each other, because ids serve as keys of Map and Set, also after a trip through
 * serialize and deserialize. The remaining tests cover ownership: copies of an id share nothing
 * visible, a Pick takes the content out of its source, and an item holds one counted reference to
 * its media information.
 */
#include "Server/Core/Model/Item.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Model/MediaInfo.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Map;
using Ombrik::Foundation::Pick;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using namespace Ombrik::Talveen::Model;

namespace {

// The properties are set as a whole map after construction; the default argument gives an id with
// no properties at all.
ItemId makeId(const char* loader, const char* server, const PropertyContainer::PropertyMap& properties = {})
{
    ItemId id(loader, server);
    id.setProperties(properties);
    return id;
}

PropertyContainer::PropertyMap props(const char* key, const Value& value)
{
    PropertyContainer::PropertyMap map;
    (*map)[key] = value;
    return map;
}

// Extends the map from props, so with k1 equal to k2 the second value would replace the first.
PropertyContainer::PropertyMap props2(const char* k1, const Value& v1, const char* k2, const Value& v2)
{
    PropertyContainer::PropertyMap map = props(k1, v1);
    (*map)[k2] = v2;
    return map;
}

} // namespace

TEST(ItemIdModelTest, EqualityEmptinessAndOrder)
{
    // Same loader and properties, other server: unequal, yet both empty.
    const ItemId a = makeId("", "server-a");
    const ItemId b = makeId("", "server-b");
    // The two lines call different operators, != and ==, which have to give matching answers.
    EXPECT_NE(a, b);
    EXPECT_FALSE(a == b);
    // Emptiness ignores the server id: "server-a" alone leaves the id empty, while a loader id or
    // a single property is enough to fill it.
    EXPECT_TRUE(a.isEmpty());
    EXPECT_TRUE(b.isEmpty());
    EXPECT_TRUE(ItemId().isEmpty());
    EXPECT_FALSE(makeId("L", "").isEmpty());
    EXPECT_FALSE(makeId("", "", props("Share", Value("s"))).isEmpty());

    // The string "1" and the number 1 are different values.
    EXPECT_NE(makeId("L", "s", props("Share", Value("1"))), makeId("L", "s", props("Share", Value(1))));
    // The integer and the real constructor give equal numbers, so an id built with either one
    // matches the other.
    EXPECT_EQ(makeId("L", "s", props("Share", Value(1))), makeId("L", "s", props("Share", Value(1.0))));

    // Each row orders strictly before the next: loader id first, then server id, then the
    // properties entry by entry (key, then value by kind, strings before numbers, and
    // content), a prefix first.
    const ItemId ordered[] = {
        makeId("A", "z", props("Z", Value("z"))),
        makeId("B", "a"),
        makeId("B", "b"),
        makeId("B", "b", props("A", Value("1"))),
        makeId("B", "b", props2("A", Value("1"), "B", Value(0))),
        makeId("B", "b", props("A", Value(1))),
        makeId("B", "b", props("A", Value(2))),
        makeId("B", "b", props("B", Value(0))),
    };
    // Compares each row with all later ones, 28 pairs for the eight rows, and not just with its
    // neighbour, so an order that is not transitive shows up too. Row 0 comes first by its loader
    // id "A", although its server id "z" is the largest.
    for (std::size_t i = 0; i < std::size(ordered); ++i)
    {
        EXPECT_FALSE(ordered[i] < ordered[i]) << i;
        for (std::size_t j = i + 1; j < std::size(ordered); ++j)
        {
            EXPECT_TRUE(ordered[i] < ordered[j]) << i << " before " << j;
            EXPECT_FALSE(ordered[j] < ordered[i]) << j << " not before " << i;
        }
    }
}

// Values keep their unused members at fixed reset values: two ids parsed from the same text
// at different moments are the same key.
TEST(ItemIdModelTest, IdsParsedAtDifferentTimesFindEachOther)
{
    ItemId original("FileSystemLoader", "0123abcd");
    original.setProperty("Share", Value("share-1"));
    original.setProperty("RelativePath", Value("Films/Clip 1.mkv"));
    original.setProperty("Part", Value(2));
    original.setProperty("Flag", Value(true));
    const String text = original.serialize();

    const ItemId first = ItemId::deserialize(text);
    // Without the pause both parses could fall into the same clock tick, and a member filled from
    // the current time would go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const ItemId second = ItemId::deserialize(text);

    EXPECT_EQ(original, first);
    EXPECT_EQ(first, second);
    // Ordered containers treat two keys as the same when neither is less than the other, so this
    // has to hold along with ==.
    EXPECT_FALSE(first < second);
    EXPECT_FALSE(second < first);

    Map<ItemId, int> byId;
    (*byId)[first] = 7;
    EXPECT_TRUE(byId.contains(second));
    // The 0 is the fallback for a missing key; getting 7 shows that the entry stored under first
    // was found.
    EXPECT_EQ(7, byId.get(second, 0));
    Set<ItemId> ids;
    ids.insert(first);
    EXPECT_TRUE(ids.contains(second));
    ids.insert(second);
    EXPECT_EQ(1u, ids.size());
}

TEST(ItemIdModelTest, CopiesAreIndependentAndPicksMoveOnce)
{
    ItemId source("L", "s");
    source.setProperty("Share", Value("a"));
    // Changes to the copy must not reach the source, neither through the property map nor through
    // the loader id.
    ItemId copy(source);
    copy.setProperty("Share", Value("b"));
    copy.setLoaderId("M");
    EXPECT_EQ(Value("a"), source.getProperty("Share", Value::empty()));
    EXPECT_EQ("L", source.getLoaderId());

    ItemId assigned;
    assigned = source;
    assigned.removeProperty("Share");
    EXPECT_TRUE(source.hasProperty("Share"));

    ItemId moved = source;
    // Building the Pick already empties moved; the content then waits in the pick until target
    // takes it over.
    Pick<ItemId> pick(moved);
    EXPECT_TRUE(moved.isEmpty());
    const ItemId target(pick);
    EXPECT_EQ(source, target);
    try
    {
        pick(nullptr);
        FAIL() << "a null target must throw";
    }
    catch (const Poco::NullPointerException& exc)
    {
        EXPECT_EQ("Can not apply Pick to null object.", exc.message());
    }
}

TEST(ItemModelTest, NewItemAndItsMembers)
{
    // The AutoPtr takes over the reference the new object starts with instead of adding one, hence
    // a count of 1.
    AutoPtr<Item> item(new Item);
    EXPECT_EQ(1, item->referenceCount());
    EXPECT_TRUE(item->getItemId().isEmpty());
    EXPECT_TRUE(item->getOriginalItemId().isEmpty());
    EXPECT_TRUE(item->getItemClass().isEmpty());
    EXPECT_TRUE(item->getOriginalResourceHash().isEmpty());
    EXPECT_TRUE(item->getPropertyMap().isEmpty());
    EXPECT_TRUE(item->getMediaInfo().isNull());

    item->setItemId(makeId("FileSystemLoader", "s", props("Share", Value("x"))));
    item->setItemClass("FileSystemLoader:VideoFile");
    item->setOriginalResourceHash("abc");
    EXPECT_EQ(Value("x"), item->getItemId().getProperty("Share", Value::empty()));
    EXPECT_EQ("FileSystemLoader:VideoFile", item->getItemClass());

    // setMediaInfo holds one reference and gives it back when replaced.
    AutoPtr<MediaInfo> first(new MediaInfo);
    item->setMediaInfo(first);
    EXPECT_EQ(2, first->referenceCount());
    EXPECT_EQ(first.get(), item->getMediaInfo().get());
    // The item drops its reference to the old object here, so only the local pointer is left on
    // first.
    item->setMediaInfo(AutoPtr<MediaInfo>(new MediaInfo));
    EXPECT_EQ(1, first->referenceCount());
    EXPECT_NE(first.get(), item->getMediaInfo().get());
}
