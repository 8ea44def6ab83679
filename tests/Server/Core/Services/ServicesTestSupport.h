#pragma once

#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Model/ItemId.h"

#include <set>
#include <string>
#include <vector>

namespace Ombrik::Talveen::Testing {

// A loader over plain files: the ids of loader "servicesTest" carry their local path as the
// property "Path", and every user but those named in refused may access them. Registered once
// per process (loaders live as long as the process).
class PathLoader : public Model::ItemLoader
{
public:
    static PathLoader& instance();

    static Model::ItemId idFor(const std::string& path);

    bool canLoad(const Model::ItemId& itemId) override;
    void load(const Model::ItemId&, const LoadSettings&, LoadResult*, ModificationWatcher*) override {}
    void removeWatcher(ModificationWatcher* watcher) override { delete watcher; }
    bool hasAccess(const Model::ItemId& itemId, const Foundation::String& userId) override;
    Foundation::String getFilePath(const Model::ItemId& itemId) override;
    void cancelLoad(const Model::ItemId&) override {}

    std::set<std::string> refused;
};

// A fresh temporary folder, removed at exit.
std::string temporaryFolder();
// Writes bytes to the file, replacing it.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// count bytes that differ from position to position.
std::string patternBytes(std::size_t count, unsigned seed = 1);

// Range requests of a 1000-byte resource as curl arguments (for a shell), with the status and the
// bytes first to last that the answer must carry; a 416 carries none.
struct RangeCase
{
    const char* arguments;
    int status;
    long long first;
    long long last;
};
const std::vector<RangeCase>& rangeCasesOfAThousandBytes();

} // namespace Ombrik::Talveen::Testing
