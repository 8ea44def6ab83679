/*
 * Serves load requests for shared folders straight from the share registry and the file system. An
 * empty id goes to the top level, which offers shares by display name; other ids pass through
 * load, which checks access first, then the share's folder, then the item's own path, and finally
 * lists children. Paths come from the id by way of shareRootPath and resolveFilePath, and the
 * item-building methods turn entries back into ids. A watcher passed to load is registered with
 * the watching object at whichever stage the load ends or leaves an id behind. m_lock guards the
 * share look-ups made here.
 */
#include "Server/Core/Library/FileSystemLoader.h"

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/Network/ShareManager.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/Set.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

namespace Ombrik::Talveen::Model {

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::FileSystemLoader, "core.fileSystemLoader")

using Foundation::AutoPtr;
using Foundation::FileInfo;
using Foundation::FileInfoProvider;
using Foundation::List;
using Foundation::String;
using Foundation::Vector;

namespace {

// Children whose origins are looked up together.
constexpr std::size_t kOriginBatch = 128;

// Flags of every read of the file system: links and shortcuts resolved.
constexpr int kReadFlags = FileInfoProvider::ResolveLinks | FileInfoProvider::ResolveShortcuts;

// Null when the key is missing. The pointer leads into the settings themselves, so it must not
// outlive them.
const Value* settingOf(const ItemLoader::LoadSettings& settings, const char* key)
{
    auto found = settings->find(String(key));
    return found == settings->end() ? nullptr : &found->second;
}

// Unlike the two readers below, this one does not check the value's kind: whatever is stored goes
// through toInt(), and the fallback stands in only for a missing key.
int intSetting(const ItemLoader::LoadSettings& settings, const char* key, int fallback)
{
    const Value* value = settingOf(settings, key);
    return value ? value->toInt() : fallback;
}

// Strict about the kind: a number 1 or a text "true" counts as false, just like a missing key.
bool boolSettingIsTrue(const ItemLoader::LoadSettings& settings, const char* key)
{
    const Value* value = settingOf(settings, key);
    return value && value->type() == Value::eBoolean && value->boolValue();
}

String stringSetting(const ItemLoader::LoadSettings& settings, const char* key)
{
    const Value* value = settingOf(settings, key);
    return value && value->type() == Value::eString ? value->stringValue() : String();
}

// A missing share and one that is not text both give an empty id, so callers need no check of
// their own before looking it up.
String shareIdOf(const ItemId& itemId)
{
    const Value& share = itemId.getProperty("Share", Value::empty());
    return share.type() == Value::eString ? share.stringValue() : String();
}

// Whether the id names something below a share's root: a "RelativePath" that is not an
// empty text. One of another kind is kept, so that the id resolves to no path at all.
bool hasRelativePath(const ItemId& itemId)
{
    const Value& relative = itemId.getProperty("RelativePath", Value::empty());
    return relative.type() != Value::eEmpty && !(relative.type() == Value::eString && relative.stringValue().isEmpty());
}

// stat follows links, so a link whose target is gone counts as missing. An empty path, which is
// how resolveFilePath refuses an id, counts as missing too.
bool pathExists(const String& path)
{
    struct stat data;
    return !path.isEmpty() && ::stat(path.c_str(), &data) == 0;
}

bool isDirectoryPath(const String& path)
{
    struct stat data;
    return !path.isEmpty() && ::stat(path.c_str(), &data) == 0 && S_ISDIR(data.st_mode);
}

} // namespace

// A NUL would end the path one level above what was checked; other control characters
// never belong to a name a client was shown.
bool FileSystemLoader::holdsControlCharacter(const String& text)
{
    for (char c : text.str())
    {
        // Without the cast, a platform with signed char would see UTF-8 bytes as negative: 0xC3,
        // the first byte of "é", would be -61 and pass for a control character instead of 195.
        if (static_cast<unsigned char>(c) < 0x20)
            return true;
    }
    return false;
}

FileSystemLoader::FileSystemLoader()
    : m_watching(std::make_unique<ModificationWatching>(this))
{
}

// Members go in reverse order of declaration, so m_watching is destroyed before m_lock. Its
// destructor waits for a running poll, which can therefore still use the loader's lock; swapping
// the two members would break that.
FileSystemLoader::~FileSystemLoader() = default;

bool FileSystemLoader::canLoad(const ItemId& itemId)
{
    return itemId.getLoaderId() == kLoaderId;
}

