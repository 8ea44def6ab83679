/*
 * Turns the JSON calls that control conversions into calls of ConversionService. handleMethod
 * picks the action by method name, and the read helpers check the parameters before the service is
 * called, throwing on a wrong type or range. For a new order, readRequest takes the choices from
 * the parameters but the caller's identity from the connection, then hashes the source file if
 * that user may see it. A refusal by the service travels back as an error message, not as an
 * exception.
 */
#include "Server/Core/Conversion/ConversionJsonHandler.h"

#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"

#include <Poco/Exception.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// Used both to register the handler and to dispatch in handleMethod; a name missing from either
// place makes the method unreachable or without effect.
const String kInitConversion("initConversion");
const String kStopConversion("stopConversion");
const String kPauseConversion("pauseConversion");
const String kResumeConversion("resumeConversion");
const String kReorderConversionQueue("reorderConversionQueue");

// The offsets a conversion can apply, in seconds either way.
constexpr double kMaxOffsetSeconds = 1000000;

// Joins key and reason into texts such as "keepVideo is not a boolean". As it never returns, the
// readers need no else after a failed check.
[[noreturn]] void invalid(const char* key, const char* what)
{
    throw Poco::InvalidArgumentException(std::string(key) + " " + what);
}

// The member of params; null when params is no object or lacks it.
const Json::Value& member(const Json::Value& params, const char* key)
{
    // Static because the function returns a reference, which must outlive the call.
    static const Json::Value none;
    if (!params.isObject())
        return none;
    const Json::Value* found = params.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : none;
}

// An absent key and an explicit null both give the empty string. A number is refused rather than
// converted to text.
String readString(const Json::Value& params, const char* key)
{
    const Json::Value& value = member(params, key);
    if (value.isNull())
        return String();
    if (!value.isString())
        invalid(key, "is not a string");
    return String(value.asString());
}

bool readBool(const Json::Value& params, const char* key)
{
    const Json::Value& value = member(params, key);
    if (value.isNull())
        return false;
    if (!value.isBool())
        invalid(key, "is not a boolean");
    return value.asBool();
}

// Accepts magnitudes up to and including limit; an absent value gives 0.
double readDouble(const Json::Value& params, const char* key, double limit)
{
    const Json::Value& value = member(params, key);
    if (value.isNull())
        return 0;
    // Booleans are excluded by name, so true can not pass as 1.
    if (!value.isNumeric() || value.isBool())
        invalid(key, "is not a number");
    const double number = value.asDouble();
    // The finite check is needed beside the comparison, because a NaN compares false with every
    // limit and would slip through.
    if (!std::isfinite(number) || std::fabs(number) > limit)
        invalid(key, "is out of range");
    return number;
}

std::int32_t readInt(const Json::Value& params, const char* key)
{
    const Json::Value& value = member(params, key);
    if (value.isNull())
        return 0;
    if (!value.isNumeric() || value.isBool())
        invalid(key, "is not a number");
    // Goes by value, not by notation: 3.0 passes, while 3.5 and 3000000000 are refused, so asInt()
    // below can not fail.
    if (!value.isInt())
        invalid(key, "is not a 32-bit integer");
    return value.asInt();
}

// An id text as sent; too long a text is refused before it is parsed.
ItemId parseItemId(const Json::Value& value, const char* key)
{
    // Null, an absent key and empty text all give the default ItemId; whether that is acceptable
    // is left to the service.
    if (value.isNull())
        return ItemId();
    if (!value.isString())
        invalid(key, "is not a string");
    const std::string& text = value.asString();
    if (text.size() > ConversionService::JsonHandler::kMaxTextBytes)
        invalid(key, "is too long");
    return text.empty() ? ItemId() : ItemId::deserialize(String(text));
}

