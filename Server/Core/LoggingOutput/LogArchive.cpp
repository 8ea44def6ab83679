/*
 * Builds a time-stamped Zip of the logs folder on the desktop and returns its path. Exceptions
 * raised while packing are caught in createLogArchive(): those from Poco are logged, others only
 * lead to the empty result.
 */
#include "Server/Core/LoggingOutput/LogArchive.h"

#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>
#include <Poco/Zip/Compress.h>

namespace Ombrik::Talveen::Logging {

OMBRIK_DEFINE_LOGGER(LogArchive, "core.logArchive")

Foundation::String LogArchive::createLogArchive()
{
    try {
        Foundation::String stamp(Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%d %H:%M:%S"));
        // Spaces and colons become hyphens, so a time of "08:05:09" appears as "08-05-09" in the
        // file name.
        stamp.replaceAll(" ", "-");
        stamp.replaceAll(":", "-");
        const Foundation::String fileName = Core::InfoUtil::instance().productName() + "Logs-" + stamp + ".zip";
        const Foundation::String path = PathManager::instance().getFilePath(PathManager::eDesktopFolder, fileName, false);

        Poco::FileOutputStream out(path.str(), std::ios::out | std::ios::trunc);
        Poco::Zip::Compress zip(out, true);
        const Foundation::String logs = PathManager::instance().getPath(PathManager::eLogsFolder, false);
        // The last argument leaves the logs folder itself out of the entry names.
        zip.addRecursive(Poco::Path::forDirectory(logs.str()), Poco::Zip::ZipCommon::CL_MAXIMUM, true);
        // Closing the archive writes its central directory, so it has to come before the stream is
        // closed.
        zip.close();
        out.close();
        return path;
    } catch (const Poco::Exception& e) {
        OMBRIK_SLOG(Error, "Unexpected exception while zipping and copying logs: %s", e.displayText().c_str());
    } catch (...) {
    }
    return Foundation::String();
}

} // namespace Ombrik::Talveen::Logging
