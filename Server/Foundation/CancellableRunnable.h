#pragma once

#include <Poco/Runnable.h>

namespace Ombrik::Foundation {

// Work that can be told it will never run.
class CancellableRunnable : public Poco::Runnable
{
public:
    ~CancellableRunnable() override = default;
    void run() override = 0;
    virtual void cancel() {}
};

} // namespace Ombrik::Foundation
