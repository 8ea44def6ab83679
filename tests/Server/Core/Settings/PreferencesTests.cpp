/*
 * Checks the Preferences store, which keeps a tree of dictionaries, arrays and values in a file of
 * JSON members without outer braces. The tests write raw files, load them through the constructor
 * or load(), change the tree through root(), and compare the saved bytes or a second load. They
 * also cover failure: content that cannot be parsed is copied aside before it is overwritten, and
 * killed saves leave neither a broken file nor leftovers. The path lookups and the sharing of one
 * tree between copies are tested on the tree in memory.
 */
#include "Server/Core/Settings/Preferences.h"

#include "tests/Server/Core/Settings/TemporaryHome.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Ombrik::Foundation::AutoPtr;
using Ombrik::Foundation::Buffer;
using Ombrik::Foundation::String;
using Ombrik::Talveen::Core::Preferences;
using Ombrik::Talveen::Model::Value;

namespace {

typedef Preferences::DictionaryItem Dictionary;

// The length is passed along, so a zero byte inside the string does not cut the comparison short.
std::string text(const String& s)
{
    return std::string(s.c_str(), s.length());
}

class PreferencesTest : public ::testing::Test
{
protected:
    std::string path(const std::string& name = "Test.prefs") const { return home.root + "/" + name; }

    void write(const std::string& content, const std::string& name = "Test.prefs")
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the test goes on to load it.
        std::ofstream(path(name), std::ios::binary) << content;
    }

    std::string read(const std::string& name = "Test.prefs") const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Finds the copies by the ".unreadable-" part of their names, because the text after it
    // differs from copy to copy.
    std::vector<std::string> unreadableCopies() const
    {
        std::vector<std::string> copies;
        for (const auto& entry : std::filesystem::directory_iterator(home.root))
        {
            if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
                copies.push_back(entry.path().string());
        }
        return copies;
    }

    SettingsTests::TemporaryHome home;
};

TEST_F(PreferencesTest, MembersWithoutBracesLoadAndSaveAtTheLeftMargin)
{
    write("\"InitialPort\" : 45633");
    Preferences prefs(String(path().c_str()));
    AutoPtr<Dictionary> root = prefs.root();
    ASSERT_TRUE(root->contains("InitialPort"));
    EXPECT_EQ(root->value("InitialPort", Value::empty()).toInt(), 45633);

    ASSERT_TRUE(prefs.save());
    std::string saved = read();
    // Only the beginning is compared, because a whole number may be written with a fraction, as
    // the 2.0 in the owner-only access test shows.
    EXPECT_EQ(saved.rfind("\"InitialPort\" : 45633", 0), 0u) << saved;
    EXPECT_EQ(saved.back(), '\n');
    // The first line break is also the last character, so the output is exactly one line with no
    // brace lines around it.
    EXPECT_EQ(saved.find('\n'), saved.size() - 1);
}

TEST_F(PreferencesTest, NestedContentIsIndentedAndKeysComeInByteOrder)
{
    Preferences prefs(String(path().c_str()));
    AutoPtr<Dictionary> root = prefs.root();
    // The keys are added out of order on purpose. Sorted by byte value, "B" (0x42) comes before
    // "a" (0x61) and "b" (0x62), and nested members are indented by three spaces.
    root->setValue("b", Value(true));
    root->setValue("B", Value(String("x")));
    AutoPtr<Dictionary> nested(new Dictionary);
    nested->setValue("z", Value(1.5));
    nested->setValue("a", Value());
    root->setItem("a", nested);
    ASSERT_TRUE(prefs.save());

    EXPECT_EQ(read(), "\"B\" : \"x\",\n\"a\" : {\n   \"a\" : null,\n   \"z\" : 1.5\n},\n\"b\" : true\n");

    Preferences again(String(path().c_str()));
    AutoPtr<Dictionary> nestedAgain = again.root()->item("a").cast<Dictionary>();
    ASSERT_FALSE(nestedAgain.isNull());
    EXPECT_TRUE(nestedAgain->contains("a"));
    // A null member keeps its key, but its item is null. Code that needs to tell null from absent
    // must use contains, since value falls back to the default, here 7, for this key.
    EXPECT_TRUE(nestedAgain->item("a").isNull());
    EXPECT_EQ(nestedAgain->value("a", Value(7)).toInt(), 7);
}

