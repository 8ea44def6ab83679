// Linked into programs and test executables (not into a library), so that this definition
// of the C++ runtime's throw entry takes the place of the runtime's own for the whole
// process, libPoco included. Poco's exception constructors cannot notify the registrar,
// so a Poco exception is notified here when it is thrown; then the runtime's entry throws it.
//
// This file holds no throw expression and includes no header that has one: the compiler's
// implicit declaration of __cxa_throw would clash with the definition below.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace Ombrik::Foundation {
void notifyThrownObject(void* object, const std::type_info& type);
}

extern "C" void __cxa_free_exception(void* object) noexcept;

namespace {

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFunction runtimeThrow()
{
    static const ThrowFunction next = [] {
        auto function = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
        if (!function) {
            std::fputs("__cxa_throw of the C++ runtime not found\n", stderr);
            std::abort();
        }
        return function;
    }();
    return next;
}

} // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*))
{
    try {
        Ombrik::Foundation::notifyThrownObject(object, *type);
    } catch (...) {
        // A notifier's exception replaces the one being thrown, as it would in a constructor.
        if (destructor) {
            destructor(object);
        }
        __cxa_free_exception(object);
        throw;
    }
    runtimeThrow()(object, type, destructor);
    std::abort(); // not reached: the runtime's entry does not return
}
