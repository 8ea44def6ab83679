/*
 * Checks the value types around the session protocol without a connection. Message bodies are
 * written as compact JSON with sorted members and a final newline; attachments are shared between
 * copies until detached; the server's and the client's hello are converted to and from JSON.
 */
#include "Server/Core/Korvellink/ClientInfo.h"
#include "Server/Core/Korvellink/Message.h"
#include "Server/Core/Korvellink/ServerInfo.h"

#include <gtest/gtest.h>

#include <json/reader.h>

using namespace Ombrik;
using Korvellink::ClientInfo;
using Korvellink::Message;
using Korvellink::ServerInfo;

namespace {

// Text that does not parse is not reported: the tests pass valid JSON here.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

} // namespace

TEST(KorvellinkMessage, ConstructorsAndBody)
{
    const Message fresh;
    // 36 characters is the length of a UUID in text form. Only the default constructor makes an
    // id; a message built from a URN and a body has none.
    EXPECT_EQ(fresh.id.length(), 36u);
    EXPECT_NE(Message().id, fresh.id);

    const Message empty("urn:x", Json::Value(Json::objectValue));
    EXPECT_EQ(empty.bodyText, "{}\n");
    EXPECT_TRUE(empty.id.isEmpty());
    EXPECT_TRUE(empty.inReplyTo.isEmpty());
    EXPECT_EQ(Message("urn:x", Json::Value()).bodyText, "null\n");

    Message message;
    EXPECT_TRUE(message.body().isNull());
    message.bodyText = "{\"type\":\"PING\"}";
    EXPECT_EQ(message.body()["type"].asString(), "PING");
    message.bodyText = "{not json";
    // The body is parsed on request, so broken text can be stored and must not throw when read.
    EXPECT_NO_THROW(message.body());

    Json::Value body(Json::objectValue);
    body["z"] = 1;
    body["a"] = "b";
    message.setBody(body);
    // The members come out by name, not in the order they were set.
    EXPECT_EQ(message.bodyText, "{\"a\":\"b\",\"z\":1}\n");
}

TEST(KorvellinkMessage, CopiesShareAttachmentsUntilChanged)
{
    Message first;
    const unsigned char bytes[] = "abc";
    (*first.attachments)["thumb"] = Foundation::Buffer::fromRange(bytes, bytes + 3);
    Message copy = first;
    copy = copy;
    ASSERT_TRUE(copy.attachments.contains("thumb"));
    // Equal data pointers show that the copy duplicated no bytes. Detaching then gives the copy
    // its own, and the first message keeps its 'a'.
    EXPECT_EQ(*copy.attachments.at("thumb").getBytes(), *first.attachments.at("thumb").getBytes());
    (*copy.attachments.at("thumb").detach())[0] = 'X';
    EXPECT_EQ((*first.attachments.at("thumb").getBytes())[0], 'a');
    EXPECT_EQ((*copy.attachments.at("thumb").getBytes())[0], 'X');
}

TEST(KorvellinkServerInfo, HelloBodyHasSortedMembers)
{
    ServerInfo info;
    info.serverId = "abc";
    info.displayName = "PC";
    info.serverName = "Srv";
    info.operatingSystemName = "Windows";
    info.operatingSystemVersion = "6.1";
    info.version = 2;
    const Message hello("urn:korvel-link-internal:hello", info.toHelloBody());
    // The comparison stops after the 2, so it holds whether the version is printed as 2 or 2.0.
    // The value itself is checked by parsing.
    EXPECT_EQ(hello.bodyText.str().rfind("{\"serverInfo\":{\"displayName\":\"PC\",\"operatingSystemName\":\"Windows\","
                                         "\"operatingSystemVersion\":\"6.1\",\"serverId\":\"abc\","
                                         "\"serverName\":\"Srv\",\"version\":2",
                                         0),
              0u)
        << hello.bodyText.str();
    EXPECT_EQ(hello.body()["serverInfo"]["version"].asDouble(), 2.0);
}

TEST(KorvellinkClientInfo, ReadsTheHello)
{
    const Poco::Net::SocketAddress peer("127.0.0.1", 4242);
    auto info = ClientInfo::fromHelloBody(parse("{\"clientInfo\":{\"clientId\":\"abc\"}}"), peer);
    ASSERT_FALSE(info.isNull());
    EXPECT_EQ(info->clientId(), "abc");
    EXPECT_TRUE(info->displayName().isEmpty());
    EXPECT_TRUE(info->deviceName().isEmpty());
    EXPECT_TRUE(info->userAgent().isEmpty());
    EXPECT_EQ(info->version(), 0.0);
    EXPECT_EQ(info->address(), peer);

    // Scalars are converted: 12 becomes "12", and true becomes "true" or 1.0 by the field's type.
    // An array as the id, or a string as the version, throws instead.
    info = ClientInfo::fromHelloBody(
        parse("{\"clientInfo\":{\"clientId\":12,\"displayName\":true,\"userAgent\":\"ua\",\"version\":true}}"), peer);
    EXPECT_EQ(info->clientId(), "12");
    EXPECT_EQ(info->displayName(), "true");
    EXPECT_EQ(info->version(), 1.0);

    // No clientInfo and a null one both give a null pointer, not an exception.
    EXPECT_TRUE(ClientInfo::fromHelloBody(parse("{\"other\":1}"), peer).isNull());
    EXPECT_TRUE(ClientInfo::fromHelloBody(parse("{\"clientInfo\":null}"), peer).isNull());
    EXPECT_THROW(ClientInfo::fromHelloBody(parse("{\"clientInfo\":{\"clientId\":[1]}}"), peer), Json::Exception);
    EXPECT_THROW(ClientInfo::fromHelloBody(parse("{\"clientInfo\":{\"version\":\"3\"}}"), peer), Json::Exception);
}
