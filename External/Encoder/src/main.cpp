// Vorkast: the out-of-process H.264 encoder of the media server. It reads atoms of the
// encoder protocol on standard input, encodes the video of each stream with x264enc and
// writes the results to standard output; payloads travel in shared memory.
#include "External/Common/Logging.h"
#include "External/Common/SharedMemoryManager.h"
#include "External/Encoder/src/ConsoleSignals.h"
#include "External/Encoder/src/Server.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <gst/gst.h>

#include <cstdlib>
#include <malloc.h>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace Ombrik::Talveen::External;

namespace {

// The argument as valid UTF-8, with "?" for every byte that is not part of a valid sequence.
std::string validUtf8(const std::string& text)
{
    std::string result;
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (valid && length > 1)
        {
            // No overlong forms, surrogates or code points beyond U+10FFFF.
            unsigned long code = c & (0xff >> (length + 1));
            for (std::size_t k = 1; k < length; ++k)
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
            static const unsigned long minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= minimum[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
        }
        if (valid)
        {
            result.append(text, i, length);
            i += length;
        }
        else
        {
            result += '?';
            ++i;
        }
    }
    return result;
}

// One pair of enclosing double quotes comes off; a lone quote stays.
std::string unquoted(const std::string& path)
{
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        return path.substr(1, path.size() - 2);
    return path;
}

std::string registryFile(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + "GStreamerCache32.bin";
}

} // namespace

int main(int argc, char** argv)
{
    // glibc raises its mmap and trim thresholds each time a large block is freed, so after the
    // first stream every picture and every x264 buffer would come from the arenas and stay
    // there. Fixed thresholds keep blocks of a MiB and more mapped on their own, returned when
    // freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    ConsoleSignals signals;

    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(validUtf8(argv[i]));
    const std::string program = arguments.empty() ? std::string("Vorkast") : arguments[0];
    if (arguments.size() < 3)
    {
        std::cerr << "Vorkast encodes H.264 video for the media server, which starts it." << std::endl
                  << "It reads its work on standard input and writes the results to standard output." << std::endl
                  << "Usage: " << program << " <log-file-path> <gstreamer-registry-path>" << std::endl;
        return 0;
    }

    try
    {
        const std::string logPath = unquoted(arguments[1]);
        const std::string registryFolder = unquoted(arguments[2]);
        ::setenv("GST_REGISTRY", registryFile(registryFolder).c_str(), 1);

        try
        {
            const Poco::Path folder = Poco::Path(logPath).parent();
            if (!folder.toString().empty())
                Poco::File(folder).createDirectories();
        }
        catch (const Poco::Exception&)
        {
            // Opening the log below tells.
        }
        try
        {
            setupLogging(logPath);
        }
        catch (...)
        {
            std::cerr << "Can't open log file. Please run this program under administrator privileges";
            return 0;
        }

        Poco::Logger& server = Poco::Logger::get("rpc.server");
        server.information("Initializing GStreamer");
        std::vector<char*> gstArguments;
        for (std::string& argument : arguments)
            gstArguments.push_back(argument.data());
        gstArguments.push_back(nullptr);
        int gstCount = static_cast<int>(arguments.size());
        char** gstVector = gstArguments.data();
        gst_init(&gstCount, &gstVector);
        // Segments of processes that ended without cleaning up go now.
        SharedMemoryManager::instance();

        server.information("Starting Server");
        {
            Server instance(0, 1);
            instance.run();
        }
        Poco::Logger::get("rpc.bootstrap").information("Server Stopped");
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::get("rpc.bootstrap").critical("Caught Exception: " + e.displayText());
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("rpc.bootstrap").critical(std::string("Caught Exception: ") + e.what());
    }
    return 0;
}
