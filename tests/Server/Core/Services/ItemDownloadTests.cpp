/*
 * Runs the download endpoint in the test process, fetches from it with curl and compares the
 * answers with the files on disk. A test usually fills the process-wide DownloadQueue under its
 * own client id, sends a request and checks status, headers and body; a whole body is the file
 * followed by its first 128 bytes. Items under conversion come from a shared conversion service
 * that tests hold, release, pause and resume to fix the moment a download meets. Queue, log and
 * timings outlive a test, so the fixture hands out a new client id and sets the timings again
 * before each one.
 */
#include "ConversionTestSupport.h"
#include "HttpTestClient.h"
#include "ServicesTestSupport.h"

#include "Server/Core/Conversion/ConversionHistory.h"
#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Conversion/ConversionState.h"
#include "Server/Core/Library/CheckedItemFile.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Services/DownloadQueue.h"
#include "Server/Core/Services/ItemCleanupManager.h"
#include "Server/Core/Services/ItemDownloadRequestHandler.h"
#include "Server/Core/Services/ItemDownloadRequestHandlerFactory.h"
#include "Server/Core/Services/ItemRequestCommon.h"
#include "Server/Core/Settings/PathManager.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/SqliteCli.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utime.h>
#include <vector>

using namespace Ombrik::Talveen::Testing;
using Ombrik::Foundation::String;
using Ombrik::Foundation::Vector;
using Ombrik::Talveen::Model::AuthenticationManager;
using Ombrik::Talveen::Model::ConversionService;
using Ombrik::Talveen::Model::ItemCleanupManager;
using Ombrik::Talveen::Model::ItemId;
using Ombrik::Talveen::Network::DownloadQueue;
using Ombrik::Talveen::Network::ItemDownloadRequestHandler;
using Ombrik::Talveen::Network::ItemDownloadRequestHandlerFactory;
namespace Common = Ombrik::Talveen::Network::ItemRequestCommon;
namespace Net = Ombrik::Talveen::Network::Testing;
namespace Testing = Ombrik::Talveen::Testing;

namespace {

// A conversion history row that names original as the source of target.
void recordOrigin(const ItemId& target, const ItemId& original)
{
    ConversionService::ConversionRequest request;
    request.itemId = original;
    Ombrik::Talveen::Model::ConversionHistory::instance().storeItem(target, request, String());
}

// What a shell command wrote to standard output and its exit code.
std::string shell(const std::string& command, int* exitCode = nullptr)
{
    // The command is wrapped in single quotes, so it must not contain one itself; callers put
    // paths and URLs in double quotes. It has to be bash because bodyIsFileAndItsStart uses
    // process substitution, which a plain POSIX shell lacks.
    return Ombrik::TestSupport::commandOutput("bash -c '" + command + "'", exitCode);
}

// The lines curl -v shows as received ("< "), without that mark.
std::vector<std::string> receivedLines(const std::string& verbose)
{
    std::vector<std::string> received;
    std::istringstream lines(verbose);
    for (std::string line; std::getline(lines, line);)
    {
        // With a start position of 0, rfind can match only at index 0, so this is a prefix test.
        // It drops the other lines of the verbose output, such as those curl marks with "*" and
        // ">".
        if (line.rfind("< ", 0) == 0)
            received.push_back(line.substr(2));
    }
    return received;
}

// One answer as curl saw it: the status line, the headers by lower-case name, the body file.
struct Fetched
{
    // Stays 0 when no status line was read, for example when curl could not connect.
    int status = 0;
    std::string statusLine;
    std::string rawHeaders;
    std::map<std::string, std::string> headers;
    // Kept beside the loaded body so that cmp can read the same bytes from disk.
    std::string bodyPath;
    std::string body;

    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const
    {
        // A missing header and an empty one both come back as an empty string; has() tells them
        // apart.
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Fixture with one server, one temporary folder and one client id per test. The singletons behind
// the server are shared by the whole program, so tests stay apart through the client id and
// through what SetUp sets again.
class ItemDownloadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        Ombrik::TestSupport::ensureRunLoop();
        // bob has an account but the loader refuses him, while mallory, used further down, has no
        // account at all. The two names thus reach the two different kinds of refusal.
        PathLoader::instance().refused = {"u-bob"};
        AuthenticationManager& accounts = AuthenticationManager::instance();
        accounts.clear();
        accounts.setMultiUserMode(true);
        accounts.addEntry(String("u-alice"), String("alice"), String());
        accounts.addEntry(String("u-bob"), String("bob"), String());
        // Items being converted and waiting for their conversion come from the real service,
        // converting copies of one short movie.
        Testing::ServiceConversions::instance();
    }

