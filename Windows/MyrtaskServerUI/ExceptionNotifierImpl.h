#pragma once

#include "Server/Foundation/ExceptionNotifier.h"

namespace Ombrik::Talveen::CrashHandling {
class CrashClient;
}

// Watches every exception constructed in the process and asks the crash client for a forced
// report when an input/output exception says "Bad Address" (in any letter case): the trace of
// an error that should not happen. The registrar notifies once per class level, and each
// matching notification asks for a report.
class ExceptionNotifierImpl final : public Poco::ExceptionNotifier
{
public:
    // The crash client is not owned; remove the notifier from the registrar before it goes.
    explicit ExceptionNotifierImpl(Ombrik::Talveen::CrashHandling::CrashClient* crashClient);

    // Never throws.
    void notify(const Poco::Exception& exception) override;

private:
    Ombrik::Talveen::CrashHandling::CrashClient* crashClient;
};
