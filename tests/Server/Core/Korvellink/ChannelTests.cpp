/*
 * Exercises the server's message channel from both ends of a loopback connection: the test client
 * sends raw frames or whole messages and ChannelImpl reads them, or the channel writes and the
 * client decodes. The zlib streams run on from message to message in each direction, so the order
 * of the calls within a test decides the bytes. Tests that need a fresh stream or a forged payload
 * build a second link and deflate a record by hand.
 */
#include "KorvellinkTestClient.h"
#include "LoopbackWebSocket.h"

#include "Server/Core/Korvellink/ChannelImpl.h"
#include "Server/Core/Korvellink/InternalUrns.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

using namespace Ombrik;
using Korvellink::ChannelImpl;
using Korvellink::Message;

namespace {

// gtest builds a new fixture for each test, so the zlib streams of both ends start afresh there.
class ChannelTest : public ::testing::Test {
protected:
    // Declared before the channel, which is constructed from the socket that this member has set
    // up by then.
    LoopbackWebSocket link;
    ChannelImpl channel{*link.socket};

    // Gives the payload without sending it. Serializing the full form still advances the channel's
    // deflate stream, so a message serialized twice yields different bytes.
    std::string payloadOf(const Message& message)
    {
        const Foundation::Buffer buffer = channel.serializeMessage(message);
        return std::string(buffer.getBytes().begin(), buffer.getBytes().end());
    }

    // Sends one raw payload and requires a Poco exception whose display text contains the given
    // text. An exception of another type is not caught here and fails the test by itself.
    void expectReceiveFails(const std::string& payload, const std::string& text)
    {
        link.client.sendFrame(payload);
        Message out;
        try {
            channel.receiveMessage(out);
            ADD_FAILURE() << "accepted a bad payload";
        } catch (const Poco::Exception& e) {
            EXPECT_NE(e.displayText().find(text), std::string::npos) << e.displayText();
        }
    }
};

// Sets an id on purpose: the one-byte form has no room for it, so a PING with an id must still
// shrink to one byte.
Message heartbeat(const char* type)
{
    Json::Value body(Json::objectValue);
    body["type"] = type;
    Message message(Korvellink::kHeartbeatServiceUrn, body);
    message.id = "any";
    return message;
}

} // namespace

// The 15 header bytes arrive as frames of 7 and 8, so readHeader must gather frames until it has
// them all.
TEST_F(ChannelTest, HeaderChecks)
{
    link.client.sendFrame("Korvell");
    link.client.sendFrame("ink 1.0;");
    EXPECT_TRUE(channel.readHeader());
}

// Only the case of the first letter differs. A wrong header is reported by false, not by an
// exception.
TEST_F(ChannelTest, HeaderIsByteExact)
{
    link.client.sendFrame("korvellink 1.0;");
    EXPECT_FALSE(channel.readHeader());
}

// 16 bytes in one frame are one more than the header holds. This raises an exception, unlike a
// mismatch of the right length.
TEST_F(ChannelTest, HeaderFrameTooLong)
{
    link.client.sendFrame("Korvellink 1.0;;");
    EXPECT_THROW(channel.readHeader(), Poco::Net::WebSocketException);
}

// Shutting down only the client's sending side is enough for the server to read the end of the
// stream.
TEST_F(ChannelTest, HeaderConnectionClosed)
{
    link.client.socket.shutdownSend();
    EXPECT_FALSE(channel.readHeader());
}

TEST_F(ChannelTest, HeartbeatsAreOneByte)
{
    EXPECT_EQ(payloadOf(heartbeat("PING")), "\x03");
    EXPECT_EQ(payloadOf(heartbeat("PONG")), "\x04");
    EXPECT_GT(payloadOf(heartbeat("OTHER")).size(), 1u) << "other heartbeats use the full form";

    link.client.sendPong();
    Message out;
    // A message made by the default constructor has an id of its own. The one-byte heartbeat
    // carries none, so receiving it must leave that id as it was while the URN and body are filled
    // in.
    const Foundation::String ownId = out.id;
    channel.receiveMessage(out);
    EXPECT_EQ(out.serviceUrn, Korvellink::kHeartbeatServiceUrn);
    EXPECT_EQ(out.bodyText, "{\"type\":\"PONG\"}\n");
    EXPECT_EQ(out.id, ownId);
}