// "RelativePath" is set even when it is empty, as for a share's own folder. hasRelativePath treats
// that like a missing one, so both forms of a share's id load alike.
ItemId FileSystemLoader::makeItemId(const String& shareId, const String& relativePath)
{
    ItemId itemId{String(kLoaderId)};
    itemId.setProperty("Share", Value(shareId));
    itemId.setProperty("RelativePath", Value(relativePath));
    return itemId;
}

String FileSystemLoader::shareRootPath(const String& shareId)
{
    if (holdsControlCharacter(shareId))
        return String();
    AutoPtr<Share> share;
    {
        // The lock covers the registry look-up and ends before the path is resolved, so a slow or
        // unreachable folder does not block other threads waiting for m_lock. The AutoPtr keeps
        // the share alive meanwhile.
        Poco::Mutex::ScopedLock lock(m_lock);
        share = ShareManager::instance().findShare(shareId);
    }
    if (!share)
        return String();
    String root = share->bookmark().resolvedPath(true);
    if (root.isEmpty())
        return root;
    // itemForFileInfo compares this root as a plain prefix. The closing slash stops "/srv/film/"
    // from matching an entry of "/srv/films/".
    if (!root.endsWith("/"))
        root += "/";
    return root;
}

String FileSystemLoader::shareDisplayName(const String& shareId)
{
    Poco::Mutex::ScopedLock lock(m_lock);
    AutoPtr<Share> share = ShareManager::instance().findShare(shareId);
    return share ? share->displayName() : String();
}

// Works on the text alone and never reads the disk. With the root "/srv/films/", "a//./b.mkv"
// becomes "/srv/films/a/b.mkv", and an empty relative path gives the root itself. An empty result
// means refusal, which callers must test for before using the path.
String FileSystemLoader::resolveFilePath(const String& root, const ItemId& itemId)
{
    if (root.isEmpty())
        return String();
    const Value& relative = itemId.getProperty("RelativePath", Value::empty());
    // A missing relative path stands for the share's folder, but one of another kind is refused
    // rather than read as the root.
    if (relative.type() != Value::eEmpty && relative.type() != Value::eString)
        return String();
    const String text = relative.type() == Value::eString ? relative.stringValue() : String();
    if (holdsControlCharacter(text))
        return String();
    const std::string& bytes = text.str();
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!bytes.empty() && (bytes[0] == '/' || bytes[0] == '~'))
        return String();
    // Refuses drive forms such as "C:" or "c:/films"; a colon further along, as in "Part 1:
    // Start.mkv", is an ordinary character.
    if (bytes.size() >= 2 && isLetter(bytes[0]) && bytes[1] == ':')
        return String();
    // "\" is an ordinary byte of a name here, never a separator.
    String path = root;
    for (const String& component : Vector<String>(text.split('/')))
    {
        if (component.isEmpty() || component == ".")
            continue;
        // Refused wherever it stands, even where the path would stay inside the share:
        // "a/../b.mkv" is not shortened to "b.mkv".
        if (component == "..")
            return String();
        // The root already ends in a slash, so this adds one from the second component on.
        if (!path.endsWith("/"))
            path += "/";
        path += component;
    }
    return path;
}

// Decides by the share alone, whatever the relative path says. An id with an unknown share is
// denied.
bool FileSystemLoader::hasAccess(const ItemId& itemId, const String& userId)
{
    Poco::Mutex::ScopedLock lock(m_lock);
    AutoPtr<Share> share = ShareManager::instance().findShare(shareIdOf(itemId));
    return share && share->isAccessibleBy(userId);
}

bool FileSystemLoader::hasShareAccess(const ItemId& itemId, const LoadSettings& settings)
{
    // A load whose access was granted beforehand skips the registry; otherwise the user named in
    // the settings decides.
    return settings.accessGranted || hasAccess(itemId, settings.userId);
}

// Finds the shares that appear as one folder at the top level because they have the same display
// name. The ids carry no relative path, so each one resolves to its own share's root. Their order
// matters: load takes the item itself from the first usable one.
Vector<ItemId> FileSystemLoader::shareItemIds(const ItemId& itemId)
{
    List<AutoPtr<Share>> shares;
    {
        Poco::Mutex::ScopedLock lock(m_lock);
        shares = ShareManager::instance().sharesWithSameDisplayName(shareIdOf(itemId));
    }
    Vector<ItemId> ids;
    for (const AutoPtr<Share>& share : shares)
    {
        ItemId id{String(kLoaderId)};
        id.setProperty("Share", Value(share->name()));
        ids->push_back(id);
    }
    return ids;
}

