// The JSON form of items and media information against texts written by hand.
#include "Server/Core/Model/Item.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Model/JsonSerializer.h"
#include "Server/Core/Model/MediaInfo.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <regex>
#include <string>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::CompactJsonWriter;
using Ombrik::Foundation::Map;
using Ombrik::Foundation::String;
using namespace Ombrik::Talveen::Model;

namespace {

// Cuts the line end off the written document, so the expected texts can be given without it.
std::string textOf(const Json::Value& value)
{
    std::string text = CompactJsonWriter::write(value).str();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. A text that does not parse fails the test and is shown in the message.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value, false)) << text;
    return value;
}

// Passes no attachment map, so a buffer appears in the text itself as Base64.
std::string writeValue(const Value& value)
{
    Json::Value out;
    JsonSerializer::serializeValue(value, out, nullptr);
    return textOf(out);
}

// With a map, the bytes of a buffer are looked up there by reference; without one they are decoded
// from "value".
Value readValue(const std::string& text, JsonSerializer::AttachmentMap* attachments = nullptr)
{
    return Value(JsonSerializer::deserializeValue(parse(text), attachments));
}

// The index values of a media information whose only named source is "Name": "Clip".
const char* const kIndexOfClip = R"("IDX_Album":"","IDX_AlbumArtist":"","IDX_Artist":"","IDX_Genre":"",)"
                                 R"("IDX_Name":"clip","IDX_ShowName":"","IDX_ShowSeason":"","IDX_Year":"")";

// Fills each part of an item that the JSON form can show, including an original id that differs
// from the current one in its properties. The audio stream is left without properties to show how
// an empty map is written.
AutoPtr<Item> richItem()
{
    AutoPtr<Item> item(new Item);
    ItemId id("FileSystemLoader", "srv");
    id.setProperty("Share", Value("s1"));
    id.setProperty("RelativePath", Value("a.mkv"));
    item->setItemId(id);
    ItemId original("FileSystemLoader", "srv");
    original.setProperty("Share", Value("s0"));
    item->setOriginalItemId(original);
    item->setOriginalResourceHash("abc");
    item->setItemClass("FileSystemLoader:VideoFile");
    item->setProperty("Name", Value("Clip"));
    item->setProperty("Size", Value(1234));

    AutoPtr<MediaInfo> info(new MediaInfo);
    info->getParsingErrors().insert("Failed to parse file.");
    info->setProperty("Name", Value("Clip"));
    info->setProperty("Duration", Value(2.5));
    // A stored index key that must lose: the written text has "clip", derived from the name, in
    // place of "stored".
    info->setProperty("IDX_Name", Value("stored"));
    info->setResourceHash("h");
    AutoPtr<MediaInfo::Stream> video(new MediaInfo::Stream(1, "video_0"));
    video->setProperty("Width", Value(640));
    info->addStream(video);
    info->addStream(AutoPtr<MediaInfo::Stream>(new MediaInfo::Stream(2, "audio_0")));
    item->setMediaInfo(info);
    return item;
}

} // namespace

