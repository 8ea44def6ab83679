/*
 * Converts item ids and property maps to JSON objects and back. Writing a map ends in
 * writeProperties, whose flag decides whether invalid UTF-8 is kept, as ids need, or replaced;
 * each value then goes through writeValue. Reading an id uses the same deserializeProperties as
 * reading other property maps.
 */
#include "Server/Core/Model/JsonSerializer.h"

#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Model/ValidUtf8.h"

namespace Ombrik {
namespace Talveen {
namespace Model {

using Foundation::Map;
using Foundation::Pick;
using Foundation::String;

void JsonSerializer::serializeItemId(const ItemId& itemId, Json::Value& out)
{
    out = Json::Value();
    out["loaderId"] = itemId.getLoaderId().str();
    out["serverId"] = itemId.getServerId().str();
    // Without an attachment map a buffer stands inline in Base64, so the object describes the id
    // completely by itself.
    writeProperties(itemId.getPropertyMap(), out["properties"], nullptr, true);
}

Pick<ItemId> JsonSerializer::deserializeItemId(const Json::Value& in)
{
    // Missing members read as empty texts, so null gives the empty id.
    const String serverId = in.get("serverId", "").asString();
    const String loaderId = in.get("loaderId", "").asString();
    ItemId itemId(loaderId, serverId);
    deserializeProperties(in.get("properties", Json::Value()), nullptr).apply(itemId.getPropertyMap());
    return Pick<ItemId>(itemId);
}

void JsonSerializer::serializeProperties(const Map<String, Value>& properties, Json::Value& out,
                                         AttachmentMap* attachments)
{
    writeProperties(properties, out, attachments, false);
}

void JsonSerializer::writeProperties(const Map<String, Value>& properties, Json::Value& out,
                                     AttachmentMap* attachments, bool keepBytes)
{
    out = Json::Value();
    // Names that differ only in invalid bytes can coincide once replaced; the later value then
    // takes the place of the earlier one.
    for (const auto& [name, value] : properties)
        writeValue(value, out[keepBytes ? name.str() : validUtf8(name.str())], attachments, keepBytes);
}

Pick<Map<String, Value>> JsonSerializer::deserializeProperties(const Json::Value& in, AttachmentMap* attachments)
{
    Map<String, Value> properties;
    // A single value that cannot be read ends the whole call with its exception; no partial map is
    // returned.
    for (const std::string& name : in.getMemberNames())
        (*properties)[String(name)] = Value(deserializeValue(in[name], attachments));
    return Pick<Map<String, Value>>(properties);
}

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
