// The Settings page's frame and blocks (sidebar, cards, rows, switch), the About page, and pictures of
// every built category in light and dark.

#include "AppTestEnvironment.hpp"
#include "Kit/Desktop.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Settings/AboutSettings.hpp"
#include "Settings/GeneralSettings.hpp"
#include "Settings/SettingsView.hpp"
#include "Settings/StorageSettings.hpp"
#include "StoredModel.hpp"
#include "Window/OskelCommands.hpp"
#include "WindowFixture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

struct Workspace {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    std::unique_ptr<SettingsWorkspace> view = std::make_unique<SettingsWorkspace>(*model);

    Workspace() {
        view->resize(1000, 1600);
        view->show();
    }
};

TEST(SettingsWorkspace, FiveCategoriesInOrderWithTheirSymbols) {
    Workspace t;
    const std::vector<std::pair<QString, QString>> expected{{"General", "gearshape"},
                                                            {"Appearance", "paintpalette"},
                                                            {"Updates", "arrow.triangle.2.circlepath"},
                                                            {"Storage", "internaldrive"},
                                                            {"About", "info.circle"}};
    ASSERT_EQ(t.view->sidebar().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(t.view->sidebar()[i]->text(), expected[i].first);
        EXPECT_EQ(t.view->sidebar()[i]->symbol(), expected[i].second);
        EXPECT_TRUE(Symbols::has(expected[i].second)) << expected[i].second.toStdString();
        EXPECT_EQ(t.view->sidebar()[i]->width(), 160);
    }
    EXPECT_TRUE(t.view->sidebar()[0]->isChecked());
    EXPECT_NE(qobject_cast<GeneralSettings*>(t.view->detail()), nullptr);
}

TEST(SettingsWorkspace, ClickingSelectsAndTheSelectedRowNotifiesNothing) {
    Workspace t;
    Notifications notes(*t.model);
    SettingsSidebarRow* general = t.view->sidebar()[0];
    SettingsSidebarRow* about = t.view->sidebar()[4];
    // A click at the row's far edge, away from its text, counts.
    QTest::mouseClick(general, Qt::LeftButton, {}, QPoint(general->width() - 3, general->height() / 2));
    EXPECT_EQ(notes.count(OskelModel::Prop::settingsCategory), 0);
    EXPECT_TRUE(general->isChecked());
    QTest::mouseClick(about, Qt::LeftButton, {}, QPoint(about->width() - 3, about->height() / 2));
    EXPECT_EQ(notes.count(OskelModel::Prop::settingsCategory), 1);
    EXPECT_EQ(t.model->settingsCategory(), SettingsCategory::about);
    EXPECT_TRUE(about->isChecked());
    EXPECT_FALSE(general->isChecked());
    EXPECT_NE(qobject_cast<AboutSettings*>(t.view->detail()), nullptr);
    // The checked state is what the row reports to a screen reader.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(about);
    ASSERT_NE(face, nullptr);
    EXPECT_TRUE(face->state().checked);
}

TEST(SettingsWorkspace, ACategorySetElsewhereSwitchesSidebarAndPage) {
    Workspace t;
    QWidget* first = t.view->detail();
    t.model->setSettingsCategory(SettingsCategory::storage);
    EXPECT_TRUE(t.view->sidebar()[3]->isChecked());
    EXPECT_FALSE(t.view->sidebar()[0]->isChecked());
    EXPECT_NE(t.view->detail(), first);
    EXPECT_NE(qobject_cast<StorageSettings*>(t.view->detail()), nullptr);
    // Back on General the page starts fresh: the typed text is gone.
    t.model->setSettingsCategory(SettingsCategory::general);
    auto* general = qobject_cast<GeneralSettings*>(t.view->detail());
    ASSERT_NE(general, nullptr);
    general->wordFixes()->findField()->setText("typed");
    t.model->setSettingsCategory(SettingsCategory::about);
    t.model->setSettingsCategory(SettingsCategory::general);
    general = qobject_cast<GeneralSettings*>(t.view->detail());
    ASSERT_NE(general, nullptr);
    EXPECT_TRUE(general->wordFixes()->findField()->text().isEmpty());
}

