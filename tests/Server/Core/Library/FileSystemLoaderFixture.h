#pragma once

#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Model/FileSystemShare.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Foundation/Bookmark.h"
#include "tests/support/ProcessHome.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace LoaderTest {

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using namespace Ombrik::Talveen::Model;

// Collects what a load delivers.
class RecordingResult : public ItemLoader::LoadResult
{
public:
    bool isActive() override { return active; }
    bool shouldSendPartialResult() override { return partial; }
    void setItem(const AutoPtr<Item>& value) override { item = value; }
    void setExpectedChildrenCount(int count) override { expected = count; }
    void addChild(const AutoPtr<Item>& child) override { children.push_back(child); }
    void setProperty(const String& key, const Value& value) override { properties[key.str()] = value; }

    // Empty when no "ErrorMessage" was reported, so comparing with "" checks for success.
    std::string error() const
    {
        auto found = properties.find("ErrorMessage");
        return found == properties.end() ? std::string() : found->second.stringValue().str();
    }
    std::vector<std::string> childNames() const
    {
        std::vector<std::string> names;
        for (const auto& child : children)
            names.push_back(child->getProperty("Name", Value::empty()).stringValue().str());
        return names;
    }

    bool active = true;
    bool partial = false;
    AutoPtr<Item> item;
    // -1 means no count was announced, which differs from 0, an announced empty listing.
    int expected = -1;
    std::vector<AutoPtr<Item>> children;
    std::map<std::string, Value> properties;
};

// Counts its notifications; the flag tells the test when removeWatcher destroyed it.
class CountingWatcher : public ItemLoader::ModificationWatcher
{
public:
    // The flag must outlive the watcher, because the destructor writes through the pointer; null
    // turns that off.
    explicit CountingWatcher(std::atomic<bool>* destroyed = nullptr) : destroyed(destroyed) {}
    ~CountingWatcher() override
    {
        if (destroyed)
            *destroyed = true;
    }
    void notify() override { ++count; }

    // Atomic, so a test can read the count while another thread notifies.
    std::atomic<int> count{0};
    std::atomic<bool>* destroyed;
};

// The loader with a media-information source of the test's own instead of the service.
class TestLoader : public FileSystemLoader
{
public:
    // May stay unset: each fetch then yields a null pointer, yet is still counted.
    std::function<AutoPtr<MediaInfo>(const Ombrik::Foundation::FileInfo&, bool)> source;
    std::atomic<int> fetches{0};
    std::atomic<int> analyses{0};

protected:
    AutoPtr<MediaInfo> fetchMediaInfo(const Ombrik::Foundation::FileInfo& file, bool analyse) override
    {
        // Analysing calls count here too: one plain and one analysing call give fetches 2 and
        // analyses 1.
        ++fetches;
        if (analyse)
            ++analyses;
        return source ? source(file, analyse) : AutoPtr<MediaInfo>();
    }
};

// Shares over folders of a temporary tree, registered in the process-wide share registry.
class SharesFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        // Only picks an unused name; the next line creates the folder.
        base = Poco::TemporaryFile::tempName();
        Poco::File(base).createDirectories();
        // Shares left by an earlier test would otherwise join this one's listings, since equal
        // names are merged.
        ShareManager::instance().clear();
    }
    void TearDown() override
    {
        ShareManager::instance().clear();
        Poco::File(base).remove(true);
    }

    // Parents are created as needed and an existing folder is left alone, so this also serves to
    // get the path of a folder already filled.
    std::string folder(const std::string& relative)
    {
        const std::string path = base + "/" + relative;
        Poco::File(path).createDirectories();
        return path;
    }
    // Makes the folders on the way.
    void write(const std::string& relative, const std::string& content = "data")
    {
        const std::string path = base + "/" + relative;
        // Cuts the file name off: "s/sub/inner.mkv" creates "s/sub" under the base. The slash
        // after the base means rfind finds one even for a bare file name.
        Poco::File(path.substr(0, path.rfind('/'))).createDirectories();
        // The temporary stream closes at the end of the statement, so the content is written
        // before the test goes on. An existing file is replaced.
        std::ofstream(path) << content;
    }
    // Pass the path without a trailing slash, as one is appended for the bookmark. With no users
    // the allowed set stays empty, which the tests expect to admit everyone.
    static AutoPtr<Share> makeShare(const std::string& id, const std::string& displayName, const std::string& path,
                                    std::vector<std::string> users = {}, bool listed = true)
    {
        Ombrik::Foundation::Set<String> allowed;
        for (const auto& user : users)
            allowed->insert(String(user));
        return AutoPtr<Share>(new FileSystemShare(String(id), String(displayName), String(path),
                                                  Ombrik::Foundation::Bookmark::fromPath(String(path + "/"), String(path)),
                                                  allowed, listed));
    }
    void addShare(const std::string& id, const std::string& displayName, const std::string& path,
                  std::vector<std::string> users = {}, bool listed = true)
    {
        ShareManager::instance().addShare(makeShare(id, displayName, path, std::move(users), listed));
    }

    // Sets no relative path at all, whereas itemAt with "" goes through makeItemId; tests use both
    // forms to name the whole share.
    static ItemId shareId(const std::string& id)
    {
        ItemId itemId{String(FileSystemLoader::kLoaderId)};
        itemId.setProperty("Share", Value(String(id)));
        return itemId;
    }
    static ItemId itemAt(const std::string& share, const std::string& relative)
    {
        return FileSystemLoader::makeItemId(String(share), String(relative));
    }
    // The plain file-system loader, registered once: loaders live as long as the process, as
    // in the server.
    static FileSystemLoader* registeredLoader()
    {
        // The initialiser runs on the first call only, so later tests in the process get the same
        // pointer and no second registration happens.
        static FileSystemLoader* loader = [] {
            auto* created = new FileSystemLoader;
            ItemLoader::registerLoader(created);
            return created;
        }();
        return loader;
    }
    static ItemLoader::LoadSettings settingsFor(const std::string& user, bool children = true)
    {
        ItemLoader::LoadSettings settings;
        settings.userId = String(user);
        // Without children the key stays absent instead of being set to false, so tests can add
        // their own value.
        if (children)
            (*settings)[String("LoadChildren")] = Value(true);
        return settings;
    }

    std::string base;
};

} // namespace LoaderTest
