/*
 * Turns a fatal signal or an uncaught exception into a text report sent over a Unix stream socket,
 * then lets the process die by the signal's default action. The constructor fills the file-wide
 * state before it installs the handlers, since a signal handler is given no object to read from.
 * The terminate handler only stores a text and aborts; the SIGABRT that follows sends it.
 * writeReport() sends the same kind of report on demand and the process goes on. Alternate signal
 * stacks belong to single threads, so each further thread has to call prepareThread() itself.
 */
#include "Platform/CrashHandler/CrashHandler.h"

#include <Poco/Exception.h>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace Ombrik {
namespace Platform {

namespace {

// SIGABRT has to be among them, as std::terminate reaches the report through it.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kBacktraceDepth = 64;

// Everything the signal handler reads, set before the handlers are installed.
struct Installation
{
    sockaddr_un address{};
    socklen_t addressLength = 0;
    // False when the socket path can't be used; the handlers are installed all the same, but send
    // nothing.
    bool reporting = false;
    // The caller's array, not a copy: it must stay valid until the handler is destroyed. Values
    // changed in it later show up in the next report.
    const CrashHandler::CustomInfoEntry* entries = nullptr;
    std::size_t count = 0;
    // Same order as kSignals, so that the destructor can put each one back.
    struct sigaction previous[kSignalCount]{};
    std::terminate_handler previousTerminate = nullptr;
};

Installation installation;
// Admits one CrashHandler at a time, because all of them would share the state above.
std::atomic<CrashHandler*> installedHandler{nullptr};
// The thread that writes the crash report; later crashes of other threads wait for it.
std::atomic<pid_t> crashingThread{0};
// In milliseconds, for each blocking socket call and not for the report as a whole.
std::atomic<int> sendTimeout{5000};
// Set by the terminate handler just before it aborts.
char terminateText[512];
// Set after the text is complete, so a report never reads a half-written one.
std::atomic<bool> terminateTextSet{false};

// The kernel's thread id, which the report shows and tgkill needs; pthread_self() gives a
// different kind of value.
pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Buffered output to the report socket with async-signal-safe calls only.
class ReportWriter
{
public:
    explicit ReportWriter(int socket) : socket(socket) {}

    // A full buffer is sent only when more data arrives, so the last part stays here until the
    // caller runs flush().
    void bytes(const char* data, std::size_t length)
    {
        while (length > 0)
        {
            if (used == sizeof buffer)
                flush();
            const std::size_t chunk = std::min(length, sizeof buffer - used);
            std::memcpy(buffer + used, data, chunk);
            used += chunk;
            data += chunk;
            length -= chunk;
        }
    }

    void text(const char* data) { bytes(data, std::strlen(data)); }

    // Text from outside of the report's own form: a line break would start a new entry.
    void singleLine(const char* data)
    {
        for (; *data; ++data)
        {
            const char character = (*data == '\n' || *data == '\r') ? ' ' : *data;
            bytes(&character, 1);
        }
    }