// Builds the whole order or throws; the service is not involved until every parameter has been
// accepted.
ConversionService::ConversionRequest readRequest(const Json::Value& params,
                                                 const Network::JsonHandler::ClientInfo& clientInfo)
{
    ConversionService::ConversionRequest request;
    request.itemId = parseItemId(member(params, "itemId"), "itemId");
    request.keepVideo = readBool(params, "keepVideo");
    request.keepAudio = readBool(params, "keepAudio");
    request.videoStreamName = readString(params, "videoStreamName");
    request.audioStreamName = readString(params, "audioStreamName");
    const String reference = readString(params, "subtitleReference");
    if (reference.str().size() > ConversionService::JsonHandler::kMaxTextBytes)
        invalid("subtitleReference", "is too long");
    // Unlike a wrong type or an overlong text, a reference that can not be parsed is not an error:
    // the order keeps its default one.
    Subtitles::SubtitleReference parsed;
    if (parsed.deserialize(reference))
        request.subtitleReference = parsed;
    // With the largest double as limit, only non-finite numbers are refused.
    request.audioGain = readDouble(params, "audioGain", std::numeric_limits<double>::max());
    request.audioOffset = readDouble(params, "audioOffset", kMaxOffsetSeconds);
    request.subtitleOffset = readDouble(params, "subtitleOffset", kMaxOffsetSeconds);
    // Bounded by FLT_MAX because converting a double beyond the range of float is undefined.
    request.subtitleScaleAdjustment = static_cast<float>(readDouble(params, "subtitleScaleAdjustment", FLT_MAX));
    request.subtitleColor = readString(params, "subtitleColor");
    request.pixelAspectRatioOverrideNumerator = readInt(params, "pixelAspectRatioOverrideNumerator");
    request.pixelAspectRatioOverrideDenominator = readInt(params, "pixelAspectRatioOverrideDenominator");
    request.videoProfile = readString(params, "videoProfile");
    request.audioProfile = readString(params, "audioProfile");
    request.externalSubtitlesEncoding = readString(params, "externalSubtitlesEncoding");
    request.forceDeinterlacing = readBool(params, "forceDeinterlacing");
    request.allowSoftSubtitles = readBool(params, "allowSoftSubtitles");

    // Taken from the connection, and no parameter of the same name is read, so a client can not
    // order in another user's name. The user must be set before the file check below, which
    // depends on it.
    request.clientId = clientInfo.clientId;
    request.userId = clientInfo.userId;
    request.deviceName = clientInfo.deviceName;
    request.clientAddress = clientInfo.request.clientAddress().host().toString();
    // Only a file the caller may see is read for its hash; the service refuses the others
    // with its own texts.
    const CheckedItemFile checked = checkedItemFile(request.itemId, request.userId);
    // When nothing is found or the item is a directory, the hash stays as it was and the order
    // still goes to the service.
    if (checked.found() && !checked.file.isDirectory())
        request.resourceHash = fileResourceHash(checked.path);
    return request;
}

// Keeps the ids in the order sent, duplicates included, as the sequence is the message of this
// call. An absent list gives an empty one.
Foundation::List<ItemId> readTargets(const Json::Value& params)
{
    Foundation::List<ItemId> targets;
    const Json::Value& ids = member(params, "targetItemIds");
    if (ids.isNull())
        return targets;
    if (!ids.isArray())
        invalid("targetItemIds", "is not an array");
    // Checked before parsing, so an oversized list costs no id parsing; exactly 10000 ids still
    // pass.
    if (ids.size() > ConversionService::JsonHandler::kMaxReorderedIds)
        invalid("targetItemIds", "has too many ids");
    for (const Json::Value& id : ids)
        targets.append(parseItemId(id, "targetItemIds"));
    return targets;
}

} // namespace

void ConversionService::JsonHandler::install(Network::JsonRequestHandlerFactory& factory)
{
    // One object serves all five names, which works because the handler holds no state.
    const AutoPtr<Network::JsonHandler> handler(new JsonHandler);
    for (const String& method :
         {kInitConversion, kStopConversion, kPauseConversion, kResumeConversion, kReorderConversionQueue})
        factory.addHandler(method, handler);
}

Json::Value ConversionService::JsonHandler::handleMethod(const String& method, const Json::Value& params,
                                                         String& errorMessage, const ClientInfo& clientInfo)
{
    ConversionService& service = ConversionService::instance();
    if (method == kInitConversion)
    {
        const InitConversionResult answer = service.initConversion(readRequest(params, clientInfo));
        // A refused order sets errorMessage and returns null, so the caller must look at the
        // message to tell it from a plain null answer.
        if (!answer.errorMessage.isEmpty())
        {
            errorMessage = answer.errorMessage;
            return Json::Value();
        }
        Json::Value result(Json::objectValue);
        result["targetItemId"] = answer.targetItemId.serialize().str();
        result["managerStateVersion"] = static_cast<Json::UInt64>(answer.managerStateVersion);
        result["targetFileName"] = answer.targetFileName.str();
        return result;
    }
    // Both arguments are read before the call, so a malformed "keep" throws without stopping
    // anything. An absent "keep" counts as false.
    if (method == kStopConversion)
        service.stopConversion(parseItemId(member(params, "targetItemId"), "targetItemId"), readBool(params, "keep"));
    else if (method == kPauseConversion)
        service.pauseConversion();
    else if (method == kResumeConversion)
        service.resumeConversion();
    else if (method == kReorderConversionQueue)
        service.reorderConversionQueue(readTargets(params));
    // Reached after the four other commands, and also for a name that matches none of them.
    return Json::Value();
}

} // namespace Ombrik::Talveen::Model
