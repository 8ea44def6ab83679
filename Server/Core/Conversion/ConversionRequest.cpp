/*
 * Compares conversion orders and converts them to and from JSON. toJson writes ids and subtitle
 * references as their serialized text, and fromJson parses that text again. Reading is lenient:
 * the overloads of read() change a field only if the JSON holds a value of the fitting type, so
 * the defaults of a new request fill the gaps.
 */
#include "Server/Core/Conversion/ConversionRequest.h"

namespace Ombrik::Talveen::Model {

using Foundation::String;

// Equality covers the source and the conversion settings, not clientId, userId, deviceName or
// clientAddress: the same order sent from two devices is equal. The floating-point settings are
// compared exactly, so a gain of 0.3 differs from one computed as 0.1 + 0.2. A new setting that
// affects the result belongs in this comparison.
bool ConversionService::ConversionRequest::operator==(const ConversionRequest& other) const
{
    return itemId == other.itemId && resourceHash == other.resourceHash && keepAudio == other.keepAudio &&
           keepVideo == other.keepVideo && videoStreamName == other.videoStreamName &&
           audioStreamName == other.audioStreamName && subtitleReference == other.subtitleReference &&
           audioGain == other.audioGain && audioOffset == other.audioOffset && subtitleOffset == other.subtitleOffset &&
           subtitleScaleAdjustment == other.subtitleScaleAdjustment && subtitleColor == other.subtitleColor &&
           pixelAspectRatioOverrideNumerator == other.pixelAspectRatioOverrideNumerator &&
           pixelAspectRatioOverrideDenominator == other.pixelAspectRatioOverrideDenominator &&
           videoProfile == other.videoProfile && audioProfile == other.audioProfile &&
           externalSubtitlesEncoding == other.externalSubtitlesEncoding &&
           forceDeinterlacing == other.forceDeinterlacing && allowSoftSubtitles == other.allowSoftSubtitles;
}

// Writes every key even when its value is empty or zero, so a reader finds the same set of members
// each time.
Json::Value ConversionService::ConversionRequest::toJson() const
{
    Json::Value json(Json::objectValue);
    json["itemId"] = itemId.serialize().str();
    json["resourceHash"] = resourceHash.str();
    json["clientId"] = clientId.str();
    json["userId"] = userId.str();
    json["deviceName"] = deviceName.str();
    json["clientAddress"] = clientAddress.str();
    json["keepAudio"] = keepAudio;
    json["keepVideo"] = keepVideo;
    json["videoStreamName"] = videoStreamName.str();
    json["audioStreamName"] = audioStreamName.str();
    json["subtitleReference"] = subtitleReference.serialize().str();
    json["audioGain"] = audioGain;
    json["audioOffset"] = audioOffset;
    json["subtitleOffset"] = subtitleOffset;
    json["subtitleScaleAdjustment"] = subtitleScaleAdjustment;
    json["subtitleColor"] = subtitleColor.str();
    json["pixelAspectRatioOverrideNumerator"] = pixelAspectRatioOverrideNumerator;
    json["pixelAspectRatioOverrideDenominator"] = pixelAspectRatioOverrideDenominator;
    json["videoProfile"] = videoProfile.str();
    json["audioProfile"] = audioProfile.str();
    json["externalSubtitlesEncoding"] = externalSubtitlesEncoding.str();
    json["forceDeinterlacing"] = forceDeinterlacing;
    json["allowSoftSubtitles"] = allowSoftSubtitles;
    return json;
}

namespace {

// The overload is chosen by the type of the field, so changing a field's type also changes which
// JSON values are accepted for it. On a mismatch, out keeps what it held before, which matters
// when a variable is reused.
void read(const Json::Value& json, const char* key, String& out)
{
    const Json::Value& value = json[key];
    if (value.isString())
        out = String(value.asString());
}

void read(const Json::Value& json, const char* key, bool& out)
{
    const Json::Value& value = json[key];
    if (value.isBool())
        out = value.asBool();
}

void read(const Json::Value& json, const char* key, double& out)
{
    const Json::Value& value = json[key];
    if (value.isNumeric())
        out = value.asDouble();
}

void read(const Json::Value& json, const char* key, float& out)
{
    const Json::Value& value = json[key];
    if (value.isNumeric())
        out = value.asFloat();
}

void read(const Json::Value& json, const char* key, std::int32_t& out)
{
    // Fractions and numbers beyond 32 bits are skipped here, where asInt() would throw: 1.5 leaves
    // the field unchanged.
    const Json::Value& value = json[key];
    if (value.isInt())
        out = value.asInt();
}

} // namespace

// Ignores unfitting members instead of reporting them: an "audioGain" of "2" is a string, so the
// gain keeps its default.
ConversionService::ConversionRequest ConversionService::ConversionRequest::fromJson(const Json::Value& json)
{
    ConversionRequest request;
    // The lookups by key in read() require an object; for an array or a plain value the default
    // request is returned.
    if (!json.isObject())
        return request;
    String text;
    read(json, "itemId", text);
    if (!text.isEmpty())
        request.itemId = ItemId::deserialize(text);
    read(json, "clientId", request.clientId);
    read(json, "userId", request.userId);
    read(json, "deviceName", request.deviceName);
    read(json, "clientAddress", request.clientAddress);
    read(json, "keepAudio", request.keepAudio);
    read(json, "keepVideo", request.keepVideo);
    read(json, "videoStreamName", request.videoStreamName);
    read(json, "audioStreamName", request.audioStreamName);
    // Must be cleared, as read() leaves text alone when the key is absent; the item id from above
    // would otherwise be parsed as a subtitle reference.
    text = String();
    read(json, "subtitleReference", text);
    // A separate object, so a failed parse can not leave a partly filled reference in the request.
    Subtitles::SubtitleReference reference;
    if (!text.isEmpty() && reference.deserialize(text))
        request.subtitleReference = reference;
    read(json, "audioGain", request.audioGain);
    read(json, "audioOffset", request.audioOffset);
    read(json, "subtitleOffset", request.subtitleOffset);
    read(json, "subtitleScaleAdjustment", request.subtitleScaleAdjustment);
    read(json, "subtitleColor", request.subtitleColor);
    read(json, "pixelAspectRatioOverrideNumerator", request.pixelAspectRatioOverrideNumerator);
    read(json, "pixelAspectRatioOverrideDenominator", request.pixelAspectRatioOverrideDenominator);
    read(json, "videoProfile", request.videoProfile);
    read(json, "audioProfile", request.audioProfile);
    read(json, "externalSubtitlesEncoding", request.externalSubtitlesEncoding);
    read(json, "forceDeinterlacing", request.forceDeinterlacing);
    read(json, "allowSoftSubtitles", request.allowSoftSubtitles);
    return request;
}

} // namespace Ombrik::Talveen::Model
