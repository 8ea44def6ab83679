// The shared-data manager: its JSON methods through the real endpoint with curl, the published
// "SharedServerState", whole-batch saves, a damaged file, and the session service's
// subscriptions on a session server that records what it is given to send.

#include "HttpTestClient.h"

#include "Server/Core/Network/AuthenticationManager.h"
#include "Server/Core/Network/JsonRequestHandlerFactory.h"
#include "Server/Core/Services/SharedDataManager.h"
#include "Server/Core/Settings/InfoUtil.h"
#include "Server/Core/Settings/PathManager.h"
#include "Server/Core/State/ManagerState.h"
#include "tests/support/Logging/CapturingSink.h"
#include "tests/support/ProcessHome.h"
#include "tests/support/RunLoopForTests.h"
#include "tests/support/SqliteCli.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/FileStream.h>
#include <Poco/TemporaryFile.h>

#include "tests/Server/Core/Services/SharedDataTestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

using namespace Ombrik;
using namespace Ombrik::Talveen::Network::Testing;
using Foundation::AutoPtr;
using Foundation::String;
using Korvellink::Message;
using Talveen::Model::ManagerState;
using Talveen::Model::SharedDataEntry;
using Talveen::Model::SharedDataManager;

namespace {

using namespace SharedDataTests;

// Gives a copy of the published state, taken under the state's mutex so that the map cannot change
// during the lookup. An entry that is not there reads as the string "missing", which cannot be
// confused with a published null.
Json::Value sharedServerState()
{
    ManagerState& state = ManagerState::instance();
    Poco::Mutex::ScopedLock lock(state.mutex);
    const auto found = state.items->find("SharedServerState");
    return found == state.items->end() ? Json::Value("missing") : found->second.value;
}

// Removes the file and makes a new manager on it.
class SharedDataFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fixture deletes the database at the path that PathManager gives, so nothing goes on
        // unless the home of the test process is set.
        ASSERT_FALSE(TestSupport::processHome().empty());
        if (!TestSupport::haveSqliteCli())
            GTEST_SKIP() << "the sqlite3 command is not installed";
        TestSupport::ensureRunLoop();
        database = Talveen::PathManager::instance()
                       .getFilePath(Talveen::PathManager::eDataFolder, "Data/SharedData.db", true)
                       .str();
        // The manager of the test before is dropped first, so that none is left working on a file
        // that is then deleted.
        SharedDataManager::resetForTesting();
        removeFile();
    }

    void TearDown() override { SharedDataManager::resetForTesting(); }

    // Deletes the database and SQLite's rollback journal beside it. A journal left behind could be
    // played back into a new database of the same name.
    void removeFile()
    {
        for (const char* suffix : {"", "-journal"})
            if (Poco::File(database + suffix).exists())
                Poco::File(database + suffix).remove();
    }

    // Goes through the sqlite3 command and not through the manager, so the tests see what is
    // really in the file.
    std::string sql(const std::string& statement) const { return TestSupport::sqliteCli(database, statement); }

    std::string database;
};

// The JSON methods on a TLS endpoint of their own, for the accounts alice and bob.
class SharedDataJsonTest : public SharedDataFixture
{
protected:
    void SetUp() override
    {
        SharedDataFixture::SetUp();
        // A skip in the base SetUp only returns from that function; without this check the rest
        // would run with no database path set.
        if (IsSkipped())
            return;
        if (!certificate.made)
            GTEST_SKIP() << "the openssl command could not make a test certificate";
        Talveen::Model::AuthenticationManager& accounts = Talveen::Model::AuthenticationManager::instance();
        // The AuthenticationManager is one instance shared by the tests, so accounts of an earlier
        // test are cleared before the two are added.
        accounts.clear();
        accounts.setMultiUserMode(true);
        // Entries name their user by the id, alice-id, while a call logs in with the name, alice.
        accounts.addEntry("alice-id", "alice", "");
        accounts.addEntry("bob-id", "bob", "");
        json = new Talveen::Network::JsonRequestHandlerFactory;
        // The methods are installed before the server starts, so no request can arrive while they
        // are still unknown. The factory is shared between this member and the server.
        SharedDataManager::JsonHandler::install(*json);
        server = std::make_unique<TestServer>(Poco::SharedPtr<Talveen::Network::HTTPRequestHandlerFactory>(json),
                                              certificate.serverContext(), 8);
    }

