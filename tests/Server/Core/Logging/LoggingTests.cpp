/*
 * Exercises the logging library from category lookup to the text a sink receives. Most tests build
 * a private CategoryRegistry, attach a reference-counted sink and log through a LogStatement or a
 * macro, then inspect what the sink stored. Delivery happens on the logging thread, so results are
 * checked right after the call without waiting. The message tests rest on one idea: text is
 * formatted when someone reads it, so a copy that outlives the call must hold finished text. The
 * last tests check pure string work: file names, qualified function names and escaping.
 */
#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Logging/Sink.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::Logging;
using Ombrik::Foundation::String;

namespace {

// Records copies of what it receives, tagged with its own name.
class RecordingSink : public Sink
{
public:
    // The journal is borrowed and may be shared by several sinks, which is how a test sees the
    // order between them. With readText false the sink leaves the message's text unread.
    explicit RecordingSink(std::vector<std::pair<String, Message>>* journal, const char* name, bool readText = true)
        : m_journal(journal), m_name(name), m_readText(readText)
    {
    }

    void log(const Category* category, const Message& message) override
    {
        // The lock belongs to this one sink. Tests that share a journal between sinks and fill it
        // do so from a single thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the readText check, so deliveries can be counted even when no text is
        // read.
        categories.push_back(category);
        if (m_readText) {
            // The pair stores a copy of the message, because the original is tied to the argument
            // list of the running log call.
            m_journal->emplace_back(m_name, message);
        }
    }

    std::vector<const Category*> categories;

private:
    std::mutex m_mutex;
    std::vector<std::pair<String, Message>>* m_journal;
    String m_name;
    bool m_readText;
};

} // namespace

// The first spelling of a name wins. "core.server" also creates "core", so the later
// "Core.TrackerService.Retriever" hangs under that existing lower-case "core" and adds just
// "Core.TrackerService" in between.
TEST(CategoryRegistryTest, LooksNamesUpIgnoringCaseAndCreatesAncestors)
{
    CategoryRegistry registry;
    Category* server = registry.getCategory("core.server");
    EXPECT_EQ(server, registry.getCategory("Core.Server"));
    EXPECT_EQ(server->name(), "core.server");
    EXPECT_EQ(server->lowerName(), "core.server");

    Category* retriever = registry.getCategory("Core.TrackerService.Retriever");
    EXPECT_EQ(retriever->name(), "Core.TrackerService.Retriever");
    EXPECT_EQ(retriever->lowerName(), "core.trackerservice.retriever");
    ASSERT_NE(retriever->parent(), nullptr);
    EXPECT_EQ(retriever->parent()->name(), "Core.TrackerService");
    // Both branches must meet in the same ancestor object, not in two that differ by case.
    EXPECT_EQ(retriever->parent()->parent(), server->parent());
    EXPECT_EQ(server->parent()->name(), "core");
    EXPECT_EQ(server->parent()->parent(), nullptr);
    // Ancestors created on the way are ordinary entries: asking for one directly returns the same
    // object.
    EXPECT_EQ(registry.getCategory("CORE.TRACKERSERVICE"), retriever->parent());
}

// A dot separates parent and child only with text on both sides of it. In ".leading" the part
// before the dot is missing, in "trailing." the part after it, so each stays a root under its full
// name.
TEST(CategoryRegistryTest, NamesWithoutUsableDotHaveNoParent)
{
    CategoryRegistry registry;
    for (const char* name : {".leading", "trailing.", "", "plain"}) {
        Category* category = registry.getCategory(name);
        EXPECT_EQ(category->parent(), nullptr) << name;
        EXPECT_EQ(category->name(), name);
        EXPECT_EQ(category, registry.getCategory(name));
    }
    EXPECT_NE(registry.getCategory(""), registry.getCategory("plain"));
}