TEST(JsonFormTest, ItemsAndMediaInformationAsWritten)
{
    Json::Value out(Json::objectValue);
    // The output is not empty on entry; the expected text lacks this member, so serializeItem has
    // to replace what it is given.
    out["stale"] = 1;
    JsonSerializer::serializeItem(richItem(), out, nullptr);
    // Members appear in the byte order of their names, not in the order they were set:
    // RelativePath was set after Share but stands before it. The streams keep the order in which
    // they were added. Both ids are strings that hold JSON text, and the whole number 640 is
    // written as a real, 640.0.
    EXPECT_EQ(std::string(R"({"itemClass":"FileSystemLoader:VideoFile",)"
                          R"("itemId":"{\"loaderId\":\"FileSystemLoader\",\"properties\":{\"RelativePath\":\"a.mkv\",)"
                          R"(\"Share\":\"s1\"},\"serverId\":\"srv\"}",)"
                          R"("mediaInfo":{"errors":["Failed to parse file."],"mediaInfoType":0,)"
                          R"("properties":{"Duration":2.5,)") +
                  kIndexOfClip +
                  R"(,"Name":"Clip"},"resourceHash":"h",)"
                  R"("streams":[{"name":"video_0","properties":{"Width":640.0},"type":1},)"
                  R"({"name":"audio_0","properties":null,"type":2}]},)"
                  R"("originalItemId":"{\"loaderId\":\"FileSystemLoader\",\"properties\":{\"Share\":\"s0\"},)"
                  R"(\"serverId\":\"srv\"}",)"
                  R"("originalResourceHash":"abc","properties":{"Name":"Clip","Size":1234.0}})",
              textOf(out));

    // A bare item: no original id or hash, no properties, no media information.
    JsonSerializer::serializeItem(AutoPtr<Item>(new Item), out, nullptr);
    // An empty original id and hash leave their members out altogether, whereas empty properties
    // and missing media information are written as null.
    EXPECT_EQ(R"({"itemClass":"","itemId":"{\"loaderId\":\"\",\"properties\":null,\"serverId\":\"\"}",)"
              R"("mediaInfo":null,"properties":null})",
              textOf(out));
    // A null pointer gives a JSON null and wipes the object left in out by the call before.
    JsonSerializer::serializeItem(AutoPtr<Item>(), out, nullptr);
    EXPECT_EQ("null", textOf(out));

    AutoPtr<MediaInfo> bare(new MediaInfo);
    bare->setMediaInfoType(3);
    JsonSerializer::serializeMediaInfo(bare, out, nullptr);
    // The index keys are written even when no property feeds them, each with an empty text.
    // Without parsing errors there is no "errors" member, and without streams the list is null,
    // not an empty array.
    EXPECT_EQ(R"({"mediaInfoType":3,"properties":{"IDX_Album":"","IDX_AlbumArtist":"","IDX_Artist":"","IDX_Genre":"",)"
              R"("IDX_Name":"","IDX_ShowName":"","IDX_ShowSeason":"","IDX_Year":""},"resourceHash":"","streams":null})",
              textOf(out));
    JsonSerializer::serializeMediaInfo(AutoPtr<MediaInfo>(), out, nullptr);
    EXPECT_EQ("null", textOf(out));

    // A file name that is not UTF-8: the item-id object keeps its bytes (its string form finds
    // the file again), the JSON form that clients get has U+FFFD in their place.
    AutoPtr<Item> latin1(new Item);
    ItemId id("L", "s");
    id.setProperty("RelativePath", Value("caf\xE9"));
    latin1->setItemId(id);
    latin1->setProperty("Name", Value("caf\xE9"));
    Json::Value idObject;
    JsonSerializer::serializeItemId(id, idObject);
    EXPECT_EQ("caf\xE9", idObject["properties"]["RelativePath"].asString());
    JsonSerializer::serializeItem(latin1, out, nullptr);
    // The replacement bytes stand in ordinary literals between the raw ones, because a raw literal
    // would keep the backslashes as text.
    EXPECT_EQ(R"({"itemClass":"","itemId":"{\"loaderId\":\"L\",\"properties\":{\"RelativePath\":\"caf)"
              "\xEF\xBF\xBD"
              R"(\"},\"serverId\":\"s\"}","mediaInfo":null,"properties":{"Name":"caf)"
              "\xEF\xBF\xBD"
              R"("}})",
              textOf(out));
}