String FileSystemLoader::getFilePath(const ItemId& itemId)
{
    return resolveFilePath(shareRootPath(shareIdOf(itemId)), itemId);
}

void FileSystemLoader::cancelLoad(const ItemId& itemId)
{
    const String path = getFilePath(itemId);
    // An id that resolves to no path has no analysis to cancel, and the service is not called with
    // an empty path.
    if (!path.isEmpty())
        MediaInfoService::instance().cancelAnalysis(path);
}

void FileSystemLoader::removeWatcher(ModificationWatcher* watcher)
{
    m_watching->removeWatcher(watcher);
}

AutoPtr<MediaInfo> FileSystemLoader::fetchMediaInfo(const FileInfo& file, bool analyse)
{
    return MediaInfoService::instance().getMediaInfo(file, analyse, false);
}

bool FileSystemLoader::fetchMediaInfoText(const FileInfo& file, MediaInfoText& text)
{
    // Names the properties to leave out of the text. Since "Snapshot" is among them, the text
    // suits a load that wants no preview images, which is the condition itemForFileInfo checks
    // before asking for it.
    static const std::vector<String> pictures{"Artwork", "ArtworkHash", "Snapshot"};
    return MediaInfoService::instance().getMediaInfoText(file, pictures, text);
}

void FileSystemLoader::fillOriginal(Item& item)
{
    const ConversionService::OriginalItemInfo original =
        ConversionService::instance().getOriginalItemInfo(item.getItemId());
    item.setOriginalItemId(original.itemId);
    item.setOriginalResourceHash(original.resourceHash);
}

// Collects the ids into a set, so that a repeated id is asked for once, then deals the answers
// back to the items. It must run before the items are handed to the result.
void FileSystemLoader::fillOriginals(const std::vector<AutoPtr<Item>>& items)
{
    if (items.empty())
        return;
    Foundation::Set<ItemId> ids;
    for (const AutoPtr<Item>& item : items)
        ids->insert(item->getItemId());
    const Foundation::Map<ItemId, ConversionService::OriginalItemInfo> origins =
        ConversionService::instance().getOriginalItemInfo(ids);
    for (const AutoPtr<Item>& item : items)
    {
        const auto found = origins->find(item->getItemId());
        // An id without an answer leaves its item's original fields as they were.
        if (found == origins->end())
            continue;
        item->setOriginalItemId(found->second.itemId);
        item->setOriginalResourceHash(found->second.resourceHash);
    }
}