    // Writes UTF-8, stopping at a null or at the capacity, so a field that fills its whole array
    // needs no terminator. Line breaks become spaces to keep the entry on one line.
    void utf16(const char16_t* data, std::size_t capacity)
    {
        for (std::size_t index = 0; index < capacity && data[index] != 0; ++index)
        {
            std::uint32_t code = data[index];
            if (code >= 0xD800 && code <= 0xDBFF && index + 1 < capacity && data[index + 1] >= 0xDC00 &&
                data[index + 1] <= 0xDFFF)
            {
                // A surrogate pair: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (data[index + 1] - 0xDC00);
                ++index;
            }
            else if (code >= 0xD800 && code <= 0xDFFF)
            {
                // Half of a pair has no UTF-8 form; the replacement character stands in for it.
                code = 0xFFFD;
            }
            if (code == '\n' || code == '\r')
                code = ' ';
            char encoded[4];
            std::size_t length = 0;
            if (code < 0x80)
            {
                encoded[length++] = static_cast<char>(code);
            }
            else if (code < 0x800)
            {
                encoded[length++] = static_cast<char>(0xC0 | (code >> 6));
                encoded[length++] = static_cast<char>(0x80 | (code & 0x3F));
            }
            else if (code < 0x10000)
            {
                // Six bits go into each trailing byte: 0x20AC becomes E2 82 AC.
                encoded[length++] = static_cast<char>(0xE0 | (code >> 12));
                encoded[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                encoded[length++] = static_cast<char>(0x80 | (code & 0x3F));
            }
            else
            {
                encoded[length++] = static_cast<char>(0xF0 | (code >> 18));
                encoded[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                encoded[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                encoded[length++] = static_cast<char>(0x80 | (code & 0x3F));
            }
            bytes(encoded, length);
        }
    }

    void decimal(long long value)
    {
        // The longest value, the smallest long long, takes 19 digits and a sign.
        char digits[24];
        std::size_t position = sizeof digits;
        const bool negative = value < 0;
        // Negated as unsigned, since the smallest long long has no positive counterpart and plain
        // negation would overflow.
        unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
        // Runs at least once, so zero is written as "0".
        do
        {
            digits[--position] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative)
            digits[--position] = '-';
        bytes(digits + position, sizeof digits - position);
    }

    void hex(std::uintptr_t value)
    {
        // Room for "0x" and two digits per byte; leading zeros are left out.
        char digits[2 + 2 * sizeof value];
        std::size_t position = sizeof digits;
        do
        {
            digits[--position] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        digits[--position] = 'x';
        digits[--position] = '0';
        bytes(digits + position, sizeof digits - position);
    }

    void flush()
    {
        std::size_t sent = 0;
        while (sent < used && !failed)
        {
            // MSG_NOSIGNAL turns a closed peer into an error; SIGPIPE could otherwise end the
            // process before its own signal does. A send that times out also counts as failed.
            const ssize_t written = ::send(socket, buffer + sent, used - sent, MSG_NOSIGNAL);
            if (written > 0)
                sent += static_cast<std::size_t>(written);
            else if (written < 0 && errno == EINTR)
                continue;
            else
                failed = true;
        }
        // Emptied after a failure too: bytes() would loop for ever on a buffer that stays full.
        used = 0;
    }

    // Once set, nothing more is sent, and the rest of the report is formatted and dropped.
    bool failed = false;

private:
    int socket;
    char buffer[1024];
    std::size_t used = 0;
};

// The interrupted instruction, taken from the saved registers; 0 without a context, as in
// writeReport(), or on other processors.
std::uintptr_t programCounter(const void* context)
{
    if (!context)
        return 0;
    const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(machine->pc);
#else
    (void)machine;
    return 0;
#endif
}

// One report over one connection. Async-signal-safe; errno is kept for the interrupted code.
bool deliverReport(int signal, const siginfo_t* info, const void* context)
{
    if (!installation.reporting)
        return false;
    const int savedErrno = errno;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
    {
        errno = savedErrno;
        return false;
    }
    // A service that neither accepts nor reads must not hold a crashing process for ever.
    const int timeout = sendTimeout.load();
    // 1500 ms becomes 1 second and 500000 microseconds.
    timeval limit{timeout / 1000, (timeout % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&installation.address), installation.addressLength) != 0)
    {
        ::close(socket);
        errno = savedErrno;
        return false;
    }

    ReportWriter report(socket);
    report.text("report: 1\n");
    for (std::size_t index = 0; index < installation.count; ++index)
    {
        report.utf16(installation.entries[index].name, 64);
        report.text(": ");
        report.utf16(installation.entries[index].value, 64);
        report.text("\n");
    }
    report.text("signal: ");
    report.decimal(signal);
    report.text("\ncode: ");
    // Tells a fault raised by the kernel (above 0) from a signal sent by a process.
    report.decimal(info ? info->si_code : 0);
    report.text("\naddress: ");
    // Only a fault has an address; a sent signal holds the sender there.
    report.hex(info && info->si_code > 0 ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    report.text("\npc: ");
    report.hex(programCounter(context));
    report.text("\npid: ");
    report.decimal(::getpid());
    report.text("\nthread: ");
    report.decimal(currentThreadId());
    report.text("\n");
    // Signal 0 marks a report on demand, which has no terminate text.
    if (signal != 0 && terminateTextSet.load())
    {
        report.text("terminate: ");
        report.singleLine(terminateText);
        report.text("\n");
    }

    report.text("backtrace:\n");
    void* frames[kBacktraceDepth];
    // The list begins with the frames of the reporting itself; the pc entry above tells where the
    // crash happened.
    const int depth = ::backtrace(frames, kBacktraceDepth);
    for (int index = 0; index < depth; ++index)
    {
        report.hex(reinterpret_cast<std::uintptr_t>(frames[index]));
        report.text("\n");
    }

    // The frames are raw addresses. With the mappings a reader can turn them into offsets in each
    // module, which spares this process a symbol lookup while it crashes.
    report.text("maps:\n");
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0)
    {
        char chunk[4096];
        for (;;)
        {
            const ssize_t length = ::read(maps, chunk, sizeof chunk);
            if (length < 0 && errno == EINTR)
                continue;
            if (length <= 0)
                break;
            report.bytes(chunk, static_cast<std::size_t>(length));
        }
        ::close(maps);
    }
    report.flush();
    ::close(socket);
    errno = savedErrno;
    // True means that the socket took all the data, not that the service has processed it.
    return !report.failed;
}

// The first thread to crash claims the report through crashingThread. A failed exchange puts the
// owner's id into reporter, which separates another thread, which waits, from the owner itself,
// which goes straight on to the default action.
void onFatalSignal(int signal, siginfo_t* info, void* context)
{
    const pid_t self = currentThreadId();
    pid_t reporter = 0;
    if (crashingThread.compare_exchange_strong(reporter, self))
    {
        deliverReport(signal, info, context);
    }
    else if (reporter != self)
    {
        // Another thread reports and then ends the process; should it not, this one does.
        for (int round = 0; round < 300; ++round)
        {
            // 0.1 seconds, so the 300 rounds give the reporting thread about 30 seconds.
            timespec pause{0, 100000000};
            ::nanosleep(&pause, nullptr);
        }
    }
    // With the default action back in place the process ends by the original signal, so its parent
    // sees the true cause and a core dump stays possible. The handlers saved in previous aren't
    // called.
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    // Blocked until the handler returns; a fault would repeat anyway, a sent signal would not.
    ::syscall(SYS_tgkill, ::getpid(), self, signal);
}

void copyTerminateText(const char* text)
{
    // Cut to 511 bytes, which leaves room for the null.
    std::size_t length = std::min(std::strlen(text), sizeof terminateText - 1);
    std::memcpy(terminateText, text, length);
    terminateText[length] = 0;
    terminateTextSet = true;
}

// Runs as ordinary code and not in a signal handler, so it may build strings; that is why the text
// is prepared here and deliverReport() only copies it out.
[[noreturn]] void onTerminate()
{
    if (std::exception_ptr current = std::current_exception())
    {
        try
        {
            // Rethrowing is the way to learn the exception's type. Poco::Exception derives from
            // std::exception, so its clause must stand first for displayText() to be used.
            std::rethrow_exception(current);
        }
        catch (const Poco::Exception& exception)
        {
            copyTerminateText(("uncaught exception " + exception.displayText()).c_str());
        }
        catch (const std::exception& exception)
        {
            copyTerminateText((std::string("uncaught exception: ") + exception.what()).c_str());
        }
        catch (...)
        {
            // For thrown values outside both hierarchies, such as an int; name() gives the mangled
            // form, "i" in that case.
            const std::type_info* type = abi::__cxa_current_exception_type();
            copyTerminateText((std::string("uncaught exception of type ") + (type ? type->name() : "unknown")).c_str());
        }
    }
    else
    {
        copyTerminateText("terminate without an active exception");
    }
    // It normally doesn't return; abort() covers a missing one and one that does.
    if (installation.previousTerminate)
        installation.previousTerminate();
    std::abort();
}

// The calling thread's alternate signal stack, made by prepareThread and freed at thread end.
struct SignalStack
{
    ~SignalStack()
    {
        // Null when prepareThread() never ran here, failed, or found a stack already in place.
        if (!memory)
            return;
        // Switched off only if it is still the one made here. This has to come before munmap(), or
        // a later signal would run on unmapped memory.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == base)
        {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(memory, length);
    }

    // Start of the whole mapping with the guard page; base lies one page higher, and length covers
    // both for munmap().
    void* memory = nullptr;
    void* base = nullptr;
    std::size_t length = 0;
};

thread_local SignalStack signalStack;

// Makes the socket's folder, and its missing parents, when missing; true when it is a folder of
// this user that nobody else can enter.
bool preparePrivateFolder(const std::string& folder)
{
    // Also the case for a socket directly under the root: "/sock" leaves an empty folder name.
    if (folder.empty())
        return false;
    // Results are ignored because most parents exist already; if one can't be made, the mkdir() of
    // the folder itself fails.
    for (std::string::size_type slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
        ::mkdir(folder.substr(0, slash).c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // lstat() looks at the name itself, so a symbolic link is refused even when it leads to a
    // folder.
    struct stat status{};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return false;
    // An existing folder open to group or others, such as 0755, is narrowed to 0700.
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return false;
    return true;
}

} // namespace

CrashHandler::CrashHandler(const std::string& socketPath, const CustomInfoEntry* entries, std::size_t count)
{
    CrashHandler* expected = nullptr;
    // Claimed before anything is written: a second handler throws with the first one's state
    // untouched, and its destructor never runs.
    if (!installedHandler.compare_exchange_strong(expected, this))
        throw Poco::IllegalStateException("A crash handler is installed already");

    installation.entries = entries;
    installation.count = count;
    installation.address = {};
    installation.address.sun_family = AF_UNIX;
    const std::size_t slash = socketPath.rfind('/');
    // Strictly smaller, to leave room for the null. The folder is only created for a path that
    // fits; on failure the constructor goes on without reporting.
    installation.reporting = socketPath.size() < sizeof installation.address.sun_path && slash != std::string::npos &&
                             preparePrivateFolder(socketPath.substr(0, slash));
    if (installation.reporting)
    {
        std::memcpy(installation.address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        installation.addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + 1);
    }
    // Left over from an earlier handler in this process, these would make a crash look already
    // reported or add an old terminate text.
    crashingThread = 0;
    terminateTextSet = false;

    // The first backtrace loads the unwinder, which a signal handler must not do.
    void* frames[4];
    ::backtrace(frames, 4);
    prepareThread();

    struct sigaction action{};
    action.sa_sigaction = &onFatalSignal;
    // Needed for stack overflows, where the normal stack has no room left to run the handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // With all of them blocked, a second fault inside the handler ends the process at once instead
    // of entering it again.
    for (int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    for (std::size_t index = 0; index < kSignalCount; ++index)
        ::sigaction(kSignals[index], &action, &installation.previous[index]);
    installation.previousTerminate = std::set_terminate(&onTerminate);
}

// Handlers go first and the state they read afterwards; the slot is released last, so a new
// CrashHandler can't fill the state while this one still clears it. Alternate stacks remain until
// their threads end.
CrashHandler::~CrashHandler()
{
    std::set_terminate(installation.previousTerminate);
    for (std::size_t index = 0; index < kSignalCount; ++index)
        ::sigaction(kSignals[index], &installation.previous[index], nullptr);
    installation.reporting = false;
    installation.entries = nullptr;
    installation.count = 0;
    installedHandler = nullptr;
}

// Tells whether the socket path was usable at construction, not whether a service is listening.
bool CrashHandler::isReporting() const
{
    return installation.reporting;
}

// False without a usable path, without a connection, or when sending broke off. It leaves
// crashingThread alone, so a later crash is still reported.
bool CrashHandler::writeReport()
{
    return deliverReport(0, nullptr, nullptr);
}

void CrashHandler::prepareThread()
{
    stack_t current{};
    // A stack that is already set is kept, whoever made it, so calling this twice in a thread
    // changes nothing.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    // At least 64 KiB, or four times the system's minimum, which grows with the processor's
    // register state; sysconf() gives -1 where it isn't known.
    std::size_t size = std::max<std::size_t>(64 * 1024, minimum > 0 ? 4 * static_cast<std::size_t>(minimum) : 0);
    // Rounded up to whole pages: with 4096-byte pages, 70000 becomes 73728.
    size = (size + page - 1) / page * page;
    // A guard page below the stack turns an overflow of the handler into a plain fault.
    void* memory = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // The thread goes on without an alternate stack; its signals are then handled on the normal
    // one.
    if (memory == MAP_FAILED)
        return;
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    // The lowest usable address, just above the guard page, as stacks grow downwards.
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0)
    {
        ::munmap(memory, size + page);
        return;
    }
    // Recorded only once the stack is in use, so that the destructor at thread end frees just what
    // was set up here.
    signalStack.memory = memory;
    signalStack.base = stack.ss_sp;
    signalStack.length = size + page;
}

// Applies from the next report on; one being sent has already read its value.
void CrashHandler::setSendTimeout(int milliseconds)
{
    sendTimeout = milliseconds;
}

} // namespace Platform
} // namespace Ombrik
