#pragma once

#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Ombrik {
namespace Talveen {
namespace Model {

// The offline conversion service: writes converted files into its conversion folder.
// One process-wide instance.
class ConversionService
{
public:
    static ConversionService& instance();
    static void releaseInstance();

    // The name of the share that holds the converted files.
    static Foundation::String getConvertedFilesShareName();

    // The folder converted files are written to, as the sharing configuration hands it over.
    Foundation::Bookmark conversionFolder() const;
    void setConversionFolder(const Foundation::Bookmark& folder);

    ConversionService();
    ConversionService(const ConversionService&) = delete;
    ConversionService& operator=(const ConversionService&) = delete;

private:
    mutable Poco::FastMutex _lock;
    Foundation::Bookmark _conversionFolder;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