    void SetUp() override
    {
        // Short waits keep the suite quick. Mind the units: the keep-waiting interval is in
        // microseconds, so 300000 is 0.3 seconds, while the pauses are in milliseconds. The 300 ms
        // refusal pause is measured in RefusalsAreAnsweredAsTheirKind, so the two numbers must
        // change together.
        ItemDownloadRequestHandler::Timing timing;
        timing.pollPauseMilliseconds = 20;
        timing.disconnectWaitMilliseconds = 20;
        timing.keepWaitingMicroseconds = 300000;
        timing.convertedFileTests = 600;
        timing.convertedFileTestMilliseconds = 100;
        timing.refusedAccessPauseMilliseconds = 300;
        timing.growingFilePauseMilliseconds = 10;
        timing.duplicatePauseMilliseconds = 10;
        // The timing is static and holds for the whole program. Setting it here also undoes the
        // change that AnEmptyQueueGetsAnEmptyAnswerAfterThePolls makes for itself.
        ItemDownloadRequestHandler::setTimingForTesting(timing);
        folder = temporaryFolder();
        server = std::make_unique<Net::TestServer>(new ItemDownloadRequestHandlerFactory);
        // A fresh number gives each test a client id without a queue or download records left by
        // an earlier test, which recordsOf and the checks for an empty queue rely on.
        ++clientNumber;
        client = "client" + std::to_string(clientNumber);
    }

    void TearDown() override
    {
        // The server goes first, before the conversions whose growing files its downloads may be
        // following are stopped.
        server.reset();
        Testing::ServiceConversions::stopAll();
    }

    // Conversions need ffmpeg for their source.
    static bool canConvert() { return Testing::ServiceConversions::instance().usable(); }
    static ItemId orderConversion() { return Testing::ServiceConversions::instance().order(); }
    static void holdConversions() { Testing::ServiceConversions::instance().hold(); }
    static void releaseConversion(const ItemId& next)
    {
        Testing::ServiceConversions::instance().release(next);
        // A released conversion has not written its file yet; that happens later, through
        // startConversionAndPause or resumeConversion. Tests build on this order to let a download
        // arrive before the file exists.
        EXPECT_FALSE(Poco::File(Ombrik::Talveen::Model::pathForItemId(next).str()).exists());
    }
    static void startConversionAndPause(const std::string& path) { Testing::ServiceConversions::startAndPause(path); }

    static bool converting(const ItemId& id) { return ConversionService::instance().isConverting(id); }

    // A download of a file sent while it was converted: the file's bytes and then its first
    // bytes as they were once the conversion had ended. The muxer rewrites the start of its file
    // at the end, which only the duplicate carries; the rest is as sent.
    static void expectConvertedFileAndItsFinalStart(const ItemId& id, const Fetched& fetched)
    {
        // The file is read after the download, when the conversion has finished, so these are its
        // final bytes. With a file of 5000 bytes the body must have 5128: bytes 128 to 4999 are
        // compared in place, and the last 128 must equal the final start. The first 128 bytes of
        // the body are left out, since the muxer may have rewritten them after they were sent.
        const std::string bytes = readFile(Ombrik::Talveen::Model::pathForItemId(id).str());
        ASSERT_GT(bytes.size(), 1000u);
        // This must stop the check on a mismatch: the calls below take offsets into the body that
        // depend on its length.
        ASSERT_EQ(bytes.size() + 128, fetched.body.size());
        EXPECT_TRUE(bytes.compare(128, std::string::npos, fetched.body, 128, bytes.size() - 128) == 0);
        EXPECT_EQ(bytes.substr(0, 128), fetched.body.substr(bytes.size()));
    }

    std::string file(const std::string& name, std::size_t size, unsigned seed = 1)
    {
        const std::string path = folder + "/" + name;
        // Files made with different seeds can be told apart by content, so a test with several
        // files can see which one was sent.
        writeFile(path, patternBytes(size, seed));
        return path;
    }

