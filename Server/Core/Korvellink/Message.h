#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

namespace Ombrik::Korvellink {

// One session-protocol message. A plain value: it crosses threads only as a copy, and copies
// share attachment bytes copy-on-write.
class Message {
public:
    // A message with a new UUID as its id.
    Message();
    // A service message: empty id and inReplyTo, the value written as compact JSON.
    Message(const Foundation::String& serviceUrn, const Json::Value& body);
    Message(const Message& other) = default;
    Message& operator=(const Message& other) = default;
    Message(Message&& other) = default;
    Message& operator=(Message&& other) = default;
    ~Message() = default;

    // The body parsed as JSON; null for an empty text and for one past the bounds of
    // Foundation::BoundedJsonReader; never fails.
    Json::Value body() const;
    void setBody(const Json::Value& body);

    Foundation::String id;
    Foundation::String inReplyTo;
    Foundation::String serviceUrn;
    Foundation::String bodyText;
    Foundation::Map<Foundation::String, Foundation::Buffer> attachments;
};

} // namespace Ombrik::Korvellink
