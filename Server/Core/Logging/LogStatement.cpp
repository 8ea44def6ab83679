#include "Server/Core/Logging/LogStatement.h"

#include "Server/Core/Logging/Category.h"

#include <string>

namespace Ombrik::Talveen::Logging {

LogStatement::LogStatement(Category* category, Message::Priority priority, const char* file, int line,
                           const char* function, const char* qualifiedFunction, const void* object,
                           const LoggingContext& context)
    : m_category(category),
      m_priority(priority),
      m_file(file),
      m_line(line),
      m_function(function),
      m_qualifiedFunction(qualifiedFunction),
      m_object(object),
      m_context(context)
{
}

void LogStatement::log(const char* format, ...) const
{
    va_list arguments;
    va_start(arguments, format);
    try {
        Message message(m_priority, m_file, m_line, m_function, m_qualifiedFunction, m_object, m_context, format,
                        arguments);
        m_category->log(message);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

namespace {

// Index of the '(' that matches the ')' at close, or npos.
std::string::size_type matchingOpen(const std::string& text, std::string::size_type close)
{
    int depth = 0;
    for (std::string::size_type i = close + 1; i-- > 0;) {
        if (text[i] == ')') {
            ++depth;
        } else if (text[i] == '(' && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

} // namespace

QualifiedFunctionName::QualifiedFunctionName(const char* prettyFunction)
{
    std::string text = prettyFunction ? prettyFunction : "";
    // "void f() [with T = int]": drop the template arguments.
    std::string::size_type with = text.find(" [with ");
    if (with != std::string::npos) {
        text.erase(with);
    }
    // Code inside a lambda is named after the function that holds it.
    std::string::size_type lambda = text.find("::<lambda");
    if (lambda != std::string::npos) {
        text.erase(lambda);
    }
    // The parameter list is the last balanced "(...)"; what follows are qualifiers.
    std::string::size_type close = text.rfind(')');
    std::string::size_type open = close == std::string::npos ? std::string::npos : matchingOpen(text, close);
    std::string::size_type end = open == std::string::npos ? text.length() : open;
    // The name starts after the last space outside template brackets.
    std::string::size_type start = 0;
    int angle = 0;
    for (std::string::size_type i = end; i-- > 0;) {
        char c = text[i];
        if (c == '>' && !(i > 0 && text[i - 1] == '-')) {
            ++angle;
        } else if (c == '<' && angle > 0) {
            --angle;
        } else if ((c == ' ' || c == '*' || c == '&') && angle == 0) {
            // "operator new", "operator*" and the like belong to the name.
            if (i >= 8 && text.compare(i - 8, 8, "operator") == 0) {
                continue;
            }
            start = i + 1;
            break;
        }
    }
    m_name = Foundation::String(text.substr(start, end - start));
}

} // namespace Ombrik::Talveen::Logging