TEST_F(PreferencesTest, EmptyFilesAndEmptyDocuments)
{
    Preferences missing(String(path().c_str()));
    // A missing file makes load return false, yet root() is still an empty dictionary that can be
    // filled and saved.
    EXPECT_FALSE(missing.load());
    EXPECT_TRUE(missing.root()->items->empty());

    ASSERT_TRUE(missing.save());
    EXPECT_TRUE(std::filesystem::exists(path()));
    // An empty tree is saved as a file of zero bytes, and loading that file returns false just as
    // a missing one does.
    EXPECT_EQ(read(), "");
    EXPECT_FALSE(missing.load());
}

TEST_F(PreferencesTest, TypedValuesSurviveSaveAndLoad)
{
    // The bytes include 0x00 and 0xFF, which would not survive as plain text, so they show that
    // the buffer is encoded in the file.
    Buffer bytes = Buffer::fromHex("89504E470D0A1A0A00FF");
    Poco::Timestamp when = Poco::Timestamp::fromEpochTime(1766118000);
    // The number does not fit into 32 bits. Used as numerator and, negated, as denominator, it
    // shows that neither part is narrowed and that the fraction is neither reduced nor has its
    // sign moved.
    Poco::Int64 big = 5000000000LL;
    {
        // The block ends the life of the first object, so the values checked below can only come
        // from the file.
        Preferences prefs(String(path().c_str()));
        AutoPtr<Dictionary> root = prefs.root();
        root->setValue("image", Value(bytes, String("image/png")));
        root->setValue("ratio", Value(Poco::Int64(30000), Poco::Int64(1001)));
        root->setValue("large", Value(big, -big));
        root->setValue("when", Value(when));
        // The quotes need escaping in the file, and the two bytes C3 A4 are one UTF-8 character
        // that must come back as the same two bytes.
        root->setValue("text", Value(String("a \"quoted\" \xC3\xA4 text")));
        ASSERT_TRUE(prefs.save());
    }
    Preferences prefs(String(path().c_str()));
    AutoPtr<Dictionary> root = prefs.root();

    Value image = root->value("image", Value::empty());
    ASSERT_EQ(image.type(), Value::eBuffer);
    EXPECT_EQ(text(image.mimeType()), "image/png");
    EXPECT_EQ(text(image.bufferValue().toHex()), "89504E470D0A1A0A00FF");

    Value ratio = root->value("ratio", Value::empty());
    ASSERT_EQ(ratio.type(), Value::eFraction);
    EXPECT_EQ(ratio.numerator(), 30000);
    EXPECT_EQ(ratio.denominator(), 1001);

    Value large = root->value("large", Value::empty());
    ASSERT_EQ(large.type(), Value::eFraction);
    EXPECT_EQ(large.numerator(), big);
    EXPECT_EQ(large.denominator(), -big);

    Value stamp = root->value("when", Value::empty());
    ASSERT_EQ(stamp.type(), Value::eTimestamp);
    EXPECT_EQ(stamp.timestampValue(), when);

    EXPECT_EQ(text(root->value("text", Value::empty()).stringValue()), "a \"quoted\" \xC3\xA4 text");
}

TEST_F(PreferencesTest, LeadingByteOrderMarkIsDropped)
{
    // One document of each kind the server keeps, as a text editor saves it with and without a mark.
    struct Case
    {
        const char* file;
        std::string content;
        const char* key;
        Value expected;
    } cases[] = {
        {"Application.prefs", "\"InitialPort\" : 50000,\n\"UseCustomInitialPort\" : true,\n\"ServerId\" : \"id\"\n",
         "InitialPort", Value(50000)},
        {"Transcoding.prefs", "\"AdditonalX264Options\" : \"ref=2\",\n\"DisableCellularStream\" : true\n",
         "AdditonalX264Options", Value(String("ref=2"))},
        {"Sharing.prefs", "\"Shares\" : [ { \"Path\" : \"/media\" } ],\n\"ConversionFolder\" : \"/tmp/c\"\n",
         "ConversionFolder", Value(String("/tmp/c"))},
    };
    for (const Case& c : cases)
    {
        // Each document is tried without a mark and then with the three bytes of the UTF-8 mark,
        // and both must load alike.
        for (const std::string& mark : {std::string(), std::string("\xEF\xBB\xBF")})
        {
            write(mark + c.content, c.file);
            Preferences prefs(String(path(c.file).c_str()));
            AutoPtr<Dictionary> root = prefs.root();
            EXPECT_FALSE(prefs.hasUnreadableContent()) << c.file << " mark " << mark.size();
            EXPECT_EQ(root->value(c.key, Value::empty()), c.expected) << c.file << " mark " << mark.size();
            // The comparison adds 1 for "Application.prefs", which has three members, while the
            // other two documents have two. A mark that stuck to the first key would fail the
            // value check above.
            EXPECT_EQ(root->items->size(), 2u + (c.file == std::string("Application.prefs")));
            ASSERT_TRUE(prefs.save());
            // The first character of each content is a quote, so the saved file has to start with
            // it and not with the byte EF.
            EXPECT_EQ(read(c.file).rfind(c.content.substr(0, 1), 0), 0u) << "written again without a mark";
            EXPECT_TRUE(unreadableCopies().empty()) << c.file;
        }
    }
}