    void queue(const std::vector<ItemId>& items, const std::string& clientId = "")
    {
        Vector<String> texts;
        for (const ItemId& id : items)
            texts->push_back(id.serialize());
        // Replaces the client's whole queue instead of adding to it. Tests therefore repeat the
        // items that should stay, as in queue({queued, ready}), and empty the queue with
        // queue({}).
        DownloadQueue::instance().setQueue(String(clientId.empty() ? client : clientId), texts);
    }

    std::string url(const std::string& user = "alice", const std::string& version = "201.01") const
    {
        // The version matters: AnOlderClientGetsTheConvertingTotalAsLength passes 200 and gets a
        // content-length during a conversion, which the default 201.01 does not. The address is
        // built from the current server, so after useTls it is a TLS address.
        return server->url("127.0.0.1", "/itemDownload?clientId=" + client + "&userName=" + user +
                                             "&password=any&clientVersion=" + version);
    }

    // curl with the given arguments before the URL; headers and body kept apart.
    Fetched fetch(const std::string& arguments = "", const std::string& address = "")
    {
        Fetched fetched;
        // Atomic because tests also call fetch from std::async threads; the number keeps the
        // header and body files of two fetches in one folder apart.
        static std::atomic<int> count{0};
        const std::string base = folder + "/fetch" + std::to_string(++count);
        fetched.bodyPath = base + ".body";
        // The URL is quoted because of its "&" characters. The time limit of 120 seconds ends a
        // download that would otherwise hang the test, and --insecure accepts the certificate made
        // for the test.
        shell("curl -s --insecure --max-time 120 -D " + base + ".headers -o " + fetched.bodyPath + " " + arguments + " \"" +
              (address.empty() ? url() : address) + "\"");
        fetched.rawHeaders = readFile(base + ".headers");
        fetched.body = readFile(fetched.bodyPath);
        std::istringstream lines(fetched.rawHeaders);
        std::string line;
        // After a redirect curl writes every answer's headers; the last one counts.
        while (std::getline(lines, line))
        {
            // Header lines end in CR LF and getline removes only the LF; a CR left in place would
            // make the comparisons of header values fail.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("HTTP/", 0) == 0)
            {
                fetched.statusLine = line;
                // In "HTTP/1.1 206 Partial Content" the three characters from index 9 are "206".
                // Clearing the headers here drops those of an earlier answer, so after -L nothing
                // of the 307 is left.
                fetched.status = std::atoi(line.substr(9, 3).c_str());
                fetched.headers.clear();
                continue;
            }
            const std::size_t colon = line.find(':');
            // The blank line that ends a header block has no colon and is passed over here.
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The value begins after the colon and one space. If a name occurs twice in one
            // answer, the later value stays.
            fetched.headers[name] = line.substr(colon + 2);
        }
        return fetched;
    }

    // The file followed by its first 128 bytes, as cmp compares it with the body.
    static bool bodyIsFileAndItsStart(const std::string& path, const Fetched& fetched)
    {
        int exitCode = -1;
        // cmp exits with 0 only when both inputs are identical, length included. For a file
        // shorter than 128 bytes head gives the whole file, so a 40-byte file is expected twice,
        // as 80 bytes.
        shell("cmp <(cat \"" + path + "\"; head -c 128 \"" + path + "\") \"" + fetched.bodyPath + "\"", &exitCode);
        return exitCode == 0;
    }

    static std::string withDuplicate(const std::string& path)
    {
        const std::string bytes = readFile(path);
        // substr stops at the end of the string, so a file below 128 bytes is simply doubled here
        // too.
        return bytes + bytes.substr(0, 128);
    }

    static int recordsOf(const std::string& clientId, const ItemId& id)
    {
        // The handler's threads share this list, so it is read under the handler's own mutex.
        Poco::FastMutex::ScopedLock lock(ItemDownloadRequestHandler::downloadedItemsMutex);
        int count = 0;
        for (const auto& record : ItemDownloadRequestHandler::downloadedItems)
            count += record.clientId == String(clientId) && record.itemId == id;
        return count;
    }

