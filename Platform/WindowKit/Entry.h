#pragma once

#include "Platform/WindowKit/Widget.h"

#include <functional>
#include <string>

namespace Ombrik::Platform::WindowKit {

// A single-line text field. The key handlers run for Escape, Enter and Tab (Tab then moves
// the focus on as usual); the focus-leave handler runs whenever the field loses the focus.
class Entry : public Widget
{
public:
    Entry();

    void setText(const std::string& text);
    std::string text() const;
    // 0: no limit.
    void setMaxLength(int characters);
    void setRightAligned(bool right);
    void setPassword(bool password);

    void onChange(std::function<void()> handler) { changed = std::move(handler); }
    void onEscape(std::function<void()> handler) { escape = std::move(handler); }
    void onEnter(std::function<void()> handler) { enter = std::move(handler); }
    void onTab(std::function<void()> handler) { tab = std::move(handler); }
    void onFocusLeave(std::function<void()> handler) { focusLeft = std::move(handler); }

private:
    std::function<void()> changed;
    std::function<void()> escape;
    std::function<void()> enter;
    std::function<void()> tab;
    std::function<void()> focusLeft;
    unsigned long changeSignal = 0;
};

} // namespace Ombrik::Platform::WindowKit
