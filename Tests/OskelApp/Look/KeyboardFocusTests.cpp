// Which kinds of widget a click focuses, application-wide: pressed controls never, what types or moves
// with keys of its own always; Tab reaches both. And the one ring that shows where the keyboard's focus is.

#include "AppTestEnvironment.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "SkinTestSupport.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;
using namespace oskel::test;

// A click on each kind, with the focus in a text field before it, then Tab from that field.
TEST(KeyboardFocus, PressedControlsTakeTheFocusFromTheKeyboardOnly) {
    struct Case {
        const char* what;
        std::function<QWidget*()> make;
        bool clickFocuses;
    };
    const Case cases[] = {
        {"push button", [] { return new QPushButton(QStringLiteral("Press")); }, false},
        {"tool button", [] { return new QToolButton; }, false},
        {"check box", [] { return new QCheckBox(QStringLiteral("Loop")); }, false},
        {"radio button", [] { return new QRadioButton(QStringLiteral("One")); }, false},
        {"tab bar",
         [] {
             auto* tabs = new QTabBar;
             tabs->addTab(QStringLiteral("One"));
             tabs->addTab(QStringLiteral("Two"));
             return tabs;
         },
         false},
        {"drop-down list",
         [] {
             auto* box = new QComboBox;
             box->addItems({QStringLiteral("One"), QStringLiteral("Two")});
             return box;
         },
         false},
        {"editable drop-down list",
         [] {
             auto* box = new QComboBox;
             box->setEditable(true);
             return box;
         },
         true},
        {"text field", [] { return new QLineEdit; }, true},
        {"text view", [] { return new QPlainTextEdit; }, true},
        {"slider", [] { return new QSlider(Qt::Horizontal); }, true},
        {"spin box", [] { return new QSpinBox; }, true},
        {"list",
         [] {
             auto* list = new QListWidget;
             list->addItems({QStringLiteral("One"), QStringLiteral("Two")});
             return list;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        auto* before = new QLineEdit(window.get());
        column->addWidget(before);
        QWidget* widget = c.make();
        column->addWidget(widget);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        before->setFocus();

        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(widget->width() / 4, widget->height() / 2));
        if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
        ASSERT_TRUE(waitFor([] { return !QApplication::activePopupWidget(); }));
        EXPECT_EQ(widget->hasFocus(), c.clickFocuses);

        before->setFocus();
        QTest::keyClick(before, Qt::Key_Tab);
        EXPECT_TRUE(widget->hasFocus()) << "Tab passes it by";
        EXPECT_EQ(keyboardOnly(widget), !c.clickFocuses);
    }
}

// The ring's colour reads at 3 : 1 or more on the window and the cards of every skin in light and dark, and
// on an area of a dark ground of its own in a light window.
TEST(FocusRing, ReadsOnTheGroundsOfEverySkin) {
    SkinStoreGuard guard;
    const auto rgbOf = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
    for (Skin skin : allCases<Skin>()) {
        SkinStore::shared().setPreference({skin, AppearanceMode::light, true});
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(rawValue(skin)) + (dark ? ", dark" : ", light"));
            QWidget window;
            window.setPalette(Palette::qtPalette(skin, dark));
            auto* band = new QWidget(&window);
            band->setPalette(Palette::qtPalette(skin, true));
            const QColor bandGround = Palette::color(palette(skin, true).window);
            setFocusRingGround(band, bandGround);
            auto* inBand = new QWidget(band);
            const QColor ring = focusRingColor(&window);
            for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base})
                EXPECT_GE(RGB::contrast(rgbOf(ring), rgbOf(window.palette().color(role))), 3) << role;
            EXPECT_GE(RGB::contrast(rgbOf(focusRingColor(inBand)), rgbOf(bandGround)), 3);
        }
    }
}

