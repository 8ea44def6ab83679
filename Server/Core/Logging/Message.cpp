/*
 * Stores one log record and turns its printf-style format into text at most once. Until then
 * m_content holds the format and m_arguments the open list, with m_pending set; text() replaces
 * the format with the result and clears the flag. Copying and assigning read the source through
 * text(), so two messages never share an argument list.
 */
#include "Server/Core/Logging/Message.h"

#include "Server/Foundation/SpinLockGuard.h"

#include <glib.h>

#include <cstring>

namespace Ombrik::Talveen::Logging {

using Foundation::SpinLockGuard;
using Foundation::String;

// A null path gives an empty name. "C:\src\a.cpp" gives "a.cpp"; "src/a\b.cpp" gives "a\b.cpp",
// because a slash wins over a backslash.
String Message::fileNameOf(const char* path)
{
    if (!path) {
        return String();
    }
    const char* slash = std::strrchr(path, '/');
    if (slash) {
        return String(slash + 1);
    }
    const char* backslash = std::strrchr(path, '\\');
    return String(backslash ? backslash + 1 : path);
}

// m_pending stays false here, so a percent sign in the text is never read as a conversion.
Message::Message(Priority priority, const char* file, int line, const char* function, const char* qualifiedFunction,
                 const void* object, const LoggingContext& context, const String& text)
    : m_priority(priority),
      m_file(fileNameOf(file)),
      m_line(line),
      m_function(function),
      m_qualifiedFunction(qualifiedFunction),
      m_object(object),
      m_context(context),
      m_content(text)
{
}

Message::Message(Priority priority, const char* file, int line, const char* function, const char* qualifiedFunction,
                 const void* object, const LoggingContext& context, const char* format, va_list arguments)
    : m_priority(priority),
      m_file(fileNameOf(file)),
      m_line(line),
      m_function(function),
      m_qualifiedFunction(qualifiedFunction),
      m_object(object),
      m_context(context),
      m_content(format)
{
    // The caller still has to end its own list; this copy is ended by clearPending().
    va_copy(m_arguments, arguments);
    m_pending = true;
}

Message::Message(Priority priority, const char* file, int line, const char* function, const char* qualifiedFunction,
                 const void* object, const LoggingContext& context, const char* format, ...)
    : m_priority(priority),
      m_file(fileNameOf(file)),
      m_line(line),
      m_function(function),
      m_qualifiedFunction(qualifiedFunction),
      m_object(object),
      m_context(context),
      m_content(format)
{
    va_start(m_arguments, format);
    m_pending = true;
    // Must run before the constructor returns; it also ends the list.
    text();
}

Message::Message(const Message& other)
    : m_priority(other.m_priority),
      m_file(other.m_file),
      m_line(other.m_line),
      m_function(other.m_function),
      m_qualifiedFunction(other.m_qualifiedFunction),
      m_object(other.m_object),
      m_context(other.m_context),
      m_content(other.text())
{
}

Message& Message::operator=(const Message& other)
{
    if (this == &other) {
        return *this;
    }
    // Read before locking this message: the two spin locks are never held together, so crossed
    // assignments on two threads cannot deadlock.
    String text = other.text();
    m_priority = other.m_priority;
    m_file = other.m_file;
    m_line = other.m_line;
    m_function = other.m_function;
    m_qualifiedFunction = other.m_qualifiedFunction;
    m_object = other.m_object;
    m_context = other.m_context;
    SpinLockGuard guard(m_spinLock);
    // A list left pending would later be applied to the new text as if that were its format.
    clearPending();
    m_content = std::move(text);
    return *this;
}

Message::~Message()
{
    clearPending();
}

void Message::clearPending() const
{
    if (m_pending) {
        va_end(m_arguments);
        m_pending = false;
    }
}

const String& Message::text() const
{
    // When several threads ask first, one formats and the others wait for its result.
    SpinLockGuard guard(m_spinLock);
    if (m_pending) {
        gchar* formatted = g_strdup_vprintf(m_content.c_str(), m_arguments);
        m_content = String(formatted);
        g_free(formatted);
        clearPending();
    }
    return m_content;
}

bool operator==(const Message& a, const Message& b)
{
    // text() comes after the cheaper fields, so records that differ in those are not formatted.
    return a.m_priority == b.m_priority && a.m_file == b.m_file && a.m_line == b.m_line &&
           a.m_qualifiedFunction == b.m_qualifiedFunction && a.text() == b.text() && a.m_object == b.m_object &&
           a.m_context == b.m_context;
}

} // namespace Ombrik::Talveen::Logging
