#include "External/Common/Logging.h"

#include "External/Common/Formatter.h"

#include "Server/Foundation/ArchivingFileChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>

namespace Ombrik {
namespace Talveen {
namespace External {

void setupLogging(const std::string& path)
{
    // Rotated at 10 MB into numbered compressed archives of which the newest 3 remain.
    Poco::AutoPtr<Foundation::ArchivingFileChannel> file(new Foundation::ArchivingFileChannel(path, "10 M", 3));
    file->open();
    Poco::AutoPtr<Formatter> formatter(new Formatter);
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, file));
    // Loggers below "rpc" that exist already get the channel too; later ones inherit it.
    Poco::Logger::get("rpc");
    Poco::Logger::setChannel("rpc", channel);
}

} // namespace External
} // namespace Talveen
} // namespace Ombrik
