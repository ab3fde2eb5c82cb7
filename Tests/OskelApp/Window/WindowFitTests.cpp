// The window fitted to the screen it opens on: the first window and a restored one keep their frame inside
// the screen's available area, the content gives up its minimum only to a screen smaller than it, and the
// page scrolls what the window can't hold (the export button under Studio's note among it).

#include "Enhance/EnhanceBars.hpp"
#include "Enhance/EnhancePage.hpp"
#include "Enhance/SoundInspector.hpp"
#include "Look/SkinStore.hpp"
#include "View/WindowLayout.hpp"
#include "WindowFixture.hpp"

#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

std::string fitRect(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// Launches `t` as the program does and waits until its window is on the screen.
bool launchShown(TestApp& t) {
    t.app->launch();
    return waitFor([&] {
        const QWindow* handle = t.window().windowHandle();
        return handle && handle->isExposed() && t.root().isVisible();
    });
}

// The window's frame lies inside the available area of its screen.
void expectFrameInside(const TestApp& t, const std::string& where) {
    const QRect available = t.window().screen()->availableGeometry();
    const QRect frame = t.window().frameGeometry();
    EXPECT_TRUE(available.contains(frame))
        << where << ": frame " << fitRect(frame) << " on " << fitRect(available);
}

// What of `widget` shows in the scrolling page's viewport, in the viewport's coordinates.
QRect shownInViewport(const QWidget* widget, const QScrollArea* scroll) {
    const QWidget* viewport = scroll->viewport();
    return QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size()) & viewport->rect();
}

} // namespace

// On the test program's screen (800 × 800, lower than the first window): the first window takes the
// screen's height, frame included, and its page scrolls; a frame restored partly off the screen comes back
// onto it at its size.
TEST(WindowFit, TheFirstAndARestoredWindowKeepTheirFrameOnTheScreen) {
    Storage storage;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(available.height(), WindowLayout::defaultHeight + 40) << "the test screen is a small one";
    {
        TestApp t;
        ASSERT_TRUE(launchShown(t));
        expectFrameInside(t, "first start");
        const QMargins frame = t.window().windowHandle()->frameMargins();
        EXPECT_EQ(t.window().height(), available.height() - frame.top() - frame.bottom());
        EXPECT_EQ(t.window().width(),
                  std::min(WindowLayout::defaultWidth, available.width() - frame.left() - frame.right()));
        EXPECT_EQ(t.root().minimumSize(), QSize(760, 640));
        EXPECT_GT(t.root().scrollArea()->verticalScrollBar()->maximum(), 0);
    }
    {
        auto first = std::make_unique<VantorApplication>(
            AppArgs{}, ModelStorage{storage.defaults, storage.folder(), storage.earlierPreferences()},
            std::make_unique<FakePlayer>(storage.player));
        first->window().show();
        first->window().setGeometry(available.x() + 300, available.y() + 200, 780, 700);
        ASSERT_TRUE(waitFor([&] { return first->window().geometry().x() == available.x() + 300; }))
            << fitRect(first->window().geometry());
        first->finish();
    }
    auto second = std::make_unique<VantorApplication>(
        AppArgs{}, ModelStorage{storage.defaults, storage.folder(), storage.earlierPreferences()},
        std::make_unique<FakePlayer>(storage.player));
    second->launch();
    ASSERT_TRUE(waitFor(
        [&] { return second->window().windowHandle() && second->window().windowHandle()->isExposed(); }));
    const QRect frame = second->window().frameGeometry();
    EXPECT_TRUE(available.contains(frame))
        << "restored: frame " << fitRect(frame) << " on " << fitRect(available);
    EXPECT_EQ(second->window().width(), 780);
}

// Run by FirstWindowsFitLaptopScreens in a child of its own, whose offscreen screen a configuration file
// sets: a process's platform screen can't be changed from within it.
TEST(WindowFit, ChildOnAConfiguredScreen) {
    const char* name = std::getenv("VANTOR_FIT_CHILD");
    if (!name) GTEST_SKIP() << "only run by FirstWindowsFitLaptopScreens";
    const SkinPreference saved = SkinStore::shared().preference();
    TestApp t;
    t.model().services.proAvailable = [] { return false; };
    ASSERT_TRUE(launchShown(t));
    const QRect available = t.window().screen()->availableGeometry();
    std::cout << "screen " << fitRect(available) << ", window " << fitRect(t.window().frameGeometry())
              << "\n";
    expectFrameInside(t, name);
    // As wide as the first window is, as high as the screen allows; the content keeps its minimum unless
    // the screen is lower than that.
    const QMargins frame = t.window().windowHandle()->frameMargins();
    EXPECT_EQ(t.root().width(),
              std::min(WindowLayout::defaultWidth, available.width() - frame.left() - frame.right()));
    EXPECT_EQ(t.window().height(), available.height() - frame.top() - frame.bottom());
    const int room = t.window().height() - t.window().menuBar()->height();
    EXPECT_EQ(t.root().height(), room);
    EXPECT_EQ(t.root().minimumSize(), QSize(760, std::min(room, 640)));

    // Studio without Pro: the engine row's note pushes the page down, and the page scrolls to the export
    // button.
    ASSERT_TRUE(t.openAndWait("/recordings/talk.wav"));
    auto* page = qobject_cast<EnhancePage*>(t.root().page());
    ASSERT_NE(page, nullptr);
    t.model().choosePreset("Studio");
    ASSERT_TRUE(waitFor([&] { return page->inspector()->enginePicker()->substituteNote()->isVisible(); }));
    QApplication::processEvents();
    QScrollArea* scroll = t.root().scrollArea();
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    auto* exportButton = page->bottomBar()->exportButton();
    EXPECT_EQ(exportButton->text(), "Export recording");
    scroll->ensureWidgetVisible(exportButton);
    QApplication::processEvents();
    EXPECT_EQ(shownInViewport(exportButton, scroll).size(), exportButton->size());

    fs::create_directories(testOutputFolder() / "screenshots");
    for (const bool dark : {false, true}) {
        SkinPreference preference = saved;
        preference.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(preference);
        SkinStore::shared().applyAppearance();
        QApplication::processEvents();
        const std::string picture =
            std::string("screenshots/window-fitted-") + name + (dark ? "-dark" : "-light");
        scroll->verticalScrollBar()->setValue(0);
        QApplication::processEvents();
        EXPECT_TRUE(fs::exists(grabTo(&t.window(), picture)));
        scroll->ensureWidgetVisible(exportButton);
        QApplication::processEvents();
        EXPECT_TRUE(fs::exists(grabTo(&t.window(), picture + "-export")));
    }
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
}

// A laptop's two common screens and a netbook's: the first window, frame and all, stays on them (it opened
// 1120 × 819 on 1366 × 768, its bottom bar cut off); on the netbook's, lower than the content's minimum,
// the content gives way.
TEST(WindowFit, FirstWindowsFitLaptopScreens) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    TempDir dir;
    for (const QSize screen : {QSize(1366, 768), QSize(1280, 720), QSize(1024, 600)}) {
        const std::string name = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
        const fs::path config = dir / (name + ".json");
        writeFile(config, R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": )" +
                              std::to_string(screen.width()) + R"(, "height": )" +
                              std::to_string(screen.height()) + "}]}");
        const auto child = runCommand("VANTOR_FIT_CHILD=" + name + " " + test::quoted(self) + " -platform " +
                                      test::quoted("offscreen:configfile=" + config.native()) +
                                      " --gtest_filter=WindowFit.ChildOnAConfiguredScreen 2>&1");
        EXPECT_EQ(child.status, 0) << child.output;
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    }
}
