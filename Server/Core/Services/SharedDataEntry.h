#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Timestamp.h>

#include <json/value.h>

#include <memory>

namespace Ombrik::Talveen::Model {

// One small record that a client keeps on the server for its user: the client's time, a type,
// optionally an item id, a data version, text, bytes and the types of entry it cancels. The
// server compares item ids for equality only and never reads the rest. A copyable value;
// copies share nothing.
class SharedDataEntry
{
public:
    using Bytes = Foundation::Vector<unsigned char>;
    using Attachments = Foundation::Map<Foundation::String, Foundation::Buffer>;

    SharedDataEntry() = default;
    SharedDataEntry(const SharedDataEntry& other);
    SharedDataEntry& operator=(const SharedDataEntry& other);
    SharedDataEntry(SharedDataEntry&& other) noexcept;
    SharedDataEntry& operator=(SharedDataEntry&& other) noexcept;

    // Fills the entry from its JSON form. "binaryDataReference" names an attachment of the
    // message; without attachments (or without that one) the binary data is present and
    // empty. Base64 "binaryData" wins over a reference. A member of the wrong JSON type
    // throws the JSON library's exception, malformed Base64 Poco::DataFormatException.
    void fromJson(const Json::Value& json, const Attachments* attachments);
    // Writes the JSON form; binary data goes into a new attachment of the set when one is
    // given, else in Base64.
    void toJson(Json::Value& json, Attachments* attachments) const;

    Foundation::String userId;
    Foundation::String clientId;
    Poco::Timestamp timestamp{0};
    int type = 0;
    std::unique_ptr<Foundation::String> itemId;
    int dataVersion = 0;
    std::unique_ptr<Foundation::String> stringData;
    std::unique_ptr<Bytes> binaryData;
    Foundation::Vector<int> typesToRemove;
};

} // namespace Ombrik::Talveen::Model
