#pragma once

#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Transcoding {

// The process-wide fan-out point for errors of live transcoding: the segmenting states report
// every error their transcoder gives them, and any number of receivers may listen. Receivers
// are called under the bus lock, so registrations and reports are serialised.
class TranscodingErrorBus
{
public:
    // A receiver of reported errors; the bus does not own it.
    class Delegate
    {
    public:
        virtual void transcodingError(const Foundation::String& message) = 0;

    protected:
        ~Delegate() = default;
    };

    // The one bus of the process, made on first use and destroyed at exit.
    static TranscodingErrorBus* instance();

    // Registers a receiver; one registered twice is called twice.
    virtual void addDelegate(Delegate* delegate) = 0;
    // Removes every registration of the receiver.
    virtual void removeDelegate(Delegate* delegate) = 0;
    // Calls every receiver in registration order; with none this does nothing.
    virtual void reportError(const Foundation::String& message) = 0;

protected:
    virtual ~TranscodingErrorBus() = default;
};

} // namespace Ombrik::Talveen::Transcoding
