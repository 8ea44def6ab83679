/*
 * Opens a music file through TagLib, lets one of three importers copy its tags and audio headers
 * into a fresh MediaInfo, and hands that record back only if it is usable. The importer is chosen
 * by the run-time types of the TagLib objects, and each one is asked canImport before import. The
 * importers write straight into the shared record and report no result, so success is judged
 * afterwards by what the record contains.
 */
#include "Server/Core/MediaInfo/ImportFactory.h"

#include "Server/Core/MediaInfo/GenericImport.h"
#include "Server/Core/MediaInfo/MP4Import.h"
#include "Server/Core/MediaInfo/MPEGImport.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Model/MediaInfoKeys.h"
#include "Server/Foundation/SingletonHolder.h"

#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/mp4properties.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>

namespace Ombrik::Talveen::Model {

namespace {

Foundation::SingletonHolder<ImportFactory> holder;

} // namespace

ImportFactory& ImportFactory::instance()
{
    return *holder.get();
}

Foundation::AutoPtr<MediaInfo> ImportFactory::createMediaInfo(const Foundation::String& path,
                                                              bool importArtwork) const
{
    // On Linux TagLib's file names are the UTF-8 paths themselves.
    const TagLib::FileRef fileRef(path.c_str(), true, TagLib::AudioProperties::Average);
    if (fileRef.isNull())
        return nullptr;

    Foundation::AutoPtr<MediaInfo> mediaInfo(new MediaInfo);
    mediaInfo->setMediaInfoType(3);

    // Both casts must succeed because MP4Import reads the tag and the properties through exactly
    // these types. The MPEG test below looks at the file object instead, so it holds even for a
    // file without tags.
    if (dynamic_cast<TagLib::MP4::Tag*>(fileRef.tag())
        && dynamic_cast<TagLib::MP4::Properties*>(fileRef.audioProperties()))
    {
        MP4Import importer(mediaInfo, fileRef, importArtwork);
        if (importer.canImport())
            importer.import();
    }
    else if (dynamic_cast<TagLib::MPEG::File*>(fileRef.file()))
    {
        MPEGImport importer(mediaInfo, fileRef, importArtwork);
        if (importer.canImport())
            importer.import();
    }
    else
    {
        GenericImport importer(mediaInfo, fileRef);
        if (importer.canImport())
            importer.import();
    }

    // Runs after the import because the streams exist only once an importer has added them.
    mediaInfo->computeStreamBitrates();
    if (mediaInfo->getStreams().isEmpty() || !mediaInfo->hasProperty(MediaInfoKeys::Duration))
        return nullptr;
    // The hash is taken last, so rejected files are not hashed.
    mediaInfo->setResourceHash(fileResourceHash(path));
    return mediaInfo;
}

} // namespace Ombrik::Talveen::Model
