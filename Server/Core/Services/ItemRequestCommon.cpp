/*
 * Supplies the steps that a file-serving handler combines: finding an item's local file, choosing
 * the bytes to send, tagging them, filling in headers and writing to the socket. Range text flows
 * through parseRanges into answerRange, which reduces the list to one status, start and length.
 * computeETag and parseETag are a pair built around the modification time, while makeETag uses a
 * fixed word or a resource hash. Failures inside fileForItem and modificationTime come back as an
 * empty handle or 0, so callers test for those values.
 */
#include "Server/Core/Services/ItemRequestCommon.h"

#include "Server/Core/Library/ItemLoader.h"
#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Core/Model/ValidUtf8.h"
#include "Server/Core/Network/SleepPreventer.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace Ombrik::Talveen::Network::ItemRequestCommon {

using Foundation::String;
using Foundation::Vector;
using Model::ItemId;

bool isAcceptableItemIdText(const std::string& text)
{
    return text.size() <= kMaxItemIdTextLength && Model::validUtf8(text) == text;
}

Vector<Range> parseRanges(const String& header, Poco::Int64 total)
{
    // One malformed spec discards the ranges gathered before it: "bytes=0-99,5" gives the whole
    // entity, since "5" has no dash.
    Vector<Range> whole;
    whole->push_back(Range{0, total - 1});
    if (header.isEmpty())
        return whole;
    const Vector<String> parts = header.split('=');
    // "bytes=" holds one empty range, which is malformed.
    if (parts.size() != 2 || !(parts[0] == "bytes") || parts[1].isEmpty())
        return whole;
    Vector<Range> ranges;
    for (const String& rangeText : Vector<String>(parts[1].split(',')))
    {
        const Vector<String> bounds = rangeText.split('-');
        if (bounds.size() != 2)
            return whole;
        Range range;
        // With total 1000, "500-" runs from 500 to 999, while the suffix "-200" counts from the
        // end and gives 800 to 999. A lone "-" is empty on both sides and takes the first branch,
        // which yields the whole entity.
        if (!bounds[0].isEmpty() || bounds[1].isEmpty())
        {
            range.first = bounds[0].toInt64(0);
            range.last = bounds[1].toInt64(total - 1);
        }
        else
        {
            range.first = total - bounds[1].toInt64(0);
            range.last = total - 1;
        }
        // A start past the end is dropped first, so for a positive total the later clamps cannot
        // push last below first. With total 1000, "900-100" becomes 900-900, "990-2000" becomes
        // 990-999, and the suffix "-5000" starts at -4000 and is raised to 0.
        if (range.first > total - 1)
            continue;
        if (range.first < 0)
            range.first = 0;
        if (range.last < range.first)
            range.last = range.first;
        if (range.last > total - 1)
            range.last = total - 1;
        ranges->push_back(range);
    }
    return ranges;
}

RangeAnswer answerRange(bool hasRange, const String& rangeText, Poco::Int64 total)
{
    RangeAnswer answer;
    answer.length = total;
    if (!hasRange)
        return answer;
    const Vector<Range> ranges = parseRanges(rangeText, total);
    if (ranges.isEmpty())
    {
        answer.status = 416;
        answer.length = 0;
        answer.contentRange = String("bytes */") + String::fromNumber(static_cast<long long>(total));
        return answer;
    }
    const Range& range = ranges[0];
    // Only the whole of an empty entity has last below first.
    if (range.last < range.first)
    {
        answer.length = 0;
        return answer;
    }
    // With total 1000 and "bytes=500-", start is 500, length is 500 and the header value is "bytes
    // 500-999/1000".
    answer.status = 206;
    answer.start = range.first;
    answer.length = range.length();
    answer.contentRange = String("bytes ") + String::fromNumber(static_cast<long long>(range.first)) + "-" +
                          String::fromNumber(static_cast<long long>(range.last)) + "/" +
                          String::fromNumber(static_cast<long long>(total));
    return answer;
}

Poco::Int64 modificationTime(const String& path)
{
    struct stat status;
    if (path.isEmpty() || ::stat(path.c_str(), &status) != 0)
        return 0;
    return static_cast<Poco::Int64>(status.st_mtim.tv_sec) * 1000000 + status.st_mtim.tv_nsec / 1000;
}

String computeETag(const ItemId& itemId)
{
    const Poco::File file = fileForItem(itemId);
    Poco::Int64 modified = 0;
    // exists() throws on an empty path, so the path is tested first. Without a file the tag begins
    // with sixteen zeros.
    if (!file.path().empty() && file.exists())
        modified = modificationTime(String(file.path()));
    String tag = String::fromNumberHex(static_cast<unsigned long long>(modified), 16);
    const String serialized = itemId.serialize();
    // unsigned char keeps high bytes at two digits: 0xC3 becomes "C3", where a negative char would
    // widen to "FFFFFFC3".
    for (unsigned char c : serialized.str())
        tag += String::fromNumberHex(static_cast<unsigned>(c), 2);
    return tag;
}