    // A client waiting for a queued item: once two keep-waiting lines are out, ready is
    // queued behind it; the raw answer is the 307 line, "D: H" lines and the "Location" to the
    // same URI, and nothing after it.
    void expectRawRedirect(const ItemId& queued, const ItemId& ready)
    {
        auto& log = Net::CapturingSink::forCategory("core.itemDownloadRequestHandler");
        ASSERT_TRUE(ConversionService::instance().isQueued(queued));
        queue({queued});
        // The captured log also holds lines from earlier tests, so the helper waits for a rise
        // over this count and not for an absolute number.
        const int before = log.count(5, "Sending dummy garbage redirect header to keep client connected");
        const std::string address = url();
        // curl has to run on another thread, because the request stays open until the queue
        // changes below. It runs without -L, and -v with 2>&1 brings the raw header lines into the
        // returned text.
        auto raw = std::async(std::launch::async, [&] {
            return shell("curl -sv --insecure --max-time 120 -o /dev/null \"" + address + "\" 2>&1");
        });
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
            return log.count(5, "Sending dummy garbage redirect header to keep client connected") >= before + 2;
        }));
        queue({queued, ready});
        const std::string shown = raw.get();
        const std::vector<std::string> answer = receivedLines(shown);
        // The checks below index from both ends. The shortest answer accepted is the status line,
        // one filler line, the Location line and the blank line.
        ASSERT_GE(answer.size(), 4u) << shown;
        EXPECT_EQ("HTTP/1.1 307", answer[0]) << shown;
        // Writing i + 2 on the left avoids subtracting from an unsigned size. With five lines the
        // loop checks indexes 1 and 2, leaving 3 for Location and 4 for the blank line.
        for (std::size_t i = 1; i + 2 < answer.size(); ++i)
            EXPECT_EQ("D: H", answer[i]) << shown;
        // The Location has no scheme or host, so the expected value is the address from its path
        // onward, including the query.
        EXPECT_EQ("Location: " + address.substr(address.find("/itemDownload")), answer[answer.size() - 2]) << shown;
        EXPECT_EQ("", answer.back()) << "nothing follows the Location line\n" << shown;
    }

    // The server again, over TLS.
    bool useTls()
    {
        // Made on first use: listing the tests must not run openssl.
        static Net::TestCertificate certificate;
        // A false return lets the caller skip its test where no certificate can be made; the plain
        // server is then still running.
        if (!certificate.made)
            return false;
        server.reset();
        server = std::make_unique<Net::TestServer>(new ItemDownloadRequestHandlerFactory, certificate.serverContext());
        return true;
    }

    // Shared by all tests of the fixture, unlike client, which is built from it for one test.
    static inline int clientNumber = 0;
    std::string client;
    std::string folder;
    std::unique_ptr<Net::TestServer> server;
};

