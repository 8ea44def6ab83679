#pragma once

#include "Platform/WindowKit/BoxLayout.h"
#include "Platform/WindowKit/Widget.h"

#include <functional>
#include <string>
#include <vector>

namespace Ombrik::Platform::WindowKit {

class Button;

// A top-level window, made hidden. It counts as open (keeps the loop running) from its
// construction until its destruction, unless told otherwise. Closing it by its close box
// calls the close handler, which by default hides it.
class Frame : public Widget
{
public:
    explicit Frame(const std::string& title, bool resizable = true);
    ~Frame() override;

    void setTitle(const std::string& title);
    std::string title() const;
    void setLayout(const std::string& expression, const std::vector<Widget*>& widgets,
                   const BoxLayout::Spacing& spacing = {});

    void setMinimumSize(int width, int height);
    void setMaximumSize(int width, int height);
    // Resizes to the preferred size of its content.
    void fitToContent();
    // Centres the frame over another one, or over the work area without one, keeping it inside
    // the work area.
    void centerOver(const Frame* other = nullptr);
    // Shows the frame and raises it above the others.
    void bringToFront();
    void setCloseHandler(std::function<void()> handler) { closeHandler = std::move(handler); }
    // Enter in the frame presses this button.
    void setDefaultButton(Button& button);

    void setCountsAsOpen(bool counts);
    bool countsAsOpen() const { return counting; }

protected:
    void onCloseRequest();

private:
    std::function<void()> closeHandler;
    bool counting = false;
};

} // namespace Ombrik::Platform::WindowKit