    void TearDown() override
    {
        // Also runs after a skipped SetUp, when server is still null, which reset accepts. The
        // server goes before the manager is reset, so that no request is being answered by a
        // manager that is dropped.
        server.reset();
        SharedDataFixture::TearDown();
    }

    // The reply document of the method called as the user; curl's exit code in *exitCode.
    Json::Value call(const std::string& method, const std::string& params, const std::string& user = "alice",
                     int* exitCode = nullptr)
    {
        // The body travels in a file because some tests send tens of megabytes, more than a
        // command line can hold.
        Poco::TemporaryFile file;
        {
            // The inner block closes the stream, and so writes out the last of the body, before
            // curl reads the file.
            Poco::FileOutputStream stream(file.path());
            // The params are pasted in as raw text and not built as a JSON value, so that a test
            // can send text that a JSON writer would not produce, such as bytes that are not
            // UTF-8.
            stream << R"({"method": ")" << method << R"(", "params": )" << params
                   << R"(, "clientInfo": {"clientId": "curl", "userName": ")" << user
                   << R"(", "password": "any", "verification": ")"
                   << Talveen::Core::InfoUtil::instance().verificationToken().str() << "\"}}";
        }
        // The certificate is made by the test and no authority vouches for it, hence --insecure.
        // --data-binary sends the file unchanged, where plain --data would strip line breaks.
        const std::string output = runCurl("--insecure --max-time 120 --data-binary @'" + file.path() + "' '" +
                                               server->url("127.0.0.1", "/json-1.0") + "'",
                                           exitCode);
        return parse(output);
    }

    Json::Value call(const std::string& method, const Json::Value& params, const std::string& user = "alice")
    {
        return call(method, compact(params), user);
    }

    // Builds the params of a read: the user whose entries are wanted and, under "from", a time for
    // each client id. Entries later than the time of their client are returned.
    static Json::Value read(const std::string& user, const Json::Value& from)
    {
        Json::Value params(Json::objectValue);
        params["userId"] = user;
        params["from"] = from;
        return params;
    }

    TestCertificate certificate;
    Poco::SharedPtr<Talveen::Network::JsonRequestHandlerFactory> json;
    std::unique_ptr<TestServer> server;
};

