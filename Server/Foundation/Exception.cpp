/*
 * Tells the notifier registrar about thrown exceptions, once for each class level below
 * Poco::Exception. Thrown objects enter at notifyThrownObject, which passes on only those that are
 * a Poco::Exception. Classes recorded as own are then skipped, because their constructors have
 * already notified. The record of own classes is guarded by a mutex.
 */
#include "Server/Foundation/Exception.h"

#include <cxxabi.h>

#include <mutex>
#include <set>
#include <typeindex>

namespace Ombrik::Foundation {

namespace {

struct OwnClasses {
    std::mutex mutex;
    std::set<std::type_index> classes;
};

OwnClasses& ownClasses()
{
    // Never destroyed: exceptions may be thrown during static destruction.
    static OwnClasses* own = new OwnClasses();
    return *own;
}

} // namespace

void registerOwnExceptionClass(const std::type_info& ownClass)
{
    OwnClasses& own = ownClasses();
    std::lock_guard<std::mutex> lock(own.mutex);
    own.classes.insert(std::type_index(ownClass));
}

bool isOwnExceptionClass(const std::type_info& type)
{
    OwnClasses& own = ownClasses();
    std::lock_guard<std::mutex> lock(own.mutex);
    return own.classes.count(std::type_index(type)) != 0;
}

int exceptionLevelsBelowPocoException(const std::type_info& type)
{
    // Poco's exception classes use single public inheritance only.
    int levels = 0;
    const std::type_info* current = &type;
    while (*current != typeid(Poco::Exception)) {
        // Each step moves to the single base: Poco::TimeoutException passes Poco::RuntimeException
        // and gives 2. A class without exactly such a base ends the walk with 0, so nothing is
        // notified for it.
        const auto* single = dynamic_cast<const abi::__si_class_type_info*>(current);
        if (!single) {
            return 0;
        }
        ++levels;
        current = single->__base_type;
    }
    return levels;
}

void notifyPocoExceptionLevels(const Poco::Exception& exception, const std::type_info& pocoClass)
{
    const int levels = exceptionLevelsBelowPocoException(pocoClass);
    for (int i = 0; i < levels; ++i) {
        Poco::ExceptionNotifierRegistrar::instance().notify(exception);
    }
}

void notifyThrownException(const Poco::Exception& exception, const std::type_info& thrownType)
{
    if (isOwnExceptionClass(thrownType)) {
        return;
    }
    notifyPocoExceptionLevels(exception, thrownType);
}

void notifyThrownObject(void* object, const std::type_info& type)
{
    // The same test the runtime makes for a handler of Poco::Exception.
    void* adjusted = object;
    // On a match, adjusted points to the Poco::Exception part of the object, so the cast must
    // start from it and not from object.
    if (typeid(Poco::Exception).__do_catch(&type, &adjusted, 1)) {
        notifyThrownException(*static_cast<const Poco::Exception*>(adjusted), type);
    }
}

} // namespace Ombrik::Foundation