TEST(SettingsBlocks, GroupsAndRowsKeepTheirShape) {
    QWidget host;
    host.resize(500, 800);
    auto* layout = new QVBoxLayout(&host);
    auto* untitled = new SettingsGroup;
    auto* titled = new SettingsGroup("Exporting");
    auto* bare = new SettingsRow("Start on", {}, new SettingsSwitch("Start on"));
    auto* textOnly = new SettingsRow("File name", "Videos keep their picture.", nullptr);
    const QString longHelp = QString("A help text that goes on and on. ").repeated(12);
    auto* wrapped = new SettingsRow("Captions", longHelp, new SettingsSwitch("Captions"));
    untitled->addRow(bare);
    titled->addRow(textOnly);
    titled->addRow(wrapped);
    layout->addWidget(untitled);
    layout->addWidget(titled);
    layout->addStretch();
    host.show();
    QApplication::processEvents();

    // No title, no space: the card starts at the group's top.
    EXPECT_EQ(untitled->titleLabel(), nullptr);
    EXPECT_EQ(untitled->card()->y(), 0);
    ASSERT_NE(titled->titleLabel(), nullptr);
    EXPECT_EQ(titled->card()->y(), titled->titleLabel()->height() + 8);
    // A row without help centres its title against the control.
    EXPECT_FALSE(bare->helpLabel()->isVisible());
    const QRect title = bare->titleLabel()->geometry();
    const QRect control = bare->control()->geometry();
    EXPECT_LE(std::abs(title.center().y() - control.center().y()), 1);
    // A row with no control keeps the height of its text and padding.
    EXPECT_GE(textOnly->height(),
              12 + textOnly->titleLabel()->height() + 3 + textOnly->helpLabel()->height() + 12);
    // A long help wraps: several lines, nothing elided, within the row.
    QLabel* help = wrapped->helpLabel();
    EXPECT_TRUE(help->wordWrap());
    EXPECT_GT(help->height(), 3 * help->fontMetrics().height());
    EXPECT_EQ(help->text(), longHelp);
    EXPECT_LE(help->geometry().right(), wrapped->width());
}

// The height a label's text takes at the label's width, worked out from its font alone.
int textHeight(const QLabel* label) {
    return QFontMetrics(label->font())
        .boundingRect(QRect(0, 0, label->width(), 100000), Qt::TextWordWrap, label->text())
        .height();
}

TEST(SettingsWindow, RowsHugTheirTitleAndHelp) {
    TestApp t;
    t.model().setPage(WorkspacePage::settings);
    for (const QSize size : {QSize(760, 640), QSize(1120, 800)}) {
        ASSERT_TRUE(t.showAt(size));
        QApplication::processEvents();
        auto* settings = qobject_cast<SettingsWorkspace*>(t.root().page());
        ASSERT_NE(settings, nullptr);
        const auto rows = settings->detail()->findChildren<SettingsRow*>();
        ASSERT_GE(rows.size(), 8);
        int withHelp = 0;
        for (const SettingsRow* row : rows) {
            if (!row->isVisible()) continue;
            const std::string name = row->title().toStdString() + " at " + std::to_string(size.width());
            // No label is taller than its text, so nothing floats between title and help.
            EXPECT_EQ(row->titleLabel()->height(), textHeight(row->titleLabel())) << name;
            int text = textHeight(row->titleLabel());
            if (row->helpLabel()->isVisible()) {
                ++withHelp;
                EXPECT_EQ(row->helpLabel()->height(), textHeight(row->helpLabel())) << name;
                EXPECT_EQ(row->helpLabel()->y(), row->titleLabel()->geometry().bottom() + 1 + 3) << name;
                text += 3 + textHeight(row->helpLabel());
            }
            // The row is its text (or its control, if taller) and the 12 px above and below, no more.
            const int control = row->control() ? row->control()->height() : 0;
            EXPECT_EQ(row->height(), std::max(text, control) + 24) << name;
        }
        EXPECT_GE(withHelp, 6);
    }
}

TEST(SettingsBlocks, TheSwitchIsACheckBoxNamedByItsTitle) {
    SettingsSwitch toggle("Reopen the last recording");
    toggle.show();
    EXPECT_EQ(toggle.sizeHint(), QSize(26, 15));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&toggle);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::CheckBox);
    EXPECT_EQ(face->text(QAccessible::Name), "Reopen the last recording");
    EXPECT_FALSE(face->state().checked);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_TRUE(face->state().checked);
}

TEST(AboutSettings, VersionLine) {
    struct Case {
        const char* version;
        const char* build;
        const char* line;
    };
    const Case cases[] = {{"1.2", "45", "Version 1.2 (build 45)"},
                          {"1.2", "", "Version 1.2 (build –)"},
                          {"1.2", "–", "Version 1.2 (build –)"},
                          {"", "", "Version – (build –)"}};
    for (const Case& c : cases)
        EXPECT_EQ(AboutSettings::versionLine(QString::fromUtf8(c.version), QString::fromUtf8(c.build)),
                  QString::fromUtf8(c.line));
}

