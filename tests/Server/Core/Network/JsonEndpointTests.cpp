/*
 * Tests the JSON endpoint from outside, by sending real requests with curl to servers on free
 * ports and checking the status, headers and JSON that come back. A fixture makes a certificate
 * and a handler factory with small test methods, one account, and the verification value, salt and
 * login answer that requests need. Tests build a request text from these, post it and parse the
 * reply. The account manager is one instance for the whole program, so its entries are cleared
 * before each test's own are set. Handlers run on server threads, so state shared with a test is
 * atomic, locked or an event.
 */
#include "HttpTestClient.h"
#include "NetworkNamespace.h"

#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Sink.h"
#include "Server/Core/Network/AuthenticationException.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <Poco/Event.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/TemporaryFile.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Network;
using namespace Ombrik::Talveen::Network::Testing;
using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Core::InfoUtil;
using Ombrik::Talveen::Model::AuthenticationManager;

namespace {

// The data folder of InfoUtil lies in a temporary HOME for the whole test program.
void useTemporaryHome()
{
    // ASSERT_FALSE needs a void function and returns only from this one, so the caller goes on
    // after a failure.
    ASSERT_FALSE(Ombrik::TestSupport::processHome().empty());
}

// PBKDF2-HMAC-SHA256, 32 bytes, as 64 upper-case hex digits: the login answer's formula,
// computed with OpenSSL alone.
std::string pbkdf2Hex(const std::string& password, const std::string& salt, int iterations)
{
    unsigned char key[32];
    // The key length given here, 32, makes the 64 digits of the result. Password and salt go in by
    // length, so zero bytes in them count too.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      EVP_sha256(), sizeof(key), key);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char byte : key)
    {
        // The high half comes first: 0x4F gives '4' and then 'F'.
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A JSON array of count zeros: a small text that would build a huge tree.
std::string zeros(std::size_t count)
{
    // The text is 2 * count + 1 bytes long: 3 gives [0,0,0], and 7000000 gives 14000001 bytes.
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "0" : ",0";
    return text + "]";
}

Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    // A parse failure is recorded but does not stop the test, so the caller gets whatever value
    // the reader left.
    if (!reader.parse(text, value, false))
        ADD_FAILURE() << "not JSON: " << text;
    return value;
}

std::string gunzip(const std::string& data)
{
    z_stream stream{};
    // 15 is zlib's largest window, and the added 16 makes it accept a gzip wrapper only, so a raw
    // or zlib stream fails.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[4096];
    int result = Z_OK;
    // The loop unpacks one buffer at a time until the stream ends or fails. Input cut short ends
    // it with Z_BUF_ERROR, and the result is then empty, not the part decoded so far.
    while (result == Z_OK)
    {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

struct Reply
{
    int status = 0;
    std::string headers;
    std::string body;
};

// POSTs the body to the URL with curl (TLS without certificate check) and splits the reply.
Reply post(const std::string& url, const std::string& body, const std::string& options = "")
{
    // The body goes through a file, as it may hold quotes and millions of characters that a shell
    // command line would not take. The file is deleted when this function returns.
    Poco::TemporaryFile file;
    {
        // The inner block closes the stream, so that the body is fully written before curl reads
        // the file.
        Poco::FileOutputStream stream(file.path());
        stream << body;
    }
    std::string output = runCurl("--insecure --include --data-binary @'" + file.path() + "' " + options + " '" + url + "'");
    // curl asks for "100 Continue" before a large body; the reply follows it.
    if (output.rfind("HTTP/1.1 100", 0) == 0 && output.find("\r\n\r\n") != std::string::npos)
        output.erase(0, output.find("\r\n\r\n") + 4);
    Reply reply;
    // Only the first blank line divides the reply; later ones belong to the body. When curl fails
    // to connect there is none: its message lands in headers, body is empty and status is 0.
    const auto end = output.find("\r\n\r\n");
    reply.headers = output.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : output.substr(end + 4);
    reply.status = statusOf(output);
    return reply;
}

std::string header(const Reply& reply, const std::string& name)
{
    // Lower-casing keeps the length, so a position in lower also fits reply.headers, from which
    // the value is taken in its own case.
    const std::string lower = lowerCase(reply.headers);
    const auto pos = lower.find("\r\n" + lowerCase(name) + ":");
    if (pos == std::string::npos)
        return {};
    // The 3 stands for the line break and the colon around the name. After the last header no line
    // break follows, and the value then runs to the end of the text.
    const auto start = reply.headers.find_first_not_of(' ', pos + name.size() + 3);
    return reply.headers.substr(start, reply.headers.find("\r\n", start) - start);
}

// A path on the server that a file error names and no answer may show.
const char kServerPath[] = "/srv/private/films/clip.mkv";

// Methods of the tests: each answers its name and the caller's identity, or throws.
class TestMethod : public JsonHandler
{
public:
    enum class Throws { Nothing, Authentication, PocoNotFound, FileNotFound, PathTooLong, Standard, Other };

    TestMethod(bool localhostOnly, bool authentication, Throws throws = Throws::Nothing)
        : localhostOnly(localhostOnly), authentication(authentication), throws(throws)
    {
    }

    // Throws first if told to, so no result is built then. Otherwise the result echoes what the
    // server made of the caller, which lets a test see the identity through the reply.
    Json::Value handleMethod(const String& method, const Json::Value& params, String& errorMessage,
                             const ClientInfo& clientInfo) override
    {
        switch (throws)
        {
        case Throws::Authentication: throw AuthenticationException();
        case Throws::PocoNotFound: throw Poco::NotFoundException("no such thing");
        case Throws::FileNotFound: throw Poco::FileNotFoundException(kServerPath);
        case Throws::PathTooLong: throw Poco::PathSyntaxException(kServerPath);
        case Throws::Standard: throw std::runtime_error("standard failure");
        // An int is no std::exception, so only a catch-all handler or one for int can take it.
        case Throws::Other: throw 42;
        case Throws::Nothing: break;
        }
        if (params.isMember("note"))
            errorMessage = params["note"].asString();
        Json::Value result;
        result["method"] = method.str();
        result["authenticated"] = clientInfo.authenticated;
        result["userId"] = clientInfo.userId.str();
        result["userName"] = clientInfo.userName.str();
        result["deviceName"] = clientInfo.deviceName.str();
        result["clientId"] = clientInfo.clientId.str();
        result["version"] = clientInfo.version;
        return result;
    }
    bool requiresAuthentication() override { return authentication; }
    bool isLocalhostOnly() override { return localhostOnly; }

private:
    bool localhostOnly;
    bool authentication;
    Throws throws;
};

// Stored for the account and never sent by the tests: requests carry the answer derived from it.
const char kStoredHash[] = "4F2A1C0B9E8D7F6A5B4C3D2E1F0A9B8C7D6E5F4A3B2C1D0E9F8A7B6C5D4E3F2A";

// One endpoint with the test methods, the single-user account protected by kStoredHash.
struct Endpoint
{
    Endpoint()
    {
        useTemporaryHome();
        json = new JsonRequestHandlerFactory;
        // The member is set here, before the local pointer of the same name hides it. Both shared
        // pointers count the same object, one for adding methods and one for the servers.
        factory = json;
        JsonRequestHandlerFactory* factory = json.get();
        factory->addHandler("open", new TestMethod(false, false));
        factory->addHandler("local", new TestMethod(true, false));
        factory->addHandler("private", new TestMethod(false, true));
        factory->addHandler("refuses", new TestMethod(false, false, TestMethod::Throws::Authentication));
        factory->addHandler("missing", new TestMethod(false, false, TestMethod::Throws::PocoNotFound));
        factory->addHandler("missingFile", new TestMethod(false, false, TestMethod::Throws::FileNotFound));
        factory->addHandler("pathTooLong", new TestMethod(false, false, TestMethod::Throws::PathTooLong));
        factory->addHandler("standard", new TestMethod(false, false, TestMethod::Throws::Standard));
        factory->addHandler("strange", new TestMethod(false, false, TestMethod::Throws::Other));
        factory->addHandler("5", new TestMethod(false, false));
        // A null handler is a name without a method and must be answered like an unknown one.
        factory->addHandler("gone", nullptr);

        AuthenticationManager& accounts = AuthenticationManager::instance();
        accounts.clear();
        accounts.setServerPassword("master", kStoredHash);
        verification = InfoUtil::instance().verificationToken().str();
        salt = InfoUtil::instance().serverPasswordSalt().str();
        // The stored hash, not a plain password, is the input here, with the server's salt and 10
        // rounds.
        answer = pbkdf2Hex(kStoredHash, salt, 10);
    }

    // A request document for the method with the right verification value.
    std::string request(const std::string& method, const std::string& clientInfoExtra = "",
                        const std::string& params = "{}") const
    {
        // The method goes in as raw JSON, so the caller brings the quotes and can pass a number
        // instead. The extra text follows the verification value inside clientInfo and so must
        // begin with a comma: , "clientId": "x" gives {"verification": "...", "clientId": "x"}.
        return R"({"method": )" + method + R"(, "params": )" + params + R"(, "clientInfo": {"verification": ")" +
               verification + "\"" + clientInfoExtra + "}}";
    }

    Poco::SharedPtr<JsonRequestHandlerFactory> json;
    Poco::SharedPtr<HTTPRequestHandlerFactory> factory;
    std::string verification;
    std::string salt;
    std::string answer;
};

// The endpoint with its test methods and a certificate for the TLS servers a test starts.
class JsonEndpointTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test starts a server
        // without a certificate.
        if (!certificate.made)
            GTEST_SKIP() << "the openssl command could not make a test certificate";
    }

    // A TLS server over the endpoint on an ephemeral port.
    std::unique_ptr<TestServer> startServer() const
    {
        return std::make_unique<TestServer>(endpoint.factory, certificate.serverContext());
    }

    TestCertificate certificate;
    Endpoint endpoint;
};

} // namespace

