#include "Server/Foundation/Bookmark.h"

#include "Platform/MountPoints/MountTable.h"

#include <Poco/Path.h>

#include <string>
#include <vector>

namespace Ombrik::Foundation {

Bookmark::Bookmark(const Buffer& data, const String& path)
    : _data(data)
    , _path(path)
{
}

Bookmark Bookmark::fromPath(const String& path, const String& rememberedPath)
{
    const std::string text = path.str() + ";" + canonicalPath(path).str();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return Bookmark(Buffer::fromRange(bytes, bytes + text.size()), rememberedPath);
}

Bookmark Bookmark::fromData(const String&, const String& rememberedPath)
{
    return Bookmark(Buffer(0), rememberedPath);
}

namespace {

// Where the chosen half of the data ends. A chosen path may hold ';' itself, so the first
// ';' is not always the separator: the separator is the one after which the canonical form
// of what precedes it follows; failing that (the links of the path changed since), the
// middle one of an odd count, as a path and its canonical form usually hold as many; else
// the first.
std::size_t separatorOf(const std::string& data)
{
    std::vector<std::size_t> positions;
    for (std::size_t at = data.find(';'); at != std::string::npos; at = data.find(';', at + 1))
        positions.push_back(at);
    if (positions.size() <= 1)
        return positions.empty() ? std::string::npos : positions.front();
    for (std::size_t at : positions)
    {
        if (Bookmark::canonicalPath(String(data.substr(0, at))).str() == data.substr(at + 1))
            return at;
    }
    return positions.size() % 2 == 1 ? positions[positions.size() / 2] : positions.front();
}

} // namespace

String Bookmark::resolvedPath(bool canonical) const
{
    const Buffer::Bytes& bytes = _data.getBytes();
    std::string candidate(bytes->begin(), bytes->end());
    const std::size_t separator = separatorOf(candidate);
    if (separator != std::string::npos)
        candidate = canonical ? candidate.substr(separator + 1) : candidate.substr(0, separator);
    return candidate.empty() ? _path : String(candidate);
}

String Bookmark::canonicalPath(const String& path)
{
    const Poco::Path parsed(path.str(), Poco::Path::PATH_NATIVE);
    const std::string text = parsed.toString();
    // Only absolute paths name a folder independently of the working folder.
    if (!parsed.isAbsolute())
        return String(text);
    std::string canonical = Poco::Path(Platform::MountTable::canonicalPath(text)).toString();
    if (parsed.isDirectory() && !canonical.empty() && canonical.back() != '/')
        canonical += '/';
    return String(canonical);
}

} // namespace Ombrik::Foundation
