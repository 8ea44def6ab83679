#pragma once

#include <cstddef>
#include <string>

namespace Ombrik {
namespace Platform {

// Crash reporting of our own in place of a crash-report library. On a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS) it writes one report, with async-signal-safe calls
// only, to the Unix stream socket of a crash-report service, then restores the default action
// and raises the signal again, so that the process ends as it would have. An uncaught C++
// exception ends in SIGABRT; its description goes with that report. A report can also be
// written on request while the process goes on.
//
// One connection per report. A report is text, one "name: value" line each: "report: 1", the
// named values, "signal", "code", "address" (the faulting address, 0x0 for a sent signal), "pc", "pid", "thread",
// "terminate" (after an uncaught exception), then "backtrace:" with one raw return address a
// line and "maps:" with the process's memory map until the end. When nobody listens the report
// is dropped without error.
//
// One handler at a time per process.
class CrashHandler
{
public:
    // A named value of every report: NUL-terminated UTF-16, read when the report is written, so
    // the value standing in it then goes with the report.
    struct CustomInfoEntry
    {
        char16_t name[64];
        char16_t value[64];
    };

    // Installs the handlers. The entries stay in place while the handler exists. The socket's
    // folder is made with mode 0700 when missing; a folder that another user owns, or that
    // others can enter, gets no reports (see isReporting). Poco::IllegalStateException when
    // another handler exists.
    CrashHandler(const std::string& socketPath, const CustomInfoEntry* entries, std::size_t count);
    // Restores the signal actions and the terminate handler that were in place before.
    ~CrashHandler();
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    // Whether reports go to the socket: false when its path or folder cannot be used.
    bool isReporting() const;

    // A report of the calling thread now, the process going on; false when no service took it.
    bool writeReport();

    // Gives the calling thread an alternate signal stack, so that a stack overflow is reported
    // too; a thread that has one keeps it. The stack is freed when the thread ends. Threads
    // started through pthread_create get one on their own when the thread start hook is linked.
    static void prepareThread();

    // How long a report may wait for a service that does not read (tests shorten it).
    static void setSendTimeout(int milliseconds);
};

} // namespace Platform
} // namespace Ombrik