TEST_F(ItemDownloadTest, AQueuedItemIsSentAsTheFileAndItsFirstBytesWithItsHeaders)
{
    const std::string path = file("holiday clip.mp4", 1000);
    const ItemId id = PathLoader::idFor(path);
    queue({id});
    const Fetched fetched = fetch();
    ASSERT_EQ(200, fetched.status) << fetched.rawHeaders;
    EXPECT_TRUE(bodyIsFileAndItsStart(path, fetched));
    EXPECT_EQ("video/mp4", fetched.header("content-type"));
    EXPECT_EQ("bytes", fetched.header("accept-ranges"));
    EXPECT_EQ("close", fetched.header("connection"));
    EXPECT_EQ("chunked", fetched.header("transfer-encoding"));
    // 1000 bytes of file plus 128 repeated ones make 1128. The length is sent along with the
    // chunked encoding checked above.
    EXPECT_EQ("1128", fetched.header("content-length"));
    EXPECT_EQ("128", fetched.header("x-bht-duplicate-bytes"));
    EXPECT_EQ(id.serialize().str(), fetched.header("x-bht-itemid"));
    EXPECT_EQ(Common::computeETag(id).str(), fetched.header("etag"));
    EXPECT_EQ("inline; filename=holiday clip.mp4;", fetched.header("content-disposition"));
    EXPECT_TRUE(std::regex_match(fetched.header("last-modified"),
                                 std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")))
        << fetched.header("last-modified");
    // Sending an item takes it off the queue, which is why it is queued again below for the second
    // download.
    EXPECT_TRUE(DownloadQueue::instance().queue(String(client)).isEmpty());

    // The pair is kept once, however often the item is sent.
    EXPECT_EQ(1, recordsOf(client, id));
    queue({id});
    EXPECT_EQ(200, fetch().status);
    EXPECT_EQ(1, recordsOf(client, id));
    EXPECT_TRUE(ItemDownloadRequestHandler::isDownloadedItem(String(client), id));
}

TEST_F(ItemDownloadTest, AValidTagResumesWithARangeAndAStaleOneGetsTheWholeFile)
{
    const std::string path = file("resume.mp4", 3000);
    const ItemId id = PathLoader::idFor(path);
    const std::string tag = Common::computeETag(id).str();
    // Nothing is queued for this client, so the tag alone leads the server to the item. File and
    // duplicate make 3128 bytes; from offset 1000 that leaves 2128, the last at offset 3127.
    Fetched fetched = fetch("-H \"If-Range: " + tag + "\" -r 1000-");
    ASSERT_EQ(206, fetched.status) << fetched.rawHeaders;
    EXPECT_EQ("bytes 1000-3127/3128", fetched.header("content-range"));
    EXPECT_EQ("2128", fetched.header("content-length"));
    EXPECT_EQ(withDuplicate(path).substr(1000), fetched.body);

    // A range without a tag is ignored.
    queue({id});
    fetched = fetch("-r 1000-");
    EXPECT_EQ(200, fetched.status);
    EXPECT_TRUE(bodyIsFileAndItsStart(path, fetched));

    timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    // A new modification time is enough to make the tag stale, although the content is the same.
    // The queue is empty again by now, so even the stale tag still has to lead to the item, which
    // is then sent whole under a new tag.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    fetched = fetch("-H \"If-Range: " + tag + "\" -r 1000-");
    EXPECT_EQ(200, fetched.status);
    EXPECT_FALSE(fetched.has("content-range"));
    EXPECT_TRUE(bodyIsFileAndItsStart(path, fetched));
    EXPECT_NE(tag, fetched.header("etag"));
}

TEST_F(ItemDownloadTest, RangesOfTheRunningServerFollowTheTable)
{
    // 872 bytes and their duplicate make a total of 1000.
    const std::string path = file("ranges.mp4", 872);
    // Ranges count over file and duplicate together, so the expected bytes are cut from the joined
    // string.
    const std::string whole = withDuplicate(path);
    const std::string tag = Common::computeETag(PathLoader::idFor(path)).str();
    for (const RangeCase& c : rangeCasesOfAThousandBytes())
    {
        SCOPED_TRACE(c.arguments);
        const Fetched fetched = fetch("-H \"If-Range: " + tag + "\" " + c.arguments);
        ASSERT_EQ(c.status, fetched.status) << fetched.rawHeaders;
        if (c.status == 416)
        {
            EXPECT_EQ("bytes */1000", fetched.header("content-range"));
            EXPECT_EQ("", fetched.body);
            continue;
        }
        EXPECT_EQ("bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000",
                  fetched.header("content-range"));
        EXPECT_EQ(std::to_string(c.last - c.first + 1), fetched.header("content-length"));
        // Both ends of a range are included, hence the + 1: a first of 100 and a last of 199 would
        // be 100 bytes.
        EXPECT_EQ(whole.substr(c.first, c.last - c.first + 1), fetched.body);
    }
}

TEST_F(ItemDownloadTest, AResumePastTheFileContinuesInsideTheDuplicateAtItsOffset)
{
    const std::string path = file("short.mp4", 300);
    const std::string bytes = readFile(path);
    const std::string tag = Common::computeETag(PathLoader::idFor(path)).str();
    // The total is 300 + 128 = 428. Offset 350 lies 50 bytes into the duplicate, so the 78 bytes
    // from 350 to 427 equal bytes 50 to 127 of the file.
    Fetched fetched = fetch("-H \"If-Range: " + tag + "\" -r 350-427");
    ASSERT_EQ(206, fetched.status) << fetched.rawHeaders;
    EXPECT_EQ("bytes 350-427/428", fetched.header("content-range"));
    EXPECT_EQ("78", fetched.header("content-length"));
    EXPECT_EQ(bytes.substr(50, 78), fetched.body);

    fetched = fetch("-H \"If-Range: " + tag + "\" -r 300-");
    EXPECT_EQ(206, fetched.status);
    EXPECT_EQ(bytes.substr(0, 128), fetched.body);

    // The last valid offset is 427, so a range starting at 428 cannot be met.
    fetched = fetch("-H \"If-Range: " + tag + "\" -r 428-");
    EXPECT_EQ(416, fetched.status);
    EXPECT_EQ("bytes */428", fetched.header("content-range"));

    // A file shorter than the duplicate repeats once, whole.
    const std::string tiny = file("tiny.mp4", 40);
    queue({PathLoader::idFor(tiny)});
    fetched = fetch();
    EXPECT_EQ(readFile(tiny) + readFile(tiny), fetched.body);
    // The header gives 128 even here, where only 40 bytes are repeated.
    EXPECT_EQ("128", fetched.header("x-bht-duplicate-bytes"));
}

TEST_F(ItemDownloadTest, ANameWithLineBreaksCannotAddAHeader)
{
    const std::string path = file("a\r\nX-Evil: 1.mp4", 10);
    queue({PathLoader::idFor(path)});
    const Fetched fetched = fetch();
    ASSERT_EQ(200, fetched.status) << fetched.rawHeaders;
    EXPECT_FALSE(fetched.has("x-evil")) << fetched.rawHeaders;
    // CR and LF are dropped and the rest of the name is joined up, so the text after the break
    // stays inside the file name value.
    EXPECT_EQ("inline; filename=aX-Evil: 1.mp4;", fetched.header("content-disposition"));
}

TEST_F(ItemDownloadTest, CompleteItemsGoFirstAConvertingOneFollowsItsGrowingFileAndAQueuedOneNever)
{
    if (!canConvert())
        GTEST_SKIP() << "ffmpeg is not installed";
    // Holding comes before ordering, so neither item can begin converting until the test releases
    // one.
    holdConversions();
    const ItemId growing = orderConversion();
    const ItemId queued = orderConversion();
    releaseConversion(growing);
    const std::string growingPath = Ombrik::Talveen::Model::pathForItemId(growing).str();
    const ItemId complete = PathLoader::idFor(file("complete.mp4", 500, 4));
    // The complete item is put last on purpose: it must be sent first because it is ready, not
    // because of its place.
    queue({queued, growing, complete});

    Fetched fetched = fetch();
    EXPECT_EQ(complete.serialize().str(), fetched.header("x-bht-itemid"));

    // The conversion starts and pauses while the download follows its file. The client reports
    // the download finished before it ends: the clean-up must keep the file while it is sent.
    std::atomic<bool> readWhileConverting{false}, keptWhileSent{false};
    // The main thread is taken up by the blocking fetch below, so this thread steers the
    // conversion. It pauses the conversion until the download reads the file, then tries the
    // clean-up, and resumes at the end so that the fetch can finish.
    std::thread conversion([&] {
        startConversionAndPause(growingPath);
        ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return ItemCleanupManager::isBeingRead(String(growingPath)); }));
        readWhileConverting = converting(growing);
        ItemCleanupManager::instance().clientDoneWithItem(String(client), growing, 1);
        ItemCleanupManager::instance().performCleanup();
        keptWhileSent = Poco::File(growingPath).exists();
        ConversionService::instance().resumeConversion();
    });
    fetched = fetch();
    // Joining before the checks makes sure that the thread has written both flags.
    conversion.join();
    EXPECT_EQ(growing.serialize().str(), fetched.header("x-bht-itemid"));
    EXPECT_TRUE(readWhileConverting);
    EXPECT_TRUE(keptWhileSent);
    EXPECT_FALSE(fetched.has("content-length")) << "a client of 201.01 gets no length while converting";
    EXPECT_FALSE(converting(growing)) << "the download ends with the conversion";
    expectConvertedFileAndItsFinalStart(growing, fetched);
    // Once sent, the finished file goes.
    ItemCleanupManager::instance().performCleanup();
    EXPECT_FALSE(Poco::File(growingPath).exists());

    // The item still waiting for its conversion has been passed over by both downloads and stays
    // in the queue.
    const Vector<String> left = DownloadQueue::instance().queue(String(client));
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(queued.serialize(), left[0]);
}