TEST_F(PreferencesTest, TopLevelTypeKeyIsAnOrdinaryKey)
{
    // Inside a nested object "__type__" selects a typed value, here the fraction 3/4. The root
    // must stay a dictionary whatever keys it has, since otherwise this file would turn into the
    // fraction 1/2 and "nested" would be lost.
    write("\"__type__\" : \"fraction\",\n\"num\" : 1,\n\"den\" : 2,\n\"nested\" : { \"__type__\" : \"fraction\", \"num\" : 3, \"den\" : 4 }\n");
    Preferences prefs(String(path().c_str()));
    AutoPtr<Dictionary> root = prefs.root();
    ASSERT_FALSE(root.isNull());
    EXPECT_EQ(text(root->value("__type__", Value::empty()).stringValue()), "fraction");
    EXPECT_EQ(root->value("num", Value::empty()).toInt(), 1);
    Value nested = root->value("nested", Value::empty());
    ASSERT_EQ(nested.type(), Value::eFraction);
    EXPECT_EQ(nested.numerator(), 3);
    EXPECT_FALSE(prefs.hasUnreadableContent());
}

TEST_F(PreferencesTest, SaveReplacesTheFileWholeWithOwnerOnlyAccess)
{
    write("\"Old\" : 1\n");
    ::chmod(path().c_str(), 0644);
    Preferences prefs(String(path().c_str()));
    prefs.root()->setValue("New", Value(2));
    ASSERT_TRUE(prefs.save());

    struct stat info;
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    // The old file had mode 0644, so the replacement does not take over the mode of the file it
    // replaces.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read(), "\"New\" : 2.0,\n\"Old\" : 1.0\n");
    // Counting the regular files shows that the file written during the save was renamed into
    // place and not left beside it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.root))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";

    // A save into a folder that does not exist fails without creating the folder, and the tree in
    // memory keeps its values, so the caller can try again.
    Preferences nowhere(String((home.root + "/missing/Test.prefs").c_str()));
    nowhere.root()->setValue("A", Value(1));
    EXPECT_FALSE(nowhere.save());
    EXPECT_FALSE(std::filesystem::exists(home.root + "/missing"));
    EXPECT_EQ(nowhere.root()->value("A", Value::empty()).toInt(), 1);
}

