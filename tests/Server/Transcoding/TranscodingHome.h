#pragma once

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Logging/Sink.h"

#include <Poco/Mutex.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace TranscodingTests {

// HOME and the XDG folders in a temporary folder for the life of the object.
struct TranscodingHome
{
    TranscodingHome()
    {
        char pattern[] = "/tmp/transcoding-home-XXXXXX";
        if (::mkdtemp(pattern))
            root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/.local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/.config").c_str(), 1);
        std::filesystem::create_directories(dataFolder());
    }
    ~TranscodingHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string dataFolder() const { return root + "/.local/share/MyrtaskServer/"; }
    void write(const std::string& name, const std::string& members) const { std::ofstream(dataFolder() + name) << members; }

    std::string root;
};

// Keeps (priority, text) of the messages logged to one category.
class RecordingSink : public Ombrik::Talveen::Logging::Sink
{
public:
    explicit RecordingSink(std::string category) : name(std::move(category)) {}
    void log(const Ombrik::Talveen::Logging::Category* category, const Ombrik::Talveen::Logging::Message& message) override
    {
        if (name != category->name().c_str())
            return;
        Poco::FastMutex::ScopedLock lock(mutex);
        messages.emplace_back(message.priority(), message.text().c_str());
    }
    std::vector<std::pair<int, std::string>> take()
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        std::vector<std::pair<int, std::string>> taken;
        taken.swap(messages);
        return taken;
    }

    const std::string name;
    Poco::FastMutex mutex;
    std::vector<std::pair<int, std::string>> messages;
};

// The program's recording sink of a category, registered at the first call and kept for the
// life of the program, as sinks stay registered.
inline RecordingSink& recordingSink(const std::string& category)
{
    static Poco::FastMutex mutex;
    static auto* sinks = new std::map<std::string, RecordingSink*>;
    Poco::FastMutex::ScopedLock lock(mutex);
    RecordingSink*& sink = (*sinks)[category];
    if (!sink)
    {
        sink = new RecordingSink(category);
        Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(sink);
    }
    return *sink;
}

} // namespace TranscodingTests
