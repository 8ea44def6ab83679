#include "PeerProcess.h"

#include "External/Common/CloseStreamAtom.h"
#include "External/Common/EndOfStreamAtom.h"
#include "External/Common/InputAcceptedAtom.h"
#include "External/Common/InputDataAtom.h"
#include "External/Common/OutputAcceptedAtom.h"
#include "External/Common/OutputDataAtom.h"
#include "External/Common/StreamManager.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Ombrik::Talveen::External;
using namespace std::chrono_literals;

namespace {

// An output data atom that reports its destruction, which frees its payload block.
class CountedAtom : public OutputDataAtom
{
public:
    CountedAtom(const std::string& stream, std::atomic<int>& destroyed)
        : OutputDataAtom(stream, nullptr, nullptr, gst_buffer_new())
        , _destroyed(destroyed)
    {
    }
    ~CountedAtom() override { ++_destroyed; }

private:
    std::atomic<int>& _destroyed;
};

// A stream manager whose transport records what it transmits.
class RecordingManager : public StreamManager
{
public:
    explicit RecordingManager(bool accepts = false)
        : _accepts(accepts)
    {
    }

    // The transmitted atoms, once at least count have gone out.
    std::vector<AtomPtr> waitForTransmitted(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, 60s, [&] { return _transmitted.size() >= count; });
        return _transmitted;
    }

    std::size_t transmittedCount()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _transmitted.size();
    }

    std::vector<std::string> created;

protected:
    void transmitAtom(const AtomPtr& atom) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _transmitted.push_back(atom);
        _changed.notify_all();
    }
    bool acceptsNewStreams(const std::string&) override { return _accepts; }
    void streamCreated(const std::string& name) override { created.push_back(name); }

private:
    bool _accepts;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<AtomPtr> _transmitted;
};

// Generous: a waiting thread that was not woken must still be waiting after it; a loaded
// machine can only make it look as if it waits when it does not, never the other way round.
constexpr auto StillWaiting = 200ms;

class StreamManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { Ombrik::Talveen::External::Testing::ensureGStreamer(); }
};

} // namespace

TEST_F(StreamManagerTest, TheSeventhBlockingSendWaitsForAnAcknowledgement)
{
    std::atomic<int> destroyed{0};
    std::vector<std::uint64_t> ids;
    {
        RecordingManager manager;
        std::vector<AtomPtr> atoms;
        for (int i = 0; i < 7; ++i)
        {
            atoms.push_back(new CountedAtom("s", destroyed));
            ids.push_back(atoms.back()->id());
        }
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(manager.sendAtom(atoms[i], true, true));
        auto seventh = std::async(std::launch::async, [&] { return manager.sendAtom(atoms[6], true, true); });
        EXPECT_EQ(seventh.wait_for(StillWaiting), std::future_status::timeout);
        // An end of stream sent with block waits too, although it is not counted itself.
        auto endOfStream =
            std::async(std::launch::async, [&] { return manager.sendAtom(new EndOfStreamAtom("s"), false, true); });
        EXPECT_EQ(endOfStream.wait_for(StillWaiting), std::future_status::timeout);
        // A non-blocking send goes out at once.
        EXPECT_TRUE(manager.sendAtom(new EndOfStreamAtom("s"), false, false));
        EXPECT_EQ(manager.transmittedCount(), 7u);
        atoms.clear();

        // An acknowledgement of no sent atom changes nothing.
        manager.handleAtom(new OutputAcceptedAtom("s", 999999));
        EXPECT_EQ(seventh.wait_for(StillWaiting), std::future_status::timeout);
        // Any kind of acknowledgement with the id of the oldest frees it and lets one more out.
        manager.handleAtom(new InputAcceptedAtom("s", ids[0]));
        EXPECT_TRUE(seventh.get());
        std::vector<AtomPtr> sent = manager.waitForTransmitted(8);
        ASSERT_GE(sent.size(), 8u);
        // The transport's record still holds it; what frees a block is the last reference.
        EXPECT_EQ(destroyed.load(), 0);
        manager.handleAtom(new OutputAcceptedAtom("s", ids[1]));
        EXPECT_TRUE(endOfStream.get());
    }
    EXPECT_EQ(destroyed.load(), 7);
}