TEST(JsonFormTest, ItemsReadBackWithoutTheIndexValues)
{
    const AutoPtr<Item> source = richItem();
    Json::Value json;
    JsonSerializer::serializeItem(source, json, nullptr);
    // Goes through the written text and the parser rather than the tree alone, so numbers and
    // escapes are read as a receiver of the text would read them.
    const AutoPtr<Item> item = JsonSerializer::deserializeItem(parse(textOf(json)), nullptr);
    ASSERT_TRUE(item);
    EXPECT_EQ(source->getItemId(), item->getItemId());
    EXPECT_EQ(source->getOriginalItemId(), item->getOriginalItemId());
    EXPECT_EQ("abc", item->getOriginalResourceHash());
    EXPECT_EQ("FileSystemLoader:VideoFile", item->getItemClass());
    EXPECT_EQ(source->getPropertyMap(), item->getPropertyMap());
    const AutoPtr<MediaInfo> info = item->getMediaInfo();
    ASSERT_TRUE(info);
    // The source holds three properties, Name, Duration and IDX_Name; just the first two come
    // back.
    EXPECT_EQ(2u, info->getPropertyMap().size()) << "the index keys are derived, never read";
    EXPECT_FALSE(info->hasProperty("IDX_Name"));
    EXPECT_EQ(2.5, info->getDuration());
    EXPECT_EQ(source->getMediaInfo()->getParsingErrors(), info->getParsingErrors());
    EXPECT_EQ("h", info->getResourceHash());
    // ASSERT, since the lines below index into the list and would read past its end if streams
    // were lost.
    ASSERT_EQ(2u, info->getStreams().size());
    EXPECT_EQ("video_0", info->getStreams()[0]->getName());
    EXPECT_EQ(1, info->getStreams()[0]->getType());
    // Reading links the stream back to its media information; the raw pointers are compared to
    // show that it is the same object and not an equal one.
    EXPECT_EQ(info.get(), info->getStreams()[0]->getParent().get());
    EXPECT_EQ(640, info->getStreams()[0]->getProperty("Width", Value::empty()).toInt());

    // Hand-written texts: missing members give the defaults.
    const AutoPtr<Item> sparse =
        JsonSerializer::deserializeItem(parse(R"({"itemClass":5,"mediaInfo":{"streams":[{}],"mediaInfoType":2.7}})"),
                                        nullptr);
    ASSERT_TRUE(sparse);
    EXPECT_TRUE(sparse->getItemId().isEmpty());
    EXPECT_TRUE(sparse->getOriginalItemId().isEmpty());
    EXPECT_TRUE(sparse->getOriginalResourceHash().isEmpty());
    EXPECT_EQ("5", sparse->getItemClass()) << "numbers read as text";
    ASSERT_TRUE(sparse->getMediaInfo());
    // A real number is cut to an integer, not rounded: 2.7 gives 2.
    EXPECT_EQ(2, sparse->getMediaInfo()->getMediaInfoType());
    ASSERT_EQ(1u, sparse->getMediaInfo()->getStreams().size());
    // An empty stream object still counts as a stream, with type 0 and an empty name.
    EXPECT_EQ(0, sparse->getMediaInfo()->getStreams()[0]->getType());
    EXPECT_TRUE(sparse->getMediaInfo()->getStreams()[0]->getName().isEmpty());

    // The reverse of writing a null pointer: a JSON null gives no object, not an empty one.
    EXPECT_TRUE(JsonSerializer::deserializeItem(Json::Value(), nullptr).isNull());
    EXPECT_TRUE(JsonSerializer::deserializeMediaInfo(Json::Value(), nullptr).isNull());
    // A string that cannot be parsed as an id gives an empty id and no error, so the rest of the
    // item can still be read. An item id that is not a text at all does throw.
    const AutoPtr<Item> badId = JsonSerializer::deserializeItem(parse(R"({"itemId":"not an id"})"), nullptr);
    EXPECT_TRUE(badId->getItemId().isEmpty());
}

