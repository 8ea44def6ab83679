/*
 * Compares subtitle references and converts them to and from a JSON object. The type decides which
 * fields travel: a path and loader properties for an external file, a stream name for an embedded
 * one. A field that does not belong to the type is not written, so it does not survive a round
 * trip.
 */
#include "Server/Subtitles/SubtitleReference.h"

#include "Server/Core/Model/ValidUtf8.h"
#include "Server/Subtitles/Language.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <exception>
#include <string>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Subtitles::SubtitleReference, "subtitleReference")

namespace Ombrik::Talveen::Subtitles {

using Foundation::String;

namespace {

// Every string that serialize writes, property keys included, passes through here.
std::string text(const String& value)
{
    return Model::validUtf8(value.str());
}

} // namespace

// The name derived from the code is not stored, so serialize writes only a name that was set
// explicitly.
String SubtitleReference::getLanguageName() const
{
    if (!languageName.isEmpty())
        return languageName;
    return Language::forCode(languageCode).getName();
}

void SubtitleReference::setLoaderProperty(const String& key, const String& value)
{
    (*loaderProperties)[key] = value;
}

// Compares the language name through its getter, so a reference whose name was set to just what
// its code yields equals one without a name.
bool SubtitleReference::operator==(const SubtitleReference& other) const
{
    return type == other.type && getMimeType() == other.getMimeType() && getLanguageCode() == other.getLanguageCode()
        && getLanguageName() == other.getLanguageName() && getName() == other.getName() && getPath() == other.getPath()
        && loaderProperties == other.loaderProperties && getStreamName() == other.getStreamName();
}

String SubtitleReference::serialize() const
{
    Json::Value root(Json::objectValue);
    root["type"] = Json::Int(type);
    root["mime-type"] = text(mimeType);
    root["language-code"] = text(languageCode);
    // Left out when not set, so that the receiver derives the name from the code again.
    if (!languageName.isEmpty())
        root["language-name"] = text(languageName);
    root["name"] = text(name);
    if (type == ExternalFile)
    {
        root["path"] = text(path);
        // The first property creates the object; without properties the key is absent.
        for (const auto& [key, value] : loaderProperties)
            root["loader-properties"][text(key)] = text(value);
    }
    else if (type == EmbeddedStream)
    {
        root["stream-name"] = text(streamName);
    }
    // Clients and stored conversion requests hold this exact form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    // FastWriter writes a single line and ends it with a line feed, which is part of the result.
    return String(writer.write(root));
}

// Fills the fields in place, one after the other, and adds loader properties to those already
// there. Call it on a fresh object, and do not use the object after false, as it may be half
// filled.
bool SubtitleReference::deserialize(const String& json)
{
    if (json.isEmpty())
        return false;
    Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
#pragma GCC diagnostic pop
    if (!reader.parse(json.str(), root, false))
        return false;
    // JsonCpp throws when a value cannot be converted, such as a "type" that holds text; this ends
    // in a warning and false. Text that is no JSON returned false before, without a log entry.
    try
    {
        type = root.get("type", -1).asInt();
        mimeType = root.get("mime-type", "").asString();
        languageCode = root.get("language-code", "").asString();
        languageName = root.get("language-name", "").asString();
        name = root.get("name", "").asString();
        if (type == ExternalFile)
        {
            path = root.get("path", "").asString();
            // A null value has no member names, so absent properties are no error.
            const Json::Value properties = root.get("loader-properties", Json::Value());
            for (const std::string& key : properties.getMemberNames())
                (*loaderProperties)[String(key)] = properties[key].asString();
        }
        else if (type == EmbeddedStream)
        {
            streamName = root.get("stream-name", "").asString();
        }
        return true;
    }
    catch (const std::exception& exc)
    {
        OMBRIK_LOG(Warning, "Error while parsing SubtitleReference: %s", exc.what());
        return false;
    }
}

} // namespace Ombrik::Talveen::Subtitles
