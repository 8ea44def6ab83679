#pragma once

#include "Server/Core/Settings/InfoUtil.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace SettingsTests {

// A temporary folder that HOME points at for the life of the object, with the XDG
// variables cleared, so the per-user folders of the code under test lie inside it. The
// variables are restored afterwards, and the process-wide InfoUtil forgets the
// "Application.prefs" it loaded, on both ends: a test neither sees the settings of an
// earlier test's folder nor leaves its own behind for the next one.
struct TemporaryHome
{
    TemporaryHome()
        : savedHome(variable("HOME"))
        , savedDataHome(variable("XDG_DATA_HOME"))
        , savedConfigHome(variable("XDG_CONFIG_HOME"))
    {
        char pattern[] = "/tmp/settings-home-XXXXXX";
        if (::mkdtemp(pattern))
            root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        Ombrik::Talveen::Core::InfoUtil::instance().dropPreferencesForTesting();
    }
    ~TemporaryHome()
    {
        Ombrik::Talveen::Core::InfoUtil::instance().dropPreferencesForTesting();
        restore("HOME", savedHome);
        restore("XDG_DATA_HOME", savedDataHome);
        restore("XDG_CONFIG_HOME", savedConfigHome);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    void setDataHome(const std::string& folder) { ::setenv("XDG_DATA_HOME", folder.c_str(), 1); }

    std::string dataFolder() const { return root + "/.local/share/MyrtaskServer/"; }

    std::string root;

private:
    static std::optional<std::string> variable(const char* name)
    {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::optional<std::string> savedHome;
    std::optional<std::string> savedDataHome;
    std::optional<std::string> savedConfigHome;
};

} // namespace SettingsTests