// The order of the stages is deliberate: access is checked before anything on disk, so a user
// without access gets "Not authorized." and learns nothing about whether the folder exists. Each
// failing stage sets "ErrorMessage" and returns without an item.
void FileSystemLoader::load(const ItemId& itemId, const LoadSettings& settings, LoadResult* result,
                            ModificationWatcher* watcher)
{
    // Folders listed twice in this load (or by the watchers it registers) are read once.
    FileInfoProvider::ListingCacheScope cacheScope;
    // -1 means no preview images at all and is the default, so a client has to ask for a width to
    // receive any.
    const int imageWidth = intSetting(settings, "MaxImageWidth", -1);
    const int imageQuality = intSetting(settings, "ImageCompressionQuality", 80);

    if (itemId.isEmpty())
    {
        loadTopLevelItems(settings, result, watcher, imageWidth, imageQuality);
        return;
    }

    Vector<ItemId> requested;
    // An id below a share names one place. A share's own id is widened to the shares of the same
    // display name, whose children are then listed together.
    if (hasRelativePath(itemId))
        requested->push_back(itemId);
    else
        requested = shareItemIds(itemId);

    Vector<ItemId> permitted;
    for (const ItemId& id : requested)
    {
        // Each id is judged separately: with two shares of one name and access to one of them, the
        // load goes on with that one and the watcher waits for access to the other.
        if (hasShareAccess(id, settings))
            permitted->push_back(id);
        else if (watcher)
            m_watching->watchForAccess(settings.userId, id, watcher);
    }
    if (permitted.isEmpty())
    {
        result->setProperty("ErrorMessage", Value("Not authorized."));
        return;
    }

    Vector<ItemId> ids;
    for (const ItemId& id : permitted)
    {
        // Tests the share's root and not the item's path, so that a disconnected folder is
        // reported differently from a file missing inside it.
        if (isDirectoryPath(shareRootPath(shareIdOf(id))))
            ids->push_back(id);
        else if (watcher)
            m_watching->watchForAppearance(settings.userId, id, watcher);
    }
    if (ids.isEmpty())
    {
        result->setProperty("ErrorMessage", Value("Shared folder not found."));
        return;
    }

    // The first remaining id supplies the item that is returned; further ids contribute children
    // only.
    const ItemId& first = ids->front();
    const String firstShare = shareIdOf(first);
    const String root = shareRootPath(firstShare);
    const String filePath = resolveFilePath(root, first);
    const String displayName = shareDisplayName(firstShare);
    const int itemPolicy = intSetting(settings, "ItemDetailsLoadPolicy", 0);

    const auto notFound = [&] {
        result->setProperty("ErrorMessage", Value("File or folder not found."));
        if (watcher)
            m_watching->watchForAppearance(settings.userId, first, watcher);
    };
    // Also catches an id that resolveFilePath refused, because its path is empty.
    if (!pathExists(filePath))
    {
        notFound();
        return;
    }
    // Hidden entries are allowed here since the item was asked for by name; the children below are
    // built with hidden ones left out.
    AutoPtr<Item> item =
        itemForPath(root, firstShare, displayName, filePath, itemPolicy, imageWidth, imageQuality, true, true);
    // The path existed a moment ago, but it may have gone since, or it may be something that
    // becomes no item, such as a file without a video extension.
    if (!item)
    {
        notFound();
        return;
    }
    fillOriginal(*item);
    result->setItem(item);

    bool watchersRegistered = false;
    // A file has no children to list.
    const bool isFolder = item->getItemClass() == kFolderClass;
    if (isFolder && result->isActive() && boolSettingIsTrue(settings, "LoadChildren"))
    {
        // The listings are the cached ones themselves, not copies.
        std::vector<std::shared_ptr<const List<FileInfo>>> listings;
        Vector<String> tags;
        String combinedTag;
        for (const ItemId& id : ids)
        {
            // listings, tags and ids run in parallel: the same index stands for the same share in
            // all three, and the loops below depend on it.
            listings.push_back(
                FileInfoProvider::listDirectoryShared(FileInfoProvider::instance(), getFilePath(id), kReadFlags, true));
            tags->push_back(computeChildrenTag(*listings.back()));
            // The combined tag is the 40-digit tags joined in the order of ids, so two shares give
            // 80 digits. A change in either one alters the whole.
            combinedTag += tags->back();
        }
        result->setProperty("ChildrenTag", Value(combinedTag));
        // The client sent back the tag of its last listing. If it still matches, the children are
        // neither built nor sent.
        if (combinedTag == stringSetting(settings, "ChildrenTag"))
        {
            result->setProperty("ChildrenNotModified", Value(true));
        }
        else
        {
            // Counted before anything is built, so that the client learns the number early. It can
            // be higher than the number sent, since itemForFileInfo still drops hidden entries and
            // files being converted.
            int expected = 0;
            for (const std::shared_ptr<const List<FileInfo>>& listing : listings)
            {
                for (const FileInfo& entry : *listing)
                {
                    // A name that no id can name again is never delivered, so it is not announced.
                    if ((entry.isDirectory() || isVideoFile(entry)) && !holdsControlCharacter(entry.name()))
                        ++expected;
                }
            }
            result->setExpectedChildrenCount(expected);

            // The children's media information is looked up file after file: one read of the
            // folder's rows answers them. The pictures that item building drops are not read.
            std::vector<String> dropped{"Artwork", "ArtworkHash"};
            if (imageWidth == -1)
                dropped.push_back("Snapshot");
            MediaInfoStore::FolderReadScope folderReads(dropped);
            // Children that are only written out take the stored records' texts, kept from
            // earlier listings; a child that is sent with its pictures needs the object.
            const bool mediaInfoAsText = imageWidth == -1 && result->takesMediaInfoText();
            std::vector<AutoPtr<Item>> waiting;
            const auto addWaiting = [&] {
                // The origins must be filled in before the children are handed over, because the
                // result may send them on at once.
                fillOriginals(waiting);
                for (const AutoPtr<Item>& child : waiting)
                    result->addChild(child);
                waiting.clear();
            };
            const int childrenPolicy = intSetting(settings, "ChildrenDetailsLoadPolicy", 0);
            for (std::size_t index = 0; index < ids.size() && result->isActive(); ++index)
            {
                const String shareId = shareIdOf(ids[index]);
                const String shareRoot = shareRootPath(shareId);
                const String shareName = shareDisplayName(shareId);
                for (const FileInfo& entry : *listings[index])
                {
                    if (!result->isActive())
                        break;
                    int policy = childrenPolicy;
                    // Once the result wants to go out in part, children are built without media
                    // information, which is the slow step. A policy of 1, an explicit request for
                    // analysis, is not lowered.
                    if (policy == 0 && result->shouldSendPartialResult())
                        policy = 2;
                    AutoPtr<Item> child =
                        itemForFileInfo(shareRoot, shareId, shareName, entry, policy, imageWidth, imageQuality, false,
                                        mediaInfoAsText);
                    if (!child)
                        continue;
                    // A child with a media-information object may have taken its time (an
                    // analysis): it goes out at once, after those built before it.
                    if (!mediaInfoAsText || child->getMediaInfo())
                    {
                        // Flushing the waiting children first keeps the order of the listing;
                        // otherwise this child would overtake those before it.
                        addWaiting();
                        fillOriginal(*child);
                        result->addChild(child);
                        continue;
                    }
                    // Children from the stored records' texts are quick to build: their
                    // origins are looked up a batch at a time.
                    waiting.push_back(child);
                    // With 300 children built from text alone, this sends 128 twice and the flush
                    // after the loop sends the last 44.
                    if (waiting.size() == kOriginBatch)
                        addWaiting();
                }
            }
            if (result->isActive())
                addWaiting();
            if (watcher)
            {
                // Each folder is registered with the tag of the listing that was just used, not a
                // fresh one. A change made while the children were being built therefore differs
                // from that tag and is noticed by a later poll.
                for (std::size_t index = 0; index < ids.size(); ++index)
                    m_watching->watchFolder(settings.userId, ids[index], tags[index], watcher);
                watchersRegistered = true;
            }
        }
    }
    // A load that registered no listing above, such as one for a file, still gets a registration
    // for the item it returned.
    if (watcher && !watchersRegistered)
        m_watching->watchFolder(settings.userId, first, String(), watcher);
}