TEST_F(StreamManagerTest, AnAcknowledgementFreesTheSentAtom)
{
    std::atomic<int> destroyed{0};
    struct Forgetful : StreamManager
    {
        void transmitAtom(const AtomPtr&) override {}
    } manager;
    AtomPtr atom(new CountedAtom("s", destroyed));
    const std::uint64_t id = atom->id();
    ASSERT_TRUE(manager.sendAtom(atom, true, true));
    atom = nullptr;
    EXPECT_EQ(destroyed.load(), 0) << "held until acknowledged";
    manager.handleAtom(new OutputAcceptedAtom("s", id));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(StreamManagerTest, TakenDataAtomsAreAcknowledgedOnceWhenTaken)
{
    RecordingManager manager(true);
    AtomPtr input(new InputDataAtom("s", nullptr, nullptr, nullptr, gst_buffer_new()));
    AtomPtr output(new OutputDataAtom("s", nullptr, nullptr, gst_buffer_new()));
    manager.handleAtom(input);
    manager.handleAtom(output);
    manager.handleAtom(new EndOfStreamAtom("s"));
    EXPECT_EQ(manager.transmittedCount(), 0u) << "nothing is acknowledged on arrival";
    EXPECT_EQ(manager.created, std::vector<std::string>{"s"});

    EXPECT_EQ(manager.takeAtom("s"), input);
    EXPECT_EQ(manager.takeAtom("s"), output);
    EXPECT_EQ(manager.takeAtom("s")->type(), Atom::EndOfStream);
    std::vector<AtomPtr> sent = manager.waitForTransmitted(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->type(), Atom::InputAccepted);
    EXPECT_EQ(sent[0]->id(), input->id());
    EXPECT_EQ(sent[1]->type(), Atom::OutputAccepted);
    EXPECT_EQ(sent[1]->id(), output->id());
}

TEST_F(StreamManagerTest, ClosingAStreamWakesSendersAndTakers)
{
    std::atomic<int> destroyed{0};
    RecordingManager manager(true);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(manager.sendAtom(new CountedAtom("s", destroyed), true, true));
    auto sender = std::async(std::launch::async, [&] { return manager.sendAtom(new CountedAtom("s", destroyed), true, true); });
    auto taker = std::async(std::launch::async, [&] { return manager.takeAtom("s"); });
    EXPECT_EQ(sender.wait_for(StillWaiting), std::future_status::timeout);
    EXPECT_EQ(taker.wait_for(StillWaiting), std::future_status::timeout);

    manager.handleAtom(new CloseStreamAtom("s"));
    EXPECT_FALSE(sender.get());
    EXPECT_FALSE(taker.get());
    EXPECT_FALSE(manager.sendAtom(new EndOfStreamAtom("s"), false, false));
    EXPECT_FALSE(manager.takeAtom("s"));

    // A close, an acknowledgement or an end of stream for an unknown name opens nothing.
    manager.handleAtom(new CloseStreamAtom("s"));
    manager.handleAtom(new InputAcceptedAtom("s", 1));
    manager.handleAtom(new EndOfStreamAtom("s"));
    EXPECT_FALSE(manager.takeAtom("s"));
    EXPECT_TRUE(manager.created.empty());

    // A data atom after the close opens a new stream of the same name.
    manager.handleAtom(new InputDataAtom("s", nullptr, nullptr, nullptr, gst_buffer_new()));
    EXPECT_EQ(manager.created, std::vector<std::string>{"s"});
    EXPECT_EQ(manager.takeAtom("s")->type(), Atom::InputData);

    auto another = std::async(std::launch::async, [&] { return manager.takeAtom("s"); });
    manager.closeAllStreams();
    EXPECT_FALSE(another.get());

    // Where new streams are not accepted, it is dropped.
    RecordingManager refusing(false);
    refusing.handleAtom(new InputDataAtom("t", nullptr, nullptr, nullptr, gst_buffer_new()));
    EXPECT_TRUE(refusing.created.empty());
    EXPECT_FALSE(refusing.takeAtom("t"));
    EXPECT_THROW(refusing.handleAtom(AtomPtr()), Poco::NullPointerException);
    EXPECT_THROW(refusing.sendAtom(AtomPtr(), true, true), Poco::NullPointerException);
}

TEST_F(StreamManagerTest, StreamsOfManyThreadsKeepTheirWindows)
{
    // Producers on three streams, a consumer per stream and an acknowledging transport, all at
    // once: every atom arrives in order and no stream ever has more than six outstanding.
    struct Loopback : StreamManager
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<AtomPtr> queue;
        bool stop = false;
        std::map<std::string, int> outstanding;
        int worst = 0;
        void transmitAtom(const AtomPtr& atom) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (atom->isDataAtom())
                worst = std::max(worst, ++outstanding[atom->streamName()]);
            queue.push_back(atom);
            changed.notify_all();
        }
        bool acceptsNewStreams(const std::string&) override { return true; }
    };
    Loopback sender;
    RecordingManager receiver(true);
    std::thread transport([&] {
        for (;;)
        {
            std::vector<AtomPtr> batch;
            {
                std::unique_lock<std::mutex> lock(sender.mutex);
                sender.changed.wait(lock, [&] { return sender.stop || !sender.queue.empty(); });
                if (sender.stop && sender.queue.empty())
                    return;
                batch.swap(sender.queue);
            }
            for (AtomPtr& atom : batch)
                receiver.handleAtom(atom);
        }
    });
    const std::vector<std::string> names = {"a", "b", "c"};
    constexpr int Count = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const std::string& name : names)
    {
        threads.emplace_back([&, name] {
            for (int i = 0; i < Count; ++i)
            {
                if (!sender.sendAtom(new OutputDataAtom(name, nullptr, nullptr, gst_buffer_new()), true, true))
                    ++failures;
            }
        });
        threads.emplace_back([&, name] {
            std::uint64_t last = 0;
            for (int i = 0; i < Count; ++i)
            {
                AtomPtr atom = receiver.takeAtom(name);
                while (!atom)
                {
                    std::this_thread::sleep_for(1ms);  // the stream opens with its first atom
                    atom = receiver.takeAtom(name);
                }
                if (atom->id() <= last)
                    ++failures;
                last = atom->id();
                {
                    std::lock_guard<std::mutex> lock(sender.mutex);
                    --sender.outstanding[name];
                }
                sender.handleAtom(new OutputAcceptedAtom(name, atom->id()));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    {
        std::lock_guard<std::mutex> lock(sender.mutex);
        sender.stop = true;
        sender.changed.notify_all();
    }
    transport.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(sender.worst, 6);
    EXPECT_EQ(receiver.waitForTransmitted(3 * Count).size(), std::size_t(3 * Count));
}
