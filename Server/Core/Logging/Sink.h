#pragma once

#include "Server/Foundation/RefCountedObject.h"

namespace Ombrik::Talveen::Logging {

class Category;
class Message;

// Receives every message of every category, on the thread that logs. Sinks run
// concurrently on all logging threads, so they are thread-safe themselves; a sink that
// keeps a message beyond log() keeps a copy.
class Sink : public Foundation::RefCountedObject
{
public:
    // category is the one the message was logged to, not one of its parents.
    virtual void log(const Category* category, const Message& message) = 0;
};

} // namespace Ombrik::Talveen::Logging
