/*
 * Copies and moves shared entries and converts them to and from JSON. Optional parts sit behind
 * unique_ptr, where null means absent and an empty value is still a value; copying clones them.
 * Binary data travels either inline as base64 or as an attachment that the JSON names. For the
 * second way, the attachments filled by toJson must reach fromJson together with the JSON, or the
 * data comes back empty.
 */
#include "Server/Core/Services/SharedDataEntry.h"

#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#include <json/value.h>

namespace Ombrik::Talveen::Model {

using Foundation::Buffer;
using Foundation::String;

namespace {

template <class T>
std::unique_ptr<T> copied(const std::unique_ptr<T>& value)
{
    return value ? std::make_unique<T>(*value) : nullptr;
}

} // namespace

SharedDataEntry::SharedDataEntry(const SharedDataEntry& other)
    : userId(other.userId), clientId(other.clientId), timestamp(other.timestamp), type(other.type),
      itemId(copied(other.itemId)), dataVersion(other.dataVersion), stringData(copied(other.stringData)),
      binaryData(copied(other.binaryData)), typesToRemove(other.typesToRemove)
{
}

// The list is swapped: the container handles copy when moved.
SharedDataEntry::SharedDataEntry(SharedDataEntry&& other) noexcept
    : userId(std::move(other.userId)), clientId(std::move(other.clientId)), timestamp(other.timestamp),
      type(other.type), itemId(std::move(other.itemId)), dataVersion(other.dataVersion),
      stringData(std::move(other.stringData)), binaryData(std::move(other.binaryData))
{
    // This entry's own list is still empty here, so the swap leaves other with an empty one.
    typesToRemove.swap(other.typesToRemove);
}

SharedDataEntry& SharedDataEntry::operator=(SharedDataEntry&& other) noexcept
{
    userId = std::move(other.userId);
    clientId = std::move(other.clientId);
    timestamp = other.timestamp;
    type = other.type;
    itemId = std::move(other.itemId);
    dataVersion = other.dataVersion;
    stringData = std::move(other.stringData);
    binaryData = std::move(other.binaryData);
    // The source takes over this entry's old list, which lives until the source is changed or
    // destroyed.
    typesToRemove.swap(other.typesToRemove);
    return *this;
}

SharedDataEntry& SharedDataEntry::operator=(const SharedDataEntry& other)
{
    if (this != &other)
    {
        // Copying may throw but the move may not, so a failed copy leaves this entry as it was.
        SharedDataEntry copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// A missing key reads as null, which makes userId empty and type 0. Fields are replaced one after
// another, so an exception from a later one leaves the earlier ones already changed.
void SharedDataEntry::fromJson(const Json::Value& json, const Attachments* attachments)
{
    if (!json.isObject())
        throw Poco::DataFormatException("A shared entry is not an object");
    userId = json["userId"].asString();
    clientId = json["clientId"].asString();
    const Json::Int64 microseconds = json["timestamp"].asInt64();
    // Written back as an unsigned number, so a time before 1970 would not read back.
    if (microseconds < 0)
        throw Poco::DataFormatException("A shared entry's timestamp is negative");
    timestamp = Poco::Timestamp(microseconds);
    type = json["type"].asInt();
    const Json::Value& item = json["itemId"];
    itemId = item.isNull() ? nullptr : std::make_unique<String>(item.asString());
    dataVersion = json["dataVersion"].asInt();
    const Json::Value& text = json["stringData"];
    stringData = text.isNull() ? nullptr : std::make_unique<String>(text.asString());

    binaryData.reset();
    const Json::Value& reference = json["binaryDataReference"];
    if (!reference.isNull())
    {
        // Data whose attachment is not found becomes empty rather than null. Inline base64 is read
        // afterwards and replaces it when both keys are present.
        binaryData = std::make_unique<Bytes>();
        const String name(reference.asString());
        if (attachments && attachments->contains(name))
            *binaryData = attachments->at(name).getBytes();
    }
    const Json::Value& base64 = json["binaryData"];
    if (!base64.isNull())
        binaryData = std::make_unique<Bytes>(Buffer::fromBase64(String(base64.asString())).getBytes());

    typesToRemove->clear();
    const Json::Value& types = json["typesToRemove"];
    if (!types.isNull())
    {
        if (!types.isArray())
            throw Poco::DataFormatException("A shared entry's typesToRemove is not an array");
        for (const Json::Value& removed : types)
            typesToRemove->push_back(removed.asInt());
    }
}

// An absent part writes no key and removes none, so json has to arrive without keys from another
// entry.
void SharedDataEntry::toJson(Json::Value& json, Attachments* attachments) const
{
    json["userId"] = userId.str();
    json["clientId"] = clientId.str();
    json["timestamp"] = static_cast<Json::UInt64>(timestamp.epochMicroseconds());
    json["type"] = type;
    if (itemId)
        json["itemId"] = itemId->str();
    json["dataVersion"] = dataVersion;
    if (stringData)
        json["stringData"] = stringData->str();
    if (binaryData)
    {
        const Buffer buffer = Buffer::fromRange((*binaryData)->data(), (*binaryData)->data() + binaryData->size());
        if (attachments)
        {
            // Each call draws a new UUID, so several entries can share one attachment map. Writing
            // the same entry twice adds two attachments.
            const String name(Poco::UUIDGenerator::defaultGenerator().createOne().toString());
            (*attachments)->emplace(name, buffer);
            json["binaryDataReference"] = name.str();
        }
        else
        {
            json["binaryData"] = buffer.toBase64().str();
        }
    }
    // An empty list is left out, and fromJson turns the missing key back into an empty list.
    if (!typesToRemove.isEmpty())
    {
        Json::Value types(Json::arrayValue);
        for (int removed : typesToRemove)
            types.append(removed);
        json["typesToRemove"] = types;
    }
}

} // namespace Ombrik::Talveen::Model
