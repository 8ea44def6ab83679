// ombrik-tag-import: the audio tag import of one file from outside. Prints the media
// information record as JSON, or null when the file gives none; exit status 0 either way,
// 1 on a usage error, 2 when the import failed with an exception (printed).

#include "Server/Core/MediaInfo/ImportFactory.h"
#include "Server/Core/Model/JsonSerializer.h"

#include <Poco/Exception.h>

#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

int main(int argc, char** argv)
{
    const bool artwork = argc == 3 && std::strcmp(argv[2], "--artwork") == 0;
    if (argc != 2 && !artwork)
    {
        std::fprintf(stderr, "Usage: %s FILE [--artwork]\n", argv[0]);
        return 1;
    }

    using namespace Ombrik::Talveen::Model;
    try
    {
        const Ombrik::Foundation::AutoPtr<MediaInfo> mediaInfo =
            ImportFactory::instance().createMediaInfo(argv[1], artwork);
        Json::Value json;
        JsonSerializer::serializeMediaInfo(mediaInfo, json, nullptr);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "  ";
        const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
        writer->write(json, &std::cout);
        std::cout << std::endl;
    }
    catch (const Poco::Exception& e)
    {
        std::fprintf(stderr, "Import failed: %s\n", e.displayText().c_str());
        return 2;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "Import failed: %s\n", e.what());
        return 2;
    }
    return std::cout.good() ? 0 : 2;
}
