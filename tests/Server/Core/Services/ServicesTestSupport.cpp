/*
 * Gives the service tests a loader that maps item ids to plain local files, and helpers that make,
 * fill and read such files. A test registers the loader through PathLoader::instance and turns a
 * path into an id with idFor; getFilePath later gives that path back. The refused set lives in the
 * one shared loader, so a user put there by a test stays refused until taken out.
 */
#include "ServicesTestSupport.h"

#include "Server/Core/Model/Value.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <sstream>

namespace Ombrik::Talveen::Testing {

using Foundation::String;
using Model::ItemId;
using Model::Value;

PathLoader& PathLoader::instance()
{
    // A local static is initialised once even when threads race here, so the loader cannot be
    // registered twice.
    static PathLoader* const loader = [] {
        auto* created = new PathLoader;
        Model::ItemLoader::registerLoader(created);
        return created;
    }();
    return *loader;
}

ItemId PathLoader::idFor(const std::string& path)
{
    ItemId id("servicesTest", "test-server");
    id.setProperty("Path", Value(String(path)));
    return id;
}

bool PathLoader::canLoad(const ItemId& itemId)
{
    return itemId.getLoaderId() == "servicesTest";
}

bool PathLoader::hasAccess(const ItemId&, const String& userId)
{
    return refused.count(userId.str()) == 0;
}

String PathLoader::getFilePath(const ItemId& itemId)
{
    return itemId.getProperty("Path", Value::empty()).stringValue();
}

std::string temporaryFolder()
{
    Poco::TemporaryFile folder;
    // Without this the folder would be removed when the object goes out of scope, before the
    // caller could use the path.
    folder.keepUntilExit();
    folder.createDirectories();
    return folder.path();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::string patternBytes(std::size_t count, unsigned seed)
{
    std::string bytes(count, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < count; ++i)
    {
        state = state * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, since the low bits of such a generator repeat after
        // few steps. The arithmetic wraps, so a seed gives the same bytes on each run.
        bytes[i] = static_cast<char>(state >> 16);
    }
    return bytes;
}

const std::vector<RangeCase>& rangeCasesOfAThousandBytes()
{
    // curl's -r writes the "bytes=" itself, so headers with another unit or a malformed list are
    // given whole with -H.
    static const std::vector<RangeCase> cases = {
        {"-r 0-499", 206, 0, 499},          {"-r 500-", 206, 500, 999},
        {"-r -200", 206, 800, 999},         {"-r -5000", 206, 0, 999},
        {"-r 900-5000", 206, 900, 999},     {"-r 1000-", 416, 0, 0},
        {"-r 10-5", 206, 10, 10},           {"-r 0-1,5-9", 206, 0, 1},
        {"-H \"Range: bytes=1-2-3\"", 206, 0, 999}, {"-H \"Range: items=0-5\"", 206, 0, 999},
        {"-H \"Range: bytes\"", 206, 0, 999},       {"-H \"Range: bytes=0-9,x-y-z\"", 206, 0, 999},
        {"-H \"Range: bytes=abc-\"", 206, 0, 999},  {"-H \"Range: bytes=5-abc\"", 206, 5, 999},
        {"-H \"Range: bytes=99999999999999999999-5\"", 206, 0, 5},
    };
    return cases;
}

} // namespace Ombrik::Talveen::Testing