TEST_F(JsonEndpointTest, AnswersEveryErrorCodeToOutsideCallers)
{
    const std::string& right = endpoint.answer;

    // Each row is one request and the reply it must get. The rows also fix the order of checks:
    // with a wrong verification value and an unknown method, -5 comes back and not -2. Both
    // nesting rows reach 1001 levels, the second because the request object adds one around its
    // 1000 arrays.
    const struct
    {
        const char* name;
        const char* host;
        std::string body;
        int errorCode;
        const char* errorMessage;  // null: no "errorMessage" member
    } rows[] = {
        {"not JSON", "127.0.0.1", "abc", -1, "Malformed request."},
        {"empty body", "127.0.0.1", "", -1, "Malformed request."},
        {"array body", "127.0.0.1", "[1, 2]", -1, "Malformed request."},
        {"string body", "127.0.0.1", R"("open")", -1, "Malformed request."},
        {"number body", "127.0.0.1", "5", -1, "Malformed request."},
        {"too many values", "127.0.0.1", zeros(7000000), -1, "Malformed request."},
        {"too many values in params", "127.0.0.1", endpoint.request(R"("open")", "", zeros(200000)), -1,
         "Malformed request."},
        {"nested deeper than a thousand", "127.0.0.1", std::string(1001, '[') + std::string(1001, ']'), -1,
         "Malformed request."},
        {"nested a thousand deep in params", "127.0.0.1",
         endpoint.request(R"("open")", "", std::string(1000, '[') + std::string(1000, ']')), -1,
         "Malformed request."},
        {"clientInfo not an object", "127.0.0.1", R"({"method": "open", "clientInfo": "x"})", -1,
         "Malformed request."},
        {"no clientInfo", "127.0.0.1", R"({"method": "open"})", -5, "Client verification failed."},
        {"wrong verification, unknown method", "127.0.0.1",
         R"({"method": "nothing", "clientInfo": {"verification": "0000"}})", -5, "Client verification failed."},
        {"unknown method", "127.0.0.1", endpoint.request(R"("nothing")"), -2, "Unknown method."},
        {"method registered as null", "127.0.0.1", endpoint.request(R"("gone")"), -2, "Unknown method."},
        {"localhost only, other caller", kOtherAddress, endpoint.request(R"("local")"), -3, "Localhost only."},
        {"localhost only, loopback caller", "127.0.0.1", endpoint.request(R"("local")"), 0, nullptr},
        {"open method, other caller", kOtherAddress, endpoint.request(R"("open")"), 0, nullptr},
        {"authentication, no answer", "127.0.0.1", endpoint.request(R"("private")"), -666, "Authentication error."},
        {"authentication, lower-case answer", "127.0.0.1",
         endpoint.request(R"("private")", R"(, "password": ")" + lowerCase(right) + "\""), -666,
         "Authentication error."},
        {"authentication, user name in single-user mode", "127.0.0.1",
         endpoint.request(R"("private")", R"(, "userName": "master", "password": ")" + right + "\""), -666,
         "Authentication error."},
        {"authentication, right answer", "127.0.0.1",
         endpoint.request(R"("private")", R"(, "password": ")" + right + "\""), 0, nullptr},
        {"method refuses the caller", "127.0.0.1",
         endpoint.request(R"("refuses")", R"(, "password": ")" + right + "\""), -666, "Authentication error."},
        {"Poco exception", "127.0.0.1", endpoint.request(R"("missing")"), -4, "Not found: no such thing"},
        // A file error's message is a path of the server: only its kind goes out.
        {"file error", "127.0.0.1", endpoint.request(R"("missingFile")"), -4, "File not found"},
        {"path syntax error", "127.0.0.1", endpoint.request(R"("pathTooLong")"), -4, "Bad path syntax"},
        {"standard exception", "127.0.0.1", endpoint.request(R"("standard")"), -4, "standard failure"},
        {"other exception", "127.0.0.1", endpoint.request(R"("strange")"), -4, "Unexpected exception."},
        {"number as method name", "127.0.0.1", endpoint.request("5"), 0, nullptr},
        {"method's own message", "127.0.0.1", endpoint.request(R"("open")", "", R"({"note": "careful"})"), 0,
         "careful"},
    };

    // The server is made inside the lambda, so that it and curl run in the same network namespace.
    // Only text such as "200 {...}" comes out, and the checks follow outside.
    const auto bodies = inNetworkNamespace([&] {
        const std::unique_ptr<TestServer> server = startServer();
        std::vector<std::string> out;
        for (const auto& row : rows)
        {
            const Reply reply = post(server->url(row.host, "/json-1.0"), row.body);
            out.push_back(std::to_string(reply.status) + " " + reply.body);
        }
        return out;
    });
    if (!bodies)
        GTEST_SKIP() << "no network namespace here (it needs root or user namespaces, and no ThreadSanitizer), so there is no "
                        "caller outside the loopback network";
    ASSERT_EQ(bodies->size(), std::size(rows));

    for (std::size_t i = 0; i < std::size(rows); ++i)
    {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string& text = (*bodies)[i];
        // Errors too travel with status 200. A failed curl leaves just "0 ", so the test must stop
        // here, before substr(4) throws on a text that short.
        ASSERT_EQ(text.substr(0, 4), "200 ") << text;
        const Json::Value reply = parseJson(text.substr(4));
        EXPECT_EQ(reply["errorCode"], row.errorCode);
        if (row.errorMessage)
            EXPECT_EQ(reply["errorMessage"], row.errorMessage);
        else
            EXPECT_FALSE(reply.isMember("errorMessage")) << reply["errorMessage"];
        // A result is present exactly when the code is 0, even if a message comes with it.
        EXPECT_EQ(reply.isMember("result"), row.errorCode == 0);
        ASSERT_TRUE(reply["serverInfo"].isObject());
    }
}