TEST_F(ItemDownloadTest, AnOlderClientGetsTheConvertingTotalAsLength)
{
    if (!canConvert())
        GTEST_SKIP() << "ffmpeg is not installed";
    holdConversions();
    const ItemId id = orderConversion();
    releaseConversion(id);
    const std::string path = Ombrik::Talveen::Model::pathForItemId(id).str();
    startConversionAndPause(path);
    queue({id});
    auto download = std::async(std::launch::async, [&] { return fetch("", url("alice", "200")); });
    // Resuming only after the download has opened the file makes sure that the answer began during
    // the conversion, which is the case this length belongs to.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return ItemCleanupManager::isBeingRead(String(path)); }));
    ConversionService::instance().resumeConversion();
    const Fetched fetched = download.get();
    // This is 2 to the power of 40, far more than is really sent. With chunked encoding the last
    // chunk ends the body, so curl does not wait for the remaining bytes.
    EXPECT_EQ("1099511627776", fetched.header("content-length"));
    EXPECT_EQ("chunked", fetched.header("transfer-encoding"));
    expectConvertedFileAndItsFinalStart(id, fetched);
}

TEST_F(ItemDownloadTest, AFileThatTheConversionHasNotStartedYetIsAwaited)
{
    if (!canConvert())
        GTEST_SKIP() << "ffmpeg is not installed";
    holdConversions();
    const ItemId id = orderConversion();
    releaseConversion(id);
    queue({id});
    auto download = std::async(std::launch::async, [&] { return fetch(); });
    // Taken off the queue, the item's file is looked for; only then does the conversion start.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] { return DownloadQueue::instance().queue(String(client)).isEmpty(); }));
    EXPECT_FALSE(Poco::File(Ombrik::Talveen::Model::pathForItemId(id).str()).exists());
    ConversionService::instance().resumeConversion();
    const Fetched fetched = download.get();
    EXPECT_EQ(200, fetched.status);
    expectConvertedFileAndItsFinalStart(id, fetched);
}

