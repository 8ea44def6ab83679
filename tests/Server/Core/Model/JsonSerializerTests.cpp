/*
 * Checks JsonSerializer one value at a time on the JSON tree itself, without writing or parsing
 * text. Two helpers carry the tests: json turns a Value into a tree and back turns a tree into a
 * Value, both with an optional attachment map. Plain kinds map to plain JSON, while fractions,
 * timestamps and buffers become objects marked by "__type__". A buffer written with a map can be
 * restored only with a map that holds its reference.
 */
#include "Server/Core/Model/JsonSerializer.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Model::JsonSerializer;
using Ombrik::Talveen::Model::Value;

namespace {

Json::Value json(const Value& value, JsonSerializer::AttachmentMap* attachments = nullptr)
{
    Json::Value out;
    JsonSerializer::serializeValue(value, out, attachments);
    return out;
}

Value back(const Json::Value& in, JsonSerializer::AttachmentMap* attachments = nullptr)
{
    return Value(JsonSerializer::deserializeValue(in, attachments));
}

TEST(JsonSerializerTest, PlainKinds)
{
    EXPECT_TRUE(json(Value()).isNull());
    EXPECT_EQ(json(Value(String("abc"))).asString(), "abc");
    // An integer is written as a real, so the reader gets one number type whether or not the value
    // is whole.
    EXPECT_TRUE(json(Value(7)).isDouble());
    EXPECT_EQ(json(Value(7)).asDouble(), 7.0);
    EXPECT_TRUE(json(Value(true)).asBool());

    EXPECT_EQ(back(Json::Value()).type(), Value::eEmpty);
    EXPECT_EQ(back(Json::Value(3)).numberValue(), 3.0);
    EXPECT_EQ(back(Json::Value(2.5)).numberValue(), 2.5);
    EXPECT_EQ(back(Json::Value("x")).stringValue().str(), "x");
    EXPECT_FALSE(back(Json::Value(false)).boolValue());
    EXPECT_EQ(back(Json::Value(false)).type(), Value::eBoolean);
}

TEST(JsonSerializerTest, TypedObjects)
{
    Json::Value fraction = json(Value(std::int64_t(-6000000000LL), std::int64_t(7)));
    EXPECT_EQ(fraction["__type__"].asString(), "fraction");
    // The numerator is beyond the 32-bit range, so a narrowing on either way would change it.
    EXPECT_EQ(fraction["num"].asInt64(), -6000000000LL);
    Value readFraction = back(fraction);
    EXPECT_EQ(readFraction.numerator(), -6000000000LL) << "fractions are read back as 64-bit";
    EXPECT_EQ(readFraction.denominator(), 7);

    // A time in whole seconds, since the date text carries no fraction and the comparison after
    // reading has to be exact.
    Poco::Timestamp when = Poco::Timestamp::fromEpochTime(1766118000);
    Json::Value stamp = json(Value(when));
    EXPECT_EQ(stamp["__type__"].asString(), "timestamp");
    EXPECT_EQ(stamp["value"].asString(), "Fri, 19 Dec 2025 04:20:00 GMT");
    EXPECT_EQ(back(stamp).timestampValue(), when);

    Json::Value bytes = json(Value(Buffer::fromHex("00FF10"), "application/octet-stream"));
    EXPECT_EQ(bytes["__type__"].asString(), "buffer");
    EXPECT_EQ(bytes["mimeType"].asString(), "application/octet-stream");
    EXPECT_EQ(bytes["value"].asString(), "AP8Q");
    Value readBytes = back(bytes);
    EXPECT_EQ(readBytes.bufferValue().toHex().str(), "00FF10");
    EXPECT_EQ(readBytes.mimeType().str(), "application/octet-stream");

    Json::Value unknown(Json::objectValue);
    unknown["__type__"] = "colour";
    EXPECT_EQ(back(unknown).type(), Value::eEmpty);
    // A "__type__" that is not a text is treated like an unknown name and does not throw.
    unknown["__type__"] = 5;
    EXPECT_EQ(back(unknown).type(), Value::eEmpty);
}

TEST(JsonSerializerTest, BuffersAsAttachments)
{
    JsonSerializer::AttachmentMap attachments;
    Json::Value bytes = json(Value(Buffer::fromHex("0102"), "image/png"), &attachments);
    EXPECT_FALSE(bytes.isMember("value"));
    std::string reference = bytes["reference"].asString();
    // A UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(reference.size(), 36u);
    // ASSERT, because the next line reads the bytes through this entry.
    ASSERT_TRUE(attachments.contains(reference));
    EXPECT_EQ(back(bytes, &attachments).bufferValue().toHex().str(), "0102");

    JsonSerializer::AttachmentMap none;
    // A reference the map does not hold still gives a buffer, just one without bytes, so the
    // reader can tell it from an empty value.
    Value missing = back(bytes, &none);
    EXPECT_EQ(missing.type(), Value::eBuffer);
    EXPECT_EQ(missing.bufferValue().getSize(), 0u);
}

TEST(JsonSerializerTest, UnreadableTypedObjectsThrow)
{
    Json::Value stamp(Json::objectValue);
    stamp["__type__"] = "timestamp";
    stamp["value"] = "not a date";
    // A known type with unreadable content throws, unlike an unknown type, which reads as empty.
    EXPECT_THROW(back(stamp), Poco::SyntaxException);

    Json::Value fraction(Json::objectValue);
    fraction["__type__"] = "fraction";
    fraction["num"] = "one";
    fraction["den"] = 2;
    // The text "one" fails in the number conversion of the JSON library, so the test asks for the
    // common base class and not for a Poco exception.
    EXPECT_THROW(back(fraction), std::exception);
}

} // namespace