TEST_F(ChannelTest, ServerMessagesDecodeWithAnIndependentStream)
{
    // Three messages in a row: one zlib stream, only the first block has the zlib header.
    Message plain("urn:svc", Json::Value(Json::objectValue));
    // Copied before the changes below, so plain stays a version 1 message while reply gains an
    // inReplyTo and attachments and becomes version 6.
    Message reply = plain;
    reply.inReplyTo = "req-1";
    const unsigned char one[] = "1", two[] = "22";
    (*reply.attachments)["b"] = Foundation::Buffer::fromRange(two, two + 2);
    (*reply.attachments)["a"] = Foundation::Buffer::fromRange(one, one + 1);
    std::vector<std::string> blocks;
    // Pointers keep the identity of the messages, which the comparison with &reply below relies
    // on. Sending plain twice shows that equal messages give different blocks once the stream has
    // history.
    for (const Message* m : {&plain, &plain, &reply}) {
        channel.sendMessage(*m);
        KorvellinkTestClient::Message got;
        ASSERT_TRUE(link.client.receive(got));
        EXPECT_EQ(got.serviceUrn, "urn:svc");
        EXPECT_EQ(got.bodyText, "{}\n");
        blocks.push_back(link.client.lastBlock);
        // A sync flush ends deflate output with an empty stored block, whose last four bytes are
        // 00 00 ff ff. The explicit length keeps the zero bytes in the string.
        EXPECT_EQ(blocks.back().substr(blocks.back().size() - 4), std::string("\0\0\xff\xff", 4));
        if (m == &reply) {
            EXPECT_EQ(got.version, 6);
            EXPECT_EQ(got.inReplyTo, "req-1");
            EXPECT_EQ(got.attachments, (std::map<std::string, std::string>{{"a", "1"}, {"b", "22"}}));
        } else {
            EXPECT_EQ(got.version, 1);
            EXPECT_TRUE(got.inReplyTo.empty());
        }
    }
    // 0x78 is the first byte of a zlib header for a 32 KiB window. It may open the stream's first
    // block only, since a header in a later one would break the receiver's inflate.
    EXPECT_EQ(static_cast<unsigned char>(blocks[0][0]), 0x78);
    EXPECT_NE(blocks[0], blocks[1]);
    EXPECT_NE(static_cast<unsigned char>(blocks[1][0]), 0x78);
    EXPECT_NE(static_cast<unsigned char>(blocks[2][0]), 0x78);
}

