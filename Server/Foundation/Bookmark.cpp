#include "Server/Foundation/Bookmark.h"

#include "Platform/MountPoints/MountTable.h"

#include <Poco/Path.h>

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

String Bookmark::resolvedPath(bool canonical) const
{
    const Buffer::Bytes& bytes = _data.getBytes();
    std::string candidate(bytes->begin(), bytes->end());
    const std::size_t separator = candidate.find(';');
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