TEST_F(SharedDataJsonTest, SavesAndReadsWithBinaryDataInBase64)
{
    Json::Value from(Json::objectValue);
    from["phone"] = 0;
    Json::Value reply = call("getSharedDataEntries", read("alice-id", from));
    EXPECT_EQ(0, reply["errorCode"].asInt()) << compact(reply);
    // isMember is asked first because indexing a non-const JSON value creates the missing member
    // as null; in the other order an absent result would pass.
    EXPECT_TRUE(reply.isMember("result") && reply["result"].isNull()) << "nothing saved yet";
    // The read alone has created the database with its schema, before anything is saved.
    EXPECT_EQ("2", sql("select version from schema_version"));

    Json::Value entries(Json::arrayValue);
    entries.append(entry("alice-id", "phone", 1000));
    entries[0]["binaryData"] = "AAEC/w==";
    // This entry has both bytes and a reference. The bytes win, and the reference must not come
    // back when the entry is read.
    entries[0]["binaryDataReference"] = "loses";
    entries[0]["itemId"] = "item-7";
    entries.append(entry("alice-id", "phone", 2000, 2));
    // A JSON call carries no attachments, so this reference leads nowhere: a warning is logged,
    // and the entry is saved with its text but without bytes.
    entries[1]["binaryDataReference"] = "no attachment over JSON";
    entries[1]["stringData"] = "kept text";
    // This entry belongs to bob though alice makes the call, so it must be dropped without
    // spoiling the two before it.
    entries.append(entry("bob-id", "phone", 3000));
    const Json::Int64 before = ManagerState::instance().version();
    TestSupport::CapturingSink& log = TestSupport::CapturingSink::forCategory("core.sharedData");
    log.clear();
    reply = call("saveSharedDataEntries", entries);
    EXPECT_EQ(1, log.count(Talveen::Logging::Message::Warning, "names attachment no attachment over JSON, which the call "
                                                               "does not carry"));
    EXPECT_EQ(0, reply["errorCode"].asInt()) << compact(reply);
    // The batch counts as one step of the version, not one for each entry, and the reply carries
    // the version reached by its own publishing.
    EXPECT_EQ(before + 1, reply["result"]["managerStateVersion"].asInt64());
    EXPECT_EQ(ManagerState::instance().version(), reply["result"]["managerStateVersion"].asInt64());
    // An entry holds numbers for its user and client, and their texts are in quark, so that table
    // is joined twice. A single group with a count of 2 shows that nothing of bob's was stored.
    EXPECT_EQ("alice-id|phone|2", sql("select u.string, c.string, count(*) from entry join quark u on u.id = user_id "
                                      "join quark c on c.id = client_id group by user_id, client_id"))
        << "bob's entry is left out";

    const Json::Value result = call("getSharedDataEntries", read("alice-id", from))["result"];
    // Fatal, because the checks below index the two entries.
    ASSERT_EQ(2u, result.size()) << compact(result);
    EXPECT_EQ("AAEC/w==", result[0]["binaryData"].asString());
    EXPECT_FALSE(result[0].isMember("binaryDataReference"));
    EXPECT_EQ("item-7", result[0]["itemId"].asString());
    EXPECT_EQ(1000u, result[0]["timestamp"].asUInt64());
    EXPECT_EQ("kept text", result[1]["stringData"].asString());
    EXPECT_FALSE(result[1].isMember("binaryData")) << "a reference without attachment keeps no bytes";
    EXPECT_FALSE(result[1].isMember("itemId"));

    // Only one's own entries; times in "from" that are reals count by their integer part.
    EXPECT_TRUE(call("getSharedDataEntries", read("bob-id", from))["result"].isNull());
    // The login decides and not the userId in the params: bob asks for alice's entries and gets
    // none.
    EXPECT_TRUE(call("getSharedDataEntries", read("alice-id", from), "bob")["result"].isNull());
    // 1000.9 counts as 1000, and the comparison is strict, so the entry at 1000 is left out and
    // only the one at 2000 is returned. The tablet's time is not a number and is passed over
    // without failing the call.
    from["phone"] = 1000.9;
    from["tablet"] = "soon";
    EXPECT_EQ(1u, call("getSharedDataEntries", read("alice-id", from))["result"].size());
    Json::Value onlyText(Json::objectValue);
    // A number written as text is no time either. With no usable client left the result is null,
    // not everything from 0 on.
    onlyText["phone"] = "0";
    EXPECT_TRUE(call("getSharedDataEntries", read("alice-id", onlyText))["result"].isNull());
    EXPECT_TRUE(call("getSharedDataEntries", read("alice-id", Json::Value(Json::objectValue)))["result"].isNull());
    // mallory has no account here, so the call itself fails with an error code.
    EXPECT_EQ(-666, call("getSharedDataEntries", read("alice-id", from), "mallory")["errorCode"].asInt());
}