TEST_F(ItemDownloadTest, AnEmptyQueueGetsAnEmptyAnswerAfterThePolls)
{
    auto& log = Net::CapturingSink::forCategory("core.itemDownloadRequestHandler");
    const int before = log.count(4, "Nothing queued, returning empty response");
    // As with the real waits, the polls end before the first keep-waiting line is due.
    ItemDownloadRequestHandler::Timing timing;
    // Fields not set here keep the defaults of Timing, so the 0.3-second keep-waiting interval
    // from SetUp no longer applies.
    timing.pollPauseMilliseconds = 20;
    timing.disconnectWaitMilliseconds = 20;
    ItemDownloadRequestHandler::setTimingForTesting(timing);
    queue({});
    const Fetched fetched = fetch();
    EXPECT_EQ(200, fetched.status) << fetched.rawHeaders;
    EXPECT_EQ("0", fetched.header("content-length"));
    EXPECT_EQ("", fetched.body);
    EXPECT_EQ(before + 1, log.count(4, "Nothing queued, returning empty response"));
}

TEST_F(ItemDownloadTest, AWaitingClientSeesTheRawKeepWaitingLinesAndFollowsTheRedirect)
{
    auto& log = Net::CapturingSink::forCategory("core.itemDownloadRequestHandler");
    if (!canConvert())
        GTEST_SKIP() << "ffmpeg is not installed";
    holdConversions();
    const ItemId queued = orderConversion();
    const std::string readyPath = file("ready.mp4", 700, 5);
    const ItemId ready = PathLoader::idFor(readyPath);
    expectRawRedirect(queued, ready);
    // The item waits for the client's next request.
    EXPECT_EQ(2u, DownloadQueue::instance().queue(String(client)).size());

    // The ready item must leave the queue again, or the next request would get it at once without
    // seeing a redirect.
    queue({queued});
    const int before = log.count(5, "Sending dummy garbage redirect header to keep client connected");
    auto followed = std::async(std::launch::async, [&] { return fetch("-L"); });
    ASSERT_TRUE(Ombrik::TestSupport::waitFor([&] {
        return log.count(5, "Sending dummy garbage redirect header to keep client connected") >= before + 2;
    }));
    queue({queued, ready});
    const Fetched fetched = followed.get();
    EXPECT_EQ(200, fetched.status) << fetched.rawHeaders;
    EXPECT_EQ(ready.serialize().str(), fetched.header("x-bht-itemid"));
    EXPECT_TRUE(bodyIsFileAndItsStart(readyPath, fetched));
}

TEST_F(ItemDownloadTest, OverTlsTheDownloadAndTheRawRedirectAreTheSame)
{
    if (!useTls())
        GTEST_SKIP() << "the openssl command could not make a test certificate";
    if (!canConvert())
        GTEST_SKIP() << "ffmpeg is not installed";
    // A TLS record holds at most 16 KB of data, so 200000 bytes need many records.
    const std::string path = file("secure.mp4", 200000, 6);
    const ItemId id = PathLoader::idFor(path);
    queue({id});
    const Fetched fetched = fetch();
    ASSERT_EQ(200, fetched.status) << fetched.rawHeaders;
    EXPECT_TRUE(bodyIsFileAndItsStart(path, fetched));
    holdConversions();
    // The first download took the secure item off the queue; the helper queues it again as the
    // ready one.
    expectRawRedirect(orderConversion(), id);
}

