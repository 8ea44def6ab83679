#pragma once

#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>

#include <cstdarg>
#include <cstdint>

namespace Ombrik::Talveen::Logging {

// One log record. A message built from a format and an argument list keeps both and
// formats on the first call of text(), at most once; a message nobody reads is never
// formatted. The argument list is only valid during the log call that built the message,
// so a sink that keeps a message keeps a copy (copying formats).
class Message
{
public:
    // A smaller number is more important; the numbers equal GStreamer's debug levels.
    enum Priority : std::int32_t
    {
        Error = 1,
        Warning = 2,
        Fixme = 3,
        Info = 4,
        Debug = 5,
        Log = 6,
        Trace = 7,
    };

    Message(Priority priority, const char* file, int line, const char* function, const char* qualifiedFunction,
            const void* object, const LoggingContext& context, const Foundation::String& text);
    // Keeps the format and a copy of the list; formats lazily.
    Message(Priority priority, const char* file, int line, const char* function, const char* qualifiedFunction,
            const void* object, const LoggingContext& context, const char* format, va_list arguments);
    // Formats at once, since the arguments end with the call.
    Message(Priority priority, const char* file, int line, const char* function, const char* qualifiedFunction,
            const void* object, const LoggingContext& context, const char* format, ...)
        __attribute__((format(printf, 9, 10)));

    // The copy takes its own time stamp and the source's formatted text.
    Message(const Message& other);
    // Field by field; the target keeps its own time stamp.
    Message& operator=(const Message& other);
    ~Message();

    // The text, formatted on first use.
    const Foundation::String& text() const;

    const Poco::Timestamp& timestamp() const noexcept { return m_timestamp; }
    Priority priority() const noexcept { return m_priority; }
    const Foundation::String& file() const noexcept { return m_file; }
    int line() const noexcept { return m_line; }
    const Foundation::String& function() const noexcept { return m_function; }
    const Foundation::String& qualifiedFunction() const noexcept { return m_qualifiedFunction; }
    const void* object() const noexcept { return m_object; }
    const LoggingContext& context() const noexcept { return m_context; }

    // Time stamp and function take no part.
    friend bool operator==(const Message& a, const Message& b);

    // The file name of a source path: after the last '/', else after the last '\'.
    static Foundation::String fileNameOf(const char* path);

private:
    void clearPending() const;

    Poco::Timestamp m_timestamp;
    Priority m_priority;
    Foundation::String m_file;
    std::int32_t m_line;
    Foundation::String m_function;
    Foundation::String m_qualifiedFunction;
    const void* m_object;
    LoggingContext m_context;
    mutable Foundation::String m_content;
    mutable va_list m_arguments;
    mutable bool m_pending = false;
    mutable Foundation::SpinLockWord m_spinLock{0};
};

} // namespace Ombrik::Talveen::Logging