TEST_F(SharedDataJsonTest, EverySavePublishesTheNewestTimeOfEachClientWithANewTag)
{
    const Json::Value first = sharedServerState();
    // Before the first save the state has no users in it, only its tag.
    EXPECT_EQ((std::vector<std::string>{"tag"}), first.getMemberNames()) << compact(first);

    Json::Value entries(Json::arrayValue);
    entries.append(entry("alice-id", "phone", 100));
    // A second, newer entry of the same client but of another type. Both are kept, and the state
    // shows the later time, 150.
    entries.append(entry("alice-id", "phone", 150, 2));
    entries.append(entry("alice-id", "tablet", 120, 3));
    ASSERT_EQ(0, call("saveSharedDataEntries", entries)["errorCode"].asInt());
    // bob saves in a call of his own, since entries of another user are left out of a batch.
    ASSERT_EQ(0, call("saveSharedDataEntries", list({entry("bob-id", "tv", 90)}), "bob")
                     ["errorCode"].asInt());
    Json::Value state = sharedServerState();
    EXPECT_EQ(150, state["alice-id"]["phone"].asInt64());
    EXPECT_EQ(120, state["alice-id"]["tablet"].asInt64());
    EXPECT_EQ(90, state["bob-id"]["tv"].asInt64());
    EXPECT_EQ(36u, state["tag"].asString().size());
    EXPECT_NE(first["tag"], state["tag"]);

    // The tablet's one entry is replaced by the phone's newer one of its type: the tablet goes.
    const std::string tag = state["tag"].asString();
    // Afterwards the phone has type 1 at 100, type 2 at 150 and type 3 at 130, so its newest time
    // stays 150 even though the latest save carried 130.
    ASSERT_EQ(0, call("saveSharedDataEntries", list({entry("alice-id", "phone", 130, 3)}))
                     ["errorCode"].asInt());
    state = sharedServerState();
    EXPECT_FALSE(state["alice-id"].isMember("tablet")) << compact(state);
    EXPECT_EQ(150, state["alice-id"]["phone"].asInt64());

    // An empty save, and one whose every entry is blocked, publish all the same.
    Json::Value remover = entry("alice-id", "phone", 500, 9);
    // This entry of type 9 at time 500 also removes type 1. The entry of type 1 at time 10 sent
    // below is older than that removal and is therefore blocked.
    remover["typesToRemove"].append(1);
    ASSERT_EQ(0, call("saveSharedDataEntries", list({remover}))["errorCode"].asInt());
    // Counted after the removal, so that the two saves that follow should leave the number as it
    // is.
    const std::string stored = sql("select count(*) from entry");
    for (const std::string& params :
         {std::string("[]"), compact(list({entry("alice-id", "phone", 10, 1)}))})
    {
        const Json::Int64 version = ManagerState::instance().version();
        const Json::Value reply = call("saveSharedDataEntries", params);
        EXPECT_EQ(version + 1, reply["result"]["managerStateVersion"].asInt64()) << params;
        EXPECT_NE(tag, sharedServerState()["tag"].asString());
    }
    EXPECT_EQ(stored, sql("select count(*) from entry")) << "the blocked entry is not stored";
}