TEST(AboutSettings, AcknowledgementsOpenTheFileOrNothing) {
    Storage storage;
    auto model = storage.makeModel();
    auto desktop = std::make_shared<FakeDesktop>();
    model->desktop = desktop;
    const fs::path resources = storage.dir / "resources";
    fs::create_directories(resources);
    ScopedEnv noDevelopment("OSKEL_NO_DEVELOPMENT_MODEL", "1");
    ScopedEnv installed("VANTOR_RESOURCES", resources.c_str());
    {
        AboutSettings page(*model);
        page.acknowledgementsButton()->click();
        EXPECT_TRUE(page.acknowledgementsButton()->isEnabled());
        EXPECT_TRUE(desktop->opened.empty());
    }
    std::ofstream(resources / "Acknowledgements") << "Thanks.\n";
    AboutSettings page(*model);
    page.acknowledgementsButton()->click();
    ASSERT_EQ(desktop->opened.size(), 1u);
    EXPECT_EQ(desktop->opened[0],
              QUrl::fromLocalFile(QString::fromStdString((resources / "Acknowledgements").string())));
}

QIcon filledIcon(const QColor& colour) {
    QPixmap pixmap(128, 128);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

TEST(AboutSettings, TheIconIsTheWindowIconWhenThePageIsShown) {
    const QIcon saved = QApplication::windowIcon();
    Workspace t;
    QApplication::setWindowIcon(filledIcon(Qt::red));
    t.model->setSettingsCategory(SettingsCategory::about);
    auto* about = qobject_cast<AboutSettings*>(t.view->detail());
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->iconLabel()->size(), QSize(84, 84));
    EXPECT_EQ(about->iconLabel()->pixmap().toImage().pixelColor(40, 40), QColor(Qt::red));
    // A skin's icon applied while the page is away shows once it is shown again.
    t.model->setSettingsCategory(SettingsCategory::appearance);
    QApplication::setWindowIcon(filledIcon(Qt::blue));
    t.model->setSettingsCategory(SettingsCategory::about);
    about = qobject_cast<AboutSettings*>(t.view->detail());
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->iconLabel()->pixmap().toImage().pixelColor(40, 40), QColor(Qt::blue));
    QApplication::setWindowIcon(saved);
}

TEST(SettingsWindow, SettingsCommandOpensTheCategoryChosenLast) {
    TestApp t;
    ASSERT_TRUE(t.showAt(QSize(1120, 800)));
    t.model().setPage(WorkspacePage::settings);
    auto* settings = qobject_cast<SettingsWorkspace*>(t.root().page());
    ASSERT_NE(settings, nullptr);
    EXPECT_NE(settings->updates(), nullptr);
    t.model().setSettingsCategory(SettingsCategory::about);
    t.model().setPage(WorkspacePage::enhance);
    t.window().commands()->action(OskelCommands::Item::settings)->trigger();
    EXPECT_EQ(t.model().page(), WorkspacePage::settings);
    settings = qobject_cast<SettingsWorkspace*>(t.root().page());
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->sidebar()[4]->isChecked());
    EXPECT_NE(qobject_cast<AboutSettings*>(settings->detail()), nullptr);
}

TEST(SettingsWindow, PicturesOfEveryBuiltCategory) {
    const SkinPreference saved = SkinStore::shared().preference();
    fs::create_directories(testOutputFolder() / "screenshots-settings");
    const QIcon savedIcon = QApplication::windowIcon();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/com.tidewell.vantor.svg")));
    TestApp t;
    t.model().setWordFixes(
        {WordFix(Uuid::random(), "van tour", "Vantor"), WordFix(Uuid::random(), "oskel", "Oskel")});
    t.model().setPage(WorkspacePage::settings);
    for (const bool dark : {false, true}) {
        SkinPreference preference = saved;
        preference.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(preference);
        SkinStore::shared().applyAppearance();
        for (const QSize size : {QSize(760, 640), QSize(1120, 800)}) {
            for (const SettingsCategory category : {SettingsCategory::general, SettingsCategory::about}) {
                t.model().setSettingsCategory(category);
                ASSERT_TRUE(t.showAt(size));
                QApplication::processEvents();
                const std::string name = "settings-" + std::string(rawValue(category)) + "-" +
                                         std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                                         (dark ? "-dark" : "-light");
                EXPECT_TRUE(fs::exists(grabTo(&t.window(), "screenshots-settings/" + name))) << name;
                // The whole General page, below the window's fold as well.
                if (category == SettingsCategory::general)
                    grabTo(t.root().scrollArea()->widget(), "screenshots-settings/" + name + "-whole");
            }
        }
    }
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
    QApplication::setWindowIcon(savedIcon);
}

} // namespace
