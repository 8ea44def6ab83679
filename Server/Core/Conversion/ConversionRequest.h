#pragma once

#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/String.h"
#include "Server/Subtitles/SubtitleReference.h"

#include <json/value.h>

#include <cstdint>

namespace Ombrik::Talveen::Model {

// One client's order to convert one item into an MP4 file: the source and its streams, the
// encodings and the adjustments of the conversion, and who ordered it. A plain value; its
// JSON form is what the service publishes and what clients send, its stored form a row of
// the conversion history.
class ConversionService::ConversionRequest
{
public:
    ItemId itemId;
    // The source file's resource hash when the order was taken; never from a client.
    Foundation::String resourceHash;
    Foundation::String clientId;
    Foundation::String userId;
    Foundation::String deviceName;
    Foundation::String clientAddress;
    bool keepAudio = false;
    bool keepVideo = false;
    Foundation::String videoStreamName;
    Foundation::String audioStreamName;
    Subtitles::SubtitleReference subtitleReference;
    double audioGain = 0;
    double audioOffset = 0;    // seconds
    double subtitleOffset = 0; // seconds
    float subtitleScaleAdjustment = 0;
    Foundation::String subtitleColor;
    std::int32_t pixelAspectRatioOverrideNumerator = 0;
    std::int32_t pixelAspectRatioOverrideDenominator = 0;
    Foundation::String videoProfile;
    Foundation::String audioProfile;
    // Not stored: a request read from the history has it empty.
    Foundation::String externalSubtitlesEncoding;
    bool forceDeinterlacing = false;
    bool allowSoftSubtitles = false;

    // The empty request stands for no item.
    bool isEmpty() const { return itemId.isEmpty(); }

    // Every field but the four that name the client: the same order from another client is
    // the same conversion.
    bool operator==(const ConversionRequest& other) const;
    bool operator!=(const ConversionRequest& other) const { return !(*this == other); }

    // An object with one member per field, under the field's name.
    Json::Value toJson() const;
    // The members of the object that have the right kind; the rest keep their defaults. The
    // resource hash is never read: the server takes it from the file.
    static ConversionRequest fromJson(const Json::Value& json);
};

} // namespace Ombrik::Talveen::Model
