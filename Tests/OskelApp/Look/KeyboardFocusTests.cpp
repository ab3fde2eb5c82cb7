// Which kinds of widget a click focuses, application-wide: pressed controls never, what types or moves
// with keys of its own always; Tab reaches both.

#include "AppTestEnvironment.hpp"
#include "Look/KeyboardFocus.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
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