void FileSystemLoader::loadTopLevelItems(const LoadSettings& settings, LoadResult* result,
                                         ModificationWatcher* watcher, int imageWidth, int imageQuality)
{
    // Read before the shares are listed: a share added in between makes the count grow past this
    // value, so the watcher is told. Read afterwards, that change would be lost.
    const Poco::UInt64 changeCount = ShareManager::instance().changeCounter();
    if (boolSettingIsTrue(settings, "LoadChildren"))
    {
        // hasShareAccess below may lock m_lock again on this thread. That works because
        // Poco::Mutex is recursive; a non-recursive mutex would deadlock here.
        Poco::Mutex::ScopedLock lock(m_lock);
        const List<AutoPtr<Share>> shares = ShareManager::instance().shares();
        result->setExpectedChildrenCount(static_cast<int>(shares.size()));
        Foundation::Set<String> keys;
        for (const AutoPtr<Share>& share : shares)
        {
            if (!result->isActive())
                break;
            if (!share->isListed())
                continue;
            int policy = intSetting(settings, "ChildrenDetailsLoadPolicy", 0);
            if (policy == 0 && result->shouldSendPartialResult())
                policy = 2;
            // The top level never reads the shared folders: an unreachable one delays nothing.
            const String path = share->bookmark().resolvedPath(false);
            // Root and path are the same, so the relative path is empty and the item becomes a
            // folder bearing the share's display name. Without a read, its size and date are those
            // of an empty FileInfo.
            AutoPtr<Item> item = itemForPath(path, share->name(), share->displayName(), path, policy, imageWidth,
                                             imageQuality, false, true);
            if (!item)
                continue;
            // Shares whose names differ only in case or outer spaces share one key: "Films " and
            // "films" both give "films", and the first one the user may see is shown.
            const String key = item->getProperty("Name", Value::empty()).stringValue().toLowerCase().trim();
            // A share the user may not see takes no key, so a later one of that name stands in.
            if (hasShareAccess(item->getItemId(), settings) && keys->find(key) == keys->end())
            {
                keys->insert(key);
                result->addChild(item);
            }
        }
    }
    if (watcher)
        m_watching->watchShareList(settings.userId, changeCount, watcher);
}

} // namespace Ombrik::Talveen::Model
