/*
 * Checks how item loaders are registered and looked up, and how load settings are copied. Fake
 * loaders enter the registry through ItemLoader::registerLoader; findLoader then offers an id to
 * them, and pathForItemId goes on to ask the loader found for a file path. Each fake puts its own
 * name in front of that path, so the text alone tells which loader answered. Fakes are never taken
 * out again, so the checks compare with list sizes read earlier instead of fixed numbers.
 */
#include "Server/Core/Library/ItemLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Ombrik::Foundation::String;
using Ombrik::Foundation::Vector;
using namespace Ombrik::Talveen::Model;

namespace {

// Accepts the ids of one loader id and answers its name with the relative path as the file
// path.
class FakeLoader : public ItemLoader
{
public:
    FakeLoader(std::string name, std::string accepts) : name(std::move(name)), accepts(std::move(accepts)) {}

    // Only an exact match counts. Two fakes may accept the same loader id, and then their order of
    // registration decides.
    bool canLoad(const ItemId& itemId) override { return itemId.getLoaderId() == accepts.c_str(); }
    void load(const ItemId&, const LoadSettings&, LoadResult*, ModificationWatcher*) override {}
    // The watcher is owned by the loader at this point, so removing it means deleting it.
    void removeWatcher(ModificationWatcher* watcher) override { delete watcher; }
    bool hasAccess(const ItemId&, const String&) override { return true; }
    // For the fake "first" and the path "Films/a.mkv" this gives "first:Films/a.mkv".
    String getFilePath(const ItemId& itemId) override
    {
        return String(name + ":" + itemId.getProperty("RelativePath", Value::empty()).stringValue().str());
    }
    void cancelLoad(const ItemId&) override {}

    const std::string name;
    const std::string accepts;
};

// Loaders live as long as the process, as in the server.
FakeLoader* registerFake(const std::string& name, const std::string& accepts)
{
    auto* loader = new FakeLoader(name, accepts);
    ItemLoader::registerLoader(loader);
    return loader;
}

// The path is stored as a property, so an id made here has content even if its loader id is empty.
ItemId idOf(const char* loader, const char* path)
{
    ItemId id(loader, "server");
    id.setProperty("RelativePath", Value(path));
    return id;
}

} // namespace

// The registry is process-wide and only grows; each case uses loader ids of its own.
TEST(ItemLoaderRegistryTest, FindsTheFirstAcceptingLoaderInRegistrationOrder)
{
    // The state without loaders exists only until the first registration in the process, so this
    // part is skipped when another case has run before.
    if (ItemLoader::getLoaders().isEmpty())
    {
        EXPECT_EQ(nullptr, ItemLoader::findLoader(idOf("First", "a")));
        EXPECT_EQ("", pathForItemId(idOf("First", "a")));
    }

    FakeLoader* first = registerFake("first", "First");
    // Taken between the registrations on purpose: it holds first but neither second nor other.
    const Vector<ItemLoader*> before = ItemLoader::getLoaders();
    FakeLoader* second = registerFake("second", "First");
    FakeLoader* other = registerFake("other", "Other");

    // second accepts this id too but was registered later.
    EXPECT_EQ(first, ItemLoader::findLoader(idOf("First", "a")));
    EXPECT_EQ(other, ItemLoader::findLoader(idOf("Other", "a")));
    EXPECT_EQ(nullptr, ItemLoader::findLoader(idOf("Nobody", "a")));
    EXPECT_EQ("first:Films/a.mkv", pathForItemId(idOf("First", "Films/a.mkv")));
    EXPECT_EQ("other:b", pathForItemId(idOf("Other", "b")));
    EXPECT_EQ("", pathForItemId(idOf("Nobody", "b")));

    // A copy taken earlier does not see later registrations.
    const Vector<ItemLoader*> after = ItemLoader::getLoaders();
    EXPECT_EQ(before.size() + 2, after.size());
    // Registering appends, so first was the last entry at the time of the copy, and the two later
    // ones follow it in order.
    EXPECT_EQ(first, before[before.size() - 1]);
    EXPECT_EQ(second, after[after.size() - 2]);
    EXPECT_EQ(other, after[after.size() - 1]);
}

TEST(ItemLoaderRegistryTest, TheEmptyIdHasNoLoader)
{
    // Even a loader that would take an empty loader id does not own the empty id.
    FakeLoader* careless = registerFake("careless", "");
    // This id carries a RelativePath, so it is not the empty id and goes to the loader that
    // accepts it.
    EXPECT_EQ(careless, ItemLoader::findLoader(idOf("", "a")));
    EXPECT_EQ(nullptr, ItemLoader::findLoader(ItemId()));
    // A server name alone does not make an id that a loader can own.
    EXPECT_EQ(nullptr, ItemLoader::findLoader(ItemId("", "some server")));
    EXPECT_EQ("", pathForItemId(ItemId()));
}

// Run under ThreadSanitizer: registrations race look-ups and copies.
TEST(ItemLoaderRegistryTest, RegistrationRacesLookUps)
{
    constexpr int kLoaders = 200;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t)
    {
        readers.emplace_back([&] {
            // The readers run until all registrations are through, so look-ups, path queries and
            // list copies fall between them at arbitrary points.
            while (!done.load())
            {
                if (ItemLoader::findLoader(idOf("Racing", "x")))
                    found.fetch_add(1);
                (void)pathForItemId(idOf("Racing", "x"));
                (void)ItemLoader::getLoaders().size();
            }
        });
    }
    // Can be read while the readers run, because only this thread registers.
    const std::size_t start = ItemLoader::getLoaders().size();
    for (int i = 0; i < kLoaders; ++i)
        registerFake("racing" + std::to_string(i), "Racing");
    // The readers use the test's local variables by reference, so they have to be stopped and
    // joined before the test returns.
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(start + kLoaders, ItemLoader::getLoaders().size());
    // All 200 loaders accept this id, and the first one registered still answers.
    EXPECT_EQ("racing0:x", pathForItemId(idOf("Racing", "x")));
}

TEST(ItemLoaderLoadSettingsTest, CopiesTheMapAndItsFields)
{
    ItemLoader::LoadSettings settings;
    EXPECT_TRUE(settings.userId.isEmpty());
    EXPECT_EQ(0, settings.clientVersion);
    EXPECT_FALSE(settings.accessGranted);

    (*settings)["MaxImageWidth"] = Value(320);
    settings.userId = "user-1";
    settings.clientVersion = 2.5;
    settings.accessGranted = true;

    // The copy has to own its map: setting 640 and a second key in it must leave the original with
    // 320 and one entry.
    ItemLoader::LoadSettings copy(settings);
    (*copy)["MaxImageWidth"] = Value(640);
    (*copy)["LoadChildren"] = Value(true);
    copy.userId = "user-2";
    EXPECT_EQ(320, settings.get("MaxImageWidth", Value::empty()).toInt());
    EXPECT_EQ(1u, settings.size());
    EXPECT_EQ("user-1", settings.userId);
    EXPECT_EQ(2.5, copy.clientVersion);
    EXPECT_TRUE(copy.accessGranted);

    // Assignment is checked apart from copy construction, since both have to carry the plain
    // fields along with the map.
    ItemLoader::LoadSettings assigned;
    assigned = copy;
    EXPECT_EQ(2u, assigned.size());
    EXPECT_EQ("user-2", assigned.userId);
    EXPECT_EQ(2.5, assigned.clientVersion);
    EXPECT_TRUE(assigned.accessGranted);
}
