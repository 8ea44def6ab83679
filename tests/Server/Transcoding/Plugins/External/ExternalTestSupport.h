/*
 * Lets tests watch a Client and its child program from outside. The child leaves its lines in a
 * file, the client logs below "rpc", and the kernel shows processes in /proc and shared memory in
 * /dev/shm; the helpers read these four places. They keep no cache, so a test can poll them inside
 * waitFor until the expected state shows. A test calls recordLog before it starts the client, or
 * the first start message is missed.
 */
#pragma once

#include "External/Common/Atom.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "tests/support/WaitFor.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gst/gst.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace ExternalTests {

using Ombrik::Talveen::External::Client;

// Keeps the texts logged below "rpc".
class RecordingChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _texts.push_back(message.getText());
    }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _texts;
    }
    std::size_t count(const std::string& part)
    {
        std::size_t n = 0;
        // Counts texts, not occurrences: a text that holds the part twice adds one. The loop runs
        // over a copy, so the lock is not held while searching.
        for (const std::string& text : texts())
            n += text.find(part) != std::string::npos;
        return n;
    }

private:
    std::mutex _lock;
    std::vector<std::string> _texts;
};

inline Poco::AutoPtr<RecordingChannel> recordLog()
{
    Poco::AutoPtr<RecordingChannel> channel(new RecordingChannel);
    // The static setters below reach only loggers that exist already, so "rpc" is created first;
    // its children made later inherit channel and level.
    Poco::Logger::get("rpc");
    Poco::Logger::setChannel("rpc", channel);
    Poco::Logger::setLevel("rpc", Poco::Message::PRIO_INFORMATION);
    return channel;
}

// A temporary folder, removed with what it holds.
struct Folder
{
    Folder()
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array. On failure
        // path stays empty, which a fixture can check.
        char pattern[] = "/tmp/vorkast-client-XXXXXX";
        if (::mkdtemp(pattern))
            path = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// The lines the test child recorded: "<pid> <type> <stream> [<detail>]".
inline std::vector<std::string> recordedLines(const std::string& file)
{
    // A file that does not exist yet gives no lines, so polling may begin before the child has
    // written.
    std::ifstream stream(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

inline bool recorded(const std::string& file, const std::string& part)
{
    for (const std::string& line : recordedLines(file))
    {
        if (line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// The /dev/shm objects that a process made through the shared-memory manager.
inline std::vector<std::string> sharedMemoryOf(pid_t pid)
{
    std::vector<std::string> names;
    // The closing dash keeps process 12 from matching the objects of process 123.
    const std::string prefix = "ombrik-shm-" + std::to_string(pid) + "-";
    if (DIR* dir = ::opendir("/dev/shm"))
    {
        while (dirent* entry = ::readdir(dir))
        {
            if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                names.push_back(entry->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

inline bool processRuns(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(status, line))
        return false;
    // A zombie has ended; only its exit status is left.
    std::size_t end = line.rfind(')');
    // The program name stands in parentheses and may itself hold spaces or ")", so the state
    // letter is found two places after the last ")": in "12 (a) b) Z 1" that is Z.
    return end == std::string::npos || line.compare(end + 2, 1, "Z") != 0;
}

// Waits until the client runs a program other than the one given; its process id.
inline pid_t waitForProgram(Client& client, pid_t other = -1)
{
    pid_t pid = -1;
    Ombrik::TestSupport::waitFor([&] {
        pid = client.processId();
        return pid > 0 && pid != other;
    });
    // This is the last id polled: if the wait runs out it can still be -1 or the excluded one.
    return pid;
}

inline void initGStreamer()
{
    static const bool done = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

} // namespace ExternalTests