// Sends calls that are too large, badly encoded or of the wrong shape. Each must come back with an
// error and a null result, and together they must leave the tables and the published version as
// they were.
TEST_F(SharedDataJsonTest, HostileCallsAreRefusedAndChangeNothing)
{
    ASSERT_EQ(0, call("saveSharedDataEntries", list({entry("alice-id", "kept", 10)}))
                     ["errorCode"].asInt());
    // quark is counted as well, because a refused batch could leave its strings there with no
    // entry that uses them.
    const std::string stored = sql("select count(*) from entry") + "/" + sql("select count(*) from quark");
    const Json::Int64 version = ManagerState::instance().version();

    // Writes the given number of entries as text, with times from 0 up and the same Base64 in
    // each, and a comma before every entry but the first.
    auto entries = [](std::size_t count, const std::string& base64) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i)
            text += std::string(i ? "," : "") + R"({"userId":"alice-id","clientId":"c","timestamp":)" +
                    std::to_string(i) + R"(,"type":1,"dataVersion":1,"binaryData":")" + base64 + "\"}";
        return text + "]";
    };
    // Writes a read that asks for the given number of different clients, client-0, client-1 and so
    // on, each from time 0.
    auto fromOf = [](std::size_t count) {
        std::string text = R"({"userId":"alice-id","from":{)";
        for (std::size_t i = 0; i < count; ++i)
            text += std::string(i ? "," : "") + "\"client-" + std::to_string(i) + "\":0";
        return text + "}}";
    };
    // 9 MiB of bytes, in Base64.
    const std::string nineMiB(9 * 1024 * 1024 / 3 * 4, 'A');
    // Base64 turns 3 bytes into 4 characters. Dividing first keeps the length a multiple of 4
    // although 64 MiB is not divisible by 3: 67108864 / 3 = 22369621, times 4 is 89478484
    // characters, which need no padding.
    const std::string sixtyFourMiB(64 * 1024 * 1024 / 3 * 4, 'A');
    struct Case
    {
        const char* name;
        const char* method;
        std::string params;
        const char* error;  // part of the error message
    };
    // The messages show two stages. Some calls fail as "Malformed request." before the limits on
    // entries, bytes and client ids are asked. Length alone does not decide that: 100,000 entries
    // are a shorter text than the 12582912 characters for 9 MiB, which get through to the limit on
    // binary data. Bad UTF-8 has two rows because it can come from an escaped lone surrogate or as
    // raw bytes.
    const std::vector<Case> cases = {
        {"100,000 entries", "saveSharedDataEntries", entries(100000, ""), "Malformed request."},
        {"10,001 entries", "saveSharedDataEntries", entries(10001, ""), "Too many shared entries"},
        {"64 MiB of bytes", "saveSharedDataEntries", entries(1, sixtyFourMiB), "Malformed request."},
        {"9 MiB of bytes", "saveSharedDataEntries", entries(1, nineMiB), "Too much binary data"},
        {"text that is not UTF-8", "saveSharedDataEntries",
         R"([{"userId":"alice-id","clientId":"c\udc80","timestamp":1,"type":1,"dataVersion":1}])", "not valid UTF-8"},
        {"raw bytes that are not UTF-8", "saveSharedDataEntries",
         "[{\"userId\":\"alice-id\",\"clientId\":\"c\",\"timestamp\":1,\"type\":1,\"dataVersion\":1,\"itemId\":\"\xff\xfe\"}]",
         "not valid UTF-8"},
        {"a negative time", "saveSharedDataEntries",
         R"([{"userId":"alice-id","clientId":"c","timestamp":-5,"type":1,"dataVersion":1}])", "negative"},
        {"a type that is not a number", "saveSharedDataEntries",
         R"([{"userId":"alice-id","clientId":"c","timestamp":1,"type":"x","dataVersion":1}])", ""},
        {"malformed Base64", "saveSharedDataEntries",
         R"([{"userId":"alice-id","clientId":"c","timestamp":1,"type":1,"dataVersion":1,"binaryData":"@@@"}])", ""},
        {"params that are not an array", "saveSharedDataEntries", R"({"userId":"alice-id"})", ""},
        {"a read of 100,000 clients", "getSharedDataEntries", fromOf(100000), "Malformed request."},
        {"a read of 10,001 clients", "getSharedDataEntries", fromOf(10001), "Too many client ids"},
        {"a read whose from is a list", "getSharedDataEntries", R"({"userId":"alice-id","from":[1,2]})", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int exitCode = 0;
        const Json::Value reply = call(c.method, c.params, "alice", &exitCode);
        // The endpoint stops reading a body past its size and answers; curl may fail to send
        // the rest before it reads the answer.
        if (c.params.size() > Talveen::Network::JsonRequestHandlerFactory::kMaxRequestSize && exitCode == 55)
            continue;
        // Exit code 55 is curl's failure to send. It is let pass above only for bodies over the
        // endpoint's size, so a smaller request must get through whole.
        EXPECT_EQ(0, exitCode);
        EXPECT_NE(0, reply["errorCode"].asInt()) << compact(reply).substr(0, 300);
        EXPECT_NE(std::string::npos, reply["errorMessage"].asString().find(c.error)) << compact(reply).substr(0, 300);
        EXPECT_TRUE(reply["result"].isNull());
    }
    EXPECT_EQ(stored, sql("select count(*) from entry") + "/" + sql("select count(*) from quark"));
    EXPECT_EQ(version, ManagerState::instance().version()) << "nothing was published";
    // The limits themselves are allowed.
    EXPECT_EQ(0, call("saveSharedDataEntries", entries(10000, ""))["errorCode"].asInt());
    // 8388608 / 3 = 2796202 groups make 11184808 characters, which decode to 8388606 bytes, the
    // largest multiple of three within 8 MiB.
    EXPECT_EQ(0, call("saveSharedDataEntries", entries(1, std::string(8 * 1024 * 1024 / 3 * 4, 'A')))["errorCode"].asInt());
}

