// Shared per-user data on the real store and servers, each figure beside sqlite3 doing the same
// work on a copy of the file in the same run: SAVE_SHARED_ENTRIES of batches of 100 small
// entries over the session protocol beside sqlite3 running the statements of the same batches,
// and "getSharedDataEntries" over 100,000 stored entries on the HTTPS JSON endpoint, asked with
// curl, beside sqlite3 running the same query; both figures include starting their process. Interleaved rounds, medians of 7.
#include "HttpTestClient.h"
#include "KorvellinkTestClient.h"

#include "Server/Core/Korvellink/HTTPServerImpl.h"
#include "Server/Core/KorvellinkSecurity/KorvellinkSecurityHandler.h"
#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/HTTPServer.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Services/SharedDataManager.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Ombrik;
using Talveen::Model::SharedDataManager;

namespace {

// An odd number, so that median returns a measured value: index 3 of the sorted seven.
constexpr int kRounds = 7;
// The seven timed rounds store 35,000 entries, and the untimed first save another 100. The rest up
// to kStoredForRead is written later without timing.
constexpr int kBatchesPerRound = 50;
constexpr int kEntriesPerBatch = 100;
// Has to be a multiple of kEntriesPerBatch, because the store is filled in whole batches and the
// read is checked against exactly this count.
constexpr int kStoredForRead = 100000;

// Works on a copy and needs at least one value. For an even count it would give the upper of the
// two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Small entries of one client, each of its own item, so that none replaces another.
Json::Value batch(long first)
{
    Json::Value entries(Json::arrayValue);
    for (long i = first; i < first + kEntriesPerBatch; ++i)
    {
        Json::Value e(Json::objectValue);
        e["userId"] = "bench";
        e["clientId"] = "phone";
        // The cast names one of Json::Value's integer types, so the call does not depend on what
        // long is on the platform. The times rise with i and lie far above 0, the time the read
        // below starts from.
        e["timestamp"] = static_cast<Json::Int64>(1000000 + i);
        e["type"] = 1;
        e["itemId"] = "item-" + std::to_string(i);
        e["dataVersion"] = 1;
        // batchSql writes the same text for the same i, so both sides store equal data; a change
        // here has to be made there too.
        e["stringData"] = "position " + std::to_string(i * 7);
        entries.append(e);
    }
    return entries;
}

// The statements the store runs for the batch (quarks 1 and 2 are the user's and the client's),
// for the sqlite3 command.
std::string batchSql(long first)
{
    // One transaction per batch, so sqlite3 commits once for 100 entries and not once for each.
    std::string sql = "BEGIN;\n";
    for (long i = first; i < first + kEntriesPerBatch; ++i)
    {
        // Number, time, item and text all follow from i, as in batch: i = 100 gives time 1000100,
        // 'item-100' and 'position 700'.
        const std::string time = std::to_string(1000000 + i);
        const std::string item = "'item-" + std::to_string(i) + "'";
        // Both lookups are repeated for every entry, although their answer is the same throughout
        // the batch.
        sql += "select id from quark where string='bench';select id from quark where string='phone';";
        // Looks for a stored removal of this type, at this time or later, that covers the item or,
        // with a null item_id, all items. It only reads: the insert follows whatever it finds.
        sql += "select entry.id from entry join entry_types_to_remove on entry.id = entry_id where user_id=1 and "
               "entry.timestamp >= " + time + " and (item_id is " + item + " or item_id is null) and "
               "entry_types_to_remove.type=1 limit 1;";
        sql += "insert into entry(user_id, client_id, timestamp, type, item_id, data_version, string_data, binary_data) "
               "values(1, 2, " + time + ", 1, " + item + ", 1, 'position " + std::to_string(i * 7) + "', NULL);";
        // Drops older entries of the same item and type. Here each item occurs once, so the
        // statement costs its search but deletes nothing.
        sql += "delete from entry where entry.user_id=1 and entry.type=1 and entry.item_id = " + item +
               " and entry.timestamp < " + time + ";\n";
    }
    return sql + "COMMIT;\n";
}

// Truncates the target first, so a copy changed by an earlier round is fully replaced.
void copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

// Feeds the script to the sqlite3 command and gives the seconds taken, process start included, or
// -1 when the command fails. Callers turn a negative result into a failing exit status and carry
// on with the rounds.
double runSqlite(const std::string& database, const std::string& scriptFile)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(("sqlite3 '" + database + "' < '" + scriptFile + "' > /dev/null").c_str());
    const double seconds = secondsSince(start);
    return status == 0 ? seconds : -1;
}

} // namespace