// The queue empties once the raw status line is out: the empty polls end the exchange as the
// redirect it began, never as a second status line.
TEST_F(ItemDownloadTest, AQueueThatEmptiesAfterTheKeepWaitingLinesEndsInTheRedirect)
{
    auto& log = Net::CapturingSink::forCategory("core.itemDownloadRequestHandler");
    if (!canConvert())
        GTEST_SKIP() << "ffmpeg is not installed";
    holdConversions();
    const ItemId queued = orderConversion();
    queue({queued});
    const int before = log.count(5, "Starting garbage redirect to keep client connected");
    const std::string address = url();
    auto raw = std::async(std::launch::async, [&] {
        return shell("curl -sv --insecure --max-time 120 -o /dev/null \"" + address + "\" 2>&1");
    });
    // The queue may be emptied only after the redirect has begun. Before that, the same request
    // would get the ordinary empty answer.
    ASSERT_TRUE(Ombrik::TestSupport::waitFor(
        [&] { return log.count(5, "Starting garbage redirect to keep client connected") > before; }));
    queue({});
    const std::string shown = raw.get();
    const std::vector<std::string> answer = receivedLines(shown);
    ASSERT_GE(answer.size(), 3u) << shown;
    EXPECT_EQ("HTTP/1.1 307", answer[0]);
    // Exactly one status line may appear; a second would mean that another answer was written into
    // the open redirect.
    EXPECT_EQ(1, std::count_if(answer.begin(), answer.end(), [](const std::string& line) { return line.rfind("HTTP/", 0) == 0; }))
        << shown;
    EXPECT_EQ("Location: " + address.substr(address.find("/itemDownload")), answer[answer.size() - 2]) << shown;
}

TEST_F(ItemDownloadTest, RefusalsAreAnsweredAsTheirKind)
{
    const std::string path = file("private.mp4", 100);
    const ItemId id = PathLoader::idFor(path);

    queue({id});
    Fetched fetched = fetch("", url("mallory"));
    EXPECT_EQ(401, fetched.status);
    EXPECT_EQ(1u, DownloadQueue::instance().queue(String(client)).size()) << "the queue is not touched";

    // Taken before curl starts. elapsed() counts microseconds, so 300000 is the refusal pause of
    // 300 ms from SetUp.
    const Poco::Timestamp refusedAt;
    // The item is still queued from above, because the failed login left the queue alone.
    fetched = fetch("", url("bob"));
    EXPECT_EQ("HTTP/1.1 401 Authentication Failed", fetched.statusLine);
    EXPECT_GE(refusedAt.elapsed(), 300000) << "the refusal comes after its pause";
    EXPECT_EQ(0, recordsOf(client, id));

    queue({PathLoader::idFor(folder + "/missing.mp4")});
    fetched = fetch();
    EXPECT_EQ(404, fetched.status);
}

TEST_F(ItemDownloadTest, AnAccessToAConvertedFileIsReportedToTheCleanUp)
{
    if (!Ombrik::TestSupport::haveSqliteCli())
        GTEST_SKIP() << "the sqlite3 command is not installed";
    const std::string path = file("converted.mp4", 100);
    const ItemId id = PathLoader::idFor(path);
    // The history row makes this plain file count as the result of a conversion. Its source does
    // not have to exist.
    recordOrigin(id, PathLoader::idFor("/original.avi"));
    queue({id});
    EXPECT_EQ(200, fetch().status);
    const std::string database = Ombrik::Talveen::PathManager::instance()
                                     .getFilePath(Ombrik::Talveen::PathManager::eDataFolder,
                                                  "Data/ItemCleanupManager.db", false)
                                     .str();
    // Type 0 is the row for an access; the row written when a client is done has type 1.
    EXPECT_EQ("0", Ombrik::TestSupport::sqliteCli(database, "select record_type from record where client_id='" + client +
                                                                 "' and item_id='" + id.serialize().str() + "'"));
}

} // namespace