// Calls the manager directly, with no endpoint or accounts in between, on the same fresh database.
class SharedDataManagerTest : public SharedDataFixture
{
};

// Makes an entry of user "u" and type 1. With user and type always the same, a later entry takes
// the place of an earlier one even when the client differs. The time is in microseconds, the unit
// of Poco::Timestamp.
SharedDataEntry entryOf(const std::string& client, Poco::Int64 time, const std::string& text)
{
    SharedDataEntry entry;
    entry.userId = "u";
    entry.clientId = client;
    entry.timestamp = Poco::Timestamp(time);
    entry.type = 1;
    entry.stringData = std::make_unique<String>(text);
    return entry;
}

TEST_F(SharedDataManagerTest, ABatchIsSavedWholeOrNotAtAll)
{
    SharedDataManager& manager = SharedDataManager::instance();
    SharedDataManager::Entries first;
    first->push_back(entryOf("c", 1, "one"));
    // Null pointers mean that the caller does not want the versions. This save also creates the
    // entry table, which must exist before the trigger can be made.
    manager.saveEntries(first, nullptr, nullptr);
    // A trigger of the test refuses one text, in the middle of the next batch.
    sql("create trigger refuse before insert on entry when new.string_data = 'boom' "
        "begin select raise(abort, 'refused by the test'); end;");
    SharedDataManager::Entries batch;
    batch->push_back(entryOf("d", 2, "two"));
    batch->push_back(entryOf("e", 3, "boom"));
    batch->push_back(entryOf("f", 4, "three"));
    // Both start at -1, a value no version has here, so the checks below prove that they are
    // filled in even though the save fails.
    Poco::Int64 managerVersion = -1;
    Poco::Int64 sharedVersion = -1;
    // The refusal by the database is not thrown to the caller; the test would end here if it were.
    manager.saveEntries(batch, &managerVersion, &sharedVersion);
    // The entry for "d" is newer and of the same type, so on its own it would have replaced "one".
    // That "one" is still there shows that this step was undone too, and not only the refused
    // insert.
    EXPECT_EQ("one", sql("select group_concat(string_data) from entry"));
    // Number 1 is the user "u", stored by the first save, and is left out. Of the clients only "c"
    // may remain; "d", "e" or "f" would show up here.
    EXPECT_EQ("c", sql("select group_concat(string) from quark where id > 1")) << "the batch's quarks went too";
    EXPECT_EQ(ManagerState::instance().version(), managerVersion) << "the current versions";
    EXPECT_EQ(SharedDataManager::KorvellinkHandler::serviceVersion(), sharedVersion);
    EXPECT_EQ(0, sharedVersion) << "no session service here";
}

