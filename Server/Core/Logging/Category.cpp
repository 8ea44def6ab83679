/*
 * Lower-cases names for the registry's lookup and passes messages on to its sinks. The sink list
 * is fetched once per message, so a sink added meanwhile gets only later ones.
 */
#include "Server/Core/Logging/Category.h"

#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/Sink.h"

#include <cctype>
#include <string>

namespace Ombrik::Talveen::Logging {

using Foundation::String;

String Category::lowerCased(const String& name)
{
    std::string lower = name.str();
    for (char& c : lower) {
        // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return String(std::move(lower));
}

Category::Category(const String& name, Category* parent, CategoryRegistry* registry)
    : m_name(name), m_lowerName(lowerCased(name)), m_parent(parent), m_registry(registry)
{
}

void Category::log(const Message& message) const
{
    for (Sink* sink : m_registry->sinks()) {
        sink->log(this, message);
    }
}

} // namespace Ombrik::Talveen::Logging
