#pragma once

#include "Platform/WindowKit/Messages.h"
#include "Platform/WindowKit/Panel.h"
#include "tests/support/WindowShots/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <string>

namespace Ombrik::Platform::WindowKit::Testing {

// Every test of the kit runs on the program's own virtual display.
class KitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!Ombrik::TestSupport::ensureDisplay(&why))
            GTEST_SKIP() << "no virtual display: " << why;
        // An earlier test's loop may have ended; these tests run the context themselves.
        Messages::openLoop();
    }
};

// A plain child of a fixed preferred size.
class Block : public Panel
{
public:
    Block(int width, int height) { setPreferredSize(width, height); }
};

} // namespace Ombrik::Platform::WindowKit::Testing