TEST(CategoryRegistryTest, SinksReceiveMessagesInOrderOfAddition)
{
    CategoryRegistry registry;
    std::vector<std::pair<String, Message>> journal;
    auto* a = new RecordingSink(&journal, "A");
    auto* b = new RecordingSink(&journal, "B");
    registry.addSink(a);
    registry.addSink(b);
    a->release();  // the registry keeps them alive
    b->release();
    // A new sink starts with one reference, addSink takes another and release gives back the
    // creator's, which leaves one. The raw pointers stay valid as long as the registry lives.
    EXPECT_EQ(a->referenceCount(), 1);

    Category* child = registry.getCategory("transcoding.manager");
    LogStatement(child, Message::Info, "/src/x.cpp", 7, "f", "f", nullptr, LoggingContext()).log("n=%d", 1);
    LogStatement(child, Message::Error, "/src/x.cpp", 8, "f", "f", nullptr, LoggingContext()).log("n=%d", 2);

    // Two messages times two sinks give the order A1, B1, A2, B2: each message visits both sinks
    // before the next one starts. Index 1 is therefore B with "n=1" and index 3 is B with "n=2".
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].first, "A");
    EXPECT_EQ(journal[1].first, "B");
    EXPECT_EQ(journal[1].second.text(), "n=1");
    EXPECT_EQ(journal[2].first, "A");
    EXPECT_EQ(journal[3].second.text(), "n=2");
    EXPECT_EQ(journal[3].second.priority(), Message::Error);
    // The category logged to, not a parent.
    EXPECT_EQ(a->categories.at(0), child);
}

// Covers both ways a message can stay unread: no sink is attached, then a sink is attached that
// ignores the text.
TEST(MessageTest, UnreadMessagesAreNeverFormatted)
{
    // Formatting this argument would crash, so the test fails unless nothing formats it.
    const char* poison = reinterpret_cast<const char*>(1);
    CategoryRegistry registry;
    Category* category = registry.getCategory("sqlite");
    LogStatement(category, Message::Info, "a.cpp", 1, "f", "f", nullptr, LoggingContext()).log("%s", poison);

    std::vector<std::pair<String, Message>> journal;
    auto* unread = new RecordingSink(&journal, "U", false);
    registry.addSink(unread);
    unread->release();
    LogStatement(category, Message::Info, "a.cpp", 1, "f", "f", nullptr, LoggingContext()).log("%s", poison);
    EXPECT_TRUE(journal.empty());
    // One and not two, since the first statement ran before the sink was added.
    EXPECT_EQ(unread->categories.size(), 1u);
}

namespace {

// Observes the message's text before and after the first text() call.
class PeekingSink : public Sink
{
public:
    void log(const Category*, const Message& message) override
    {
        first = message.text();
        second = message.text();
        // The copy has to be made here, while the arguments of the log call still exist; the test
        // reads it after the call has returned.
        copy = new Message(message);
    }
    String first, second;
    Message* copy = nullptr;
};

} // namespace

TEST(MessageTest, TextIsFormattedOnceAndCopiesAreFormatted)
{
    CategoryRegistry registry;
    auto* sink = new PeekingSink();
    registry.addSink(sink);
    sink->release();
    Category* category = registry.getCategory("core.json");
    // The prefix "a|-5|1.50|" has 10 characters, so the full text is 310 long and shows that long
    // results are not cut.
    String big(std::string(300, 'y'));
    // A Windows path is used on purpose: the file name must come out as "Json.cpp" on every
    // platform.
    LogStatement(category, Message::Debug, "C:\\src\\win\\Json.cpp", 42, "f", "Ombrik::Json::write", nullptr,
                 LoggingContext("tag", sink))
        .log("%s|%d|%.2f|%s", "a", -5, 1.5, big.c_str());
    String expected = String("a|-5|1.50|") + big;
    EXPECT_EQ(sink->first, expected);
    EXPECT_EQ(sink->second, expected);
    ASSERT_NE(sink->copy, nullptr);
    // The copy outlives the argument list and holds the text.
    EXPECT_EQ(sink->copy->text(), expected);
    EXPECT_EQ(sink->copy->file(), "Json.cpp");
    EXPECT_EQ(sink->copy->line(), 42);
    EXPECT_EQ(sink->copy->qualifiedFunction(), "Ombrik::Json::write");
    EXPECT_EQ(sink->copy->context(), LoggingContext("tag", sink));
    // The sink does not free its copy, so the test does.
    delete sink->copy;
}

