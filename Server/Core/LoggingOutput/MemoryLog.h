#pragma once

#include "Server/Core/Logging/Message.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik::Talveen::Logging {

class Category;

// What an in-process reader sees of a memory profile: the kept messages, numbered in the
// order written, and observers told after each one.
class MemoryLog
{
public:
    struct MessageItem
    {
        const Category* category;
        Message message;
        int id;
    };

    class Delegate
    {
    public:
        virtual ~Delegate() = default;
        // Called on the logging thread while the memory log is locked.
        virtual void memoryLogChanged(MemoryLog* log) = 0;
    };

    virtual ~MemoryLog() = default;

    virtual void addDelegate(Delegate* delegate) = 0;
    // Removes every registration of the delegate.
    virtual void removeDelegate(Delegate* delegate) = 0;
    virtual Foundation::String name() const = 0;
    // Copies of the kept items whose id is at least firstId, oldest first.
    virtual Foundation::Pick<Foundation::List<MessageItem>> messagesSince(int firstId) const = 0;
    virtual int capacity() const = 0;

    // Every memory log alive in the process.
    static Foundation::Vector<MemoryLog*> memoryLogs();

protected:
    static void registerLog(MemoryLog* log);
    static void unregisterLog(MemoryLog* log);
};

} // namespace Ombrik::Talveen::Logging
