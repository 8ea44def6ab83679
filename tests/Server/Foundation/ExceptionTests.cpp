/*
 * Checks that constructing a Poco-based exception informs the registered notifiers, once for each
 * notifying level of its class hierarchy. A recording notifier registers itself for its lifetime
 * and stores what it is told, so the tests can count notifications and match addresses. They cover
 * the application's own exceptions, those thrown inside Poco, copies, duplicate registration,
 * notifiers that throw or build exceptions themselves, and several threads. Records are cleared
 * between steps because every construction adds to the same list.
 */
#include "Server/Foundation/Exception.h"
#include "Server/Foundation/ExceptionNotifierRegistrar.h"
#include "Server/Foundation/OperationCancelledException.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/NumberParser.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using Ombrik::Foundation::OperationCancelledException;

namespace ExceptionTests {

// Adds one level below OperationCancelledException, so building it gives three notifications
// instead of two.
OMBRIK_DECLARE_EXCEPTION(DerivedCancelledException, Ombrik::Foundation::OperationCancelledException)
OMBRIK_IMPLEMENT_EXCEPTION(DerivedCancelledException, Ombrik::Foundation::OperationCancelledException,
                           "DerivedCancelledException")

} // namespace ExceptionTests

using ExceptionTests::DerivedCancelledException;

namespace {

// Records every notification while registered.
class RecordingNotifier : public Poco::ExceptionNotifier
{
public:
    // Name and message are copied because the exception may be gone when the test looks. The
    // address serves for comparing identity and must not be dereferenced later.
    struct Record {
        const Poco::Exception* address;
        std::string name;
        std::string message;
    };

    RecordingNotifier() { Poco::ExceptionNotifierRegistrar::instance().addNotifier(this); }
    // Unregistering here keeps the registrar from calling a notifier that no longer exists.
    ~RecordingNotifier() { Poco::ExceptionNotifierRegistrar::instance().removeNotifier(this); }

    void notify(const Poco::Exception& exception) override
    {
        // Recorded before the hook runs, so the entry exists even if the hook throws, and it
        // precedes entries from exceptions the hook creates.
        records.push_back({&exception, exception.name(), exception.message()});
        if (onNotify) {
            onNotify(exception);
        }
    }

    std::vector<Record> records;
    std::function<void(const Poco::Exception&)> onNotify;
};

} // namespace

TEST(ExceptionNotifierRegistrar, OwnExceptionNotifiedOncePerLevel)
{
    RecordingNotifier notifier;
    OperationCancelledException cancelled;
    // One object, two notifications: both records carry the same address.
    ASSERT_EQ(notifier.records.size(), 2u);
    EXPECT_EQ(notifier.records[0].address, &cancelled);
    EXPECT_EQ(notifier.records[1].address, &cancelled);
    EXPECT_STREQ(cancelled.name(), "OperationCancelledException");
    EXPECT_EQ(cancelled.displayText(), "OperationCancelledException");
    EXPECT_EQ(cancelled.code(), 0);
    EXPECT_STREQ(cancelled.className(), typeid(OperationCancelledException).name());

    notifier.records.clear();
    DerivedCancelledException derived("why", 3);
    EXPECT_EQ(notifier.records.size(), 3u);
    EXPECT_EQ(derived.displayText(), "DerivedCancelledException: why");

    notifier.records.clear();
    OperationCancelledException withArg("message", "detail");
    // The extra argument is joined to the message with a colon and a space.
    EXPECT_EQ(withArg.message(), "message: detail");
    OperationCancelledException withNested("outer", withArg, 5);
    ASSERT_NE(withNested.nested(), nullptr);
    EXPECT_EQ(withNested.nested()->message(), "message: detail");
    // two levels for withArg; two for the nested clone and two for withNested itself
    EXPECT_EQ(notifier.records.size(), 6u);
}

TEST(ExceptionNotifierRegistrar, CloneRethrowAndAssignment)
{
    RecordingNotifier notifier;
    OperationCancelledException original("text");
    // Drops the notifications from building the original, so the counts below belong to the clone.
    notifier.records.clear();

    std::unique_ptr<Poco::Exception> clone(original.clone());
    ASSERT_EQ(notifier.records.size(), 2u);
    EXPECT_EQ(notifier.records[0].address, clone.get());
    EXPECT_EQ(clone->message(), "text");

    notifier.records.clear();
    try {
        original.rethrow();
    } catch (const OperationCancelledException& thrown) {
        // rethrow throws a copy, so the caught object has its own address.
        EXPECT_NE(&thrown, &original);
        ASSERT_EQ(notifier.records.size(), 2u); // the copy only, not again when thrown
        EXPECT_EQ(notifier.records[0].address, &thrown);
    }

    OperationCancelledException target;
    notifier.records.clear();
    target = original;
    EXPECT_EQ(target.message(), "text");
    // Assignment builds no new exception and therefore notifies nobody.
    EXPECT_TRUE(notifier.records.empty());
}

