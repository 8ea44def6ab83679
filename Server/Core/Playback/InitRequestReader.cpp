/*
 * Translates the JSON of a playback request into an InitRequest. The item is resolved first and
 * ends the parsing if it fails; the subtitle choice is then matched against that item's media
 * info, and the remaining values are copied over. Members missing from the JSON read as null,
 * which jsoncpp converts to an empty string, 0 or false.
 */
#include "Server/Core/Playback/InitRequestReader.h"

#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/MediaInfo/ListedSubtitleReference.h"
#include "Server/Core/MediaInfo/MediaInfoService.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Model/MediaInfoKeys.h"

OMBRIK_DEFINE_FILE_LOGGER("playback")

namespace Ombrik::Talveen::Model {

using Foundation::String;
using Subtitles::SubtitleReference;

namespace {

void readStrings(const Json::Value& array, Transcoding::InitRequest::StringList& list)
{
    // A missing list is a null value, over which the loop makes no pass, so nothing is appended.
    for (const Json::Value& entry : array)
        list->push_back(String(entry.asString()));
}

} // namespace

bool parseInitRequest(Transcoding::InitRequest& request, const Json::Value& object, const String& userId, String& errorText)
{
    const ItemId itemId = ItemId::deserialize(String(object["itemId"].asString()));
    const CheckedItemFile checked = checkedItemFile(itemId, userId);
    // An unknown item, one this user may not reach and a directory give the same text, so the
    // answer doesn't reveal which it was.
    if (!checked.found() || checked.file.isDirectory()) {
        errorText = "Invalid file.";
        return false;
    }
    request.filePath = checked.path;

    request.videoStreamName = object["videoStreamName"].asString();
    request.audioStreamName = object["audioStreamName"].asString();

    SubtitleReference fromClient;
    // Media info is fetched only if the client sent a readable reference.
    if (fromClient.deserialize(String(object["subtitleReference"].asString()))) {
        const Foundation::AutoPtr<MediaInfo> mediaInfo = MediaInfoService::instance().getMediaInfo(checked.file, true, false);
        // The client's reference serves only for the lookup; what goes into the request is the
        // entry found for the item. A default reference means no match, and playback goes on
        // without subtitles.
        request.subtitleReference = listedSubtitleReference(fromClient, mediaInfo.get());
        if (request.subtitleReference == SubtitleReference())
            OMBRIK_SLOG(Warning, "Subtitle reference of the request is not one of the item's; playing without subtitles");
    }

    request.audioGain = object["audioGain"].asDouble();
    request.audioOffset = object["audioOffset"].asDouble();
    request.subtitleOffset = object["subtitleOffset"].asDouble();
    request.subtitleScaleAdjustment = object["subtitleScaleAdjustment"].asFloat();
    request.subtitleColor = object["subtitleColor"].asString();
    request.pixelAspectRatioOverrideNumerator = object["pixelAspectRatioOverrideNumerator"].asInt();
    request.pixelAspectRatioOverrideDenominator = object["pixelAspectRatioOverrideDenominator"].asInt();
    request.allowSoftSubtitles = object["allowSoftSubtitles"].asBool();
    request.externalSubtitlesEncoding = object["externalSubtitlesEncoding"].asString();
    request.deinterlaceMode = object["forceDeinterlacing"].asBool() ? 2 : 1;
    request.encrypted = object["encrypted"].asBool();
    readStrings(object["videoProfiles"], request.videoProfiles);
    readStrings(object["alternativeAudioProfiles"], request.alternativeAudioProfiles);
    readStrings(object["mainAudioProfiles"], request.mainAudioProfiles);
    readStrings(object["keepPlaybackIds"], request.keepPlaybackIds);

    // A missing member counts as true here, unlike the other flags, so its presence has to be
    // tested first.
    const bool allowSurround = object.isMember("allowSurroundSound") ? object["allowSurroundSound"].asBool() : true;
    // Needs the profile lists read above. Two video profiles or two main audio profiles give 0
    // even if surround is allowed; the alternative audio profiles don't count.
    request.surroundMode =
        allowSurround && request.videoProfiles->size() <= 1 && request.mainAudioProfiles->size() <= 1 ? 2 : 0;
    return true;
}

} // namespace Ombrik::Talveen::Model
