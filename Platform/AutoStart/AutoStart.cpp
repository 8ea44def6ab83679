/*
 * Manages a per-user desktop entry whose Exec line launches a program at login. A command passes
 * two layers of escaping: quoteArgument() builds the quoted argument, then entryText() has
 * escapeValue() double its backslashes for the file, and command() undoes only that second layer.
 * The path is worked out from the environment on each call, so a changed XDG_CONFIG_HOME or HOME
 * takes effect at once. enable() and disable() give the system's errno text as the reason when a
 * file operation fails.
 */
#include "Platform/AutoStart/AutoStart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Ombrik::Platform {

namespace {

constexpr std::size_t kLargestEntry = 64 * 1024;

bool hasControlCharacters(const std::string& text)
{
    // Unsigned, so that the bytes of UTF-8 text from 0x80 up don't count as negative and thus as
    // control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

std::string configFolder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return config;
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; the folder is then "/.config".
    return std::string(home && *home ? home : "/") + "/.config";
}

// Creates the folder and its parents that are missing, new ones for this user only.
bool makeFolders(const std::string& folder)
{
    // For "/home/u" the parts are "/home" and, once find() returns npos, the whole text; that also
    // ends the loop.
    for (std::size_t slash = 1; slash != std::string::npos;)
    {
        slash = folder.find('/', slash + 1);
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is reported for a plain file too, so only this check proves that the result is a
    // folder.
    struct stat info{};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A short write is normal and continues with the rest; errno stays set for the caller's
        // message.
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

AutoStart::AutoStart(std::string entryName) : name(std::move(entryName)) {}

std::string AutoStart::path() const
{
    return configFolder() + "/autostart/" + name + ".desktop";
}

std::string AutoStart::command() const
{
    const int fd = ::open(path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // The size is tested before appending, so text can pass the limit by at most one buffer; the
    // check below then refuses it instead of parsing a cut entry.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kLargestEntry)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    if (got < 0 || text.size() > kLargestEntry)
        return {};
    std::istringstream lines(text);
    std::string line;
    bool inEntry = false;
    while (std::getline(lines, line))
    {
        // An Exec line of another group, such as a desktop action, is passed over.
        if (!line.empty() && line.front() == '[')
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.rfind("Exec=", 0) == 0)
            return unescapeValue(line.substr(5));
    }
    return {};
}

bool AutoStart::enable(const std::string& command, std::string& error) const
{
    const std::string value = escapeValue(command);
    if (command.empty() || value.empty())
    {
        error = "the command can't be written into a desktop entry";
        return false;
    }
    const std::string target = path();
    const std::string folder = target.substr(0, target.rfind('/'));
    if (!makeFolders(folder))
    {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    // In the same folder as the target, since rename() replaces a name in one step only within one
    // file system.
    std::string temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
    {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    // Flushed to disk before the rename, so a power loss can't leave the name on an empty file.
    // errno is saved next because close() may change it.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, entryText(command)) && ::fsync(fd) == 0;
    const int saved = errno;
    // close() comes first so that the descriptor is released on each path; the rename runs only
    // after a complete write.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), target.c_str()) != 0)
    {
        error = target + ": " + std::strerror(written ? errno : saved);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool AutoStart::disable(std::string& error) const
{
    if (::unlink(path().c_str()) != 0)
    {
        error = path() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string AutoStart::programCommand()
{
    char buffer[4096];
    // readlink() adds no terminating null, hence the string is built from the length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    return quoteArgument(std::string(buffer, static_cast<std::size_t>(length)));
}

std::string AutoStart::quoteArgument(const std::string& argument)
{
    if (argument.empty() || hasControlCharacters(argument))
        return {};
    std::string quoted = "\"";
    for (char c : argument)
    {
        // The argument a$b% becomes "a\$b%%" here, and "a\\$b%%" once escapeValue() has prepared
        // it for the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

std::string AutoStart::escapeValue(const std::string& value)
{
    if (hasControlCharacters(value))
        return {};
    std::string escaped;
    for (char c : value)
    {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string AutoStart::unescapeValue(const std::string& value)
{
    std::string plain;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size())
        {
            plain += value[i];
            continue;
        }
        const char next = value[++i];
        plain += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return plain;
}

std::string AutoStart::entryText(const std::string& command)
{
    // A command with control characters would give an empty Exec value; enable() refuses it before
    // it gets here.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Myrtask Server\n"
           "Comment=Starts Myrtask Server at login\n"
           "Exec=" +
           escapeValue(command) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

} // namespace Ombrik::Platform
