#pragma once

#include "Server/Core/Model/Value.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

namespace Ombrik {
namespace Talveen {
namespace Model {

class ItemId;

// The JSON form of values. Buffers are written inline in Base64, or, given an attachment
// map, as a reference to an entry of the map.
class JsonSerializer
{
public:
    typedef Foundation::Map<Foundation::String, Foundation::Buffer> AttachmentMap;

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
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