TEST_F(ChannelTest, BlocksAreTheDeflateOfEachWholeRecord)
{
    // A stream of our own deflates each record in one piece and sync-flushes it, as the
    // protocol defines the block; the channel's must be the same bytes, for small and for
    // large bodies (a listing's answer is megabytes) and for both record forms.
    z_stream reference{};
    // Level, window bits, memory level and strategy all shape the output, so they must equal the
    // channel's for the bytes to match.
    ASSERT_EQ(deflateInit2(&reference, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Builds the record from strings, each with a little-endian 32-bit length in front, and
    // deflates it in one call. The stream is captured by reference so that its history carries
    // over to the next record.
    const auto referenceBlock = [&reference](const std::vector<std::string>& strings) {
        std::string record;
        for (const std::string& s : strings) {
            for (int i = 0; i < 4; ++i)
                record += static_cast<char>((s.size() >> (8 * i)) & 0xff);
            record += s;
        }
        // The room beyond deflateBound leaves space for the sync-flush marker, so a single deflate
        // call can take the whole record.
        std::string out(deflateBound(&reference, record.size()) + 64, '\0');
        reference.next_in = reinterpret_cast<Bytef*>(record.data());
        reference.avail_in = static_cast<uInt>(record.size());
        reference.next_out = reinterpret_cast<Bytef*>(out.data());
        reference.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&reference, Z_SYNC_FLUSH), Z_OK);
        // avail_out is what was left unused, so the difference is the length of the block.
        out.resize(out.size() - reference.avail_out);
        return out;
    };
    std::string large;
    for (int i = 0; large.size() < 3000000; ++i)
        large += "{\"name\":\"film-" + std::to_string(i * 7919 % 100003) + ".mp4\",\"size\":" + std::to_string(i * i) + "},";
    // Small and large bodies alternate. The large ones sit at the odd indices 1 and 3, which also
    // get an inReplyTo, and the last small one checks the stream after megabytes have gone through
    // it.
    const std::string bodies[] = {"{}\n", large + "\n", "{\"type\":\"X\"}\n", large.substr(1000) + "\n"};
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        Message message("urn:svc", Json::Value());
        // The constructor used above leaves the id empty, so one is set to have it in the record.
        message.id = "id-" + std::to_string(i);
        message.bodyText = bodies[i];
        if (i % 2 == 1)
            message.inReplyTo = "req-" + std::to_string(i);
        // Serialized once per message and in the same order as the reference blocks. An extra call
        // would move the channel's stream ahead of the reference.
        const std::string payload = payloadOf(message);
        const std::string expected = i % 2 == 1
            ? referenceBlock({message.id.str(), message.inReplyTo.str(), "urn:svc", bodies[i]})
            : referenceBlock({message.id.str(), "urn:svc", bodies[i]});
        // The block starts at offset 5, after the version byte and the 4-byte block length. substr
        // would throw on a shorter payload.
        ASSERT_GE(payload.size(), 5u);
        EXPECT_EQ(payload.substr(5), expected) << "message " << i;
    }
    deflateEnd(&reference);
}

TEST_F(ChannelTest, ClientMessagesParse)
{
    KorvellinkTestClient::Message sent;
    sent.serviceUrn = "urn:svc";
    sent.bodyText = "{\"type\":\"LOAD_ITEMS\"}\n";
    link.client.send(sent);  // empty id, version 1
    sent.id = "m2";
    sent.inReplyTo = "r1";
    // 70000 bytes exceed 65535, so the frame uses the 64-bit length form. The empty attachment
    // must arrive as an entry of size 0 and not vanish.
    sent.attachments = {{"x", std::string(70000, 'x')}, {"y", ""}};
    link.client.send(sent);  // version 6

    Message first;
    channel.receiveMessage(first);
    EXPECT_TRUE(first.id.isEmpty());
    EXPECT_TRUE(first.inReplyTo.isEmpty());
    EXPECT_TRUE(first.attachments.isEmpty());
    EXPECT_EQ(first.bodyText, "{\"type\":\"LOAD_ITEMS\"}\n");

    Message second;
    channel.receiveMessage(second);
    EXPECT_EQ(second.id, "m2");
    EXPECT_EQ(second.inReplyTo, "r1");
    ASSERT_EQ(second.attachments.size(), 2u);
    EXPECT_EQ(second.attachments.at("x").getSize(), 70000u);
    EXPECT_EQ(second.attachments.at("y").getSize(), 0u);
}

// 0 and 7 lie just outside the valid versions 1 to 6. The second check runs on the same channel,
// so the refused payload must have been consumed whole.
TEST_F(ChannelTest, RefusesBadVersions)
{
    expectReceiveFails(std::string(1, '\0'), "Invalid message version");
    expectReceiveFails(std::string(1, '\x07'), "Invalid message version");
}

// The block length promises 1000 bytes and 3 follow.
TEST_F(ChannelTest, RefusesBlockBeyondPayload)
{
    std::string payload(1, '\x01');
    KorvellinkTestClient::appendU32(payload, 1000);
    payload += "abc";
    expectReceiveFails(payload, "Incomplete message received");
}

