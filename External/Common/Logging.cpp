#include "External/Common/Logging.h"

#include "External/Common/Formatter.h"
#include "External/Common/LogFileChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>

namespace Ombrik {
namespace Talveen {
namespace External {

void setupLogging(const std::string& path)
{
    Poco::AutoPtr<LogFileChannel> file(new LogFileChannel(path));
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