TEST_F(SharedDataManagerTest, DamagedFileIsMadeAnewAfterTheFirstFailingRead)
{
    // The sqlite3 command creates a missing file but not the folder for it.
    Poco::File(Poco::Path(database).parent()).createDirectories();
    // The schema version is the current one, so the file looks usable at first. Deleting the
    // table's row from sqlite_master leaves the trigger pointing at a table that is gone, and
    // SQLite rejects such a schema when it next reads it.
    sql("create table schema_version (version integer); insert into schema_version values (2);"
        "create table entry (id integer primary key);"
        "create trigger lost after insert on entry begin select 1; end;"
        "PRAGMA writable_schema = 1; delete from sqlite_master where type = 'table' and name = 'entry';");
    SharedDataManager& manager = SharedDataManager::instance();
    SharedDataManager::ClientTimes times;
    (*times)["c"] = Poco::Timestamp(0);
    // The read that meets the damage gives an empty list instead of throwing.
    EXPECT_TRUE(SharedDataManager::Entries(manager.getEntries("u", times)).isEmpty());
    // The query could not run on the broken schema, so its answer also shows that the file has
    // been replaced.
    EXPECT_EQ("2", sql("select version from schema_version"));
    SharedDataManager::Entries entries;
    entries->push_back(entryOf("c", 5, "after"));
    // The same manager is used without a reset, to show that it goes on working with the new file.
    // The entry at time 5 is later than the 0 asked for and is found.
    manager.saveEntries(entries, nullptr, nullptr);
    EXPECT_EQ(1u, SharedDataManager::Entries(manager.getEntries("u", times)).size());
}

TEST(SharedDataEntryTest, JsonFormLeavesOutWhatIsAbsent)
{
    SharedDataEntry entry;
    entry.fromJson(parse(R"({"userId":"u","timestamp":12,"type":3,"dataVersion":4})"), nullptr);
    Json::Value written(Json::objectValue);
    entry.toJson(written, nullptr);
    // clientId is written although the input had none, while optional fields such as itemId and
    // stringData are left out. The names are listed in sorted order, as getMemberNames gives them.
    EXPECT_EQ((std::vector<std::string>{"clientId", "dataVersion", "timestamp", "type", "userId"}),
              written.getMemberNames());
    EXPECT_TRUE(written["timestamp"].isUInt64());

    SharedDataEntry::Attachments attachments;
    (*attachments)["a"] = Foundation::Buffer::fromRange(reinterpret_cast<const unsigned char*>("xyz"),
                                                         reinterpret_cast<const unsigned char*>("xyz") + 3);
    entry.fromJson(parse(R"({"userId":"u","binaryDataReference":"a","typesToRemove":[4,2]})"), &attachments);
    // The copy needs bytes of its own: the "!" added to the original afterwards must not appear in
    // what the copy writes, which stays "xyz".
    SharedDataEntry copy(entry);
    (*entry.binaryData)->push_back('!');
    SharedDataEntry::Attachments out;
    Json::Value withAttachment(Json::objectValue);
    copy.toJson(withAttachment, &out);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("xyz", std::string(out->begin()->second.getBytes().begin(), out->begin()->second.getBytes().end()));
    // The writer may choose the name of the attachment, so the test does not expect "a" but only
    // that the JSON names the key under which the bytes were put.
    EXPECT_EQ(out->begin()->first.str(), withAttachment["binaryDataReference"].asString());
    EXPECT_EQ(2u, withAttachment["typesToRemove"].size());
    // The types come back in the order given, 4 before 2, and not sorted.
    EXPECT_EQ(4, withAttachment["typesToRemove"][0].asInt());
}

// A session server that keeps what it is given to send.
class RecordingServer : public Korvellink::Server
{
public:
    class Capture : public MessageHandler
    {
    public:
        void handleIncomingMessage(const String&, const Message&) override {}
        void handleOutgoingMessage(const String& sessionId, const Message& message) override
        {
            sent.push_back({sessionId.str(), message});
        }
        std::vector<std::pair<std::string, Message>> sent;
    };

    // The initialiser of capture runs before this body, so the handler already exists when it is
    // passed on.
    RecordingServer() : Server(Korvellink::ServerInfo()) { setMessageHandler(capture); }

