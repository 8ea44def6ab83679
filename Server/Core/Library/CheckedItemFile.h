#pragma once

#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

// What checkedItemFile found for a client's item id.
struct CheckedItemFile
{
    enum Status
    {
        eFound = 0,
        // No share of the item may be seen by the user, or no loader owns the id.
        eNotAuthorized = 1,
        // The id names no file or folder that its loader would show as an item.
        eNotFound = 2
    };

    Status status = eNotFound;
    // The local path and its description; set only when found.
    Foundation::String path;
    Foundation::FileInfo file;

    bool found() const { return status == eFound; }
    // "Not authorized." or "File or folder not found.", the loader's own texts; empty when found.
    Foundation::String errorMessage() const;
};

// The one door from an item id that a client sent to a local file, for every service that
// opens files on a client's behalf (playback, snapshots, scrubbing, downloads). It finds the
// loader that owns the id, checks that the user may see the item's share, resolves the path
// with the loader's rules (nothing outside the share's folder, no control characters) and
// refuses what the loader would never show as an item: for the shared folders, anything but
// a folder or a regular file with a video extension. Hidden entries stay reachable by id, as
// a load of that id would show them. pathForItemId stays unchecked for the server's own ids.
CheckedItemFile checkedItemFile(const ItemId& itemId, const Foundation::String& userId);

} // namespace Ombrik::Talveen::Model
