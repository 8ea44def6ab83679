#pragma once

#include "Platform/WindowKit/Message.h"
#include "Platform/WindowKit/Widget.h"

#include <memory>
#include <string>

namespace Ombrik::Platform::WindowKit {

// Registered messages: the way other threads reach a window. A message is posted through the
// default GLib main context (the user-interface thread's) to a widget's handle and handed to
// that widget's message filter. A payload whose message is never handed over (the widget is
// gone, or the loop has ended) is freed by the kit.
class Messages
{
public:
    // The id of a message name ("Vaca.Message." plus a name); the same name, the same id. Any
    // thread.
    static unsigned registerMessage(const std::string& name);
    // The name registered under id, empty for none.
    static std::string nameOf(unsigned id);

    // Any thread. False when the message was dropped at once (the loop has ended).
    static bool post(const WidgetHandle& target, unsigned id, std::unique_ptr<MessagePayload> payload = nullptr);

    // Number of messages posted and neither handed over nor freed yet.
    static std::size_t pendingCount();

    // Posting works again: a loop is about to run, or a test runs the context itself.
    static void openLoop();
    // Frees every payload still waiting; later posts are dropped until openLoop. Application
    // calls it when its loop ends.
    static void closeLoop();
};

} // namespace Ombrik::Platform::WindowKit
