/*
 * Exercises the message loop, posted messages, payload ownership and the tray icon on a virtual
 * display. The KitTest set-up provides the display and opens the loop, after which a test either
 * enters Application::run() or pumps events itself until a condition holds. Callbacks report
 * through local variables captured by reference, and payloads report their destruction through an
 * atomic counter, so a test can tell delivery from mere cleanup.
 */
#include "WindowKitTestSupport.h"

#include "Platform/WindowKit/Application.h"
#include "Platform/WindowKit/Frame.h"
#include "Platform/WindowKit/Menu.h"
#include "Platform/WindowKit/Messages.h"
#include "Platform/WindowKit/Timer.h"
#include "Platform/WindowKit/TrayIcon.h"
#include "tests/support/WindowShots/VirtualDisplay.h"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace Ombrik::Platform::WindowKit;
using Ombrik::TestSupport::pumpFor;
using Ombrik::TestSupport::pumpUntil;

namespace {

class LoopTest : public Testing::KitTest
{
};

// Counts its own destruction.
struct Tracked
{
    explicit Tracked(std::atomic<int>& freed) : freed(&freed) {}
    // The source gives up its counter, so the moved-from temporary in each post dies uncounted and
    // one payload adds exactly one.
    Tracked(Tracked&& other) noexcept : freed(other.freed) { other.freed = nullptr; }
    ~Tracked()
    {
        if (freed)
            ++*freed;
    }
    std::atomic<int>* freed;
};

TEST_F(LoopTest, LoopEndsWhenNoFrameCountsAsOpen)
{
    auto first = std::make_unique<Frame>("first");
    auto second = std::make_unique<Frame>("second");
    Frame notCounted("not counted");
    // This frame lives through the whole run, so the loop can end only if it is left out of the
    // count: three frames exist, two are counted.
    notCounted.setCountsAsOpen(false);
    EXPECT_EQ(2, Application::openFrames());
    bool hooked = false;
    Application::onFirstIteration([&] { hooked = true; });
    Timer closeFirst(20, [&] { first.reset(); });
    // The guard keeps the order fixed: second goes only after first, even if this timer should
    // fire early.
    Timer closeSecond(60, [&] {
        if (!first)
            second.reset();
    });
    closeFirst.start();
    closeSecond.start();
    Application::run();
    EXPECT_TRUE(hooked);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(0, Application::openFrames());

    // Without an open frame the loop does not even start.
    Application::run();
}

TEST_F(LoopTest, PostedMessagesReachTheirWidgetFromAnyThread)
{
    Frame frame("target");
    // Registering a name again must give the same id.
    const unsigned id = Messages::registerMessage("Vaca.Message.Test.Delivered");
    EXPECT_EQ(id, Messages::registerMessage("Vaca.Message.Test.Delivered"));
    EXPECT_EQ("Vaca.Message.Test.Delivered", Messages::nameOf(id));
    std::vector<int> received;
    std::atomic<int> freed{0};
    frame.setMessageFilter([&](Message& message) {
        EXPECT_EQ(id, message.id);
        if (const Tracked* tracked = message.as<Tracked>())
            received.push_back(tracked->freed ? 1 : 0);
        return true;
    });
    // The poster is joined before any pumping, so all three messages are queued before the filter,
    // which runs on the pumping thread, touches received.
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            Messages::post(frame.handle(), id, std::make_unique<PayloadOf<Tracked>>(Tracked(freed)));
    });
    poster.join();
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 3; })) << "pending " << Messages::pendingCount() << " freed " << freed << " received " << received.size();
    // Three, not six: the three temporaries lost their counters when they were moved into the
    // payloads.
    EXPECT_EQ(3, freed.load()) << "the receiver's payloads are gone after delivery";
    EXPECT_EQ(0u, Messages::pendingCount());
}