TEST_F(JsonEndpointTest, ServerInfoAndCallerFollowAuthentication)
{
    const std::unique_ptr<TestServer> server = startServer();
    const std::string url = server->url("127.0.0.1", "/json-1.0");
    InfoUtil& info = InfoUtil::instance();

    // A wrong password does not fail a method that needs no authentication: the call runs as
    // anonymous, and the server info leaves out the remote id and the user id.
    const Json::Value wrong = parseJson(
        post(url, endpoint.request(R"("open")", R"(, "password": "0123", "clientId": "c1", "version": 2.5)")).body);
    EXPECT_EQ(wrong["errorCode"], 0);
    EXPECT_EQ(wrong["result"]["authenticated"], false);
    EXPECT_EQ(wrong["result"]["userId"], "");
    EXPECT_EQ(wrong["result"]["clientId"], "c1");
    EXPECT_EQ(wrong["result"]["version"], 2.5);
    const Json::Value& anonymous = wrong["serverInfo"];
    EXPECT_FALSE(anonymous.isMember("remoteId"));
    EXPECT_FALSE(anonymous.isMember("userId"));
    EXPECT_EQ(anonymous["version"], info.buildNumber());
    EXPECT_EQ(anonymous["id"], info.publicServerId().str());
    EXPECT_EQ(anonymous["name"], info.computerName().str());
    EXPECT_EQ(anonymous["multiUserMode"], false);
    EXPECT_EQ(anonymous["serverPasswordSalt"], endpoint.salt);
    EXPECT_EQ(anonymous["timeDifference"], 0);
    EXPECT_EQ(anonymous["operatingSystemName"], info.platformName().str());
    EXPECT_EQ(anonymous["operatingSystemVersion"], info.operatingSystemVersion().str());

    const Json::Value right = parseJson(
        post(url, endpoint.request(R"("open")", R"(, "password": ")" + endpoint.answer + "\", \"deviceName\": \"tv\""))
            .body);
    // With the right answer the same method sees the account's id, and both withheld ids appear.
    EXPECT_EQ(right["result"]["authenticated"], true);
    EXPECT_EQ(right["result"]["userId"], "master");
    EXPECT_EQ(right["result"]["deviceName"], "tv");
    EXPECT_EQ(right["serverInfo"]["userId"], "master");
    EXPECT_EQ(right["serverInfo"]["remoteId"], info.remoteServerId().str());

    // Multi-user mode: names match ignoring case; of two entries with one name the second fits.
    AuthenticationManager& accounts = AuthenticationManager::instance();
    accounts.clear();
    accounts.setMultiUserMode(true);
    accounts.addEntry("id-1", "Anna", "1111111111111111111111111111111111111111111111111111111111111111");
    accounts.addEntry("id-2", "anna", kStoredHash);
    const Json::Value user = parseJson(
        post(url, endpoint.request(R"("private")", R"(, "userName": "ANNA", "password": ")" + endpoint.answer + "\""))
            .body);
    EXPECT_EQ(user["errorCode"], 0);
    // The first entry has a matching name but another hash, so the search must go on to the
    // second. The reply shows the name as sent, ANNA, not as stored.
    EXPECT_EQ(user["result"]["userId"], "id-2");
    EXPECT_EQ(user["result"]["userName"], "ANNA");
    EXPECT_EQ(user["serverInfo"]["userId"], "id-2");
    EXPECT_EQ(user["serverInfo"]["multiUserMode"], true);

    // A request that cannot be parsed names no caller, so this reply must be anonymous even after
    // the logged-in ones.
    const Json::Value malformed = parseJson(post(url, "abc").body);
    EXPECT_FALSE(malformed["serverInfo"].isMember("remoteId"));
    EXPECT_FALSE(malformed["serverInfo"].isMember("userId"));
}

