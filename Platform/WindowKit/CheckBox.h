#pragma once

#include "Platform/WindowKit/Widget.h"

#include <functional>
#include <string>

namespace Ombrik::Platform::WindowKit {

// A check box whose handler runs for the user's changes only: setChecked from code is silent.
class CheckBox : public Widget
{
public:
    explicit CheckBox(const std::string& text);

    void setChecked(bool checked);
    bool isChecked() const;
    void onToggle(std::function<void(bool checked)> handler) { toggled = std::move(handler); }

private:
    std::function<void(bool)> toggled;
    unsigned long signal = 0;
};

// One choice of a radio group: made with the group's first button (none for the first).
// setChecked from code is silent; the handler runs when the user selects this button.
class RadioButton : public Widget
{
public:
    RadioButton(const std::string& text, RadioButton* groupWith = nullptr);

    void setChecked(bool checked);
    bool isChecked() const;
    void onSelect(std::function<void()> handler) { selected = std::move(handler); }

private:
    std::function<void()> selected;
};

} // namespace Ombrik::Platform::WindowKit
