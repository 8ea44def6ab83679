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
        bytes[i] = static_cast<char>(state >> 16);
    }
    return bytes;
}

} // namespace Ombrik::Talveen::Testing