TEST_F(JsonEndpointTest, ReplyIsTheRequestDocumentWithTheReplyMembers)
{
    const std::unique_ptr<TestServer> server = startServer();
    const std::string url = server->url("127.0.0.1", "/json-1.0");

    // The add method is not registered by the fixture; the factory is expected to bring it. The
    // request holds an unknown member and an errorCode of its own: the first must come back
    // unchanged, the second must be replaced by 0.
    const std::string request = R"({"method": "add", "params": {"left": 2, "right": 3}, "extra": ["é", 1.5],
        "errorCode": "mine", "clientInfo": {"verification": ")" + endpoint.verification + R"(", "clientId": "x"}})";
    const Reply reply = post(url, request);
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");
    // The length counts bytes, so é counts as two and the final line feed is included.
    EXPECT_EQ(header(reply, "Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(header(reply, "Content-Encoding"), "");

    // Compact, members sorted, raw UTF-8, one final line feed.
    ASSERT_FALSE(reply.body.empty());
    EXPECT_EQ(reply.body.back(), '\n');
    EXPECT_EQ(reply.body.rfind(R"({"clientInfo":{"clientId":"x","verification":")", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find(R"("errorCode":0,"extra":["é",1.5],"method":"add","params":{"left":2,"right":3},)"
                              R"("result":{"res":5},"serverInfo":{)"),
              std::string::npos)
        << reply.body;

    // A missing operand counts as 0, so the sum is 0 + 7 = 7.
    const Json::Value missing = parseJson(post(url, endpoint.request(R"("add")", "", R"({"right": 7})")).body);
    EXPECT_EQ(missing["result"]["res"], 7);
    const Json::Value wraps =
        parseJson(post(url, endpoint.request(R"("add")", "", R"({"left": 2147483647, "right": 1})")).body);
    // 2147483647 + 1 wraps to the smallest int, -2147483648. It is written as a subtraction
    // because 2147483648 alone does not fit an int.
    EXPECT_EQ(wraps["result"]["res"], -2147483647 - 1);
}

