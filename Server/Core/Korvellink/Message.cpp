#include "Server/Core/Korvellink/Message.h"

#include "Server/Core/Korvellink/Bytes.h"
#include "Server/Foundation/BoundedJsonReader.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/UUIDGenerator.h>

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
    // A body past the value or nesting bounds reads as null, as one that is not JSON does.
    Json::Value value;
    const std::string_view text = Bytes::of(bodyText);
    Foundation::BoundedJsonReader::parse(text.data(), text.data() + text.size(), value);
    return value;
}

void Message::setBody(const Json::Value& value)
{
    bodyText = Foundation::CompactJsonWriter::write(value);
}

} // namespace Ombrik::Korvellink
