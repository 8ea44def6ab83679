/*
 * Checks the answers for the style sheet over real HTTP: each test puts something at the sheet's
 * path, asks a local test server for it with curl and compares status, headers and bytes. The
 * fixture starts a server around the handler's factory before each test and stops it before the
 * sheet is removed. Headers and body go to separate files of a temporary folder, so that binary
 * bodies can be compared exactly. Failures inside the server's threads are seen through a
 * process-wide error handler.
 */
#include "HttpTestClient.h"
#include "ServicesTestSupport.h"
#include "tests/support/Capabilities.h"

#include "Server/Core/Services/StyleSheetRequestHandler.h"
#include "Server/Core/Services/StyleSheetRequestHandlerFactory.h"
#include "Server/Core/Settings/PathManager.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>
#include <memory>
#include <string>

using namespace Ombrik::Talveen::Testing;
using Ombrik::Talveen::PathManager;
using Ombrik::Talveen::StyleSheetRequestHandler;
using Ombrik::Talveen::StyleSheetRequestHandlerFactory;
namespace Net = Ombrik::Talveen::Network::Testing;

namespace {

struct Answer
{
    int status = 0;
    std::string headers;
    std::string bodyPath;
    std::string body;
    // What curl wrote out: the bytes of the body that it received.
    std::string received;

    // The value of the header, empty when it is missing.
    std::string header(const std::string& name) const
    {
        // The line end in front of the name makes it match only at the start of a header line, so
        // the tail of a longer name is not taken for it. The match is case-sensitive.
        const auto at = headers.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return {};
        // The 4 are the line end before the name and the colon and space after it: for "ETag" the
        // value starts 8 characters after the match.
        const auto start = at + name.size() + 4;
        return headers.substr(start, headers.find("\r\n", start) - start);
    }
};

// Keeps what the server's threads could not handle.
class RecordingErrorHandler : public Poco::ErrorHandler
{
public:
    // Poco has one error handler per process. set() returns the one it replaces, which the
    // destructor puts back, so no pointer to this object stays behind.
    RecordingErrorHandler() : previous(Poco::ErrorHandler::set(this)) {}
    ~RecordingErrorHandler() override { Poco::ErrorHandler::set(previous); }

    void exception(const Poco::Exception& exc) override { add(exc.displayText()); }
    void exception(const std::exception& exc) override { add(exc.what()); }
    void exception() override { add("unknown"); }

    // Hands out the texts and empties the list under one lock, so each failure is seen once and
    // none is lost between copying and clearing.
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::exchange(texts, {});
    }

private:
    void add(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        texts.push_back(text);
    }

    Poco::ErrorHandler* previous;
    std::mutex mutex;
    std::vector<std::string> texts;
};

class StyleSheetRequestHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
        sheet = PathManager::instance().getFilePath(PathManager::eDataFolder, StyleSheetRequestHandler::kFileName, true).str();
        folder = temporaryFolder();
        server = std::make_unique<Net::TestServer>(new StyleSheetRequestHandlerFactory);
        ::unlink(sheet.c_str());
    }
    // The server stops first, so that no request is still using the sheet. The recursive remove
    // also clears a folder that a test left there when it ended early.
    void TearDown() override
    {
        server.reset();
        if (Poco::File(sheet).exists())
        {
            ::chmod(sheet.c_str(), 0600);
            Poco::File(sheet).remove(true);
        }
    }

    // curl on the path with the given options before the URL; headers and body apart.
    Answer fetch(const std::string& path, const std::string& options = "") const
    {
        // A new number for each request gives new file names, so an answer can't pick up headers
        // or a body from an earlier one.
        static int count = 0;
        Answer answer;
        const std::string headers = folder + "/headers" + std::to_string(++count);
        answer.bodyPath = folder + "/body" + std::to_string(count);
        answer.received = Net::runCurl(options + " -w '%{size_download}' -D '" + headers + "' -o '" + answer.bodyPath +
                                       "' '" + server->url("127.0.0.1", path) + "'");
        answer.headers = readFile(headers);
        answer.body = readFile(answer.bodyPath);
        answer.status = Net::statusOf(answer.headers);
        return answer;
    }

    std::string sheet;
    std::string folder;
    std::unique_ptr<Net::TestServer> server;
};

