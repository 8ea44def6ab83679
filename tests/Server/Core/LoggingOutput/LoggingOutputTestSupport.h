/*
 * Shared helpers for the logging output tests: they build messages, look up categories, read and
 * write whole files, and set up a private folder tree. A Folders object has to exist before the
 * tested code asks the path manager for a folder, because its constructor changes the process-wide
 * instance.
 */
#pragma once

#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Core/Settings/PathManager.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <sstream>
#include <string>

namespace LoggingOutputTest {

using Ombrik::Talveen::Logging::Category;
using Ombrik::Talveen::Logging::LoggingContext;
using Ombrik::Talveen::Logging::Message;

inline Category* category(const char* name)
{
    return Ombrik::Talveen::Logging::CategoryRegistry::instance()->getCategory(name);
}

inline Message message(int priority, const char* text, int line = 42, const LoggingContext& context = {})
{
    return Message(static_cast<Message::Priority>(priority), "/src/Server.cpp", line, "f", "Ns::Class::f", nullptr,
                   context, Ombrik::Foundation::String(text));
}

inline void writeFile(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the file can be read at once.
    // Missing parent folders are not created.
    std::ofstream(path) << text;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A missing file gives an empty string too, just like an empty one.
    return text.str();
}

// A temporary folder that the path manager uses as Logs, Desktop and Resources folders.
class Folders
{
public:
    Folders()
    {
        m_root.createDirectories();
        for (const char* sub : {"Logs", "Desktop", "Resources/logging-profiles"}) {
            Poco::File(path(sub)).createDirectories();
        }
        auto& paths = Ombrik::Talveen::PathManager::instance();
        paths.setPath(Ombrik::Talveen::PathManager::eLogsFolder, path("Logs"));
        paths.setPath(Ombrik::Talveen::PathManager::eDesktopFolder, path("Desktop"));
        paths.setPath(Ombrik::Talveen::PathManager::eResourcesFolder, path("Resources"));
    }

    std::string path(const std::string& relative) const { return m_root.path() + "/" + relative; }

private:
    // Deletes the folder and its contents when the fixture goes.
    Poco::TemporaryFile m_root;
};

} // namespace LoggingOutputTest
