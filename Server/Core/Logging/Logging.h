#pragma once

// Logging front end. Usage (link OmbrikCoreLogging, include this header):
//
//   // In the class declaration (header):
//   class Server
//   {
//   public:
//       OMBRIK_DECLARE_LOGGER();   // static logger() and an empty static loggingContext()
//       ...
//   };
//
//   // In the source file:
//   OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Core::Server, "core.server")
//
//   void Server::start(int port)
//   {
//       OMBRIK_LOG(Info, "Starting on port %d", port);           // member code: object = this
//   }
//   void Server::helper()                                          // static member code
//   {
//       OMBRIK_SLOG(Error, "Unhandled exception: %s", text.c_str()); // object = null
//   }
//
// A class whose messages belong to a session, transcoder or pipeline uses
// OMBRIK_DECLARE_LOGGER_WITH_CONTEXT() and defines its own
//   Ombrik::Talveen::Logging::LoggingContext loggingContext() const;
// Code outside classes uses OMBRIK_DEFINE_FILE_LOGGER("name") once in its source file and
// then OMBRIK_SLOG. OMBRIK_LOG_TO logs with every part given explicitly.
//
// Priorities: Error, Warning, Fixme, Info, Debug, Log, Trace (Message::Priority). The
// format is printf-style and checked by the compiler; pass String values as .c_str().
// Nothing is filtered here and formatting happens only when a sink reads the text.

#include "Server/Core/Logging/Category.h"
#include "Server/Core/Logging/CategoryRegistry.h"
#include "Server/Core/Logging/LogStatement.h"
#include "Server/Core/Logging/LoggingContext.h"
#include "Server/Core/Logging/Message.h"
#include "Server/Foundation/SpinLockGuard.h"

#include <atomic>

namespace Ombrik::Talveen::Logging {

// Backs the logger() accessors: looks the name up once, under the caller's own spin lock,
// and hands back the cached category afterwards.
inline Category* cachedCategory(std::atomic<Category*>& cache, Foundation::SpinLockWord& lock, const char* name)
{
    Category* category = cache.load(std::memory_order_acquire);
    if (!category) {
        Foundation::SpinLockGuard guard(lock);
        category = cache.load(std::memory_order_relaxed);
        if (!category) {
            category = CategoryRegistry::instance()->getCategory(name);
            cache.store(category, std::memory_order_release);
        }
    }
    return category;
}

} // namespace Ombrik::Talveen::Logging

#define OMBRIK_DECLARE_LOGGER_WITH_CONTEXT() static ::Ombrik::Talveen::Logging::Category* logger()

#define OMBRIK_DECLARE_LOGGER()                                                                                \
    static ::Ombrik::Talveen::Logging::Category* logger();                                                   \
    static ::Ombrik::Talveen::Logging::LoggingContext loggingContext() { return {}; }

#define OMBRIK_DEFINE_LOGGER(ClassName, categoryName)                                                          \
    ::Ombrik::Talveen::Logging::Category* ClassName::logger()                                                  \
    {                                                                                                        \
        static std::atomic<::Ombrik::Talveen::Logging::Category*> category{nullptr};                         \
        static ::Ombrik::Foundation::SpinLockWord lock{0};                                                   \
        return ::Ombrik::Talveen::Logging::cachedCategory(category, lock, categoryName);                     \
    }

#define OMBRIK_DEFINE_FILE_LOGGER(categoryName)                                                                \
    namespace {                                                                                              \
    [[maybe_unused]] ::Ombrik::Talveen::Logging::Category* logger()                                          \
    {                                                                                                        \
        static std::atomic<::Ombrik::Talveen::Logging::Category*> category{nullptr};                         \
        static ::Ombrik::Foundation::SpinLockWord lock{0};                                                   \
        return ::Ombrik::Talveen::Logging::cachedCategory(category, lock, categoryName);                     \
    }                                                                                                        \
    [[maybe_unused]] ::Ombrik::Talveen::Logging::LoggingContext loggingContext() { return {}; }              \
    }

#define OMBRIK_LOG_TO(category, priority, object, context, ...)                                                \
    do {                                                                                                     \
        static const ::Ombrik::Talveen::Logging::QualifiedFunctionName ombrikFunctionName(__PRETTY_FUNCTION__); \
        ::Ombrik::Talveen::Logging::LogStatement(category, ::Ombrik::Talveen::Logging::Message::priority,    \
                                                 __FILE__, __LINE__, ombrikFunctionName.c_str(),             \
                                                 ombrikFunctionName.c_str(), object, context)                \
            .log(__VA_ARGS__);                                                                               \
    } while (0)

// In member functions: logs to logger() with this and loggingContext().
#define OMBRIK_LOG(priority, ...) OMBRIK_LOG_TO(logger(), priority, this, loggingContext(), __VA_ARGS__)

// In static member functions and free code: no object.
#define OMBRIK_SLOG(priority, ...) OMBRIK_LOG_TO(logger(), priority, nullptr, loggingContext(), __VA_ARGS__)