TEST_F(StyleSheetRequestHandlerTest, SendsTheFileWholeOr404)
{
    const Answer missing = fetch("/styleSheet");
    EXPECT_EQ(404, missing.status) << missing.headers;
    EXPECT_EQ("0", missing.header("Content-Length"));
    EXPECT_EQ("", missing.body);

    // Every byte value, line ends of both kinds, and more than one read's worth.
    std::string bytes = "p { color: red }\r\n.en { lang: en-US }\n";
    // 31 is odd, so the low byte of i * 31 + 7 takes all 256 values in every 256 steps: 7, 38, 69
    // and so on. With the 38 bytes of text before it the sheet has 200038 bytes.
    for (int i = 0; i < 200000; ++i)
        bytes += static_cast<char>(i * 31 + 7);
    writeFile(sheet, bytes);
    // Access time, then modification time, in seconds since 1970. The second one is what the
    // Last-Modified header must show, as Sun, 09 Sep 2001 01:46:40 GMT.
    const utimbuf times{1000000000, 1000000000};
    ASSERT_EQ(0, ::utime(sheet.c_str(), &times));

    const Answer sent = fetch("/styleSheet");
    EXPECT_EQ(200, sent.status) << sent.headers;
    EXPECT_EQ("text/plain", sent.header("Content-Type"));
    EXPECT_EQ(std::to_string(bytes.size()), sent.header("Content-Length"));
    EXPECT_EQ("Sun, 09 Sep 2001 01:46:40 GMT", sent.header("Last-Modified"));
    EXPECT_EQ("", sent.header("ETag"));
    EXPECT_EQ("", sent.header("Accept-Ranges"));
    EXPECT_EQ(0, std::system(("cmp '" + sheet + "' '" + sent.bodyPath + "'").c_str()));

    const Answer head = fetch("/styleSheet", "--head");
    EXPECT_EQ(200, head.status) << head.headers;
    EXPECT_EQ(std::to_string(bytes.size()), head.header("Content-Length"));
    EXPECT_EQ("Sun, 09 Sep 2001 01:46:40 GMT", head.header("Last-Modified"));
    // With --head curl writes the headers as its output, so its count of body bytes is checked
    // here and not the body file.
    EXPECT_EQ("0", head.received) << "no body for HEAD";

    // An empty sheet is still a sheet: 200 with length 0, where the missing one above gave 404.
    writeFile(sheet, "");
    const Answer empty = fetch("/styleSheet");
    EXPECT_EQ(200, empty.status);
    EXPECT_EQ("0", empty.header("Content-Length"));
    EXPECT_EQ("", empty.body);
}

TEST_F(StyleSheetRequestHandlerTest, OnlyTheExactPathIsServed)
{
    writeFile(sheet, "p { a: b }");
    // The sheet exists, so a path taken by mistake would show as 200 and its text. 501 also
    // differs from the handler's own 404: the request never got as far as looking for a file.
    for (const char* path : {"/styleSheet?x=1", "/styleSheet?", "/styleSheet/", "/styleSheet/x", "/styleSheetx",
                             "/stylesheet", "/styleSheet%20", "//styleSheet"})
    {
        SCOPED_TRACE(path);
        const Answer answer = fetch(path, "--path-as-is");
        EXPECT_EQ(501, answer.status) << "no factory of the test server takes it";
        EXPECT_EQ(std::string::npos, answer.body.find("p { a: b }"));
    }
    EXPECT_EQ(200, fetch("/styleSheet").status);
}

// What cannot be sent leaves the handler as an exception; the server answers 500 without a
// body, and nothing names the server's path.
TEST_F(StyleSheetRequestHandlerTest, UnreadableFilesAre500WithoutThePath)
{
    RecordingErrorHandler errors;
    // The exception reaches the server's error handler (which logs it) after the answer has gone.
    const auto refused = [&](std::string& failure) {
        // The answer must be a bare 500 without the file name in its headers, while the one
        // recorded exception must name the full path. Each poll empties the recorder, so handled
        // holds the first batch that isn't empty. failure stays empty when all of this holds.
        const Answer answer = fetch("/styleSheet");
        std::vector<std::string> handled;
        Ombrik::TestSupport::waitFor([&] { return !(handled = errors.taken()).empty(); }, 10000);
        if (answer.status != 500 || !answer.body.empty() || answer.headers.find("stylesheet.cas") != std::string::npos)
            failure = answer.headers + answer.body;
        else if (handled.size() != 1 || handled[0].find(sheet) == std::string::npos)
            failure = "handled: " + (handled.empty() ? std::string("nothing") : handled[0]);
        return failure.empty();
    };
    const auto expectRefused = [&](const char* what) {
        std::string failure;
        EXPECT_TRUE(refused(failure)) << what << ": " << failure;
    };
    Poco::File(sheet).createDirectories();
    expectRefused("a folder of that name");
    Poco::File(sheet).remove(true);

    // Opening a pipe for reading normally blocks until somebody writes to it, so the handler has
    // to refuse it without waiting.
    ASSERT_EQ(0, ::mkfifo(sheet.c_str(), 0600));
    expectRefused("a named pipe that nobody writes");
    Poco::File(sheet).remove();

    // Root opens any file: the server runs in a child without that power.
    writeFile(sheet, "p { a: b }");
    ASSERT_EQ(0, ::chmod(sheet.c_str(), 0));
    // fork() copies only the calling thread. A server running at that moment would have no threads
    // in the child, so it is stopped here and the child starts its own.
    server.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (!Ombrik::TestSupport::dropFilePermissionOverride())
            ::_exit(2);
        server = std::make_unique<Net::TestServer>(new StyleSheetRequestHandlerFactory);
        // A failed expectation in the child would not reach the parent's test result. The child
        // therefore prints the reason and reports by exit code, and _exit keeps it from running
        // the parent's TearDown and removing the sheet.
        std::string failure;
        const bool answered = refused(failure);
        if (!answered)
            std::fprintf(stderr, "%s\n", failure.c_str());
        ::_exit(answered ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "no read permission: 500 without a body (2: capabilities could not be dropped)";
}

} // namespace
