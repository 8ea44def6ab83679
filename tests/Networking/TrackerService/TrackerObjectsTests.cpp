/*
 * Checks how the objects sent to the tracker turn into JSON and back: the server state, its
 * addresses and its optional public properties. One direction serializes an object and compares
 * the compact text, in which members stand in sorted order; the other parses a text and hands it
 * to deserialize, which reports a missing or wrongly typed member by returning false. Round trips
 * are compared as text too, so a value that changes its form on the way shows up.
 */
#include "Networking/TrackerService/AddressAndPort.h"
#include "Networking/TrackerService/ServerState.h"
#include "Server/Foundation/CompactJsonWriter.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <string>

using namespace Ombrik::Talveen::Networking::TrackerService;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::CompactJsonWriter;
using Ombrik::Foundation::String;

namespace {

// Uses EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
// function that returns one. A malformed text is reported and the value returned all the same.
Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

// Serializes into an empty object. The writer ends its text with a line feed, which is why the
// expected strings do too.
std::string compact(const TrackerSerializableObject& object)
{
    Json::Value value(Json::objectValue);
    EXPECT_TRUE(object.serialize(value));
    return CompactJsonWriter::write(value).str();
}

ServerState state()
{
    ServerState s;
    s.setServerPin(String("1234"));
    s.setServerId(String("server"));
    s.setRemoteId(String("remote"));
    s.setCertificateHash(String("hash"));
    return s;
}

TEST(TrackerObjectsTest, ServerStateInCompactJson)
{
    ServerState s = state();
    EXPECT_EQ("{\"addresses\":[],\"addressesHash\":\"\",\"certificateHash\":\"hash\",\"remoteId\":\"remote\","
              "\"serverId\":\"server\",\"serverPin\":\"1234\"}\n",
              compact(s));

    s.addAddress(new AddressAndPort(Poco::Net::SocketAddress("192.168.1.20", 45633), true));
    s.addAddress(new AddressAndPort(Poco::Net::SocketAddress("10.0.0.1", 1), false));
    // An address with a zone is written in brackets and without the zone, while the IPv6 address
    // on the next line is written without brackets.
    s.addAddress(new AddressAndPort(Poco::Net::SocketAddress(Poco::Net::IPAddress("fe80::1%lo"), 80), true));
    s.addAddress(new AddressAndPort(Poco::Net::SocketAddress(Poco::Net::IPAddress("2001:db8::7"), 443), true));
    EXPECT_EQ("{\"addresses\":[{\"address\":\"192.168.1.20\",\"port\":45633,\"remote\":true},"
              "{\"address\":\"10.0.0.1\",\"port\":1,\"remote\":false},"
              "{\"address\":\"[fe80::1]\",\"port\":80,\"remote\":true},"
              "{\"address\":\"2001:db8::7\",\"port\":443,\"remote\":true}],"
              "\"addressesHash\":\"\",\"certificateHash\":\"hash\",\"remoteId\":\"remote\","
              "\"serverId\":\"server\",\"serverPin\":\"1234\"}\n",
              compact(s));

    // What was written reads back; the bracketed address has lost its zone, so it is written
    // as any address without one.
    ServerState back;
    ASSERT_TRUE(back.deserialize(parseJson(compact(s))));
    std::string expected = compact(s);
    // The 9 is the length of "[fe80::1]" with its brackets.
    expected.replace(expected.find("[fe80::1]"), 9, "fe80::1");
    EXPECT_EQ(expected, compact(back));
    EXPECT_EQ("remote", back.getRemoteId().str());
    // The text read had no publicProperties member, which leaves the pointer null instead of
    // pointing to an empty map.
    EXPECT_EQ(nullptr, back.getPublicProperties().get());
}

TEST(TrackerObjectsTest, ReadingRequiresTheStateMembers)
{
    // The closing brace is left out so that a case can either close the object or add one more
    // member first.
    const std::string full = "{\"serverPin\":\"p\",\"serverId\":\"s\",\"remoteId\":\"r\",\"certificateHash\":\"c\","
                             "\"addresses\":[{\"address\":\"127.0.0.1\",\"port\":8,\"remote\":true}]";
    // The refused rows have a missing certificate hash, a null one, no addresses, an object in
    // place of the address array, an object in place of a string, and an array in place of the
    // whole state. A null member thus counts the same as a missing one.
    const struct
    {
        std::string text;
        bool readable;
    } cases[] = {
        {full + ",\"addressesHash\":\"x\"}", true},
        {full + "}", true}, // no addressesHash: empty
        {"{\"serverPin\":\"p\",\"serverId\":\"s\",\"remoteId\":\"r\",\"addresses\":[]}", false},
        {"{\"serverPin\":\"p\",\"serverId\":\"s\",\"remoteId\":\"r\",\"certificateHash\":null,\"addresses\":[]}", false},
        {"{\"serverPin\":\"p\",\"serverId\":\"s\",\"remoteId\":\"r\",\"certificateHash\":\"c\"}", false},
        {"{\"serverPin\":\"p\",\"serverId\":\"s\",\"remoteId\":\"r\",\"certificateHash\":\"c\",\"addresses\":{}}", false},
        {"{\"serverPin\":{},\"serverId\":\"s\",\"remoteId\":\"r\",\"certificateHash\":\"c\",\"addresses\":[]}", false},
        {"[1]", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        ServerState s;
        EXPECT_EQ(c.readable, s.deserialize(parseJson(c.text)));
    }
    ServerState s;
    ASSERT_TRUE(s.deserialize(parseJson(full + "}")));
    EXPECT_TRUE(s.getAddressesHash().isEmpty());
    ASSERT_EQ(1u, s.getAddresses().size());
    // toString joins address and port, so one comparison covers both.
    EXPECT_EQ("127.0.0.1:8", s.getAddresses()->front()->getAddress().toString());
    EXPECT_TRUE(s.getAddresses()->front()->isRemote());
}

TEST(TrackerObjectsTest, AddressesReadOnlyAsNumbers)
{
    // A host name is refused and not looked up. The port has to be a JSON number from 0 to 65535:
    // 0 is accepted, while 70000, -1 and the string "80" are not. The address may come with or
    // without brackets; toString puts IPv6 addresses in brackets either way.
    const struct
    {
        const char* text;
        bool readable;
        const char* address;
    } cases[] = {
        {"{\"address\":\"192.168.0.9\",\"port\":45633,\"remote\":false}", true, "192.168.0.9:45633"},
        {"{\"address\":\"[fe80::2]\",\"port\":80,\"remote\":true}", true, "[fe80::2]:80"},
        {"{\"address\":\"::1\",\"port\":0,\"remote\":true}", true, "[::1]:0"},
        {"{\"address\":\"tracker.example\",\"port\":80,\"remote\":true}", false, ""},
        {"{\"address\":\"10.0.0.1\",\"port\":70000,\"remote\":true}", false, ""},
        {"{\"address\":\"10.0.0.1\",\"port\":-1,\"remote\":true}", false, ""},
        {"{\"address\":\"10.0.0.1\",\"port\":\"80\",\"remote\":true}", false, ""},
        {"{\"address\":7,\"port\":80,\"remote\":true}", false, ""},
        {"{\"address\":\"10.0.0.1\",\"port\":80}", false, ""},
        {"{\"address\":\"10.0.0.1\",\"remote\":true}", false, ""},
        {"{\"address\":\"10.0.0.1\",\"port\":80,\"remote\":\"yes\"}", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        AddressAndPort address;
        // Each row starts from a new object, and the address is compared just for readable rows,
        // because a refused one has no defined result to check.
        ASSERT_EQ(c.readable, address.deserialize(parseJson(c.text)));
        if (c.readable)
        {
            EXPECT_EQ(c.address, address.getAddress().toString());
        }
    }
}

TEST(TrackerObjectsTest, PublicPropertiesReadBackTheSame)
{
    ServerState s;
    ASSERT_TRUE(s.deserialize(parseJson(
        "{\"serverPin\":\"p\",\"serverId\":\"s\",\"remoteId\":\"r\",\"certificateHash\":\"c\",\"addresses\":[],"
        "\"publicProperties\":{\"name\":\"x\",\"count\":2,\"on\":true,\"list\":[1,2.5],\"inner\":{\"k\":\"v\"},"
        "\"gone\":null}}")));
    const AutoPtr<ServerStateProperty>& properties = s.getPublicProperties();
    ASSERT_NE(nullptr, properties.get());
    EXPECT_EQ("publicProperties", properties->name.str());
    // A JSON object becomes a map property, and its members become properties of their own that
    // carry their key as the name.
    auto* map = dynamic_cast<MapServerStateProperty*>(properties.get());
    ASSERT_NE(nullptr, map);
    // at() throws if the key is missing and the cast to a reference throws if the type is another,
    // so either mistake fails the test instead of reading a wrong object.
    EXPECT_EQ("x", dynamic_cast<StringServerStateProperty&>(*map->value.at(String("name"))).value.str());
    // Numbers are kept as doubles whether or not the text had a decimal point.
    EXPECT_EQ(2.0, dynamic_cast<DoubleServerStateProperty&>(*map->value.at(String("count"))).value);
    EXPECT_TRUE(dynamic_cast<BoolServerStateProperty&>(*map->value.at(String("on"))).value);
    EXPECT_EQ(2u, dynamic_cast<VectorServerStateProperty&>(*map->value.at(String("list"))).value.size());
    EXPECT_EQ("inner", map->value.at(String("inner"))->name.str());

    Json::Value out(Json::objectValue);
    ASSERT_TRUE(s.serialize(out));
    // The integers 2 and 1 come back as 2.0 and 1.0 for that reason. The null member "gone" is
    // left out, unlike a null in a vector.
    EXPECT_EQ("{\"count\":2.0,\"inner\":{\"k\":\"v\"},\"list\":[1.0,2.5],\"name\":\"x\",\"on\":true}\n",
              CompactJsonWriter::write(out["publicProperties"]).str());

    // A null element of a vector stays as an empty entry and is written as null.
    ServerState withNull;
    // Here publicProperties is an array, which is accepted at the top level just as an object is.
    ASSERT_TRUE(withNull.deserialize(parseJson("{\"serverPin\":\"p\",\"serverId\":\"s\",\"remoteId\":\"r\","
                                               "\"certificateHash\":\"c\",\"addresses\":[],\"publicProperties\":[null,"
                                               "\"a\"]}")));
    Json::Value written(Json::objectValue);
    ASSERT_TRUE(withNull.serialize(written));
    EXPECT_EQ("[null,\"a\"]\n", CompactJsonWriter::write(written["publicProperties"]).str());

    // clear keeps the properties.
    withNull.clear();
    EXPECT_NE(nullptr, withNull.getPublicProperties().get());
    // The server id shows that clear did empty the state, so the properties did not survive merely
    // because nothing happened.
    EXPECT_TRUE(withNull.getServerId().isEmpty());
}

} // namespace