TEST_F(PreferencesTest, TemporaryFilesOfInterruptedSavesAreRemoved)
{
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    auto names = [this] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(home.root))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    write("\"ServerPin\" : \"1234\"\n");
    // Left by saves that were killed: whole copies of the settings.
    write("\"ServerPin\" : \"1234\"\n", "Test.prefs.a1B2c3");
    // Leftovers are recognised by name alone: the file name, a dot and six letters or digits. This
    // one is cut off in the middle of a value and still has to go. "a1B2c3d" below has seven
    // characters and "a1B-c3" has a hyphen, so both stay.
    write("\"ServerPin\" : \"12", "Test.prefs.ZZZZZZ");
    // Not ours to remove: another document's, a kept unreadable copy, other names.
    for (const char* name : {"Other.prefs.a1B2c3", "Test.prefs.unreadable-20261219T101010", "Test.prefs.a1B2c3d",
                             "Test.prefs.a1B-c3", "Test.prefs.bak"})
        write("x", name);
    // A save in progress in another process holds its file locked.
    write("\"ServerPin\" : \"1234\"\n", "Test.prefs.Runnin");
    // A flock lock belongs to the open file, not to the process, so a second open in this same
    // process conflicts with it just as one from another process would. The descriptor stays open
    // until the last comparison.
    const int running = ::open(path("Test.prefs.Runnin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);

    // Listed in byte order to match the sorted names: "R" comes before "a", and "-" before "2".
    const std::vector<std::string> kept = {"Other.prefs.a1B2c3", "Test.prefs", "Test.prefs.Runnin",
                                           "Test.prefs.a1B-c3", "Test.prefs.a1B2c3d", "Test.prefs.bak",
                                           "Test.prefs.unreadable-20261219T101010"};
    Preferences prefs(String(path().c_str()));
    EXPECT_EQ(names(), kept) << "loading removes them";
    EXPECT_EQ(text(prefs.root()->value("ServerPin", Value::empty()).stringValue()), "1234");

    // The leftover is added after loading, so only the save can be what removes it.
    write("\"ServerPin\" : \"1234\"\n", "Test.prefs.q9Q9q9");
    ASSERT_TRUE(prefs.save());
    EXPECT_EQ(names(), kept) << "saving removes them too";
    ::close(running);
}

TEST_F(PreferencesTest, SavesKilledMidwayLeaveTheFileWholeAndNothingBehind)
{
    write("\"ServerPin\" : \"1234\"\n");
    // Each round kills a saving child after a different delay, so the kill falls at different
    // points of a save. The delay is 2000 microseconds plus 997 times the round modulo 15000:
    // round 0 waits 2000, round 15 waits 16955 and round 16 drops back to 2952.
    for (int round = 0; round < 30; ++round)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // The child never leaves this branch, so it does not run the remaining tests or report
            // results. Its constructor also loads what the previous round left behind.
            Preferences prefs(String(path().c_str()));
            // 400 values of 200 characters make a file of more than 80000 bytes, which gives the
            // kill a good chance of landing inside a write.
            for (int i = 0; i < 400; ++i)
                prefs.root()->setValue(String(("Key" + std::to_string(i)).c_str()), Value(String(std::string(200, 'x'))));
            for (;;)
                prefs.save();
        }
        ::usleep(static_cast<useconds_t>(2000 + 997 * round % 15000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // The last child has been waited for, so its files are closed and its locks released. This
    // load can therefore remove whatever that child left behind, which the directory listing below
    // relies on.
    Preferences prefs(String(path().c_str()));
    EXPECT_FALSE(prefs.hasUnreadableContent()) << "every rename put a whole file in place";
    EXPECT_EQ(text(prefs.root()->value("ServerPin", Value::empty()).stringValue()), "1234");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(home.root))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Test.prefs"});
}

TEST_F(PreferencesTest, UnparsableFilesAreKeptAsideBeforeTheyAreOverwritten)
{
    // The members are stored without outer braces, so a file that has its own braces does not
    // parse either, although it is valid JSON by itself.
    const std::vector<std::string> cases = {
        "{ \"InitialPort\" : 45633 }",            // a whole object with braces
        "\"ServerId\" : \"abc\",\n\"ServerPin\" : ", // truncated
        "not json at all",
    };
    for (const std::string& content : cases)
    {
        // Starts from an empty folder, so copies from the previous case cannot disturb the count
        // of one.
        std::filesystem::remove_all(home.root);
        std::filesystem::create_directories(home.root);
        write(content);
        Preferences prefs(String(path().c_str()));
        // load returns true because the file has content, even if none of it can be parsed.
        // Callers learn about the damage from hasUnreadableContent, not from this result.
        EXPECT_TRUE(prefs.load()) << content;
        EXPECT_TRUE(prefs.root()->items->empty()) << content;
        EXPECT_TRUE(prefs.hasUnreadableContent()) << content;
        EXPECT_EQ(read(), content) << "loading never touches the file";

        prefs.root()->setValue("Fresh", Value(true));
        ASSERT_TRUE(prefs.save());
        EXPECT_EQ(read(), "\"Fresh\" : true\n");
        // Exactly one copy is expected, and it must hold the original bytes, since the save has
        // just replaced the file with the new tree.
        std::vector<std::string> copies = unreadableCopies();
        ASSERT_EQ(copies.size(), 1u) << content;
        std::ifstream copy(copies[0], std::ios::binary);
        std::ostringstream copied;
        copied << copy.rdbuf();
        EXPECT_EQ(copied.str(), content);

        // Once kept aside, later saves do not copy again.
        ASSERT_TRUE(prefs.save());
        EXPECT_EQ(unreadableCopies().size(), 1u);
    }
}

TEST_F(PreferencesTest, UnreadableValuesAreLeftOutAndTheRestLoads)
{
    // One member is fine and two have typed values that cannot be read: a time that is not a time
    // and a numerator that is text. The list holds a timestamp given as a number.
    write("\"Good\" : 1,\n"
          "\"BadTime\" : { \"__type__\" : \"timestamp\", \"value\" : \"yesterday\" },\n"
          "\"BadFraction\" : { \"__type__\" : \"fraction\", \"num\" : \"x\", \"den\" : 2 },\n"
          "\"List\" : [ 1, { \"__type__\" : \"timestamp\", \"value\" : 3 }, 3 ]\n");
    Preferences prefs(String(path().c_str()));
    AutoPtr<Dictionary> root = prefs.root();
    EXPECT_EQ(root->value("Good", Value::empty()).toInt(), 1);
    EXPECT_FALSE(root->contains("BadTime"));
    EXPECT_FALSE(root->contains("BadFraction"));
    AutoPtr<Preferences::ArrayItem> list = root->arrayAtPath("List", false);
    ASSERT_FALSE(list.isNull());
    // An unreadable array element becomes null instead of being removed, so the elements after it
    // keep their index. Unreadable dictionary members are dropped together with their key.
    ASSERT_EQ(list->count(), 3u);
    EXPECT_TRUE(list->item(1).isNull());
    // Partial damage counts as well, so the next save keeps a copy of the file before the
    // unreadable members are lost.
    EXPECT_TRUE(prefs.hasUnreadableContent());

    ASSERT_TRUE(prefs.save());
    EXPECT_EQ(unreadableCopies().size(), 1u);
}

TEST_F(PreferencesTest, ItemAtPathLooksUpAndCreates)
{
    Preferences prefs(String(path().c_str()));
    AutoPtr<Dictionary> root = prefs.root();
    AutoPtr<Preferences::Item> first(new Preferences::ValueItem(Value(1)));
    AutoPtr<Preferences::Item> second(new Preferences::ValueItem(Value(2)));

    // A null second argument makes this a pure lookup: a missing path gives null and creates
    // nothing, not even the first segment.
    EXPECT_TRUE(root->itemAtPath("a.b", AutoPtr<Preferences::Item>()).isNull());
    EXPECT_FALSE(root->contains("a"));

    // Given an item, the call creates the missing dictionary "a" and stores the item under "b".
    // The next line shows that an existing item wins: the second one is ignored and the first is
    // returned.
    EXPECT_EQ(root->itemAtPath("a.b", first).get(), first.get());
    ASSERT_FALSE(root->item("a").cast<Dictionary>().isNull());
    EXPECT_EQ(root->itemAtPath("a.b", second).get(), first.get());
    EXPECT_EQ(root->itemAtPath("a.b", AutoPtr<Preferences::Item>()).get(), first.get());

    // Two dots walk through the empty key.
    EXPECT_EQ(root->itemAtPath("x..y", second).get(), second.get());
    EXPECT_TRUE(root->item("x").cast<Dictionary>()->contains(""));

    root->setValue("v", Value(3));
    // "v" holds a value and not a dictionary, so the path cannot go through it. A lookup answers
    // null, but a creating call throws, because going on would mean replacing the value.
    EXPECT_TRUE(root->itemAtPath("v.w", AutoPtr<Preferences::Item>()).isNull());
    try
    {
        root->itemAtPath("v.w", first);
        FAIL() << "expected an exception";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Preferences structure has items of unexpected type");
    }
    // An empty path is an error in both modes, so the pure lookup throws here too instead of
    // returning null.
    for (const AutoPtr<Preferences::Item>& mode : {AutoPtr<Preferences::Item>(), first})
    {
        try
        {
            root->itemAtPath("", mode);
            FAIL() << "expected an exception";
        }
        catch (const Poco::IllegalStateException& e)
        {
            EXPECT_EQ(e.message(), "Preferences path has no segments.");
        }
    }

    // An item of another type gives null even when creation is allowed, and the value 3 stays in
    // place.
    EXPECT_TRUE(root->arrayAtPath("v", true).isNull());
    EXPECT_TRUE(root->arrayAtPath("v", false).isNull());
    EXPECT_EQ(root->value("v", Value::empty()).toInt(), 3);
    // Creates the dictionary "list" and the array in it. The lookup afterwards returns the same
    // object, so changes made through either pointer reach the tree.
    AutoPtr<Preferences::ArrayItem> array = root->arrayAtPath("list.items", true);
    ASSERT_FALSE(array.isNull());
    EXPECT_EQ(root->arrayAtPath("list.items", false).get(), array.get());
}

TEST_F(PreferencesTest, CopiesShareOneTree)
{
    Preferences prefs(String(path().c_str()));
    // Copying a Preferences object does not copy the tree, so a key set through the copy is seen
    // through the original.
    Preferences copy(prefs);
    copy.root()->setValue("Shared", Value(1));
    EXPECT_TRUE(prefs.root()->contains("Shared"));

    write("\"Other\" : 2\n");
    // Loading puts a new root in place instead of clearing the old one. A pointer taken earlier
    // stays valid with the old content, so code must call root() again after a load to see the new
    // values.
    AutoPtr<Dictionary> oldRoot = prefs.root();
    EXPECT_TRUE(prefs.load());
    EXPECT_FALSE(prefs.root()->contains("Shared"));
    EXPECT_TRUE(oldRoot->contains("Shared"));
}

} // namespace