TEST_F(JsonEndpointTest, CompressesWhenTheRequestAcceptsGzip)
{
    const std::unique_ptr<TestServer> server = startServer();
    const std::string url = server->url("127.0.0.1", "/json-1.0");
    const std::string request = endpoint.request(R"("add")", "", R"({"left": 20, "right": 22})");

    const Reply plain = post(url, request);
    // curl is not told to decompress, so the body stays as sent and can be measured and unpacked
    // here.
    const Reply compressed = post(url, request, "-H 'Accept-Encoding: deflate, gzip'");
    EXPECT_EQ(header(compressed, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(compressed, "Content-Type"), "application/json");
    EXPECT_EQ(header(compressed, "Content-Length"), std::to_string(compressed.body.size()));
    // This compares two separate replies, so nothing in the body may change from one request to
    // the next.
    EXPECT_EQ(gunzip(compressed.body), plain.body);
    EXPECT_EQ(parseJson(plain.body)["result"]["res"], 42);

    const Reply deflateOnly = post(url, request, "-H 'Accept-Encoding: deflate'");
    EXPECT_EQ(header(deflateOnly, "Content-Encoding"), "");
    EXPECT_EQ(deflateOnly.body, plain.body);
}

TEST_F(JsonEndpointTest, ServesOnlyTheExactPathAndOnlyOverTls)
{
    {
        const std::unique_ptr<TestServer> server = startServer();
        // The query, the final slash and the letter case each make a different path, and each is
        // answered with 501 although the path differs only slightly.
        EXPECT_EQ(post(server->url("127.0.0.1", "/json-1.0?x=1"), endpoint.request(R"("add")")).status, 501);
        EXPECT_EQ(post(server->url("127.0.0.1", "/json-1.0/"), endpoint.request(R"("add")")).status, 501);
        EXPECT_EQ(post(server->url("127.0.0.1", "/JSON-1.0"), endpoint.request(R"("add")")).status, 501);

        // A GET has no body: malformed.
        const std::string get = runCurl("--insecure '" + server->url("127.0.0.1", "/json-1.0") + "'");
        EXPECT_EQ(parseJson(get)["errorCode"], -1);
    }
    // Without a context the server speaks plain HTTP. The same factory must then refuse even the
    // right path, with an empty 403.
    TestServer plain(endpoint.factory);
    const Reply refused = post(plain.url("127.0.0.1", "/json-1.0"), endpoint.request(R"("add")"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(header(refused, "Content-Length"), "0");
    EXPECT_EQ(refused.body, "");
}

namespace {

// Counts its destruction; blocks its first call until released.
class BlockingMethod : public JsonHandler
{
public:
    explicit BlockingMethod(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
    // The flag belongs to the test and is held by reference, so it must outlive the handler.
    ~BlockingMethod() override { destroyed = true; }

    Json::Value handleMethod(const String&, const Json::Value&, String&, const ClientInfo&) override
    {
        // An event stays set until a wait takes it, so a signal that comes before the other side
        // waits is not lost.
        entered.set();
        proceed.wait();
        return "first";
    }
    bool requiresAuthentication() override { return false; }
    bool isLocalhostOnly() override { return false; }

    Poco::Event entered;
    Poco::Event proceed;

private:
    std::atomic<bool>& destroyed;
};

} // namespace

TEST_F(JsonEndpointTest, ReplacedHandlerLivesUntilItsRunningCallEnds)
{
    JsonRequestHandlerFactory* factory = endpoint.json.get();
    std::atomic<bool> destroyed{false};
    auto* first = new BlockingMethod(destroyed);
    factory->addHandler("slow", first);
    const std::unique_ptr<TestServer> server = startServer();
    const std::string url = server->url("127.0.0.1", "/json-1.0");

    std::string slowReply;
    std::thread caller([&] { slowReply = post(url, endpoint.request(R"("slow")")).body; });
    ASSERT_TRUE(first->entered.tryWait(Ombrik::TestSupport::kEventWaitMilliseconds));

    // The first call is still blocked inside the old handler. Replacing it drops the factory's
    // hold, so only the running call keeps it alive, while a new call under the same name already
    // reaches the new handler on another pool thread.
    factory->addHandler("slow", new TestMethod(false, false));
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(parseJson(post(url, endpoint.request(R"("slow")")).body)["result"]["method"], "slow");

    // Released, the first call finishes with its own result. By the time its reply has been read,
    // the old handler must be gone.
    first->proceed.set();
    caller.join();
    EXPECT_EQ(parseJson(slowReply)["result"], "first");
    EXPECT_TRUE(destroyed);
}

namespace {

// Keeps the messages of one category.
class RecordingSink : public Ombrik::Talveen::Logging::Sink
{
public:
    void log(const Ombrik::Talveen::Logging::Category* category, const Ombrik::Talveen::Logging::Message& message) override
    {
        if (category->name() != "core.json")
            return;
        // Server threads log while the test thread takes the lines, so both hold the mutex.
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(std::to_string(static_cast<int>(message.priority())) + " " + message.text().str());
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Moving leaves lines empty, so each call returns what was logged since the one before.
        return std::move(lines);
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace

TEST_F(JsonEndpointTest, AddLogsAtDebugLevelAndWorksOnTwoServersOfOneFactory)
{
    // Sink and registration are static, so a repeated run in one process does not register the
    // sink again. The comma expression only supplies a value to initialise the flag with.
    static auto* sink = new RecordingSink;
    static const bool added = (Ombrik::Talveen::Logging::CategoryRegistry::instance()->addSink(sink), true);
    static_cast<void>(added);
    // Lines from earlier tests are thrown away before counting.
    sink->take();

    const std::unique_ptr<TestServer> local = startServer();
    const std::unique_ptr<TestServer> other = startServer();
    testing::internal::CaptureStderr();
    for (const TestServer* server : {local.get(), other.get()})
    {
        const Json::Value reply = parseJson(
            post(server->url("127.0.0.1", "/json-1.0"),
                 endpoint.request(R"("add")", R"(, "clientId": "tray", "version": 1.5)", R"({"left": 2, "right": 3})"))
                .body);
        EXPECT_EQ(reply["errorCode"], 0);
        EXPECT_EQ(reply["result"]["res"], 5);
    }
    // The messages must reach the sink without anything being printed to stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::vector<std::string> lines = sink->take();
    // One request went to each of the two servers, hence 2. The leading 5 is the message's
    // priority as a number, and the version 1.5 is printed with six decimals.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "5 Client Id: tray, Client version: 1.500000"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "5 JsonRequestHandlerFactory::handleRequest()"), 2);
}
