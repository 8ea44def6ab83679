#pragma once

#include <string>

namespace Ombrik::Platform {

// An XDG autostart entry ("<name>.desktop" in $XDG_CONFIG_HOME/autostart, ~/.config when that
// is unset or not absolute) whose Exec line starts a program at login.
class AutoStart
{
public:
    explicit AutoStart(std::string name);

    // The entry's file.
    std::string path() const;

    // The Exec value of the entry (after the desktop file's own unescaping); empty when there
    // is none, it can't be read, or the name is a symbolic link.
    std::string command() const;
    // Writes the entry whole through a temporary file renamed over the name (a symbolic link
    // there is replaced, never followed). False with the reason in error.
    bool enable(const std::string& command, std::string& error) const;
    // Removes the entry (a symbolic link itself, never its target). False with the reason,
    // also when there was none.
    bool disable(std::string& error) const;

    // The running program's path as one quoted argument of an Exec value.
    static std::string programCommand();

    // One Exec argument in double quotes, with '"', '`', '$' and '\' escaped by '\' and "%"
    // written "%%"; empty for text with control characters, which an Exec value can't hold.
    static std::string quoteArgument(const std::string& argument);
    // A string value as the desktop file holds it: '\' doubled; control characters refused.
    static std::string escapeValue(const std::string& value);
    static std::string unescapeValue(const std::string& value);
    // The file's text for an Exec value.
    static std::string entryText(const std::string& command);

private:
    std::string name;
};

} // namespace Ombrik::Platform
