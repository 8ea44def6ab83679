/*
 * Resolves an item id to a local file in steps that can each end the call early: access, path,
 * file description and kind of entry. The result starts as not found, so an early return needs to
 * set a status only when access is refused.
 */
#include "Server/Core/Library/CheckedItemFile.h"

#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Library/ItemLoader.h"
#include "Server/Foundation/FileInfoProvider.h"

#include <Poco/Exception.h>

namespace Ombrik::Talveen::Model {

Foundation::String CheckedItemFile::errorMessage() const
{
    switch (status)
    {
    case eFound:
        return Foundation::String();
    case eNotAuthorized:
        return Foundation::String("Not authorized.");
    case eNotFound:
        break;
    }
    return Foundation::String("File or folder not found.");
}

CheckedItemFile checkedItemFile(const ItemId& itemId, const Foundation::String& userId)
{
    CheckedItemFile checked;
    ItemLoader* loader = ItemLoader::findLoader(itemId);
    // An id without a loader and a refused user give the same status, so the caller cannot tell
    // them apart.
    if (!loader || !loader->hasAccess(itemId, userId))
    {
        checked.status = CheckedItemFile::eNotAuthorized;
        return checked;
    }
    const Foundation::String path = loader->getFilePath(itemId);
    if (path.isEmpty())
        return checked;
    Foundation::FileInfo file;
    try
    {
        // Links and shortcuts are resolved so that the checks below judge the target and not the
        // link itself.
        file = Foundation::FileInfoProvider::instance().getFileInfo(
            path, Foundation::FileInfoProvider::ResolveLinks | Foundation::FileInfoProvider::ResolveShortcuts);
    }
    catch (const Poco::IOException&)
    {
        return checked;
    }
    catch (const Poco::PathSyntaxException&)
    {
        // What Poco makes of ENAMETOOLONG: a name or path longer than the system takes.
        return checked;
    }
    if (!file.isDirectory())
    {
        if (file.isDevice())
            return checked;
        // Only items of the file system loader must pass the video test: a notes.txt in a shared
        // folder stays not found, while other loaders' files skip it.
        if (dynamic_cast<FileSystemLoader*>(loader) && !FileSystemLoader::isVideoItemEntry(file))
            return checked;
    }
    checked.status = CheckedItemFile::eFound;
    checked.path = path;
    checked.file = file;
    return checked;
}

} // namespace Ombrik::Talveen::Model
