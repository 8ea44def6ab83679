/*
 * Runs one sequence of edge cases against five kinds of property container, then checks separately
 * the order of setter calls and the adapter's writes to a borrowed map. Each test parameter
 * carries a label and a factory, so each run starts with a new, empty container whatever its
 * ownership model. Within the shared sequence later steps rely on the keys that earlier ones left
 * behind, so steps cannot be reordered freely.
 */
#include "Server/Core/Model/Item.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Model/PropertyContainerAdapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Set;
using Ombrik::Foundation::String;
using namespace Ombrik::Talveen::Model;

namespace {

// Every concrete container, so that each edge case runs against each of them.
struct Subject
{
    // Becomes part of the generated test name, so it must be unique and hold only characters that
    // gtest accepts there, such as letters and digits.
    std::string kind;
    std::function<std::shared_ptr<SimplePropertyContainer>()> make;
};

// Joins two ownership models: the shared pointer takes over the object's initial reference, and
// its deleter calls release() instead of delete, which leaves destruction to the object's own
// count.
template <class T>
std::shared_ptr<SimplePropertyContainer> counted(T* object)
{
    return std::shared_ptr<SimplePropertyContainer>(object, [](T* o) { o->release(); });
}

std::vector<Subject> subjects()
{
    return {
        {"ItemId", [] { return std::make_shared<ItemId>("Loader", "server"); }},
        {"Item", [] { return counted(new Item); }},
        {"MediaInfo", [] { return counted(new MediaInfo); }},
        {"Stream", [] { return counted(new MediaInfo::Stream(2, "audio_0")); }},
        {"Adapter",
         [] {
             // The returned pointer has a deleter that frees nothing. Adapter and map go when that
             // deleter, with the two shared pointers it captured, is itself destroyed.
             auto map = std::make_shared<PropertyContainer::PropertyMap>();
             auto adapter = std::make_shared<PropertyContainerAdapter>(map.get());
             // The adapter keeps the borrowed map alive for the test through the deleter.
             return std::shared_ptr<SimplePropertyContainer>(adapter.get(), [adapter, map](auto*) {});
         }},
    };
}

class PropertyContainerTest : public ::testing::TestWithParam<Subject>
{
};

// Passing the names through a Set sorts them, so expected lists don't depend on insertion order.
std::vector<std::string> names(const PropertyContainer& container)
{
    std::vector<std::string> result;
    for (const String& name : Set<String>(container.getPropertyNames()))
        result.push_back(name.str());
    return result;
}

} // namespace

TEST_P(PropertyContainerTest, EdgeCasesOfTheSharedOperations)
{
    std::shared_ptr<SimplePropertyContainer> container = GetParam().make();
    PropertyContainer& c = *container;

    // A missing key gives the caller's default object itself and adds nothing.
    const Value fallback("fallback");
    // Addresses are compared, not values. Because no copy is made, the default must outlive the
    // returned reference; a temporary would leave it dangling after the statement.
    EXPECT_EQ(&fallback, &c.getProperty("Missing", fallback));
    EXPECT_FALSE(c.hasProperty("Missing"));
    EXPECT_TRUE(names(c).empty());

    // Type 0 tells a stored empty value from a missing key.
    EXPECT_FALSE(c.hasPropertyOfType("Missing", Value::eEmpty));
    c.setProperty("Null", Value());
    EXPECT_TRUE(c.hasPropertyOfType("Null", Value::eEmpty));
    EXPECT_FALSE(c.hasPropertyOfType("Null", Value::eString));

    c.setProperty("Size", Value(12.0));
    EXPECT_TRUE(c.hasPropertyOfType("Size", Value::eNumber));
    EXPECT_FALSE(c.hasPropertyOfType("size", Value::eNumber)) << "keys are case-sensitive";

    // The returned reference follows the stored entry.
    const Value& size = c.getProperty("Size", Value::empty());
    // Overwriting must assign into the existing entry. Erasing and inserting again would leave the
    // reference above pointing at a destroyed value.
    c.setProperty("Size", Value(13.0));
    EXPECT_EQ(13.0, size.numberValue());

    // Removing a missing key and setting an empty map change nothing.
    c.removeProperty("Missing");
    c.setProperties(PropertyContainer::PropertyMap());
    EXPECT_EQ((std::vector<std::string>{"Null", "Size"}), names(c));

    // setProperties replaces what it names and keeps the rest.
    PropertyContainer::PropertyMap update;
    (*update)["Size"] = Value("big");
    (*update)["Name"] = Value("Clip");
    // "Size" changes from number to string, "Name" is new, and "Null", which the update doesn't
    // mention, must survive with its empty value.
    c.setProperties(update);
    EXPECT_EQ((std::vector<std::string>{"Name", "Null", "Size"}), names(c));
    EXPECT_EQ(Value("big"), c.getProperty("Size", Value::empty()));
    EXPECT_TRUE(c.hasPropertyOfType("Null", Value::eEmpty));

    c.removeProperty("Null");
    EXPECT_EQ((std::vector<std::string>{"Name", "Size"}), names(c));
    EXPECT_EQ(2u, container->getPropertyMap().size());
}

INSTANTIATE_TEST_SUITE_P(EveryContainer, PropertyContainerTest, ::testing::ValuesIn(subjects()),
                         [](const auto& info) { return info.param.kind; });

namespace {

// Records the virtual calls that setProperties makes.
class RecordingContainer : public SimplePropertyContainer
{
public:
    // Notes the key first and then lets the base class store the value, so recording does not
    // alter the outcome.
    void setProperty(const String& key, const Value& value) override
    {
        calls.push_back(key.str());
        SimplePropertyContainer::setProperty(key, value);
    }
    // These two accessors supply the storage on which the inherited operations work.
    PropertyMap& getPropertyMap() override { return map; }
    const PropertyMap& getPropertyMap() const override { return map; }

    PropertyMap map;
    std::vector<std::string> calls;
};

} // namespace

TEST(PropertyContainerOrderTest, SetPropertiesGoesThroughTheVirtualSetterInKeyOrder)
{
    RecordingContainer container;
    PropertyContainer::PropertyMap update;
    (*update)["b"] = Value(1);
    (*update)["B"] = Value(2);
    (*update)["a"] = Value(3);
    // The keys were inserted as b, B, a but must arrive as B, a, b, since upper-case letters have
    // lower byte values. The recorded calls also prove that the bulk setter does not write to the
    // map behind an override's back.
    container.setProperties(update);
    EXPECT_EQ((std::vector<std::string>{"B", "a", "b"}), container.calls);
}

TEST(PropertyContainerAdapterTest, ReadsAndWritesTheBorrowedMap)
{
    PropertyContainer::PropertyMap map;
    (*map)["Existing"] = Value(true);
    {
        // The inner scope destroys the adapter before the map is checked, so the changes must
        // already be in the map, and the adapter must not free a map it only borrows.
        PropertyContainerAdapter adapter(&map);
        EXPECT_TRUE(adapter.hasPropertyOfType("Existing", Value::eBoolean));
        adapter.setProperty("Added", Value("x"));
        adapter.removeProperty("Existing");
    }
    EXPECT_EQ(1u, map.size());
    EXPECT_EQ(Value("x"), map.get("Added", Value::empty()));
}