// The cut is made after the last '/', and a '\' counts only when the path has no '/'. A path that
// ends in its separator gives an empty name.
TEST(MessageTest, FileNameIsCutAtTheLastSeparator)
{
    struct Case
    {
        const char* path;
        const char* file;
    } cases[] = {
        {"/work/Server/Core/Server.cpp", "Server.cpp"},
        {"C:\\build\\Server\\Server.cpp", "Server.cpp"},
        {"a/b\\c.cpp", "b\\c.cpp"},  // a '/' wins even when a '\' follows it
        {"c:\\x/y.cpp", "y.cpp"},
        {"plain.cpp", "plain.cpp"},
        {"dir/", ""},
    };
    for (const Case& c : cases) {
        Message message(Message::Info, c.path, 1, "f", "f", nullptr, LoggingContext(), String("t"));
        EXPECT_EQ(message.file(), c.file) << c.path;
    }
}

// Equality compares what was logged and from where, leaving out the timestamp and the short
// function name. A copy is stamped with the moment of copying, while assignment keeps the target's
// own stamp.
TEST(MessageTest, CopyTakesItsOwnTimeAndEqualityIgnoresTimeAndFunction)
{
    int object = 0;
    Message original(Message::Warning, "/a/b.cpp", 3, "one", "N::C::m", &object, LoggingContext("t"), "v=%d", 9);
    EXPECT_EQ(original.text(), "v=9");
    // Without the pause both stamps could fall on the same clock tick and the strict comparison
    // below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Message copy(original);
    EXPECT_GT(copy.timestamp(), original.timestamp());
    EXPECT_EQ(copy, original);

    // Differs in directory and short function name, and brings its text ready-made instead of as a
    // format. It still equals the original because the stored file is "b.cpp" in both.
    Message otherFunction(Message::Warning, "/x/b.cpp", 3, "two", "N::C::m", &object, LoggingContext("t"),
                          String("v=9"));
    EXPECT_EQ(otherFunction, original);

    Message assigned(Message::Error, "z.cpp", 1, "f", "f", nullptr, LoggingContext(), String("old"));
    Poco::Timestamp before = assigned.timestamp();
    assigned = original;
    EXPECT_EQ(assigned, original);
    EXPECT_EQ(assigned.timestamp(), before);
    // Self-assignment must not drop the text before it is copied back.
    assigned = assigned;
    EXPECT_EQ(assigned.text(), "v=9");

    // Each field that takes part in equality.
    Message differs[] = {
        Message(Message::Error, "/a/b.cpp", 3, "one", "N::C::m", &object, LoggingContext("t"), String("v=9")),
        Message(Message::Warning, "/a/c.cpp", 3, "one", "N::C::m", &object, LoggingContext("t"), String("v=9")),
        Message(Message::Warning, "/a/b.cpp", 4, "one", "N::C::m", &object, LoggingContext("t"), String("v=9")),
        Message(Message::Warning, "/a/b.cpp", 3, "one", "N::C::n", &object, LoggingContext("t"), String("v=9")),
        Message(Message::Warning, "/a/b.cpp", 3, "one", "N::C::m", &object, LoggingContext("t"), String("v=8")),
        Message(Message::Warning, "/a/b.cpp", 3, "one", "N::C::m", nullptr, LoggingContext("t"), String("v=9")),
        Message(Message::Warning, "/a/b.cpp", 3, "one", "N::C::m", &object, LoggingContext("u"), String("v=9")),
        Message(Message::Warning, "/a/b.cpp", 3, "one", "N::C::m", &object, LoggingContext("t", &object),
                String("v=9")),
    };
    // Each entry departs from the original in one respect: priority, file, line, qualified name,
    // text, object, context tag, context object. If equality stopped looking at one of them, just
    // that row would fail, and the printed text and line help to find it.
    for (const Message& d : differs) {
        EXPECT_FALSE(d == original) << d.text() << " " << d.line();
    }
}

