#pragma once

#include "Platform/WindowKit/Geometry.h"
#include "Platform/WindowKit/Message.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace Ombrik::Platform::WindowKit {

class Widget;

// A reference to a widget that any thread may hold and copy; only the user-interface thread
// resolves it, and it resolves to nothing once the widget is gone.
class WidgetHandle
{
public:
    WidgetHandle() = default;
    // The widget, or null once it is destroyed. User-interface thread only.
    Widget* get() const;

private:
    friend class Widget;
    explicit WidgetHandle(std::weak_ptr<Widget*> alive) : alive(std::move(alive)) {}
    std::weak_ptr<Widget*> alive;
};

// Base of every window and control: owns one GTK widget, destroyed with the object. Widgets
// are made without a parent; a layout (Panel::setLayout, Frame::setLayout) places them.
class Widget
{
public:
    // True when the message was handled; its payload goes with the message either way.
    using MessageFilter = std::function<bool(Message&)>;

    virtual ~Widget();
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    GtkWidget* gtk() const { return widget; }

    void setVisible(bool visible);
    bool isVisible() const;
    void setEnabled(bool enabled);
    bool isEnabled() const;

    // The size the widget asks for now.
    Size preferredSize() const;
    // Fixes the preferred size at the current one plus (width, height).
    void enlargePreferredSize(int width, int height);
    void setPreferredSize(int width, int height);
    // Where the widget lies inside its window, after the window was laid out.
    Rect bounds() const;

    WidgetHandle handle() const { return WidgetHandle(alive); }
    // Registered messages posted to this widget reach the filter on the user-interface thread.
    void setMessageFilter(MessageFilter filter) { messageFilter = std::move(filter); }
    bool deliver(Message& message);

protected:
    // Takes over a newly made (floating) widget.
    explicit Widget(GtkWidget* created);

private:
    GtkWidget* widget;
    std::shared_ptr<Widget*> alive;
    MessageFilter messageFilter;
};

} // namespace Ombrik::Platform::WindowKit
