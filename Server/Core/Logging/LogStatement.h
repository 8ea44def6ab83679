#pragma once

#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Logging {

class Category;

// One log call, built on the caller's stack by the OMBRIK_LOG macros (Logging.h).
class LogStatement
{
public:
    LogStatement(Category* category, Message::Priority priority, const char* file, int line, const char* function,
                 const char* qualifiedFunction, const void* object, const LoggingContext& context);

    // Builds the message (formatting deferred) and hands it to the category's sinks.
    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    Category* m_category;
    Message::Priority m_priority;
    const char* m_file;
    int m_line;
    const char* m_function;
    const char* m_qualifiedFunction;
    const void* m_object;
    LoggingContext m_context;
};

// The qualified name of a function ("Ombrik::Talveen::Core::Server::start") from the
// compiler's pretty function text, without return type, parameters and qualifiers.
// Made once per call site.
class QualifiedFunctionName
{
public:
    explicit QualifiedFunctionName(const char* prettyFunction);
    const char* c_str() const noexcept { return m_name.c_str(); }

private:
    Foundation::String m_name;
};

} // namespace Ombrik::Talveen::Logging
