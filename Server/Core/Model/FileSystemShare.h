#pragma once

#include "Server/Core/Model/Share.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

// A share over one folder. An empty set of allowed users lets every user in.
class FileSystemShare : public Share
{
public:
    FileSystemShare(const Foundation::String& name, const Foundation::String& displayName,
                    const Foundation::String& path, const Foundation::Bookmark& bookmark,
                    const Foundation::Set<Foundation::String>& allowedUsers, bool listed);

    Foundation::String name() const override;
    Foundation::Set<Foundation::String> paths() const override;
    bool isListed() const override;
    Foundation::String displayName() const override;
    Foundation::Bookmark bookmark() const override;
    bool isAccessibleBy(const Foundation::String& userId) const override;

private:
    Foundation::String _name;
    Foundation::String _displayName;
    Foundation::String _path;
    Foundation::Bookmark _bookmark;
    Foundation::Set<Foundation::String> _allowedUsers;
    bool _listed;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