ItemId parseETag(const String& tag, bool& valid)
{
    valid = true;
    const Poco::Int64 modified = static_cast<Poco::Int64>(tag.substr(0, 16).hexToUInt64(0));
    std::string bytes;
    // Undoes computeETag: after the sixteen digits of the time, each pair is one byte, so "412F"
    // gives "A/".
    for (String::size_type at = 16; at < tag.length(); at += 2)
        bytes += static_cast<char>(tag.substr(at, 2).hexToUInt(0) & 0xFF);
    const ItemId itemId = ItemId::deserialize(String(bytes));
    const Poco::File file = fileForItem(itemId);
    // A handle without a path cannot be tested: Poco throws, and so does this.
    if (!file.exists() || modificationTime(String(file.path())) != modified)
        valid = false;
    return itemId;
}

String makeETag(const String& path, bool useFixedTag)
{
    if (useFixedTag)
        return String("eTagFileBeingConverted");
    return String("eTag") + Model::fileResourceHash(path);
}

bool isETag(const String& text)
{
    return text.startsWith("eTag");
}

Poco::File fileForItem(const ItemId& itemId)
{
    try
    {
        if (!itemId.isEmpty() && Model::ItemLoader::findLoader(itemId))
            return Poco::File(Model::pathForItemId(itemId).str());
    }
    catch (const Poco::Exception&)
    {
    }
    catch (const std::exception&)
    {
    }
    return Poco::File();
}

bool isClientDisconnected(Poco::Net::HTTPServerRequest& request, long waitMilliseconds)
{
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl || !impl->socket().impl()->initialized())
        return true;
    // The descriptor itself, also under TLS: a peer's close shows as a hang-up of its sending
    // side even when bytes (such as a TLS close alert) are still unread.
    pollfd watched{impl->socket().impl()->sockfd(), POLLIN | POLLRDHUP, 0};
    int ready;
    // A signal restarts the wait with the full time, so the call can outlast waitMilliseconds. A
    // timeout or a failed poll then counts as still connected.
    do
        ready = ::poll(&watched, 1, static_cast<int>(waitMilliseconds));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    if (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return true;
    int available = 0;
    // Readable with no bytes to read means end of stream. Bytes that are waiting count as a live
    // client, and poll reports them without using up the wait.
    if (::ioctl(watched.fd, FIONREAD, &available) != 0)
        return true;
    return available == 0;
}

String dispositionFileName(const String& path)
{
    const std::string name = Poco::Path(path.str()).getFileName();
    std::string clean;
    // Bytes from 0x80 up pass because c is unsigned, so UTF-8 names stay whole. A name "a", CR,
    // LF, "b.mp4" becomes "ab.mp4".
    for (unsigned char c : name)
    {
        if (c >= 0x20 && c != 0x7F)
            clean += static_cast<char>(c);
    }
    return String(clean);
}

void setFileHeaders(Poco::Net::HTTPServerResponse& response, const String& path, const String& eTag)
{
    response.setContentType("video/mp4");
    response.set("Accept-Ranges", "bytes");
    response.setKeepAlive(false);
    response.set("Connection", "close");
    const Poco::Timestamp modified(modificationTime(path));
    response.set("Last-Modified", Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::HTTP_FORMAT));
    response.set("Content-Disposition", "inline; filename=" + dispositionFileName(path).str() + ";");
    response.set("ETag", eTag.str());
}

// The pointer refers into the request: it must not be deleted or used after the request is gone.
Poco::Net::StreamSocket* socketOf(Poco::Net::HTTPServerRequest& request)
{
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    return impl ? &impl->socket() : nullptr;
}

void sendAll(Poco::Net::StreamSocket& socket, const char* bytes, std::size_t size)
{
    std::size_t sent = 0;
    // sendBytes may take only part of the data, so the loop goes on from the first unsent byte.
    // Without the throw, a count of zero would repeat for ever. The size has to fit an int.
    while (sent < size)
    {
        const int count = socket.sendBytes(bytes + sent, static_cast<int>(size - sent));
        if (count <= 0)
            throw Poco::IOException("Could not write to the connection");
        sent += static_cast<std::size_t>(count);
    }
}

SleepUsage::SleepUsage()
{
    Core::SleepPreventer::instance().increaseUsageCounter();
}

SleepUsage::~SleepUsage()
{
    Core::SleepPreventer::releaseUsage();
}

} // namespace Ombrik::Talveen::Network::ItemRequestCommon
