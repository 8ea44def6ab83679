/*
 * Answers the questions Share asks about one folder from the members that the constructor fills;
 * no method here changes them afterwards, so different settings take a new object.
 */
#include "Server/Core/Model/FileSystemShare.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

using Foundation::String;

FileSystemShare::FileSystemShare(const String& name, const String& displayName, const String& path,
                                 const Foundation::Bookmark& bookmark,
                                 const Foundation::Set<String>& allowedUsers, bool listed)
    : _name(name)
    , _displayName(displayName)
    , _path(path)
    , _bookmark(bookmark)
    , _allowedUsers(allowedUsers)
    , _listed(listed)
{
}

String FileSystemShare::name() const
{
    return _name;
}

Foundation::Set<String> FileSystemShare::paths() const
{
    // The interface deals in a set of folders, so the single path is wrapped in one. It goes in as
    // given, with no check that the folder exists.
    Foundation::Set<String> result;
    result.insert(_path);
    return result;
}

bool FileSystemShare::isListed() const
{
    return _listed;
}

String FileSystemShare::displayName() const
{
    return _displayName;
}

Foundation::Bookmark FileSystemShare::bookmark() const
{
    return _bookmark;
}

bool FileSystemShare::isAccessibleBy(const String& userId) const
{
    return _allowedUsers->empty() || _allowedUsers.contains(userId);
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
