/*
 * Gathers the kernel release, the host name and values from shell-style assignment files, keeping
 * no state between calls. Both file-based queries go through assignmentValue, which trims each
 * line, matches the key and unquotes what follows. A file that cannot be opened yields no lines,
 * so its value comes out empty.
 */
#include "Platform/SystemInfo/SystemInfo.h"

#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace Ombrik {
namespace Platform {

namespace {

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\v\f";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Strips only a matching pair of quotes. Inside double quotes a backslash gives way to the
// character after it, so "a\"b" becomes a"b; single quotes keep backslashes.
std::string unquoted(const std::string& raw)
{
    std::string text = trimmed(raw);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    {
        char quote = text.front();
        std::string result;
        for (std::string::size_type i = 1; i + 1 < text.size(); ++i)
        {
            // The bound keeps the closing quote out of the result: a backslash right before it
            // stays as a backslash.
            if (quote == '"' && text[i] == '\\' && i + 2 < text.size())
                ++i;
            result += text[i];
        }
        return result;
    }
    return text;
}

} // namespace

std::string SystemInfo::assignmentValue(const std::string& file, const std::string& key)
{
    std::ifstream in(file);
    std::string line;
    std::string value;
    while (std::getline(in, line))
    {
        std::string entry = trimmed(line);
        // The '=' must follow the key directly, so a longer key with the same start does not
        // match.
        if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=')
            value = unquoted(entry.substr(key.size() + 1));
    }
    return value;
}

std::string SystemInfo::operatingSystemVersion(const std::string& osReleaseFile)
{
    struct utsname names;
    if (::uname(&names) != 0)
        return "?";
    std::string version = names.release;
    std::string distribution = trimmed(assignmentValue(osReleaseFile, "PRETTY_NAME"));
    if (!distribution.empty())
        version += " (" + distribution + ")";
    return version;
}

std::string SystemInfo::computerDescription(const std::string& machineInfoFile)
{
    return trimmed(assignmentValue(machineInfoFile, "PRETTY_HOSTNAME"));
}

bool SystemInfo::hostName(std::string& name)
{
    // The last byte is held back as a terminator, because gethostname need not terminate a name it
    // cuts short.
    std::vector<char> buffer(256, '\0');
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0)
        return false;
    name = buffer.data();
    return !name.empty();
}

} // namespace Platform
} // namespace Ombrik
