// Linked into programs, so that this pthread_create takes the place of the C library's for the
// whole process, the libraries' threads included: every new thread first gets an alternate
// signal stack, so that a stack overflow on it is reported like any other crash.

#include "Platform/CrashHandler/CrashHandler.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction libraryCreate()
{
    static const CreateFunction next = [] {
        auto function = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
        if (!function)
        {
            std::fputs("pthread_create of the C library not found\n", stderr);
            std::abort();
        }
        return function;
    }();
    return next;
}

struct Start
{
    void* (*routine)(void*);
    void* argument;
};

void* startWithSignalStack(void* data)
{
    const Start start = *static_cast<Start*>(data);
    std::free(data);
    Ombrik::Platform::CrashHandler::prepareThread();
    return start.routine(start.argument);
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (!start)
        return EAGAIN;
    start->routine = routine;
    start->argument = argument;
    const int result = libraryCreate()(thread, attributes, &startWithSignalStack, start);
    if (result != 0)
        std::free(start);
    return result;
}