    // This and the overrides below do nothing. The service tracks its subscribers itself, so
    // pushes work although the server reports no sessions.
    Foundation::Set<String> getSessionIds() override { return {}; }
    AutoPtr<Foundation::RefCountedObject> getOrSetSessionAttribute(const String&, const String&,
                                                                   const AutoPtr<Foundation::RefCountedObject>&) override
    {
        return nullptr;
    }
    void removeSessionAttribute(const String&, const String&) override {}
    void disconnectSession(const String&) override {}
    void disconnectAllSessions() override {}
    void filterQueuedMessagesImpl(const String&, MessageFilter&) override {}

    // Lists the sessions in the order of sending, with repeats, so that a message sent twice is
    // noticed.
    std::vector<std::string> recipients() const
    {
        std::vector<std::string> ids;
        for (const auto& [session, message] : capture->sent)
            ids.push_back(session);
        return ids;
    }

    Capture* capture = new Capture;
};

TEST(SharedDataServiceTest, PushesGoToTheSubscribersUntilTheyLeave)
{
    // Must come before the service below is made, since the call reaches whatever service exists
    // at the time. With none, the version is 0.
    EXPECT_EQ(0, SharedDataManager::KorvellinkHandler::publishThroughService(Json::Value(Json::objectValue)))
        << "no service yet: nothing to push to";
    RecordingServer server;
    // The service is given the server and is declared after it, so it is destroyed first.
    SharedDataManager::KorvellinkHandlerImpl service(server);
    const String urn = SharedDataManager::KorvellinkHandlerImpl::serviceUrn();
    Json::Value subscribe(Json::objectValue);
    subscribe["type"] = "SUBSCRIBE";
    for (const char* session : {"s2", "s1", "s3"})
        service.messageReceived(session, Message(urn, subscribe));
    // A repeated subscription is answered again, which makes the fourth message, but it does not
    // count twice: a single close further down is enough to stop pushes to s1.
    service.messageReceived("s1", Message(urn, subscribe));
    EXPECT_EQ((std::vector<std::string>{"s2", "s1", "s3", "s1"}), server.recipients());
    const Json::Value first = server.capture->sent[0].second.body();
    // The answer to a subscription carries the current state, which is null at version 0 because
    // nothing has been published yet.
    EXPECT_TRUE(first["sharedState"].isNull());
    EXPECT_EQ(0, first["version"].asInt64());

    server.capture->sent.clear();
    Json::Value unsubscribe(Json::objectValue);
    unsubscribe["type"] = "UNSUBSCRIBE";
    // s3 leaves by message and s1 by closing its session. A session that never subscribed is
    // ignored, and the message from s2 names another service, so s2 stays as the only subscriber.
    // None of these is answered.
    service.messageReceived("s3", Message(urn, unsubscribe));
    service.messageReceived("never", Message(urn, unsubscribe));
    service.messageReceived("s2", Message("urn:korvel-link:com.ombrik.v2.other", unsubscribe));
    service.sessionClosed("s1", Korvellink::Server::kOtherEnd);
    EXPECT_TRUE(server.capture->sent.empty());
    Json::Value state(Json::objectValue);
    state["u"]["c"] = 5;
    // The static call and the direct one reach the same service and share one counter, so they
    // give 1 and then 2. The state is the same both times, yet each publishing is pushed.
    EXPECT_EQ(1, SharedDataManager::KorvellinkHandler::publishThroughService(state));
    EXPECT_EQ(2, service.publishSharedState(state));
    EXPECT_EQ((std::vector<std::string>{"s2", "s2"}), server.recipients());
    const Message& push = server.capture->sent[1].second;
    // A push answers no request, so it names no message that it replies to.
    EXPECT_TRUE(push.inReplyTo.isEmpty());
    EXPECT_EQ(urn, push.serviceUrn);
    EXPECT_EQ(2, push.body()["version"].asInt64());
    EXPECT_EQ(state, push.body()["sharedState"]);
    EXPECT_EQ(2, service.currentVersion());
}

} // namespace
