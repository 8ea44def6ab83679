#pragma once

#include "Platform/WindowKit/Widget.h"

#include <functional>
#include <string>

namespace Ombrik::Platform::WindowKit {

// A push button; "_" in the text marks the mnemonic ("&" is taken for it too).
class Button : public Widget
{
public:
    explicit Button(const std::string& text);

    void setText(const std::string& text);
    void onClick(std::function<void()> handler) { clicked = std::move(handler); }
    // What a click does, from code.
    void click();

private:
    std::function<void()> clicked;
};

// "&Open" (the Windows form) as "_Open"; "&&" stays one "&" and a "_" is doubled.
std::string mnemonicText(const std::string& text);

} // namespace Ombrik::Platform::WindowKit
