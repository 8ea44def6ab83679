#include "Server/Core/Korvellink/Message.h"

#include "Server/Core/Korvellink/Bytes.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/UUIDGenerator.h>

#include <json/reader.h>

namespace Ombrik::Korvellink {

Message::Message()
    : id(Poco::UUIDGenerator::defaultGenerator().createOne().toString())
{
}

Message::Message(const Foundation::String& urn, const Json::Value& value)
    : serviceUrn(urn)
{
    setBody(value);
}

Json::Value Message::body() const
{
    Json::Value value;
    Json::Reader reader;
    const std::string_view text = Bytes::of(bodyText);
    reader.parse(text.data(), text.data() + text.size(), value, true);
    return value;
}

void Message::setBody(const Json::Value& value)
{
    bodyText = Foundation::CompactJsonWriter::write(value);
}

} // namespace Ombrik::Korvellink