TEST(ExceptionNotifierRegistrar, DuplicateRegistrationAndRemoval)
{
    RecordingNotifier notifier;
    // The constructor has already registered it, so this is a second entry: two levels times two
    // registrations give 4 records.
    Poco::ExceptionNotifierRegistrar::instance().addNotifier(&notifier);
    {
        OperationCancelledException twice;
    }
    EXPECT_EQ(notifier.records.size(), 4u);
    // One call removes both registrations, as the empty list below shows.
    Poco::ExceptionNotifierRegistrar::instance().removeNotifier(&notifier);
    notifier.records.clear();
    {
        OperationCancelledException none;
    }
    EXPECT_TRUE(notifier.records.empty());
    Poco::ExceptionNotifierRegistrar::instance().removeNotifier(&notifier); // unknown now: no effect
    Poco::ExceptionNotifierRegistrar::instance().addNotifier(&notifier);   // for the destructor
}

TEST(ExceptionNotifierRegistrar, ExceptionThrownInsidePocoReachesNotifier)
{
    RecordingNotifier notifier;
    const Poco::Exception* caughtAddress = nullptr;
    try {
        // The throw happens inside the library, so this shows that notification does not depend on
        // the application's own exception macros.
        Poco::File("/nonexistent/ombrik-foundation-test").getSize();
    } catch (const Poco::FileNotFoundException& e) {
        caughtAddress = &e;
    }
    ASSERT_NE(caughtAddress, nullptr);
    // FileNotFoundException, FileException, IOException, RuntimeException: four levels.
    ASSERT_EQ(notifier.records.size(), 4u);
    for (const auto& record : notifier.records) {
        EXPECT_EQ(record.address, caughtAddress);
        // Each level reports the name of the complete exception, not that of the base class being
        // notified.
        EXPECT_EQ(record.name, "File not found");
    }

    notifier.records.clear();
    EXPECT_THROW(Poco::NumberParser::parse("not a number"), Poco::SyntaxException);
    EXPECT_EQ(notifier.records.size(), 3u); // SyntaxException, DataException, RuntimeException

    notifier.records.clear();
    // Neither of these passes through a Poco exception constructor, so the notifier hears nothing.
    EXPECT_THROW(throw std::runtime_error("not a Poco exception"), std::runtime_error);
    EXPECT_THROW(throw 42, int);
    EXPECT_TRUE(notifier.records.empty());
}

TEST(ExceptionNotifierRegistrar, NotifierExceptionPropagates)
{
    RecordingNotifier notifier;
    notifier.onNotify = [](const Poco::Exception& e) {
        // Throws for these two messages alone, so other exceptions built while the notifier is
        // registered go through normally.
        if (e.message() == "refused" || e.message().find("not a number") != std::string::npos) {
            throw std::logic_error("from notifier");
        }
    };
    // The notifier throws during construction, so the cancelled exception never comes into being
    // and the caller gets the logic_error.
    EXPECT_THROW(OperationCancelledException("refused"), std::logic_error);
    // Thrown inside Poco: the notifier's exception replaces the one being thrown.
    EXPECT_THROW(Poco::NumberParser::parse("not a number"), std::logic_error);
}

TEST(ExceptionNotifierRegistrar, NestedNotificationOnSameThread)
{
    RecordingNotifier notifier;
    bool nested = false;
    notifier.onNotify = [&](const Poco::Exception&) {
        if (!nested) {
            // Set before the inner exception is built; otherwise its own notification would enter
            // this branch again without end.
            nested = true;
            OperationCancelledException inner("inner");
        }
    };
    // The notifier builds an exception while the registrar is still calling it, so the registrar's
    // serialisation has to let the same thread in again; a plain lock would block here forever.
    OperationCancelledException outer("outer");
    // outer's first level, then inner's two levels from inside it, then outer's second.
    ASSERT_EQ(notifier.records.size(), 4u);
    EXPECT_EQ(notifier.records[0].message, "outer");
    EXPECT_EQ(notifier.records[1].message, "inner");
    EXPECT_EQ(notifier.records[2].message, "inner");
    EXPECT_EQ(notifier.records[3].message, "outer");
}

TEST(ExceptionNotifierRegistrar, ConcurrentConstructionIsSerialised)
{
    RecordingNotifier notifier; // its record list is unguarded: the registrar serialises calls
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                OperationCancelledException cancelled;
                try {
                    // NotFoundException notifies for itself and for RuntimeException. With the two
                    // from the cancelled exception, each pass adds 4 records.
                    throw Poco::NotFoundException("x");
                } catch (const Poco::NotFoundException&) {
                }
            }
        });
    }
    for (auto& thread : threads) {
        // Joined before the list is read, as nothing else protects it from the workers.
        thread.join();
    }
    // Four threads, 500 passes and 4 records each make 8000; a lost or doubled notification would
    // change the exact count.
    EXPECT_EQ(notifier.records.size(), 4u * 500u * 4u);
}
