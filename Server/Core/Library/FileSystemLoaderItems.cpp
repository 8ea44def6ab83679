// Item building of the file-system loader: which entries become items and what they carry.

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Library/FileSystemLoader.h"
#include "Server/Core/Model/IndexKeys.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Transcoding/BufferImage.h"
#include "Server/Transcoding/ImageScaling.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/SHA1Engine.h>

#include <algorithm>
#include <sys/stat.h>
#include <vector>

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::FileInfo;
using Foundation::FileInfoProvider;
using Foundation::List;
using Foundation::String;
using Foundation::Vector;

namespace {

constexpr int kReadFlags = FileInfoProvider::ResolveLinks | FileInfoProvider::ResolveShortcuts;
constexpr int kFormatBGRx = 3;

// A path ending in a slash gives an empty name. This happens for a share's root, where
// itemForFileInfo uses the display name instead.
String lastComponentOf(const String& path)
{
    const String::size_type slash = path.rfind('/');
    return slash == String::npos ? path : path.substr(slash + 1);
}

// Writes the lowest byte first whatever the machine's own order, so equal listings give equal tags
// everywhere: 258 becomes 02 01 followed by six zero bytes.
void appendLittleEndian(Poco::SHA1Engine& digest, Poco::UInt64 value)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    digest.update(bytes, sizeof(bytes));
}

} // namespace

// Built once, on the first call. Entries must be lower-case and without a dot, because isVideoFile
// lowers the extension and compares it whole.
const Vector<String>& FileSystemLoader::videoExtensions()
{
    static const Vector<String> extensions = [] {
        Vector<String> list;
        for (const char* extension : {"avi", "mkv", "mp4", "m4v", "mov", "ts", "mts", "m2ts", "m2t",
                                      "mpg", "mpeg", "wmv", "asf", "vob", "rm", "rmvb", "flv", "f4v",
                                      "wtv", "dvr-ms", "3gp", "3gpp", "divx", "webm", "ogg", "ogm"})
            list->push_back(String(extension));
        return list;
    }();
    return extensions;
}

