/*
 * Checks the geometry of CustomGroupBox twice over, by the bounds its parts were given and by the
 * pixels of a picture of the window. The first test lays out a box with red content, takes a shot
 * and looks for the leftmost dark and red pixels in the rows the bounds name. The second compares
 * the rules of a short and a long caption without a picture. Both need a display, and the fixture
 * skips them when there is none.
 */
#include "Windows/MyrtaskServerUI/CustomGroupBox.h"

#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Messages.h"
#include "tests/support/WindowShots/VirtualDisplay.h"
#include "tests/support/WindowShots/WindowShots.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>

using namespace Ombrik::Platform::WindowKit;
using Ombrik::Talveen::UI::CustomGroupBox;

namespace {

class CustomGroupBoxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        // GTEST_SKIP in SetUp also keeps the test body from running, so the bodies can rely on a
        // display.
        if (!Ombrik::TestSupport::ensureDisplay(&why))
            GTEST_SKIP() << "no virtual display: " << why;
        Messages::openLoop();
    }
};

// The leftmost column of the image with a pixel that matches, in rows [top, bottom); -1 for none.
int leftmost(cairo_surface_t* image, int top, int bottom, const std::function<bool(int r, int g, int b)>& matches)
{
    const int width = cairo_image_surface_get_width(image);
    // A row can be longer in memory than its visible pixels, so row offsets are taken from the
    // stride and not from the width.
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    // Columns form the outer loop, so the first match is already the leftmost one and the search
    // can end there.
    for (int x = 0; x < width; ++x)
        for (int y = top; y < bottom; ++y)
        {
            // Cairo's ARGB32 and RGB24 formats keep a pixel in one native 32-bit word, with blue
            // in the lowest byte: 0xFFC81E1E gives r 200, g 30, b 30.
            const auto pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
            if (matches((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF))
                return x;
        }
    return -1;
}

// A bold caption, a band that takes the rest of the first row, and the content area 6 + 6
// pixels from the left edge, by the allocations and on the picture.
TEST_F(CustomGroupBoxTest, CaptionRuleAndIndentedContent)
{
    Frame frame("Group box");
    CustomGroupBox box("Shared Folders");
    Label content("Content of the page", Label::Red);
    box.contentArea().setLayout("Y[%]", {&content});
    frame.setLayout("sY[s%]", {&box});
    gtk_window_set_default_size(GTK_WINDOW(frame.gtk()), 400, 120);

    // TemporaryFile just reserves a name, so the folder is created under it. It is removed with
    // its contents when the variable goes out of scope.
    Poco::TemporaryFile folder;
    Poco::File(folder.path()).createDirectories();
    const std::string path = Ombrik::TestSupport::shootWindow(frame, "CustomGroupBox", folder.path());
    ASSERT_FALSE(path.empty());

    EXPECT_EQ(Label::Bold, box.caption().style());
    const Rect outer = box.bounds();
    const Rect caption = box.caption().bounds();
    const Rect line = box.line().bounds();
    const Rect area = box.contentArea().bounds();
    EXPECT_EQ(outer.x + 6, caption.x);
    EXPECT_EQ(outer.y + 6, caption.y);
    EXPECT_EQ(caption.x + caption.width, line.x) << "the rule starts where the caption ends";
    EXPECT_EQ(outer.x + outer.width - 6, line.x + line.width) << "and runs to the border";
    EXPECT_EQ(caption.height, line.height);
    // The content sits inside the border and a further indent: for a box at x 0 the caption starts
    // at 6 and the area at 12, while both end 6 before the right edge.
    EXPECT_EQ(outer.x + 6 + 6, area.x);
    EXPECT_EQ(caption.y + caption.height, area.y);
    EXPECT_EQ(outer.x + outer.width - 6, area.x + area.width);
    EXPECT_EQ(outer.y + outer.height - 6, area.y + area.height);

    cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(image));
    // The bounds are used as rows of the picture, so the shot has to start at the window's own
    // origin. The limits accept dark grey as well as black, because text edges are smoothed.
    const int captionText = leftmost(image, caption.y, caption.y + caption.height,
                                     [](int r, int g, int b) { return r < 120 && g < 120 && b < 120; });
    const int contentText = leftmost(image, area.y, area.y + area.height,
                                     [](int r, int g, int b) { return r > 180 && g < 90 && b < 90; });
    cairo_surface_destroy(image);
    // The text may start up to 2 pixels inside its label. When no pixel matches, the -1 fails this
    // lower bound.
    EXPECT_GE(captionText, 6);
    EXPECT_LE(captionText, 8);
    EXPECT_GE(contentText, 12);
    EXPECT_LE(contentText, 14);
}

// A page without controls still shows its caption; a long caption narrows the rule.
TEST_F(CustomGroupBoxTest, EmptyPageAndLongCaption)
{
    Frame frame("Group boxes");
    CustomGroupBox empty("Conversion Folder");
    CustomGroupBox wide("A caption long enough to take most of the row of this box");
    frame.setLayout("Y[%, %]", {&empty, &wide});
    gtk_window_set_default_size(GTK_WINDOW(frame.gtk()), 500, 120);
    frame.bringToFront();
    ASSERT_TRUE(Ombrik::TestSupport::pumpUntil([&] { return wide.line().bounds().width > 0 || wide.bounds().width > 0; }));
    // The wait above ends as soon as one width is known, so this gives the remaining allocations
    // time to settle.
    Ombrik::TestSupport::pumpFor(50);
    EXPECT_GT(empty.caption().bounds().width, 0);
    EXPECT_GT(empty.line().bounds().width, wide.line().bounds().width);
    // The rule may start after the caption but must not run through it, however little room is
    // left.
    EXPECT_GE(wide.line().bounds().x, wide.caption().bounds().x + wide.caption().bounds().width);
}

} // namespace