// A message whose widget is gone, or that waits when the loop ends, frees its payload.
TEST_F(LoopTest, UndeliveredPayloadsAreFreed)
{
    const unsigned id = Messages::registerMessage("Vaca.Message.Test.Undelivered");
    std::atomic<int> freed{0};
    bool filtered = false;
    WidgetHandle gone;
    {
        Frame frame("gone");
        frame.setMessageFilter([&](Message&) { return filtered = true; });
        gone = frame.handle();
        // Nothing pumps before the scope closes, so the message is still queued when its frame is
        // destroyed.
        Messages::post(gone, id, std::make_unique<PayloadOf<Tracked>>(Tracked(freed)));
    }
    EXPECT_EQ(nullptr, gone.get());
    ASSERT_TRUE(pumpUntil([&] { return freed == 1; }));
    EXPECT_FALSE(filtered);

    // Messages still waiting when the loop ends, and those posted after it.
    auto frame = std::make_unique<Frame>("ending");
    frame->setMessageFilter([&](Message&) { return filtered = true; });
    // Posting comes first because the handle is read from the frame. The reset then removes the
    // last open frame, so the loop ends with the message waiting.
    Application::onFirstIteration([&] {
        Messages::post(frame->handle(), id, std::make_unique<PayloadOf<Tracked>>(Tracked(freed)));
        frame.reset();
    });
    Application::run();
    EXPECT_EQ(2, freed.load());
    EXPECT_EQ(0u, Messages::pendingCount());
    // Nothing is pumped after this refused post, so its payload must already be freed when the
    // call returns.
    EXPECT_FALSE(Messages::post(WidgetHandle(), id, std::make_unique<PayloadOf<Tracked>>(Tracked(freed))));
    EXPECT_EQ(3, freed.load());
    EXPECT_FALSE(filtered);
}

// The tray icon embeds in a real system tray (trayer over XEmbed) and a click on its place on
// the screen reaches its handlers: the left button activates, the right one asks for the menu.
TEST_F(LoopTest, TrayIconEmbedsAndTakesClicks)
{
    std::string why;
    if (!Ombrik::TestSupport::ensureTray(&why))
        GTEST_SKIP() << "no tray: " << why;
    TrayIcon icon;
    icon.setTooltip("Myrtask Server");
    int activations = 0;
    int menus = 0;
    icon.onActivate([&] { ++activations; });
    Menu menu;
    int preferences = 0;
    const int defaultEntry = menu.addItem("&Preferences", [&] { ++preferences; }, true);
    menu.addSeparator();
    menu.addItem("&Quit", [] {});
    // The handler only counts and does not show the menu, so the entry is run directly through its
    // id below.
    icon.onMenu([&] { ++menus; });
    icon.setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return icon.isEmbedded(); }, 60000)) << "trayer takes the icon";
    int x = 0, y = 0, width = 0, height = 0;
    // Until the tray has placed it on the screen and it stays there.
    auto placed = [&] { return icon.geometry(x, y, width, height) && width > 0 && x >= 0 && y >= 0; };
    ASSERT_TRUE(pumpUntil(placed));
    // Two unchanged rounds in a row are needed, 50 and then 100; a move in between sets the sum
    // back to 0. The last position is saved first because placed() overwrites x and y.
    for (int settled = 0; settled < 100;)
    {
        const int lastX = x;
        const int lastY = y;
        pumpFor(50);
        ASSERT_TRUE(placed());
        settled = lastX == x && lastY == y ? settled + 50 : 0;
    }
    const std::string at = std::to_string(x + width / 2) + " " + std::to_string(y + height / 2);
    // Events are pumped while the command runs, so the icon can respond meanwhile. Aiming at the
    // middle, an icon at x 100 and 24 wide is clicked at 112.
    EXPECT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool mousemove " + at + " click 1"));
    EXPECT_TRUE(pumpUntil([&] { return activations == 1; })) << "at " << at;
    EXPECT_EQ(0, Ombrik::TestSupport::runWhilePumping("xdotool mousemove " + at + " click 3"));
    EXPECT_TRUE(pumpUntil([&] { return menus == 1; })) << "at " << at;
    menu.activate(defaultEntry);
    EXPECT_EQ(1, preferences);
}

} // namespace