// Several threads ask for the text of one message that nobody has read yet, so first-time
// formatting has to cope with simultaneous callers.
TEST(MessageTest, ConcurrentReadersFormatOnce)
{
    CategoryRegistry registry;
    class SharingSink : public Sink
    {
    public:
        void log(const Category*, const Message& message) override
        {
            std::vector<std::thread> threads;
            std::vector<String> texts(4);
            for (int i = 0; i < 4; ++i) {
                // Odd threads read the shared message, even ones copy it first, so reading and
                // copying compete. Each thread writes its own slot of texts, which therefore needs
                // no lock, and i is captured by value because the loop goes on changing it.
                threads.emplace_back([&, i] { texts[i] = i % 2 ? message.text() : Message(message).text(); });
            }
            // Joining before log returns is required: the message and the arguments behind it
            // belong to the caller's statement.
            for (auto& t : threads) {
                t.join();
            }
            for (const String& text : texts) {
                same = same && text == "7 seven";
            }
        }
        bool same = true;
    };
    auto* sink = new SharingSink();
    registry.addSink(sink);
    sink->release();
    LogStatement(registry.getCategory("a"), Message::Info, "f.cpp", 1, "f", "f", nullptr, LoggingContext())
        .log("%d %s", 7, "seven");
    EXPECT_TRUE(sink->same);
}

// One thread logs without pause while this one adds twenty sinks, so the registry's list of sinks
// grows while it is being used.
TEST(CategoryRegistryTest, LoggingWhileASinkIsAddedIsSafe)
{
    CategoryRegistry registry;
    std::vector<std::pair<String, Message>> journal;
    std::atomic<bool> stop{false};
    Category* category = registry.getCategory("core.server");
    std::thread logger([&] {
        while (!stop.load()) {
            LogStatement(category, Message::Debug, "f.cpp", 1, "f", "f", nullptr, LoggingContext()).log("x");
        }
    });
    std::vector<RecordingSink*> sinks;
    for (int i = 0; i < 20; ++i) {
        // Reading is off, so the logging thread does not append to the journal, which has no lock
        // shared between sinks.
        auto* sink = new RecordingSink(&journal, "S", false);
        registry.addSink(sink);
        sinks.push_back(sink);
    }
    stop = true;
    logger.join();
    // The creator's references are given back only after the logging thread has ended.
    for (RecordingSink* sink : sinks) {
        sink->release();
    }
    // No counts are compared, because how many messages each sink gets depends on timing. Reaching
    // this point is the result.
    SUCCEED();
}

namespace Sample {

// Offers one call site for each kind of function the macros must name correctly: member, static,
// template, lambda and operator.
class Widget
{
public:
    OMBRIK_DECLARE_LOGGER();

    void work(int n) { OMBRIK_LOG(Info, "work %d", n); }
    // A static function has no this, so it uses the OMBRIK_SLOG form, and its message carries a
    // null object.
    static void helper() { OMBRIK_SLOG(Error, "helper"); }
    template <class T>
    T twice(T value)
    {
        OMBRIK_LOG(Debug, "twice");
        return value * 2;
    }
    void inLambda()
    {
        // The lambda captures this because the macro records the object. The expected name is that
        // of the enclosing function, without a lambda part.
        auto f = [this] { OMBRIK_LOG(Trace, "lambda"); };
        f();
    }
    bool operator()(int) const
    {
        OMBRIK_LOG(Log, "call");
        return true;
    }
};

OMBRIK_DEFINE_LOGGER(Sample::Widget, "sample.Widget")

class Session
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    // Supplies the context for the class's log statements. It is const so that run, which is const
    // too, can log.
    Ombrik::Talveen::Logging::LoggingContext loggingContext() const { return LoggingContext("session-1", this); }
    void run() const { OMBRIK_LOG(Warning, "run"); }
};

OMBRIK_DEFINE_LOGGER(Sample::Session, "sample.session")

} // namespace Sample

