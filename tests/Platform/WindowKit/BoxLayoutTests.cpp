/*
 * Checks how layout expressions turn into widget rectangles in real GTK windows. A table pairs
 * each expression with spacing, window size and block sizes; the blocks are placed, the window is
 * shown, and the main loop runs until sizes have been given out. Further tests change a label's
 * text in a shown window and pass expressions that must be refused. X lines widgets up side by
 * side, Y stacks them, and each % takes the next widget of the list.
 */
#include "WindowKitTestSupport.h"

#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Label.h"

#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace Ombrik::Platform::WindowKit;
using Ombrik::Platform::WindowKit::Testing::Block;
using Ombrik::TestSupport::pumpUntil;

namespace Ombrik::Platform::WindowKit {

// Stands in the namespace of Rect so that GoogleTest finds it by argument-dependent lookup and
// prints readable rectangles on a failure.
std::ostream& operator<<(std::ostream& out, const Rect& r)
{
    return out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

} // namespace Ombrik::Platform::WindowKit

namespace {

class BoxLayoutTest : public Testing::KitTest
{
};

// The expressions of the pages, each over blocks of fixed sizes in a window of a fixed size,
// and the rectangles the blocks get.
TEST_F(BoxLayoutTest, ExpressionsPlaceTheirWidgets)
{
    const struct
    {
        // The expected rectangles show the prefixes at work: s takes the room left over, k keeps
        // the natural size and centres it, e gives the parts equal shares. In the first row the
        // second line is 76 high from y 18, so the block 6 high under k lands at 18 + (76 - 6) / 2
        // = 53.
        const char* expression;
        // Outer margin, gap between columns, gap between rows. In the second row, 100 wide less
        // two gaps of 4 and two blocks of 20 leaves 52 for the stretched one, which starts at 20 +
        // 4 = 24.
        BoxLayout::Spacing spacing;
        Size window;
        std::vector<Size> blocks;
        std::vector<Rect> expected;
    } rows[] = {
        {"Y[X[%, s%], sX[k%, s%]]",
         {6, 0, 0},
         {200, 100},
         {{40, 12}, {10, 12}, {6, 6}, {50, 30}},
         {{6, 6, 40, 12}, {46, 6, 148, 12}, {6, 53, 6, 6}, {12, 18, 182, 76}}},
        {"X[%, s%, %]", {0, 4, 0}, {100, 30}, {{20, 10}, {20, 10}, {20, 10}}, {{0, 0, 20, 30}, {24, 0, 52, 30}, {80, 0, 20, 30}}},
        {"Y[%, %, %]", {0, 0, 2}, {50, 60}, {{20, 10}, {20, 10}, {20, 10}}, {{0, 0, 50, 10}, {0, 12, 50, 10}, {0, 24, 50, 10}}},
        {"eY[Y[%, s%], Y[%, s%]]",
         {0, 0, 0},
         {40, 100},
         {{20, 10}, {20, 10}, {20, 10}, {20, 10}},
         {{0, 0, 40, 10}, {0, 10, 40, 40}, {0, 50, 40, 10}, {0, 60, 40, 40}}},
        {"Y[%, kX[%, %], X[Y[%, %],k%]]",
         {0, 0, 0},
         {100, 100},
         {{20, 10}, {20, 10}, {20, 10}, {20, 10}, {20, 10}, {20, 10}},
         {{0, 0, 100, 10}, {30, 10, 20, 10}, {50, 10, 20, 10}, {0, 20, 20, 10}, {0, 30, 20, 10}, {20, 25, 20, 10}}},
        {"sY[s%]", {6, 0, 0}, {100, 80}, {{20, 10}}, {{6, 6, 88, 68}}},
        {"Y[X[%, s%], X[%, s%], X[k%, s%, %]]",
         {4, 2, 3},
         {120, 80},
         {{30, 10}, {20, 10}, {30, 10}, {20, 10}, {10, 6}, {20, 10}, {20, 10}},
         {{4, 4, 30, 10}, {36, 4, 80, 10}, {4, 17, 30, 10}, {36, 17, 80, 10}, {4, 32, 10, 6}, {16, 30, 78, 10}, {96, 30, 20, 10}}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.expression);
        Frame frame("layout");
        std::vector<std::unique_ptr<Block>> blocks;
        std::vector<Widget*> widgets;
        for (const Size& size : row.blocks)
        {
            blocks.push_back(std::make_unique<Block>(size.width, size.height));
            widgets.push_back(blocks.back().get());
        }
        frame.setLayout(row.expression, widgets, row.spacing);
        gtk_window_set_default_size(GTK_WINDOW(frame.gtk()), row.window.width, row.window.height);
        frame.bringToFront();
        // Sizes are given out while the main loop runs, so both the window's width and the last
        // block's must have arrived before rectangles are compared.
        ASSERT_TRUE(pumpUntil([&] { return frame.bounds().width == row.window.width && blocks.back()->bounds().width > 0; }));
        for (std::size_t i = 0; i < blocks.size(); ++i)
            EXPECT_EQ(row.expected[i], blocks[i]->bounds()) << "widget " << i;
    }
}

TEST_F(BoxLayoutTest, TextChangesLayOutAgain)
{
    Frame frame("relayout");
    Label label("short");
    Block block(20, 10);
    frame.setLayout("X[%, s%]", {&label, &block});
    gtk_window_set_default_size(GTK_WINDOW(frame.gtk()), 600, 40);
    frame.bringToFront();
    ASSERT_TRUE(pumpUntil([&] { return block.bounds().width > 0; }));
    // The block stands right of the label, so its x follows the label's width and tells whether a
    // new layout took place.
    const int before = block.bounds().x;
    label.setText("a label that has become a good deal longer than it was");
    EXPECT_TRUE(pumpUntil([&] { return block.bounds().x > before + 100; })) << before << " " << block.bounds().x;
}

TEST_F(BoxLayoutTest, MalformedExpressionsAreRefused)
{
    Block a(1, 1);
    Block b(1, 1);
    // In order: an open bracket, an unknown letter, three places for two widgets, text after the
    // end, nothing at all, and a wrong separator.
    for (const char* expression : {"X[%", "Q[%]", "X[%, %, %]", "X[%] %", "", "X[%; %]"})
    {
        SCOPED_TRACE(expression);
        Frame frame("refused");
        EXPECT_THROW(frame.setLayout(expression, {&a, &b}), std::invalid_argument);
    }
}

} // namespace