TEST(JsonFormTest, EveryValueKind)
{
    // Rows 7, 8 and 9 are read again by index further down, so a new row belongs at the end or
    // those indexes have to move with it.
    const struct
    {
        const char* name;
        Value value;
        std::string text;
    } cases[] = {
        {"empty", Value(), "null"},
        {"string", Value("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
        {"string up to its NUL", Value(String(std::string("ab\0cd", 5))), R"("ab")"},
        {"invalid UTF-8, each byte as U+FFFD", Value(String("caf\xE9 x\xE2\x82")),
         "\"caf\xEF\xBF\xBD x\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"whole number", Value(5), "5.0"},
        {"real", Value(0.1), "0.10000000000000001"},
        {"boolean", Value(false), "false"},
        {"fraction", Value(std::int64_t(1), std::int64_t(3)), R"({"__type__":"fraction","den":3,"num":1})"},
        {"timestamp without zero-padded day", Value(Poco::Timestamp(1764908400LL * 1000000 + 500000)),
         R"({"__type__":"timestamp","value":"Fri, 5 Dec 2025 04:20:00 GMT"})"},
        {"buffer in Base64 with CR LF after 72 characters", Value(Buffer::fromHex([] {
             // Gives the 60 bytes 00 to 3B, which make 80 Base64 characters. The first 54 bytes
             // fill the 72 characters of the first line, and the last 6 bytes give the 8
             // characters after the break. As 60 is divisible by 3, there is no padding.
             std::string hex;
             for (int i = 0; i < 60; ++i)
                 hex += "0123456789ABCDEF"[i >> 4], hex += "0123456789ABCDEF"[i & 15];
             return hex;
         }()), "application/octet-stream"),
         R"({"__type__":"buffer","mimeType":"application/octet-stream","value":)"
         R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\r\nNjc4OTo7"})"},
        {"buffer without a MIME type", Value(Buffer::fromHex("00FF10"), ""),
         R"({"__type__":"buffer","mimeType":"","value":"AP8Q"})"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.text, writeValue(c.value)) << c.name;
        // The same value is written once more over an object with a member of its own, which must
        // not survive, even for kinds that are objects themselves.
        Json::Value reused = parse(R"({"old":1})");
        JsonSerializer::serializeValue(c.value, reused, nullptr);
        EXPECT_EQ(c.text, textOf(reused)) << c.name << ": a reused output keeps nothing";
    }

    // Reading back: the timestamp loses its sub-second part, Base64 line breaks are skipped.
    EXPECT_EQ(Poco::Timestamp(1764908400LL * 1000000), readValue(writeValue(cases[8].value)).timestampValue());
    // The text of row 9 holds the line break as the JSON escapes \r\n, which the parser turns into
    // real characters before the Base64 is decoded.
    EXPECT_EQ(cases[9].value, readValue(cases[9].text));
    EXPECT_EQ(Value(std::int64_t(1), std::int64_t(3)), readValue(cases[7].text));

    // Texts that writing does not produce in this form, or that lack a part. An object without a
    // known "__type__" reads as the empty value instead of failing, and a fraction without its
    // numbers reads as 0/0. The numerator -6000000000 does not fit into 32 bits. The time 13:05:09
    // +0100 is stored as 12:05:09 UTC.
    const struct
    {
        const char* text;
        Value value;
    } reads[] = {
        {"5", Value(5)},
        {"5.0", Value(5)},
        {"-7", Value(-7)},
        {"true", Value(true)},
        {R"("t")", Value("t")},
        {"null", Value()},
        {"{}", Value()},
        {R"({"__type__":"colour","value":1})", Value()},
        {R"({"__type__":7})", Value()},
        {R"({"__type__":"fraction"})", Value(std::int64_t(0), std::int64_t(0))},
        {R"({"__type__":"fraction","num":-6000000000,"den":7})", Value(std::int64_t(-6000000000LL), std::int64_t(7))},
        {R"({"__type__":"timestamp","value":"Sat, 20 Dec 2025 13:05:09 +0100"})",
         Value(Poco::Timestamp(1766232309LL * 1000000))},
    };
    for (const auto& r : reads)
        EXPECT_EQ(r.value, readValue(r.text)) << r.text;
    // Checks the kind by itself, so that a boolean is seen to stay a boolean and not to become the
    // number 1.
    EXPECT_EQ(Value::eBoolean, readValue("true").type());
}

TEST(JsonFormTest, BuffersAsAttachmentsOfTheMessage)
{
    JsonSerializer::AttachmentMap attachments;
    AutoPtr<MediaInfo> info(new MediaInfo);
    info->setProperty("Snapshot", Value(Buffer::fromHex("FFD8FFD9"), "image/jpeg"));
    info->setProperty("Artwork", Value(Buffer::fromHex("89504E47"), "image/png"));
    Json::Value out;
    // With a map given, the bytes go into the map under a new key, and the JSON keeps just that
    // key as "reference".
    JsonSerializer::serializeMediaInfo(info, out, &attachments);
    const Json::Value& snapshot = out["properties"]["Snapshot"];
    // The full list of names also shows that "value" is absent, so the bytes are not sent twice.
    EXPECT_EQ((std::vector<std::string>{"__type__", "mimeType", "reference"}), snapshot.getMemberNames());
    EXPECT_EQ("buffer", snapshot["__type__"].asString());
    EXPECT_EQ("image/jpeg", snapshot["mimeType"].asString());
    // Static, so the pattern is compiled once; it accepts lower-case hex digits only.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const std::string first = snapshot["reference"].asString();
    const std::string second = out["properties"]["Artwork"]["reference"].asString();
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    // Two buffers of one message need different keys, or the second would replace the first in the
    // map.
    EXPECT_NE(first, second);
    ASSERT_EQ(2u, attachments.size());
    EXPECT_EQ("FFD8FFD9", attachments.at(first).toHex());

    // The same map has to be passed for reading, since the JSON alone no longer holds the bytes.
    // The property maps can be equal because the index keys that were written are skipped on
    // reading.
    const AutoPtr<MediaInfo> back = JsonSerializer::deserializeMediaInfo(out, &attachments);
    EXPECT_EQ(info->getPropertyMap(), back->getPropertyMap());

    // A reference the map lacks gives an empty buffer with the MIME type; "value" is ignored
    // with a map, "reference" without one.
    JsonSerializer::AttachmentMap none;
    const Value missing = readValue(R"({"__type__":"buffer","mimeType":"image/png","reference":"x","value":"AP8Q"})",
                                    &none);
    EXPECT_EQ(Value::eBuffer, missing.type());
    EXPECT_EQ("image/png", missing.mimeType());
    EXPECT_EQ(0u, missing.bufferValue().getSize());
    // AP8Q stands for the 6-bit values 0, 15, 60 and 16, which join to the bytes 00 FF 10.
    EXPECT_EQ("00FF10", readValue(R"({"__type__":"buffer","reference":"x","value":"AP8Q"})").bufferValue().toHex());
}

// Wrong JSON types are not caught on the way: the exception of the JSON library leaves
// deserializeItem unchanged. The expected texts are the library's own wording, so a library
// release that words them differently breaks this test without any change in the serializer.
TEST(JsonFormTest, ErrorsOfTheJsonLibraryReachTheCaller)
{
    const struct
    {
        const char* what;
        const char* text;
        // A std::string, so that the comparison with what() goes by content; two plain character
        // pointers would be compared by address.
        std::string error;
    } cases[] = {
        {"a value that is an array", R"({"properties":{"P":[1]}})",
         "in Json::Value::find(begin, end): requires objectValue or nullValue"},
        {"properties that are not an object", R"({"properties":"x"})",
         "in Json::Value::getMemberNames(), value must be objectValue"},
        {"an object for a text", R"({"itemClass":{}})", "Type is not convertible to string"},
        {"an array for the item id", R"({"itemId":[]})", "Type is not convertible to string"},
        {"a text for an integer", R"({"mediaInfo":{"mediaInfoType":"3"}})", "Value is not convertible to Int."},
        {"a text for a stream type", R"({"mediaInfo":{"streams":[{"type":"1"}]}})",
         "Value is not convertible to Int."},
        {"a stream that is not an object", R"({"mediaInfo":{"streams":[1]}})",
         "in Json::Value::find(begin, end): requires objectValue or nullValue"},
    };
    for (const auto& c : cases)
    {
        try
        {
            JsonSerializer::deserializeItem(parse(c.text), nullptr);
            // Records the failure without leaving the function, so the remaining rows still run.
            ADD_FAILURE() << c.what << ": no error";
        }
        catch (const std::exception& exc)
        {
            EXPECT_EQ(c.error, exc.what()) << c.what;
        }
    }

    // A missing "value" acts like an empty one. The last row is well formed as a date, but day 45
    // is out of range, and that is reported as a syntax error as well.
    const struct
    {
        const char* text;
        const char* message;
    } stamps[] = {
        {R"({"__type__":"timestamp"})", "Empty string."},
        {R"({"__type__":"timestamp","value":""})", "Empty string."},
        {R"({"__type__":"timestamp","value":"Fri, 45 Dec 2025 04:20:00 GMT"})", "date/time component out of range"},
    };
    for (const auto& s : stamps)
    {
        try
        {
            readValue(s.text);
            ADD_FAILURE() << s.text << ": no error";
        }
        catch (const Poco::SyntaxException& exc)
        {
            // message() gives the text without the name of the exception class, and as a
            // std::string it is compared by content.
            EXPECT_EQ(s.message, exc.message()) << s.text;
        }
    }
}