// The window draws one ring round the control that shows the keyboard's focus, outside it so the control
// looks as it did, and keeps it on the control as the area it lies in scrolls. A click takes it away,
// except from a text field, which shows where typing goes however it was reached.
TEST(FocusRing, FollowsTheKeyboardsFocusRoundTheControl) {
    QWidget window;
    window.resize(300, 240);
    auto* field = new QLineEdit(&window);
    field->setGeometry(20, 10, 200, 24);
    auto* scroll = new QScrollArea(&window);
    scroll->setGeometry(0, 60, 300, 180);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* column = new QWidget;
    column->resize(280, 600);
    auto* button = new QPushButton(QStringLiteral("Press"), column);
    button->setGeometry(40, 40, 100, 28);
    scroll->setWidget(column);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto at = [&](QPoint inButton) { return button->mapTo(&window, inButton); };
    const auto picture = [&] { return window.grab().toImage(); };
    const QPoint ringPoint(-4, button->height() / 2), edgePoint(1, button->height() / 2);
    window.setFocus(); // off the field, which shows its ring as it opens focused
    QApplication::processEvents();
    const QImage plain = picture();

    field->setFocus();
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_TRUE(button->hasFocus());
    ASSERT_TRUE(showsKeyboardFocus(button));
    QApplication::processEvents();
    QImage ringed = picture();
    EXPECT_EQ(ringed.pixelColor(at(ringPoint)), focusRingColor(button));
    EXPECT_EQ(ringed.pixelColor(at(edgePoint)), plain.pixelColor(at(edgePoint)))
        << "the ring covers the control";

    scroll->verticalScrollBar()->setValue(25);
    QApplication::processEvents();
    ringed = picture();
    EXPECT_EQ(ringed.pixelColor(at(ringPoint)), focusRingColor(button)) << "the ring stayed where it was";

    // Scrolled out of the area: nothing of it over what lies beyond.
    scroll->verticalScrollBar()->setValue(200);
    QApplication::processEvents();
    const QImage away = picture();
    EXPECT_EQ(away.copy(0, 0, 300, 50), plain.copy(0, 0, 300, 50));

    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(280, 30));
    QApplication::processEvents();
    EXPECT_FALSE(showsKeyboardFocus(button));
    scroll->verticalScrollBar()->setValue(25);
    QApplication::processEvents();
    EXPECT_EQ(picture().pixelColor(at(ringPoint)), plain.pixelColor(at(QPoint(ringPoint.x(), 20))));

    QTest::mouseClick(field, Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(field->hasFocus());
    EXPECT_TRUE(showsKeyboardFocus(field));
    EXPECT_EQ(picture().pixelColor(field->geometry().topLeft() + QPoint(-4, 12)), focusRingColor(field));
}

// An area of a ground of its own colours a ring only where it shows: a dark band inside a scrolled page, laid
// behind a field above the page as the page scrolls, is cut to the page's view. The ring keeps the window's
// colour where the band lies scrolled out of the view and takes the band's where the band shows under it,
// also as the page scrolls under a ring that stays.
TEST(FocusRing, TakesAGroundOnlyWhereItsAreaShowsInItsScrolledView) {
    QWidget window;
    window.resize(300, 260);
    // The ring's lower side, 2 to 5 px below the field, reaches over the view's top row.
    auto* field = new QLineEdit(&window);
    field->setGeometry(20, 32, 200, 24);
    auto* scroll = new QScrollArea(&window);
    scroll->setGeometry(0, 60, 300, 180);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* column = new QWidget;
    column->resize(300, 600);
    auto* band = new QWidget(column);
    band->setGeometry(0, 100, 300, 200);
    const QColor bandGround(0x1b, 0x22, 0x1e);
    QPalette dark = band->palette();
    dark.setColor(QPalette::Window, bandGround);
    band->setPalette(dark);
    band->setAutoFillBackground(true);
    setFocusRingGround(band, bandGround);
    auto* inBand = new QWidget(band);
    scroll->setWidget(column);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(showsKeyboardFocus(field));
    const QColor onWindow = focusRingColor(field), onBand = focusRingColor(inBand);
    ASSERT_NE(onWindow, onBand);

    const QPoint beside(field->x() - 4, field->y() + 12); // over the window, always
    const QPoint below(field->x() + 100, scroll->y());    // over the view's top row
    struct Case {
        const char* what;
        int scrolled;
        QColor besideColor, belowColor;
    };
    // The band lies at 160 - scrolled to 360 - scrolled in the window, the view at 60 to 240.
    const Case cases[] = {
        {"below the field, in view", 0, onWindow, onWindow},
        {"behind the field, its lower part in view", 200, onWindow, onBand},
        {"behind the field, wholly out of view", 310, onWindow, onWindow},
    };
    // The ring placed afresh at each position, and kept while the page scrolls under it.
    for (const bool kept : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (kept ? ", the focus kept" : ", the focus given again"));
            scroll->verticalScrollBar()->setValue(c.scrolled);
            if (!kept) {
                window.setFocus();
                field->setFocus();
            }
            QApplication::processEvents();
            ASSERT_EQ(scroll->verticalScrollBar()->value(), c.scrolled);
            const QImage picture = window.grab().toImage();
            EXPECT_EQ(describe(picture.pixelColor(beside)), describe(c.besideColor));
            EXPECT_EQ(describe(picture.pixelColor(below)), describe(c.belowColor));
        }
    }
}
