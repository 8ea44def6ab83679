#pragma once

#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

// A shared folder as clients see it: a named, possibly hidden, set of folders that some
// user accounts may browse.
class Share : public Foundation::RefCountedObject
{
public:
    // The share's id, the value of the "Share" property of its items' ids.
    virtual Foundation::String name() const = 0;
    virtual Foundation::Set<Foundation::String> paths() const = 0;
    // Whether the share appears in the list of shares clients browse.
    virtual bool isListed() const = 0;
    virtual Foundation::String displayName() const = 0;
    virtual Foundation::Bookmark bookmark() const = 0;
    virtual bool isAccessibleBy(const Foundation::String& userId) const = 0;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
