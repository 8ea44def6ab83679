#pragma once

#include "Platform/WindowKit/Frame.h"

#include <string>

typedef struct _GMainLoop GMainLoop;

namespace Ombrik::Platform::WindowKit {

// A modal window over its owner: runModal shows it and returns once accept or cancel is
// called (its close box and Escape cancel; an Escape that the focused control takes, such as
// one ending an in-place edit, does not). It does not count as an open frame.
class Dialog : public Frame
{
public:
    Dialog(const std::string& title, Frame* owner);

    // True when accepted.
    bool runModal();
    void accept();
    void cancel();

private:
    void finish(bool accepted);

    GMainLoop* modalLoop = nullptr;
    bool result = false;
};

} // namespace Ombrik::Platform::WindowKit
