#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/CancellableRunnable.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/RefCountedObject.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <exception>
#include <type_traits>

namespace Ombrik::Foundation {

// Runs a callback and hands its outcome to a future. Nothing the callback throws leaves
// run: a Poco::Exception is stored unchanged, anything else as Poco::UnhandledException,
// and a failure nobody else can see (the future is unique) goes to Poco::ErrorHandler.
template <class R>
class CallbackRunnable : public CancellableRunnable, public RefCountedObject
{
public:
    // With releaseAfterRun, run consumes the creating reference.
    CallbackRunnable(const Future<R>& future, const Callback<R>& callback, bool releaseAfterRun)
        : m_future(future), m_callback(callback), m_releaseAfterRun(releaseAfterRun)
    {
    }

    void run() override
    {
        AutoPtr<CallbackRunnable> guard;
        if (m_releaseAfterRun) {
            guard.assign(this);
        } else if (retainOrWarn(this)) {
            guard.assign(this);
        }
        try {
            if constexpr (std::is_void_v<R>) {
                m_callback();
            } else {
                m_future.setResult(m_callback());
            }
        } catch (const Poco::Exception& exception) {
            m_future.setException(exception);
            if (m_future.isUnique()) {
                Poco::ErrorHandler::handle(exception);
            }
        } catch (const std::exception& exception) {
            m_future.setError(exception.what());
            if (m_future.isUnique()) {
                Poco::ErrorHandler::handle(exception);
            }
        } catch (...) {
            m_future.setError("unknown exception");
            if (m_future.isUnique()) {
                Poco::ErrorHandler::handle();
            }
        }
        m_future.complete();
    }

    // Cancels and completes the future: its waiters wake with isCancelled true.
    void cancel() override
    {
        m_future.cancel();
        m_future.complete();
    }

private:
    const Future<R> m_future;
    const Callback<R> m_callback;
    const bool m_releaseAfterRun;
};

} // namespace Ombrik::Foundation
