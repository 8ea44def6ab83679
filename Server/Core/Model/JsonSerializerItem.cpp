/*
 * Converts items and their media information to JSON and back. Writing an item as text first tries
 * writeItemText, which appends the members directly and takes over media information already held
 * as text; when that gives up, writeItem builds the object with serializeItem and formats it. Both
 * routes must give the same text, so the direct one follows the sorted member order and refuses
 * names it might render differently. Reading starts in deserializeItem, which passes the nested
 * parts on to deserializeMediaInfo and deserializeProperties.
 */
#include "Server/Core/Model/JsonSerializer.h"

#include "Server/Core/Model/Item.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Model/PropertyContainer.h"
#include "Server/Core/Model/SimplePropertyContainer.h"
#include "Server/Core/Model/ValidUtf8.h"
#include "Server/Foundation/CompactJsonWriter.h"

namespace Ombrik::Talveen::Model {

using Foundation::AutoPtr;
using Foundation::Map;
using Foundation::Set;
using Foundation::String;

namespace {

std::string text(const String& s)
{
    return validUtf8(s.str());
}

} // namespace

void JsonSerializer::serializeProperties(const PropertyContainer& container, Json::Value& out,
                                         AttachmentMap* attachments)
{
    // Null turns into an object when its first member is assigned, so a container without
    // properties stays null.
    out = Json::Value();
    // A map-backed container is walked directly: its map has the names' order.
    if (const auto* simple = dynamic_cast<const SimplePropertyContainer*>(&container))
    {
        for (const auto& [name, value] : *simple->getPropertyMap())
            serializeValue(value, out[text(name)], attachments);
        return;
    }
    // The set puts the names in order before the values are fetched one by one; a name whose value
    // cannot be found is written as null.
    for (const String& name : Set<String>(container.getPropertyNames()))
        serializeValue(container.getProperty(name, Value::empty()), out[text(name)], attachments);
}

void JsonSerializer::serializeItem(const AutoPtr<Item>& item, Json::Value& out, AttachmentMap* attachments)
{
    out = Json::Value();
    if (!item)
        return;
    // The string form keeps a name's bytes; as a JSON string it must be valid UTF-8.
    out["itemId"] = text(item->getItemId().serialize());
    // isEmpty ignores the server id, so an original id that has nothing but a server id is left
    // out too.
    if (!item->getOriginalItemId().isEmpty())
        out["originalItemId"] = text(item->getOriginalItemId().serialize());
    if (!item->getOriginalResourceHash().isEmpty())
        out["originalResourceHash"] = text(item->getOriginalResourceHash());
    out["itemClass"] = text(item->getItemClass());
    // Unlike the original id and hash, properties and mediaInfo are written even when there is
    // nothing in them, then as null. writeItem relies on both being present.
    serializeProperties(*item, out["properties"], attachments);
    serializeMediaInfo(item->getMediaInfo(), out["mediaInfo"], attachments);
}

namespace {

void appendQuoted(const std::string& bytes, std::string& out)
{
    Foundation::CompactJsonWriter::writeString(bytes.data(), bytes.data() + bytes.size(), out);
}

bool isAscii(const std::string& bytes)
{
    for (char c : bytes)
    {
        // Where char is signed, a byte such as 0xC3 is negative and would pass as less than 0x80
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

bool JsonSerializer::writeItemText(const Item& item, std::string& out)
{
    // The caller's text may already stand in out, so giving up cuts back to this length instead of
    // clearing. writeItem can then start its second route on an unchanged text.
    const std::size_t start = out.size();
    const auto fail = [&] {
        out.resize(start);
        return false;
    };
    // Members in name order, as the object of serializeItem has them.
    out += "{\"itemClass\":";
    appendQuoted(text(item.getItemClass()), out);
    out += ",\"itemId\":";
    appendQuoted(text(item.getItemId().serialize()), out);
    out += ",\"mediaInfo\":";
    const MediaInfoText& mediaInfo = item.getMediaInfoText();
    if (!mediaInfo.stored)
    {
        out += "null";
    }
    else if (mediaInfo.addedStreams.empty())
    {
        out += *mediaInfo.stored;
    }
    else
    {
        // The stored text ends with its streams: "]}".
        out.append(*mediaInfo.stored, 0, mediaInfo.stored->size() - 2);
        // Nothing is put in between, so the added text has to bring its own leading comma when the
        // stored array has elements: [A followed by ,B and the closing characters gives [A,B]}.
        out += mediaInfo.addedStreams;
        out += "]}";
    }
    if (!item.getOriginalItemId().isEmpty())
    {
        out += ",\"originalItemId\":";
        appendQuoted(text(item.getOriginalItemId().serialize()), out);
    }
    if (!item.getOriginalResourceHash().isEmpty())
    {
        out += ",\"originalResourceHash\":";
        appendQuoted(text(item.getOriginalResourceHash()), out);
    }
    out += ",\"properties\":";
    const PropertyContainer::PropertyMap& properties = item.getPropertyMap();
    // In this case the loop does not run and the closing brace is skipped, so the null stands
    // alone.
    if (properties.isEmpty())
        out += "null";
    // Serves as opening brace for the first property and as comma for the later ones, as in
    // {"a":true,"b":false}.
    char separator = '{';
    for (const auto& [name, value] : *properties)
    {
        // A name that valid UTF-8 would change could meet another one in the object.
        if (!isAscii(name.str()))
            return fail();
        out += separator;
        separator = ',';
        appendQuoted(name.str(), out);
        out += ':';
        // A buffer ends the attempt here. This route has no attachment map and so has registered
        // nothing, which lets the second route enter each buffer just once.
        if (!writeValueText(value, out))
            return fail();
    }
    if (!properties.isEmpty())
        out += '}';
    out += '}';
    return true;
}

void JsonSerializer::writeItem(const AutoPtr<Item>& item, std::string& out, AttachmentMap* attachments)
{
    // An item with a media-information object is written from the object.
    if (item && (item->getMediaInfoText().stored || !item->getMediaInfo()) && writeItemText(*item, out))
        return;
    // Reached by a null item, by an item that holds a media-information object and by one that the
    // direct route refused. This is the route that fills the attachment map.
    Json::Value json;
    serializeItem(item, json, attachments);
    if (item && item->getMediaInfoText().stored)
    {
        // Such an item's properties are written as an object of their own, whose members
        // follow the others.
        Json::Value before = json;
        // By name, itemClass, itemId and mediaInfo come before the three members removed here, so
        // the two halves written one after the other keep the order of the whole object.
        before.removeMember("properties");
        before.removeMember("originalItemId");
        before.removeMember("originalResourceHash");
        Json::Value after = json;
        after.removeMember("itemClass");
        after.removeMember("itemId");
        after.removeMember("mediaInfo");
        Foundation::CompactJsonWriter::write(before, out);
        // "null}\n" of the media information goes; its text takes the place.
        out.resize(out.size() - 6);
        const MediaInfoText& mediaInfo = item->getMediaInfoText();
        if (mediaInfo.addedStreams.empty())
        {
            out += *mediaInfo.stored;
        }
        else
        {
            // The same splice as in writeItemText; a change to the form of the stored text has to
            // be made in both places.
            out.append(*mediaInfo.stored, 0, mediaInfo.stored->size() - 2);
            out += mediaInfo.addedStreams;
            out += "]}";
        }
        // The second half is never empty, because properties is part of it, so this comma is
        // always followed by a member. Of that half the opening brace and the line feed are
        // dropped; its closing brace stays and ends the item.
        out += ',';
        const std::size_t afterStart = out.size();
        Foundation::CompactJsonWriter::write(after, out);
        out.erase(afterStart, 1);
        out.pop_back();
        return;
    }
    Foundation::CompactJsonWriter::write(json, out);
    // The writer ends its text with a line feed, which goes here so that the item can be embedded
    // in a larger text. A null item leaves just null.
    out.pop_back();
}

AutoPtr<Item> JsonSerializer::deserializeItem(const Json::Value& in, AttachmentMap* attachments)
{
    if (in.isNull())
        return AutoPtr<Item>();
    AutoPtr<Item> item(new Item);
    // Ids stand in the item as text in their string form, not as nested objects, hence the second
    // parse by ItemId::deserialize. A missing or null id leaves the new item's id as it was
    // created.
    const Json::Value itemId = in.get("itemId", Json::Value());
    if (!itemId.isNull())
        item->setItemId(ItemId::deserialize(itemId.asString()));
    const Json::Value originalItemId = in.get("originalItemId", Json::Value());
    if (!originalItemId.isNull())
        item->setOriginalItemId(ItemId::deserialize(originalItemId.asString()));
    // A missing text reads as empty, while an array or object in its place makes asString throw,
    // and then no item is returned at all.
    item->setOriginalResourceHash(in.get("originalResourceHash", "").asString());
    item->setItemClass(in.get("itemClass", "").asString());
    item->setProperties(Map<String, Value>(deserializeProperties(in.get("properties", Json::Value()), attachments)));
    const Json::Value mediaInfo = in.get("mediaInfo", Json::Value());
    if (!mediaInfo.isNull())
        item->setMediaInfo(deserializeMediaInfo(mediaInfo, attachments));
    return item;
}

void JsonSerializer::serializeMediaInfo(const AutoPtr<MediaInfo>& mediaInfo, Json::Value& out,
                                        AttachmentMap* attachments)
{
    out = Json::Value();
    if (!mediaInfo)
        return;
    // Taking the reference creates the member, so it is present as null even without streams; the
    // first append turns it into an array.
    Json::Value& streams = out["streams"];
    for (const auto& stream : mediaInfo->getStreams())
        serializeStream(*stream, streams.append(Json::Value()), attachments);
    if (!mediaInfo->getParsingErrors().isEmpty())
    {
        Json::Value& errors = out["errors"];
        for (const String& error : mediaInfo->getParsingErrors())
            errors.append(text(error));
    }
    Json::Value& properties = out["properties"];
    serializeProperties(*mediaInfo, properties, attachments);
    // This has to follow serializeProperties, which resets the object and would wipe the index
    // values. An index value replaces a property of the same name.
    for (const String& key : Set<String>(MediaInfo::getIndexKeys()))
        properties[key.str()] = text(mediaInfo->getIndexValue(key));
    out["mediaInfoType"] = Json::Int(mediaInfo->getMediaInfoType());
    out["resourceHash"] = text(mediaInfo->getResourceHash());
}

void JsonSerializer::serializeStream(const MediaInfo::Stream& stream, Json::Value& out, AttachmentMap* attachments)
{
    out = Json::Value();
    out["name"] = text(stream.getName());
    out["type"] = Json::Int(stream.getType());
    serializeProperties(stream, out["properties"], attachments);
}

AutoPtr<MediaInfo> JsonSerializer::deserializeMediaInfo(const Json::Value& in, AttachmentMap* attachments)
{
    if (in.isNull())
        return AutoPtr<MediaInfo>();
    AutoPtr<MediaInfo> mediaInfo(new MediaInfo);
    const Json::Value streams = in.get("streams", Json::Value());
    // Iterating over null does nothing, so a missing or null list simply gives no streams. The
    // loop over the errors relies on the same.
    for (const Json::Value& element : streams)
    {
        const int type = element.get("type", 0).asInt();
        const String name(element.get("name", "").asString());
        AutoPtr<MediaInfo::Stream> stream(new MediaInfo::Stream(type, name));
        stream->setProperties(
            Map<String, Value>(deserializeProperties(element.get("properties", Json::Value()), attachments)));
        mediaInfo->addStream(stream);
    }
    const Json::Value errors = in.get("errors", Json::Value());
    for (const Json::Value& error : errors)
        mediaInfo->getParsingErrors().insert(String(error.asString()));
    Map<String, Value> properties(deserializeProperties(in.get("properties", Json::Value()), attachments));
    // The counterpart of the loop in serializeMediaInfo: left in, the index values added on
    // writing would become stored properties once the JSON is read back.
    for (const String& key : Set<String>(MediaInfo::getIndexKeys()))
        properties->erase(key);
    mediaInfo->setProperties(properties);
    mediaInfo->setMediaInfoType(in.get("mediaInfoType", 0).asInt());
    mediaInfo->setResourceHash(in.get("resourceHash", "").asString());
    return mediaInfo;
}

} // namespace Ombrik::Talveen::Model
