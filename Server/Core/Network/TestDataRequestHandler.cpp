/*
 * Streams a predictable sequence of integers, so that a receiver can check content as well as
 * speed. The handler announces the full length, then fills and flushes one stack block at a time
 * until the sequence ends or the stream fails. Poco exceptions go to standard error, and the
 * elapsed time is printed after them too.
 */
#include "Server/Core/Network/TestDataRequestHandler.h"

#include "Server/Core/Network/TestDataRequestHandlerFactory.h"

#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <cstdint>
#include <cstdio>

namespace Ombrik::Talveen::Network {

namespace {

// Makes blocks of 8192 bytes: 195 full ones and a last one of 640 integers, 2560 bytes.
constexpr int kIntegersPerWrite = 2048;

} // namespace

Poco::Net::HTTPRequestHandler* TestDataRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    if (request.getURI().rfind("/test-data", 0) == 0)
        return new TestDataRequestHandler;
    return nullptr;
}

void TestDataRequestHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                           bool)
{
    const Poco::Timestamp start;
    std::fputs("Received request\n", stderr);
    try
    {
        // Has to be set before send(), which writes the headers.
        response.setContentLength(static_cast<std::streamsize>(kIntegerCount) * 4);
        std::ostream& stream = response.send();
        unsigned char block[kIntegersPerWrite * 4];
        // Checking good() stops the work early once a write has failed, for instance after a
        // disconnect.
        for (int first = 0; first < kIntegerCount && stream.good(); first += kIntegersPerWrite)
        {
            int count = 0;
            for (; count < kIntegersPerWrite && first + count < kIntegerCount; ++count)
            {
                const auto value = static_cast<std::uint32_t>(first + count);
                // Shifting fixes the byte order whatever the host uses: 258 becomes 2, 1, 0, 0.
                for (int byte = 0; byte < 4; ++byte)
                    block[count * 4 + byte] = static_cast<unsigned char>(value >> (8 * byte));
            }
            stream.write(reinterpret_cast<const char*>(block), count * 4);
            stream.flush();
        }
        stream.flush();
    }
    catch (const Poco::Exception& exc)
    {
        std::fprintf(stderr, "*** %s\n", exc.displayText().c_str());
    }
    std::fprintf(stderr, "Took %lli ms to respond\n", static_cast<long long>(start.elapsed() / 1000));
}

bool TestDataRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return false;
}

} // namespace Ombrik::Talveen::Network
