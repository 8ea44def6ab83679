/*
 * Opens the style sheet first and takes size, time and content from that one descriptor, so a file
 * replaced under the same name during the request cannot mix two versions. Headers go out before
 * the copy loop, so errors found earlier can still become an error reply, while later ones can
 * only break off the body.
 */
#include "Server/Core/Services/StyleSheetRequestHandler.h"
#include "Server/Foundation/FileDescriptor.h"

#include "Server/Core/Settings/PathManager.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace Ombrik::Talveen {

bool StyleSheetRequestHandler::requiresSecureConnection(const Poco::Net::HTTPServerRequest&)
{
    return false;
}

void StyleSheetRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response, bool)
{
    const std::string path = PathManager::instance().getFilePath(PathManager::eDataFolder, kFileName, false).str();
    // Non-blocking, so that a named pipe of that name cannot hold the request; the checks below
    // are made on what was opened, not on the name again.
    const Foundation::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Only a missing file is an ordinary 404; other errno values become a Poco exception.
    if (file.fd < 0)
    {
        if (errno == ENOENT)
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.setContentLength(0);
            response.send();
            return;
        }
        Poco::File::handleLastError(path);
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        Poco::File::handleLastError(path);
    if (!S_ISREG(status.st_mode))
        throw Poco::OpenFileException("not a regular file", path);

    // Poco counts microseconds, hence the division: 1,500,000 ns adds 1,500. The HTTP format then
    // prints whole seconds.
    const Poco::Timestamp modified = Poco::Timestamp::fromEpochTime(status.st_mtim.tv_sec) +
                                     static_cast<Poco::Timestamp::TimeDiff>(status.st_mtim.tv_nsec / 1000);
    response.set("Last-Modified", Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::HTTP_FORMAT));
    response.setContentLength64(static_cast<Poco::UInt64>(status.st_size));
    response.setContentType("text/plain");
    // From here the status and length are committed. HEAD gets the same headers as GET, without
    // the body.
    std::ostream& body = response.send();
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
        return;

    // At most the announced length: a file that grows meanwhile is cut there, one that shrinks
    // ends the connection short.
    char buffer[65536];
    off_t left = status.st_size;
    while (left > 0 && body.good())
    {
        // A file of 100,000 bytes is read as 65,536 and then at most 34,464, so the body never
        // exceeds Content-Length.
        const ssize_t count = ::read(file.fd, buffer, static_cast<std::size_t>(std::min<off_t>(left, sizeof(buffer))));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            Poco::File::handleLastError(path);
        // End of file with bytes still owed: returning normally would leave the client waiting for
        // the announced rest.
        if (count == 0)
            throw Poco::ReadFileException("the file became shorter while it was sent", path);
        body.write(buffer, count);
        left -= count;
    }
}

} // namespace Ombrik::Talveen
