#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace SettingsTests {

// A temporary folder that HOME points at for the life of the object, with the XDG
// variables cleared, so the per-user folders of the code under test lie inside it.
struct TemporaryHome
{
    TemporaryHome()
    {
        char pattern[] = "/tmp/settings-home-XXXXXX";
        if (::mkdtemp(pattern))
            root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~TemporaryHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    void setDataHome(const std::string& folder) { ::setenv("XDG_DATA_HOME", folder.c_str(), 1); }

    std::string dataFolder() const { return root + "/.local/share/MyrtaskServer/"; }

    std::string root;
};

} // namespace SettingsTests
