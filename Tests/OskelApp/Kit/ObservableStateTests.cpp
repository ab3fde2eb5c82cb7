/*
 * Tests ObservableState, a QObject base whose assign stores a property, runs an observer with the
 * previous value and emits changed(int) only when the value differs by ==. assignAlways emits on
 * every assignment, and watch ties a widget's repaints to chosen properties. A table pins the
 * change test for doubles, including signed zero and NaN. The last test checks that test::grabTo
 * writes a PNG whose pixels can be probed.
 */
#include "AppTestEnvironment.hpp"
#include "Kit/ObservableState.hpp"
#include "TestValues.hpp"

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

namespace {

// Its values serve as property ids; changed carries them as int.
enum class StateProp { level, name, rows };

// A small state object with one property of each kind of assignment.
class State : public ObservableState {
public:
    double level = 0;
    std::string name;
    std::vector<int> rows;
    // Filled by the level observer with the value held before each assignment.
    std::vector<double> observedPrevious;
    int nameObserverRuns = 0;

    void setLevel(double value) {
        assign(this->level, value, StateProp::level,
               [this](double previous) { observedPrevious.push_back(previous); });
    }
    void setName(std::string value) {
        assign(this->name, std::move(value), StateProp::name,
               [this](const std::string&) { ++nameObserverRuns; });
    }
    // No observer and no change test: every call emits, even with equal rows.
    void setRows(std::vector<int> value) { assignAlways(this->rows, std::move(value), StateProp::rows); }
};

using oskel::test::notANumber;

} // namespace

// Worked through: 0.0 and -0.0 compare equal, so no signal. NaN equals nothing, itself included,
// so assigning NaN signals even over NaN.
TEST(ObservableState, TheChangeTest) {
    struct Case {
        const char* name;
        double stored;
        double assigned;
        bool notifies;
    };
    const Case cases[] = {
        {"equal value", 0.5, 0.5, false},
        {"different value", 0.5, 0.6, true},
        {"zero and negative zero are equal", 0.0, -0.0, false},
        {"NaN over a number", 0.5, notANumber, true},
        {"NaN over NaN", notANumber, notANumber, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        // Set directly, bypassing assign, so no signal is sent before the spy starts counting.
        state.level = c.stored;
        QSignalSpy spy(&state, &ObservableState::changed);
        state.setLevel(c.assigned);
        EXPECT_EQ(spy.count(), c.notifies ? 1 : 0);
        // The observer runs on every assignment, with the previous value.
        ASSERT_EQ(state.observedPrevious.size(), 1u);
        // A stored NaN cannot be matched with ==, so it is checked with isnan instead.
        EXPECT_TRUE(state.observedPrevious[0] == c.stored ||
                    (std::isnan(c.stored) && std::isnan(state.observedPrevious[0])));
        // The new value is stored either way (equal is not identical: -0.0 is kept).
        EXPECT_EQ(std::signbit(state.level), std::signbit(c.assigned));
    }
}

TEST(ObservableState, AlwaysNotifyingPropertiesSignalOnEveryAssignment) {
    State state;
    QSignalSpy spy(&state, &ObservableState::changed);
    state.setRows({1, 2});
    state.setRows({1, 2});
    state.setRows({1, 2});
    ASSERT_EQ(spy.count(), 3);
    // The third emission carries the rows id as its int argument.
    EXPECT_EQ(spy.at(2).at(0).toInt(), static_cast<int>(StateProp::rows));
}

TEST(ObservableState, SlotsReadTheNewValue) {
    State state;
    std::vector<std::string> read;
    QObject::connect(&state, &ObservableState::changed, [&](int prop) {
        // The slot reads the field itself, so a correct read shows the value is stored before
        // changed is emitted.
        if (prop == static_cast<int>(StateProp::name)) read.push_back(state.name);
    });
    state.setName("Interview");
    state.setName("Interview");
    state.setName("Podcast");
    EXPECT_EQ(read, (std::vector<std::string>{"Interview", "Podcast"}));
    // The second "Interview" is equal and sends no signal, yet its observer still runs, giving 3
    // runs against 2 reads.
    EXPECT_EQ(state.nameObserverRuns, 3);
}

TEST(ObservableState, WatchingViewsRefreshOnlyForTheirProperties) {
    struct Counting : QWidget {
        int paints = 0;
        // Counts paints only; drawing nothing keeps the count tied to repaint requests.
        void paintEvent(QPaintEvent*) override { ++paints; }
    };
    State state;
    Counting view;
    view.resize(40, 40);
    view.show();
    // Waits for the first paint from showing the widget before anything is counted.
    ASSERT_TRUE(test::waitFor([&] { return view.paints > 0; }));
    QTest::qWait(static_cast<int>(test::quietWait.count())); // let showing settle
    // The view watches only level, so name changes must not repaint it.
    state.watch(&view, {StateProp::level});
    const int before = view.paints;

    state.setName("Other"); // not read by the view
    QTest::qWait(static_cast<int>(test::quietWait.count()));
    EXPECT_EQ(view.paints, before);

    for (int i = 1; i <= 5; ++i)
        state.setLevel(i); // coalesced into one repaint
    ASSERT_TRUE(test::waitFor([&] { return view.paints > before; }));
    QTest::qWait(static_cast<int>(test::quietWait.count()));
    // Exactly one more paint: five changes made without an event-loop turn between them become one
    // repaint.
    EXPECT_EQ(view.paints, before + 1);
}

// The picture helper the visual tests use: a PNG in the output folder whose pixels can be probed.
TEST(AppTestEnvironment, GrabToSavesAPictureWhosePixelsCanBeProbed) {
    QWidget view;
    view.resize(60, 30);
    view.setAutoFillBackground(true);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Window, QColor(200, 40, 90));
    view.setPalette(palette);
    const auto file = test::grabTo(&view, "AppTestEnvironment-grab");
    EXPECT_EQ(file.parent_path(), test::testOutputFolder());
    const QImage picture(QString::fromStdString(file.native()));
    ASSERT_FALSE(picture.isNull());
    // The picture is in device pixels, so its size is the widget size times the device pixel
    // ratio.
    EXPECT_EQ(picture.size(), QSize(60, 30) * view.devicePixelRatio());
    // The pixel at the centre must carry the palette colour exactly, showing the PNG keeps it.
    EXPECT_EQ(picture.pixelColor(30, 15), QColor(200, 40, 90));
}
