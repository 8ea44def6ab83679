#pragma once

#include "Server/Core/Korvellink/Channel.h"
#include "Server/Foundation/Buffer.h"

#include <Poco/Buffer.h>

#include <zlib.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Ombrik::Talveen::Network {
class WebSocket;
}

namespace Ombrik::Korvellink {

// The protocol's wire format over a WebSocket: one frame per message, the strings of every
// message compressed in one zlib stream per direction that lasts as long as the channel.
class ChannelImpl : public Channel {
public:
    static const char kHeader[];
    static constexpr std::size_t kHeaderLength = 15;
    // Largest string record that a received message may inflate to; more ends the session.
    static constexpr std::size_t kMaxRecordLength = 16 * 1024 * 1024;

    explicit ChannelImpl(Talveen::Network::WebSocket& socket);
    ~ChannelImpl() override;

    bool readHeader() override;
    bool sendMessage(const Message& message) override;
    bool receiveMessage(Message& out) override;

    Foundation::Buffer serializeMessage(const Message& message);
    void parseMessage(Message& out, const char* payload, std::size_t length);

private:
    ChannelImpl(const ChannelImpl&) = delete;
    ChannelImpl& operator=(const ChannelImpl&) = delete;

    // Deflates the strings, each after its length, as one record, then sync-flushes. Fed
    // piece by piece without a flush, zlib writes what it would for the record in one piece.
    void deflateRecord(std::initializer_list<std::string_view> strings);
    void deflatePiece(const char* data, std::size_t length, int flush);
    void inflateBlock(const char* block, std::size_t length);

    Talveen::Network::WebSocket& _socket;
    std::string _compressedOutput;
    z_stream _deflater{};
    std::string _inflatedInput;
    z_stream _inflater{};
    Poco::Buffer<char> _frame{0};
};

} // namespace Ombrik::Korvellink
