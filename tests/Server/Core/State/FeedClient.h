/*
 * Reads the feed over a TLS socket and turns its bytes into parsed frames. Received bytes gather
 * in one buffer, which fill() extends and header() and next() consume from the front, so the
 * header has to be read before the first frame. One inflate stream lives as long as the
 * connection, because an update may refer back to data compressed in earlier ones; updates
 * therefore have to be read in order, with none left out. Framing, zlib and JSON errors are
 * recorded as non-fatal test failures, while a time-out shows only in the returned values.
 */
#pragma once

#include "tests/support/WaitFor.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <zlib.h>

#include <memory>
#include <regex>
#include <string>

namespace Ombrik::Talveen::StateTesting {

// A client of the "/managerState" feed over TLS: reads the chunked, zlib-compressed updates
// one frame at a time.
struct Frame
{
    // Stays false when the frame did not come whole before a time-out or the end of the
    // connection; the other fields are then empty.
    bool arrived = false;
    // Set for a payload of exactly one space; text and json then stay empty.
    bool keepAlive = false;
    std::string payload;
    // The decompressed text of an update.
    std::string text;
    Json::Value json;
};

class FeedClient
{
public:
    FeedClient(const std::string& host, int port, const std::string& uri)
    {
        // VERIFY_NONE accepts the test server's certificate, which no authority vouches for.
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
        socket = Poco::Net::SecureStreamSocket(context);
        socket.connect(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)), Poco::Timespan(5, 0));
        const std::string request = "GET " + uri + " HTTP/1.1\r\nHost: feed\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        // Plain inflateInit expects a zlib header, not a gzip one, even though the response names
        // its encoding "gzip".
        inflateInit(&stream);
    }
    ~FeedClient() { inflateEnd(&stream); }

    // The response header, empty when it did not come.
    std::string header(int timeoutMs = Ombrik::TestSupport::kEventWaitMilliseconds)
    {
        for (;;)
        {
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                // The blank line stays in the returned header, so its last field still ends in CR
                // LF. Bytes behind it remain buffered, since the first frame may have come in the
                // same read.
                std::string head = data.substr(0, end + 4);
                data.erase(0, end + 4);
                return head;
            }
            if (!fill(timeoutMs))
                return {};
        }
    }

    // The next frame; framing errors fail the test.
    Frame next(int timeoutMs = Ombrik::TestSupport::kEventWaitMilliseconds)
    {
        Frame frame;
        std::size_t lineEnd;
        // The time-out applies to each read, not to the whole frame. A frame that is incomplete
        // stays in the buffer, so a later call can finish it.
        while ((lineEnd = data.find("\r\n")) == std::string::npos)
            if (!fill(timeoutMs))
                return frame;
        const std::string size = data.substr(0, lineEnd);
        // The pattern also rejects a leading zero and with it an empty frame.
        EXPECT_TRUE(std::regex_match(size, std::regex("[1-9A-F][0-9A-F]*"))) << "frame size '" << size << "'";
        const std::size_t length = std::stoul(size, nullptr, 16);
        // The size line, its CR LF, the payload and the closing CR LF must all be there. A
        // keep-alive has lineEnd 1 and length 1, so 1 + 2 + 1 + 2 = 6 bytes.
        while (data.size() < lineEnd + 2 + length + 2)
            if (!fill(timeoutMs))
                return frame;
        frame.payload = data.substr(lineEnd + 2, length);
        EXPECT_EQ("\r\n", data.substr(lineEnd + 2 + length, 2));
        data.erase(0, lineEnd + 2 + length + 2);
        frame.arrived = true;
        // Keep-alives are not part of the zlib stream, so they must be sorted out before inflate
        // sees them.
        if (frame.payload == " ")
        {
            frame.keepAlive = true;
            return frame;
        }
        if (firstUpdate)
        {
            // The two header bytes open the stream and so come only once per connection.
            EXPECT_EQ(std::string("\x78\xDA", 2), frame.payload.substr(0, 2)) << "zlib header, level 9";
            firstUpdate = false;
        }
        stream.next_in = reinterpret_cast<Bytef*>(frame.payload.data());
        stream.avail_in = static_cast<uInt>(frame.payload.size());
        char buffer[65536];
        while (stream.avail_in > 0)
        {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            const int result = inflate(&stream, Z_SYNC_FLUSH);
            EXPECT_TRUE(result == Z_OK || result == Z_BUF_ERROR) << "inflate " << result;
            if (result != Z_OK)
                break;
            // avail_out is the room left over: with 65000 bytes left, this pass wrote 536.
            frame.text.append(buffer, sizeof buffer - stream.avail_out);
        }
        EXPECT_FALSE(frame.text.empty());
        EXPECT_EQ('\n', frame.text.back()) << "each update is whole and ends in a line feed";
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        EXPECT_TRUE(reader->parse(frame.text.data(), frame.text.data() + frame.text.size(), &frame.json, &errors))
            << frame.text;
        return frame;
    }

    // The next update, skipping keep-alives.
    Frame nextUpdate(int timeoutMs = Ombrik::TestSupport::kEventWaitMilliseconds)
    {
        for (;;)
        {
            Frame frame = next(timeoutMs);
            // A frame that did not arrive is returned too, so callers check arrived. Each
            // keep-alive starts the time-out anew.
            if (!frame.arrived || !frame.keepAlive)
                return frame;
        }
    }

    // True when the server closed the connection within the time-out.
    bool waitForClose(int timeoutMs)
    {
        Poco::Timestamp start;
        // Poco counts elapsed time in microseconds, hence the factor 1000.
        while (start.elapsed() < static_cast<Poco::Timestamp::TimeDiff>(timeoutMs) * 1000)
        {
            // fill() returns false for a time-out as well as for a close; only the flag tells them
            // apart.
            if (!fill(timeoutMs))
                return closed;
        }
        return false;
    }

    Poco::Net::SecureStreamSocket socket;

private:
    // Appends one read to the buffer. Once the connection has ended, every further call returns
    // false at once.
    bool fill(int timeoutMs)
    {
        if (closed || !socket.poll(Poco::Timespan(static_cast<long>(timeoutMs) * 1000), Poco::Net::Socket::SELECT_READ))
            return false;
        char buffer[16384];
        int n = 0;
        try
        {
            n = socket.receiveBytes(buffer, sizeof buffer);
        }
        catch (const Poco::Exception&)
        {
            // A connection that breaks with an exception counts as closed, just like an orderly
            // end.
            n = 0;
        }
        if (n <= 0)
        {
            closed = true;
            return false;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string data;
    z_stream stream{};
    bool firstUpdate = true;
    bool closed = false;
};

} // namespace Ombrik::Talveen::StateTesting
