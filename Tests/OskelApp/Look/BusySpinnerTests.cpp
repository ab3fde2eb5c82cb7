/*
 * Checks that the busy spinner runs its timer only while it is visible, whether its window is
 * hidden or it alone is hidden; an event filter counts the spinner's timer events, and settle()
 * pumps the event loop so that pending timers fire before counts are compared.
 */
#include "AppTestEnvironment.hpp"
#include "Look/BusySpinner.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;

namespace {

class TimerCount : public QObject {
public:
    int timers = 0;
    // Adds 1 for each timer event and returns false, so the spinner still receives every event.
    bool eventFilter(QObject*, QEvent* event) override {
        timers += event->type() == QEvent::Timer;
        return false;
    }
};

void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(BusySpinner, TurnsOnlyWhileShown) {
    auto top = std::make_unique<QWidget>();
    top->resize(40, 40);
    auto* spinner = new BusySpinner(top.get());
    TimerCount count;
    spinner->installEventFilter(&count);
    EXPECT_EQ(spinner->sizeHint(), QSize(BusySpinner::small, BusySpinner::small));

    settle();
    EXPECT_FALSE(spinner->isSpinning()); // never shown
    EXPECT_EQ(count.timers, 0);

    top->show();
    EXPECT_TRUE(spinner->isSpinning());
    EXPECT_TRUE(test::waitFor([&] { return count.timers > 0; }));

    // Hidden with its window, and hidden on its own inside a shown window.
    for (QWidget* hidden : {top.get(), static_cast<QWidget*>(spinner)}) {
        hidden->hide();
        EXPECT_FALSE(spinner->isSpinning());
        settle();
        // Two rounds of settling with no timer event between them show that no timer is left
        // running.
        const int before = count.timers;
        settle();
        EXPECT_EQ(count.timers, before);
        hidden->show();
        top->show();
        EXPECT_TRUE(spinner->isSpinning());
    }
}
