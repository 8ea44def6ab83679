#pragma once

#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Types.h>

// What the item file handlers ("/itemDownload", "/itemDirectStream") share: byte ranges, the
// two forms of entity tag, the file of an item, the test for a client that went away and the
// response headers of a file answer. Free of state.
namespace Ombrik::Talveen::Network::ItemRequestCommon {

// The longest item-id text that a client may send: ids hold a share name and a path, which
// this leaves room for many times over.
constexpr std::size_t kMaxItemIdTextLength = 32768;
// The most item ids that one JSON call may name.
constexpr std::size_t kMaxItemIdsPerCall = 1000;

// Whether a client's item-id text may be used: at most kMaxItemIdTextLength bytes of valid
// UTF-8 (the string form of every id the server makes is).
bool isAcceptableItemIdText(const std::string& text);

// One satisfiable byte range; last is inclusive.
struct Range
{
    Poco::Int64 first = 0;
    Poco::Int64 last = -1;

    Poco::Int64 length() const { return last < first ? 0 : last - first + 1; }
    bool operator==(const Range& other) const { return first == other.first && last == other.last; }
};

// The ranges of a "Range" header over an entity of total bytes, in header order. Never fails:
// a malformed header gives the whole entity [0, total - 1], a number that does not parse (also
// one that overflows 64 bits) takes its default, and unsatisfiable specs are dropped, so the
// result may be empty.
Foundation::Vector<Range> parseRanges(const Foundation::String& header, Poco::Int64 total);

// How a request with or without a "Range" text is answered over an entity of total bytes.
struct RangeAnswer
{
    // 200, 206 or 416.
    int status = 200;
    Poco::Int64 start = 0;
    Poco::Int64 length = 0;
    // The "Content-Range" value; empty when the answer carries none.
    Foundation::String contentRange;
};

// No range text: 200 over everything. Nothing satisfiable: 416 with "bytes */total". Otherwise
// 206 over the first range only. An empty entity whose header is malformed gets 200 with no
// body rather than the range "0--1".
RangeAnswer answerRange(bool hasRange, const Foundation::String& rangeText, Poco::Int64 total);

// The download entity tag: 16 upper-case hexadecimal digits of the file's modification time in
// microseconds (0 without a file), then two upper-case digits for every byte of the item id's
// string form.
Foundation::String computeETag(const Model::ItemId& itemId);

// The item of a download entity tag; valid tells whether the item's file still has the tag's
// modification time. Poco::Exception when the decoded item has no local path.
Model::ItemId parseETag(const Foundation::String& tag, bool& valid);

// The stream entity tag: "eTag" and either "FileBeingConverted" or the file's resource hash.
Foundation::String makeETag(const Foundation::String& path, bool useFixedTag);

// Whether a header value is a stream entity tag.
bool isETag(const Foundation::String& text);

// The item's local file through the loader that owns it; a handle without a path when none
// does or a lookup fails.
Poco::File fileForItem(const Model::ItemId& itemId);

// The file's modification time in microseconds since 1970; 0 when it cannot be read.
Poco::Int64 modificationTime(const Foundation::String& path);

// Whether the client closed its connection (or shut down its sending side): waits up to
// waitMilliseconds (1000 in the handlers) for the socket to change.
bool isClientDisconnected(Poco::Net::HTTPServerRequest& request, long waitMilliseconds = 1000);

// The last component of the path as it goes into "Content-Disposition": control characters
// are dropped, since Linux names may hold CR and LF and would split the header.
Foundation::String dispositionFileName(const Foundation::String& path);

// The headers of every answer that sends a file (200 or 206): content type, ranges, close,
// modification time, disposition and the entity tag.
void setFileHeaders(Poco::Net::HTTPServerResponse& response, const Foundation::String& path,
                    const Foundation::String& eTag);

// The connection's socket, also under TLS; null for a request that is not the server's own.
Poco::Net::StreamSocket* socketOf(Poco::Net::HTTPServerRequest& request);

// Writes all bytes to the socket; Poco::IOException when it takes none.
void sendAll(Poco::Net::StreamSocket& socket, const char* bytes, std::size_t size);

// One usage of the sleep preventer for as long as a request is served.
struct SleepUsage
{
    SleepUsage();
    ~SleepUsage();
    SleepUsage(const SleepUsage&) = delete;
    SleepUsage& operator=(const SleepUsage&) = delete;
};

} // namespace Ombrik::Talveen::Network::ItemRequestCommon