TEST_F(ChannelTest, RefusesAttachmentsBeyondPayload)
{
    // A valid block, then a count no payload can hold.
    KorvellinkTestClient::Message sent;
    sent.serviceUrn = "urn:svc";
    sent.attachments = {{"a", "1"}};
    link.client.send(sent);
    Message ok;
    channel.receiveMessage(ok);

    // 0xffffffff is a count far beyond the payload. With 2 the first attachment is complete and
    // reading the second runs past the end.
    for (const std::uint32_t count : {0xffffffffu, 2u}) {
        // The block built below begins with a zlib header and so can only be the first of a
        // stream, hence a new link and channel for each count.
        LoopbackWebSocket other;
        ChannelImpl fresh(*other.socket);
        // Rebuild the frame by hand with a forged count.
        std::string record;
        // The strings are the id, the service URN and the body. With the first and last empty the
        // record takes 4 + 4 + 7 + 4 = 19 bytes, so 256 bytes hold its block.
        for (const std::string& s : {std::string(), std::string("urn:svc"), std::string()}) {
            KorvellinkTestClient::appendU32(record, static_cast<std::uint32_t>(s.size()));
            record += s;
        }
        z_stream d{};
        deflateInit2(&d, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        std::string block(256, '\0');
        d.next_in = reinterpret_cast<Bytef*>(record.data());
        d.avail_in = static_cast<uInt>(record.size());
        d.next_out = reinterpret_cast<Bytef*>(block.data());
        d.avail_out = static_cast<uInt>(block.size());
        deflate(&d, Z_SYNC_FLUSH);
        block.resize(block.size() - d.avail_out);
        deflateEnd(&d);
        // Version 2 is a message with attachments and no inReplyTo. The count and the attachments
        // follow the block uncompressed.
        std::string payload(1, '\x02');
        KorvellinkTestClient::appendU32(payload, static_cast<std::uint32_t>(block.size()));
        payload += block;
        KorvellinkTestClient::appendU32(payload, count);
        KorvellinkTestClient::appendU32(payload, 1);
        payload += "a";
        KorvellinkTestClient::appendU32(payload, 1);
        payload += "1";
        other.client.sendFrame(payload);
        Message out;
        EXPECT_THROW(fresh.receiveMessage(out), Poco::IOException) << count;
    }
}

// The record is well formed, with an empty id, a 7-byte URN and a body as long as its length says.
// Only the inflated size can be the reason to refuse it.
TEST_F(ChannelTest, ACompressionBombEndsTheReceive)
{
    // 64 MiB of zeros deflate to about 64 KiB; the record limit stops the inflate early.
    std::string record;
    KorvellinkTestClient::appendU32(record, 0);
    KorvellinkTestClient::appendU32(record, 7);
    record += "urn:svc";
    const std::size_t bodyLength = 64u * 1024 * 1024;
    KorvellinkTestClient::appendU32(record, static_cast<std::uint32_t>(bodyLength));
    z_stream d{};
    deflateInit2(&d, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    std::string block;
    std::string zeros(1 << 20, '\0');
    char out[1 << 16];
    // Feeds n bytes and collects the output. A full buffer means that deflate may hold more, so it
    // is called again until it leaves room.
    auto pump = [&](const char* data, std::size_t n, int flush) {
        d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        d.avail_in = static_cast<uInt>(n);
        do {
            d.next_out = reinterpret_cast<Bytef*>(out);
            d.avail_out = sizeof(out);
            deflate(&d, flush);
            block.append(out, sizeof(out) - d.avail_out);
        } while (d.avail_out == 0);
    };
    pump(record.data(), record.size(), Z_NO_FLUSH);
    for (std::size_t i = 0; i < bodyLength / zeros.size(); ++i)
        pump(zeros.data(), zeros.size(), Z_NO_FLUSH);
    // Without this flush the last output would stay inside zlib and the block would end too early.
    pump(nullptr, 0, Z_SYNC_FLUSH);
    deflateEnd(&d);
    // Keeps the compressed block itself under the limit, so that the refusal comes from what it
    // inflates to.
    ASSERT_LT(block.size(), Korvellink::ChannelImpl::kMaxRecordLength);
    std::string payload(1, '\x01');
    KorvellinkTestClient::appendU32(payload, static_cast<std::uint32_t>(block.size()));
    payload += block;
    expectReceiveFails(payload, "inflates beyond");
}
