#include "External/Common/Logging.h"

#include "External/Common/Formatter.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>

namespace Ombrik {
namespace Talveen {
namespace External {

void setupLogging(const std::string& path)
{
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
    file->setProperty("path", path);
    file->setProperty("rotation", "10 M");
    file->setProperty("archive", "number");
    file->setProperty("compress", "true");
    file->setProperty("purgeCount", "3");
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
