#pragma once

#include "Server/Core/Model/MediaInfo.h"
#include "Server/Core/Model/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

#include <string>

namespace Ombrik {
namespace Talveen {
namespace Model {

class Item;
class ItemId;
class MediaInfo;
class PropertyContainer;

// The JSON form of items, item ids, media information and values. Buffers are written inline
// in Base64, or, given an attachment map, as a reference to an entry of the map that shares
// their bytes. Texts that are not valid UTF-8 are written with U+FFFD for each invalid byte,
// so the result is always valid JSON; only the item-id object keeps the bytes, which its
// string form needs to find the item again. Stateless; errors of the JSON library reach the
// caller as exceptions.
class JsonSerializer
{
public:
    typedef Foundation::Map<Foundation::String, Foundation::Buffer> AttachmentMap;

    // The item object, or null for a null item.
    static void serializeItem(const Foundation::AutoPtr<Item>& item, Json::Value& out, AttachmentMap* attachments);
    // Appends the compact text of the item (CompactJsonWriter's form without the closing line
    // feed): the text of serializeItem, with the item's media-information text in place of
    // the object when it has one.
    static void writeItem(const Foundation::AutoPtr<Item>& item, std::string& out, AttachmentMap* attachments);
    // A new item; null for JSON null.
    static Foundation::AutoPtr<Item> deserializeItem(const Json::Value& in, AttachmentMap* attachments);

    // The media-information object with the index values added to its properties, or null.
    static void serializeMediaInfo(const Foundation::AutoPtr<MediaInfo>& mediaInfo, Json::Value& out,
                                   AttachmentMap* attachments);
    // One element of the media information's "streams": its name, properties and type.
    static void serializeStream(const MediaInfo::Stream& stream, Json::Value& out, AttachmentMap* attachments);
    // A new media information without the index values; null for JSON null.
    static Foundation::AutoPtr<MediaInfo> deserializeMediaInfo(const Json::Value& in, AttachmentMap* attachments);

    // One member per property of the container, in name order; null when there are none.
    static void serializeProperties(const PropertyContainer& container, Json::Value& out, AttachmentMap* attachments);

    static void serializeValue(const Value& value, Json::Value& out, AttachmentMap* attachments);

    // Throws the JSON library's error for a fraction member that is not a 64-bit integer
    // and Poco::SyntaxException for a timestamp text that gives no date.
    static Foundation::Pick<Value> deserializeValue(const Json::Value& json, AttachmentMap* attachments);

    // The item-id object: "loaderId", "serverId" and "properties".
    static void serializeItemId(const ItemId& itemId, Json::Value& out);
    // Throws the JSON library's error for a value that is neither an object nor null, or a
    // member that cannot be read as text.
    static Foundation::Pick<ItemId> deserializeItemId(const Json::Value& in);

    // One member per property, in name order; null when there are none.
    static void serializeProperties(const Foundation::Map<Foundation::String, Value>& properties, Json::Value& out,
                                    AttachmentMap* attachments);
    // Null reads as no properties; throws the JSON library's error for a value that is
    // neither an object nor null.
    static Foundation::Pick<Foundation::Map<Foundation::String, Value>> deserializeProperties(
        const Json::Value& in, AttachmentMap* attachments);

private:
    // keepBytes writes texts as they are, invalid UTF-8 included (the item-id object).
    static void writeValue(const Value& value, Json::Value& out, AttachmentMap* attachments, bool keepBytes);
    static void writeProperties(const Foundation::Map<Foundation::String, Value>& properties, Json::Value& out,
                                AttachmentMap* attachments, bool keepBytes);
    // Appends the compact text that writeValue and CompactJsonWriter give the value; false,
    // with nothing appended, for a buffer (which needs the attachments) or an unknown kind.
    static bool writeValueText(const Value& value, std::string& out);
    // Appends the item's object straight as text; false, with nothing appended, when a
    // property name is not plain ASCII or a value is one that writeValueText leaves out.
    static bool writeItemText(const Item& item, std::string& out);
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