bool FileSystemLoader::isVideoFile(const FileInfo& file)
{
    const String& name = file.name();
    // The last dot decides: "Film.part1.MKV" is a video by "mkv", while "film.mkv.tmp" is not. A
    // name ending in a dot has an empty extension, which matches nothing.
    const String::size_type dot = name.rfind('.');
    if (dot == String::npos)
        return false;
    const String extension = name.substr(dot + 1).toLowerCase();
    const Vector<String>& extensions = videoExtensions();
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

bool FileSystemLoader::isVideoItemEntry(const FileInfo& file)
{
    // Opening a named pipe, socket or device blocks or fails, so only regular files qualify.
    if (file.isDirectory() || file.isDevice() || !isVideoFile(file))
        return false;
    // A link that dangles or loops describes itself, not a file that could be opened.
    struct stat target;
    // stat follows the link to its end, so one leading to a folder or a pipe is refused and one
    // that dangles or loops makes the call fail. Entries that are not links cost no further read.
    return !file.isLink() || (::stat(file.path().c_str(), &target) == 0 && S_ISREG(target.st_mode));
}

// Digests name, size and modification time of the folders and video files, in sorted order so that
// the order of the listing does not matter. Adding, renaming, resizing or touching one changes the
// tag. Load compares tags for equality, so changing what goes in makes the tags that clients hold
// stop matching.
String FileSystemLoader::computeChildrenTag(const List<FileInfo>& listing)
{
    std::vector<const FileInfo*> sorted;
    for (const FileInfo& entry : listing)
        sorted.push_back(&entry);
    // std::string compares as unsigned bytes, which is the order of UTF-8 code points.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FileInfo* a, const FileInfo* b) { return a->name().str() < b->name().str(); });
    Poco::SHA1Engine digest;
    for (const FileInfo* entry : sorted)
    {
        // Other files are left out, so a new subtitle or text file beside the videos does not make
        // clients reload the folder. With no entry left, the tag is still a full 40 digits.
        if (!entry->isDirectory() && !isVideoFile(*entry))
            continue;
        const std::string& name = entry->name().str();
        digest.update(name.data(), name.size());
        appendLittleEndian(digest, static_cast<Poco::UInt64>(entry->size()));
        appendLittleEndian(digest, static_cast<Poco::UInt64>(entry->modified().epochMicroseconds()));
    }
    return String(Poco::DigestEngine::digestToHex(digest.digest()));
}

// Gathers a FileInfo for one path and passes it to itemForFileInfo. With read set, the disk is
// asked and a file error is logged and gives null; without it, name and path are filled in from
// the text alone, so the call cannot wait on an unreachable folder.
AutoPtr<Item> FileSystemLoader::itemForPath(const String& root, const String& shareId, const String& displayName,
                                            const String& path, int policy, int imageWidth, int imageQuality,
                                            bool read, bool allowHidden)
{
    FileInfo file;
    if (!path.isEmpty())
    {
        if (read)
        {
            try
            {
                file = FileInfoProvider::instance().getFileInfo(path, kReadFlags);
            }
            catch (const Poco::IOException& exc)
            {
                OMBRIK_LOG(Warning, "Exception while loading file info for %s - %s", path.c_str(),
                           exc.displayText().c_str());
                return AutoPtr<Item>();
            }
            catch (const Poco::PathSyntaxException& exc)
            {
                // Poco's form of ENAMETOOLONG, a file error like the others.
                OMBRIK_LOG(Warning, "Exception while loading file info for %s - %s", path.c_str(),
                           exc.displayText().c_str());
                return AutoPtr<Item>();
            }
            // The item keeps the name it was asked for by, even where resolving a link or shortcut
            // led to a file of another name.
            file.setName(lastComponentOf(path));
        }
        else
        {
            file.setName(lastComponentOf(path));
            file.setPath(path);
        }
    }
    // An empty path is let through on purpose: a share whose folder cannot be resolved still
    // becomes an item at the top level. A path that was given but came back empty from the read
    // yields null.
    if (!file.path().isEmpty() || path.isEmpty())
        return itemForFileInfo(root, shareId, displayName, file, policy, imageWidth, imageQuality, allowHidden);
    return AutoPtr<Item>();
}

// Builds the item for one entry, or null if it should not appear. The cheap tests come first and
// the media information last, since fetching it may mean an analysis.
AutoPtr<Item> FileSystemLoader::itemForFileInfo(const String& root, const String& shareId, const String& displayName,
                                                const FileInfo& file, int policy, int imageWidth, int imageQuality,
                                                bool allowHidden, bool mediaInfoAsText)
{
    const std::string& path = file.path().str();
    // The relative path is cut off by the root's length below, which makes sense only when the
    // path begins with the root. An empty root matches every path.
    if (path.compare(0, root.length(), root.str()) != 0)
        return AutoPtr<Item>();
    if (file.isHidden() && !allowHidden)
        return AutoPtr<Item>();

    std::string relative = path.substr(root.length());
    // Slashes at both ends are dropped, so that one place has one id: below "/srv/films/", both
    // "/srv/films/a" and "/srv/films/a/" give "a".
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    // resolveFilePath refuses such a path, so the item could be listed but never opened.
    if (holdsControlCharacter(String(relative)))
        return AutoPtr<Item>();
    const ItemId itemId = makeItemId(shareId, String(relative));
    // A file still being written by a conversion stays out of listings until the conversion is
    // over.
    if (ConversionService::instance().isConverting(itemId))
        return AutoPtr<Item>();

    AutoPtr<Item> item(new Item);
    item->setItemId(itemId);
    // An empty relative path means the share itself, which is a folder even when the FileInfo was
    // never read and cannot say so.
    if (!file.isDirectory() && !relative.empty())
    {
        if (!isVideoItemEntry(file))
            return AutoPtr<Item>();
        item->setItemClass(kVideoFileClass);
    }
    else
    {
        item->setItemClass(kFolderClass);
    }

    const String name = relative.empty() ? displayName : file.name();
    item->setProperty("Name", Value(name));
    item->setProperty("NameSort", Value(makeSortKey(name, true)));
    item->setProperty("Size", Value(static_cast<double>(file.size())));
    item->setProperty("LastModified", Value(file.modified()));

    // Policy 2 leaves media information out, 1 asks for an analysis, and 0 takes what is available
    // without requesting one.
    if (item->getItemClass() == kVideoFileClass && policy != 2)
    {
        // The text has no pictures, which an image width of -1 drops anyway.
        MediaInfoText text;
        // If the text look-up answers false, control falls through to the object below. If it
        // succeeds with nothing stored, the item goes out without media information. Returning
        // early skips the picture handling, which works on the object only.
        if (mediaInfoAsText && imageWidth == -1 && policy != 1 && fetchMediaInfoText(file, text))
        {
            if (text.stored)
                item->setMediaInfoText(std::move(text));
            return item;
        }
        item->setMediaInfo(fetchMediaInfo(file, policy == 1));
    }
    prepareImageProperty(*item, imageWidth, imageQuality, "Snapshot");
    // Music cover art is not sent with file items.
    if (AutoPtr<MediaInfo> mediaInfo = item->getMediaInfo())
    {
        mediaInfo->removeProperty("Artwork");
        mediaInfo->removeProperty("ArtworkHash");
    }
    return item;
}

// Changes the item's media information in place. A width of -1 removes the picture, 0 or any other
// negative leaves it untouched, and a positive one scales it. Items without media information or
// without the property are left alone.
void FileSystemLoader::prepareImageProperty(Item& item, int imageWidth, int imageQuality, const String& key)
{
    AutoPtr<MediaInfo> mediaInfo = item.getMediaInfo();
    if (!mediaInfo || !mediaInfo->hasProperty(key))
        return;
    if (imageWidth == -1)
    {
        mediaInfo->removeProperty(key);
        return;
    }
    if (imageWidth <= 0)
        return;
    const Value image = mediaInfo->getProperty(key, Value::empty());
    // Other kinds of value and other image formats are kept as stored, not converted.
    if (image.type() != Value::eBuffer || image.mimeType() != "image/jpeg")
        return;
    const Transcoding::BufferImage decoded(image.bufferValue(), kFormatBGRx);
    // A picture that decodes to no size cannot be scaled, so the stored bytes stay.
    if (decoded.width() <= 0 || decoded.height() <= 0)
        return;
    const Foundation::Buffer jpeg =
        Transcoding::encodeJpeg(Transcoding::scaleImageToWidth(decoded, imageWidth), imageQuality);
    // A failed scale or encoding keeps the stored picture rather than sending an empty one.
    if (jpeg.getSize() == 0)
        return;
    mediaInfo->setProperty(key, Value(jpeg, String("image/jpeg")));
}

} // namespace Ombrik::Talveen::Model