int main()
{
    // Line buffering makes each result appear as soon as it is printed, even when the output goes
    // to a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string home = TestSupport::processHome();
    TestSupport::ensureRunLoop();
    Talveen::Model::AuthenticationManager& accounts = Talveen::Model::AuthenticationManager::instance();
    accounts.clear();
    accounts.setMultiUserMode(false);
    accounts.setServerPassword("bench", "");
    const std::string database =
        Talveen::PathManager::instance().getFilePath(Talveen::PathManager::eDataFolder, "Data/SharedData.db", true).str();
    const std::string copy = home + "/copy.db";
    const std::string script = home + "/script.sql";

    // The session server with the login gate and the service, and the JSON endpoint over TLS.
    std::unique_ptr<Korvellink::HTTPServerImpl> korvel(Korvellink::HTTPServerImpl::create(Korvellink::ServerInfo(), "/korvel-link"));
    // Handlers are installed on both servers before either begins to serve, so no request can come
    // before its handler.
    Talveen::Network::KorvellinkSecurityHandler::install(*korvel);
    SharedDataManager::KorvellinkHandlerImpl::install(*korvel);
    Poco::SharedPtr<Talveen::Network::JsonRequestHandlerFactory> json(new Talveen::Network::JsonRequestHandlerFactory);
    SharedDataManager::JsonHandler::install(*json);
    Poco::Net::ServerSocket listening;
    // Port 0 lets the system choose a free port, which the client asks the socket for.
    listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    listening.listen(16);
    Poco::ThreadPool pool(1, 8, 60);
    auto http = std::make_unique<Talveen::Network::HTTPServer>(
        Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory>(korvel->createRequestHandlerFactory()), pool, listening,
        new Poco::Net::HTTPServerParams, Foundation::Callback<void>());
    http->start();
    Talveen::Network::Testing::TestCertificate certificate;
    if (!certificate.made)
    {
        std::fprintf(stderr, "the openssl command could not make a certificate\n");
        return 1;
    }
    auto endpoint = std::make_unique<Talveen::Network::Testing::TestServer>(
        Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory>(json), certificate.serverContext());

    KorvellinkTestClient client;
    client.connect(listening.address().port());
    client.sendHeader();
    client.sendHello("bench");
    KorvellinkTestClient::Message m;
    // Takes the answer to the hello, so that the next message received is the one for the login.
    client.receive(m);
    KorvellinkTestClient::Message login;
    login.id = "login";
    login.serviceUrn = "urn:korvel-link:com.ombrik.v2.authentication";
    login.bodyText = R"({"type":"LOGIN","userName":"","password":""})";
    client.send(login);
    // Saves go through the login gate, so without LOGIN_SUCCESS there would be nothing to measure.
    if (!client.receive(m) || m.bodyText.find("LOGIN_SUCCESS") == std::string::npos)
    {
        std::fprintf(stderr, "login failed: %s\n", m.bodyText.c_str());
        return 1;
    }
    // Sends one batch and waits for its reply, skipping other messages on the way. Every request
    // can use the id "save" because only one is under way at a time; sending several at once would
    // need distinct ids.
    auto save = [&](long first) {
        Json::Value body(Json::objectValue);
        body["type"] = "SAVE_SHARED_ENTRIES";
        body["entries"] = batch(first);
        KorvellinkTestClient::Message request;
        request.id = "save";
        request.serviceUrn = "urn:korvel-link:com.ombrik.v2.shared-data";
        request.bodyText = compact(body);
        client.send(request);
        KorvellinkTestClient::Message reply;
        while (client.receive(reply, 60000))
            if (reply.inReplyTo == "save")
                return true;
        return false;
    };

    int status = 0;
    // Saves: each round of ours beside sqlite3 running the same batches on a copy of the file as
    // it was before the round.
    std::vector<double> ours;
    std::vector<double> theirs;
    // The first number not yet stored. The script and the saves of a round both start from it, and
    // it moves on only as batches are saved.
    long next = 0;
    // Untimed, and needed before the first copy: batchSql writes user 1 and client 2 as fixed ids,
    // so the store must already have entered both names in the file.
    if (!save(next))
        return 1;
    next += kEntriesPerBatch;
    for (int round = 0; round < kRounds; ++round)
    {
        // Copied before the round's saves, so both sides add the same entries to a database of the
        // same size.
        copyFile(database, copy);
        std::string sql;
        for (int b = 0; b < kBatchesPerRound; ++b)
            sql += batchSql(next + b * kEntriesPerBatch);
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before sqlite3 reads it. The text is built and written before the clock starts.
        std::ofstream(script) << sql;
        auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < kBatchesPerRound; ++b, next += kEntriesPerBatch)
            status |= save(next) ? 0 : 1;
        // Batches per second: 50 saves in 0.5 s would give 100.
        ours.push_back(kBatchesPerRound / secondsSince(start));
        const double seconds = runSqlite(copy, script);
        status |= seconds < 0;
        theirs.push_back(kBatchesPerRound / seconds);
    }
    std::printf("SAVE_SHARED_ENTRIES of %d small entries over the session protocol: %.0f saves/s (%.0f entries/s)\n",
                kEntriesPerBatch, median(ours), median(ours) * kEntriesPerBatch);
    std::printf("baseline sqlite3 running the same statements on a copy of the file: %.0f batches/s\n", median(theirs));

    // Up to 100,000 stored entries, then the read of them all.
    SharedDataManager& manager = SharedDataManager::instance();
    // Starts at 35,100 after the timed rounds and adds 649 batches to reach 100,000. The entries
    // go straight to the manager, without a session or a reply to wait for, since this part is not
    // measured.
    while (next < kStoredForRead)
    {
        SharedDataManager::Entries entries;
        const Json::Value written = batch(next);
        for (const Json::Value& e : written)
        {
            Talveen::Model::SharedDataEntry entry;
            entry.fromJson(e, nullptr);
            entries->push_back(entry);
        }
        manager.saveEntries(entries, nullptr, nullptr);
        next += kEntriesPerBatch;
    }
    Json::Value params(Json::objectValue);
    params["userId"] = "bench";
    // Asks for the entries of client "phone" after time 0, which is all of them. The query below
    // says the same with client_id=2 and timestamp > 0.
    params["from"]["phone"] = 0;
    Json::Value call(Json::objectValue);
    call["method"] = "getSharedDataEntries";
    call["params"] = params;
    // The request carries no login; the token can be read directly because the endpoint runs in
    // this very process.
    call["clientInfo"]["verification"] = Talveen::Core::InfoUtil::instance().verificationToken().str();
    const std::string callText = compact(call);
    // The left join keeps entries that have no removal row, which is the case for all entries
    // stored here, so the query returns the full 100,000 rows.
    const std::string query = "select entry.*, entry_types_to_remove.type as type_to_remove from entry left join "
                              "entry_types_to_remove on entry.id = entry_id where user_id=1 and client_id=2 and "
                              "entry.timestamp > 0;\n";
    std::ofstream(script) << query;
    // One copy is enough for all rounds, because from here on both sides only read.
    copyFile(database, copy);
    const std::string callFile = home + "/call.json";
    const std::string replyFile = home + "/reply.json";
    std::ofstream(callFile) << callText;
    // The certificate was made for this run and no authority vouches for it, hence --insecure. The
    // reply goes to a file, so that it can be read back and counted after the timing.
    const std::string curl = "curl --silent --insecure --max-time 120 --data-binary @'" + callFile + "' -o '" + replyFile +
                             "' https://127.0.0.1:" + std::to_string(endpoint->port) + "/json-1.0";
    std::vector<double> reads;
    std::vector<double> queries;
    std::size_t replyBytes = 0;
    Json::ArrayIndex count = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        auto start = std::chrono::steady_clock::now();
        status |= std::system(curl.c_str()) == 0 ? 0 : 1;
        // The time is taken before the reply is read and parsed, so that only curl and the server
        // are measured.
        reads.push_back(secondsSince(start) * 1000);
        std::ifstream in(replyFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        replyBytes = text.str().size();
        Json::Value reply;
        Json::Reader().parse(text.str(), reply, false);
        // A reply without a result counts as 0 entries. The last round's count is the one printed
        // and checked below.
        count = reply["result"].size();
        const double seconds = runSqlite(copy, script);
        status |= seconds < 0;
        queries.push_back(seconds * 1000);
    }
    std::printf("getSharedDataEntries over %d stored entries with curl over HTTPS: %.0f ms (%u entries, %zu bytes of JSON)\n",
                kStoredForRead, median(reads), count, replyBytes);
    std::printf("baseline sqlite3 running the same query on a copy of the file: %.0f ms\n", median(queries));
    // A fast but incomplete answer must not pass as a success, so the exit status also depends on
    // the number of entries.
    status |= count == static_cast<Json::ArrayIndex>(kStoredForRead) ? 0 : 1;

    endpoint.reset();
    SharedDataManager::releaseInstance();
    korvel->disconnectAllSessions();
    http->stopAll(true);
    http.reset();
    // Waits for the handler threads before korvel, whose factory made their handlers, is
    // destroyed.
    pool.joinAll();
    korvel.reset();
    Poco::File(copy).remove();
    Poco::File(replyFile).remove();
    return status;
}