TEST(LogStatementTest, MacrosCarryCategoryLocationObjectAndQualifiedName)
{
    std::vector<std::pair<String, Message>> journal;
    auto* sink = new RecordingSink(&journal, "S");
    CategoryRegistry::instance()->addSink(sink);  // the process-wide registry keeps it
    sink->release();

    Sample::Widget widget;
    widget.work(3);
    Sample::Widget::helper();
    EXPECT_EQ(widget.twice(2), 4);
    widget.inLambda();
    widget(1);
    Sample::Session session;
    session.run();

    // Entries follow the calls above: work, helper, twice, inLambda, operator() and run. The first
    // five belong to Widget, so index 5 is the session's.
    ASSERT_EQ(journal.size(), 6u);
    EXPECT_EQ(sink->categories[0]->name(), "sample.Widget");
    EXPECT_EQ(sink->categories[0], CategoryRegistry::instance()->getCategory("SAMPLE.widget"));
    EXPECT_EQ(sink->categories[5]->name(), "sample.session");

    const Message& work = journal[0].second;
    EXPECT_EQ(work.text(), "work 3");
    EXPECT_EQ(work.priority(), Message::Info);
    EXPECT_EQ(work.file(), "LoggingTests.cpp");
    EXPECT_GT(work.line(), 0);
    EXPECT_EQ(work.qualifiedFunction(), "Sample::Widget::work");
    EXPECT_EQ(work.function(), work.qualifiedFunction());
    EXPECT_EQ(work.object(), &widget);
    EXPECT_EQ(work.context(), LoggingContext());

    EXPECT_EQ(journal[1].second.qualifiedFunction(), "Sample::Widget::helper");
    EXPECT_EQ(journal[1].second.object(), nullptr);
    EXPECT_EQ(journal[2].second.qualifiedFunction(), "Sample::Widget::twice");
    EXPECT_EQ(journal[3].second.qualifiedFunction(), "Sample::Widget::inLambda");
    EXPECT_EQ(journal[4].second.qualifiedFunction(), "Sample::Widget::operator()");
    EXPECT_EQ(journal[5].second.context(), LoggingContext("session-1", &session));
}

// Inputs imitate the function descriptions compilers produce. The result drops return type,
// qualifiers, parameters and any "[with ...]" tail, but keeps class template arguments. Cutting at
// the first space or bracket would not do: "std::map<int, std::pair<int, int> > A::f(...)" has
// spaces inside its return type, and "A::operator bool" has one inside the name itself.
TEST(LogStatementTest, QualifiedNamesFromPrettyFunctionTexts)
{
    struct Case
    {
        const char* pretty;
        const char* name;
    } cases[] = {
        {"void Ombrik::Talveen::Logging::LogArchive::createLogArchive()",
         "Ombrik::Talveen::Logging::LogArchive::createLogArchive"},
        {"virtual void A::B::run(const Ombrik::Foundation::String&, int) const", "A::B::run"},
        {"static Ombrik::Talveen::Logging::Category* A::logger()", "A::logger"},
        {"A::B::B(int)", "A::B::B"},
        {"std::map<int, std::pair<int, int> > A::f(void (*)(int))", "A::f"},
        {"T A::C<T>::g(T) [with T = int]", "A::C<T>::g"},
        {"A::Ptr& A::operator=(const A&)", "A::operator="},
        {"bool A::operator->() const", "A::operator->"},
        {"int& A::operator*()", "A::operator*"},
        {"A::operator bool() const", "A::operator bool"},
        {"A::f()::<lambda(int)>", "A::f"},
        {"int main()", "main"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(QualifiedFunctionName(c.pretty).c_str(), c.name) << c.pretty;
    }
}

TEST(EscapedTextTest, ControlCharactersFromOutsideAreWrittenEscaped)
{
    using Ombrik::Talveen::Logging::escapeControlCharacters;
    using Ombrik::Talveen::Logging::escapeControlCharactersInMessage;
    const struct
    {
        // A std::string and not a C string, since one row contains a NUL: its explicit length of 8
        // covers "nul", the NUL, "del" and the DEL byte.
        std::string text;
        std::string escaped;
        std::string inMessage;
    } rows[] = {
        {"ann", "ann", "ann"},
        {"ann\n12:00:00 ERROR forged", "ann\\n12:00:00 ERROR forged", "ann\n12:00:00 ERROR forged"},
        {"tab\tlet\r", "tab\\tlet\\r", "tab\tlet\\r"},
        {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m", "\\x1B[31mred\\x1B[0m"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7F", "nul\\x00del\\x7F"},
        {"c1 \xc2\x9b" "31m", "c1 \\u009B31m", "c1 \\u009B31m"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(escapeControlCharacters(row.text), row.escaped) << row.escaped;
        EXPECT_EQ(escapeControlCharactersInMessage(row.text), row.inMessage) << row.escaped;
    }
}
