// The Updates page: its status card in every state with a self-updating updater, the package install's
// page and menu, the version line's dates, the What's New sheet, and pictures in light and dark.

#include "AppTestEnvironment.hpp"
#include "Kit/AppVersion.hpp"
#include "Kit/Desktop.hpp"
#include "Kit/InstallKind.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Model/UpdateController.hpp"
#include "Settings/AboutSettings.hpp"
#include "Settings/SettingsBlocks.hpp"
#include "Settings/SettingsView.hpp"
#include "Settings/UpdateSettings.hpp"
#include "Settings/WhatsNewSheet.hpp"
#include "StoredModel.hpp"
#include "UpdaterDoubles.hpp"
#include "Window/OskelCommands.hpp"
#include "WindowFixture.hpp"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Expected texts are built from the same version and build strings the app reports, so these
// checks hold for any build.
const QString version = QString::fromUtf8(AppVersion::version);
const QString build = QString::fromUtf8(AppVersion::build);

// The page over a self-updating fake, shown.
struct UpdatePage {
    // Members are destroyed in reverse order: the page goes before the controller it reads, and
    // the controller goes before the model both of them use.
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    // Borrowed: the controller owns the fake, so this pointer stays valid for as long as `updates`
    // lives.
    FakeUpdater* updater;
    std::unique_ptr<UpdateController> updates;
    std::unique_ptr<UpdateSettings> page;

    UpdatePage() {
        auto fake = std::make_unique<FakeUpdater>();
        // The raw pointer is taken before the unique_ptr is moved into the controller, which owns
        // the fake from then on.
        updater = fake.get();
        updates = std::make_unique<UpdateController>(*model, std::move(fake), std::chrono::milliseconds(1));
        page = std::make_unique<UpdateSettings>(*model, *updates);
        page->resize(720, 400);
        page->show();
    }
    QString second() const { return page->secondLabel()->text(); }
    // isVisibleTo judges visibility relative to the page, so the answer is the same whether or not
    // the page's window is actually on screen.
    bool spinning() const { return page->spinner()->isVisibleTo(page.get()); }
};

// Before start() the card shows the installed version and no check yet. The Check button is
// present but disabled, and the installs switch is disabled because automatic checks are off.
TEST(UpdateSettings, BeforeTheControllerStarts) {
    UpdatePage t;
    EXPECT_EQ(t.page->badge()->symbol(), "checkmark");
    EXPECT_FALSE(t.page->badge()->isWarning());
    EXPECT_EQ(t.page->headlineLabel()->text(), "Vantor " + version);
    EXPECT_EQ(t.second(), AboutSettings::versionLine(version, build) + " · Not checked for updates yet");
    EXPECT_EQ(t.page->packageLabel(), nullptr);
    EXPECT_FALSE(t.spinning());
    EXPECT_TRUE(t.page->checkButton()->isVisibleTo(t.page.get()));
    EXPECT_FALSE(t.page->checkButton()->isEnabled());
    EXPECT_TRUE(t.page->automaticChecksRow()->isVisibleTo(t.page.get()));
    EXPECT_FALSE(t.page->automaticChecksSwitch()->isChecked());
    EXPECT_TRUE(t.page->automaticChecksSwitch()->isEnabled());
    EXPECT_FALSE(t.page->automaticInstallsSwitch()->isChecked());
    EXPECT_FALSE(t.page->automaticInstallsSwitch()->isEnabled());
    // A click before start() changes nothing and the switch stays off.
    t.page->automaticChecksSwitch()->click();
    EXPECT_FALSE(t.page->automaticChecksSwitch()->isChecked());
    EXPECT_TRUE(t.updater->checkWrites.empty());
}

// Each case starts a fresh page, makes one user check, then drives the fake's delegate with one
// event. The checking case has no event, so it shows the state right after the click. Only the
// failure turns the badge into a warning tinted with the warning text colour; every other state
// uses the accent.
TEST(UpdateSettings, EveryStatusOnTheCard) {
    struct Case {
        const char* name;
        std::function<void(UpdaterDelegate&)> event;
        const char* symbol;
        QString headline;
        QString second; // empty: the version line
        bool spinner;
    };
    const Case cases[] = {
        {"checking", [](UpdaterDelegate&) {}, "checkmark", "Checking for updates…", {}, true},
        {"available", [](UpdaterDelegate& d) { d.found("9.9"); }, "arrow.down.circle",
         "Vantor 9.9 is available", "Click Check for Updates… to install it.", false},
        {"downloading", [](UpdaterDelegate& d) { d.willDownload("9.9"); }, "arrow.down.circle",
         "Downloading Vantor 9.9…",
         "It will install when you're not cleaning, exporting, or playing a recording.", true},
        {"ready", [](UpdaterDelegate& d) { d.didDownload("9.9"); }, "arrow.down.circle",
         "Vantor 9.9 is ready to install",
         "Vantor installs it and reopens when you're not cleaning, exporting, or playing a recording.",
         false},
        {"up to date",
         [](UpdaterDelegate& d) { d.notFound(); },
         "checkmark",
         "Vantor is up to date",
         {},
         false},
        {"failed", [](UpdaterDelegate& d) { d.didAbort(7); }, "exclamationmark.triangle",
         "Couldn't check for updates", "Check your internet connection. Vantor will try again later.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatePage t;
        t.updates->start();
        EXPECT_TRUE(t.page->checkButton()->isEnabled());
        t.page->checkButton()->click();
        EXPECT_EQ(t.updater->userChecks, 1);
        c.event(*t.updater->delegate);
        EXPECT_EQ(t.page->badge()->symbol(), c.symbol);
        EXPECT_EQ(t.page->headlineLabel()->text(), c.headline);
        // An empty expected second line stands for the version line followed by the check part,
        // whose date varies, so only that prefix is compared.
        if (c.second.isEmpty())
            EXPECT_TRUE(t.second().startsWith(AboutSettings::versionLine(version, build) + " · "));
        else
            EXPECT_EQ(t.second(), c.second);
        EXPECT_EQ(t.spinning(), c.spinner);
        const bool failed = std::string_view(c.name) == "failed";
        EXPECT_EQ(t.page->badge()->isWarning(), failed);
        EXPECT_EQ(t.page->badge()->tint(),
                  failed ? Palette::warningText(t.page->badge()) : Palette::accent(t.page->badge()));
    }
}

// The switches show what the updater reports after a write, not the clicked state. With
// settingsTake false the write is recorded, yet the checks switch stays off and the installs
// switch stays disabled.
TEST(UpdateSettings, SwitchesFollowTheUpdaterNotTheClick) {
    UpdatePage t;
    t.updates->start();
    t.updater->settingsTake = false;
    t.page->automaticChecksSwitch()->click();
    EXPECT_EQ(t.updater->checkWrites, std::vector<bool>{true});
    EXPECT_FALSE(t.page->automaticChecksSwitch()->isChecked());
    EXPECT_FALSE(t.page->automaticInstallsSwitch()->isEnabled());
    t.updater->settingsTake = true;
    t.page->automaticChecksSwitch()->click();
    EXPECT_TRUE(t.page->automaticChecksSwitch()->isChecked());
    EXPECT_TRUE(t.page->automaticInstallsSwitch()->isEnabled());
    t.page->automaticInstallsSwitch()->click();
    EXPECT_EQ(t.updater->downloadWrites, std::vector<bool>{true});
    EXPECT_TRUE(t.page->automaticInstallsSwitch()->isChecked());
    // Turning checks off leaves the download setting as it is, shown on a disabled switch.
    t.page->automaticChecksSwitch()->click();
    EXPECT_FALSE(t.page->automaticChecksSwitch()->isChecked());
    EXPECT_FALSE(t.page->automaticInstallsSwitch()->isEnabled());
    EXPECT_TRUE(t.page->automaticInstallsSwitch()->isChecked());
    EXPECT_EQ(t.updater->downloadWrites.size(), 1u);
}

// versionLine is given the locale and time zone, so the date formats are fixed. A 14:07 UTC check
// reads 2:07 PM in en_US, with a narrow no-break space before PM, and 14:07 in de_DE. A copy that
// does not update itself gets no check part at all.
TEST(UpdateSettings, VersionLineWithTheLastCheck) {
    const QDateTime date(QDate(2026, 3, 5), QTime(14, 7), Qt::UTC);
    struct Case {
        bool selfUpdating;
        std::optional<QDateTime> date;
        const char* locale;
        QString line;
    };
    const Case cases[] = {
        {true, date, "en_US",
         QString::fromUtf8("Version 1.2 (build 45) · Last checked Mar 5, 2026, 2:07\u202FPM")},
        {true, date, "de_DE", "Version 1.2 (build 45) · Last checked 05.03.2026, 14:07"},
        {true, std::nullopt, "en_US", "Version 1.2 (build 45) · Not checked for updates yet"},
        {false, date, "en_US", "Version 1.2 (build 45)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdateSettings::versionLine("1.2", "45", c.selfUpdating, c.date, c.locale, "UTC"), c.line)
            << c.locale;
    // Without version texts, the en dash stands in.
    EXPECT_EQ(UpdateSettings::versionLine("", "", true, std::nullopt),
              "Version – (build –) · Not checked for updates yet");
    // The page shows the updater's date as it changes.
    UpdatePage t;
    // Here the page formats the date with the machine's own locale, so only the fixed words and
    // the year are checked.
    t.updates->start();
    t.updater->reportLastCheck(date);
    EXPECT_TRUE(t.second().contains(" · Last checked ")) << t.second().toStdString();
    EXPECT_TRUE(t.second().contains("2026")) << t.second().toStdString();
}

// Release notes in a resources folder of the test's own.
struct Notes {
    // The folder is declared first so it exists before the environment variable below is set to
    // its path. Since members are destroyed in reverse order, it also outlives that setting.
    TempDir dir;
    ScopedEnv noDevelopment{"OSKEL_NO_DEVELOPMENT_MODEL", "1"};
    ScopedEnv installed{"VANTOR_RESOURCES", dir.path().c_str()};

    void write(const std::string& bytes) const {
        // Binary mode writes the bytes exactly as given, including bytes that are not valid UTF-8.
        std::ofstream(dir / "WhatsNew.md", std::ios::binary) << bytes;
    }
};

// This controller is built without an updater. The page shows the plain version line and the
// package manager sentence, with no Check button and no automatic switches, yet What's New still
// opens.
TEST(UpdateSettings, ThePackageInstallsPage) {
    Notes notes;
    notes.write("- Quieter rooms.\n");
    Storage storage;
    auto model = storage.makeModel();
    UpdateController updates(*model);
    updates.start();
    UpdateSettings page(*model, updates);
    page.show();
    EXPECT_EQ(page.headlineLabel()->text(), "Vantor " + version);
    EXPECT_EQ(page.secondLabel()->text(), AboutSettings::versionLine(version, build));
    ASSERT_NE(page.packageLabel(), nullptr);
    EXPECT_EQ(page.packageLabel()->text(), "Your package manager keeps Vantor up to date.");
    EXPECT_FALSE(page.checkButton()->isVisibleTo(&page));
    EXPECT_FALSE(page.automaticChecksRow()->isVisibleTo(&page));
    EXPECT_FALSE(page.automaticInstallsRow()->isVisibleTo(&page));
    EXPECT_TRUE(page.whatsNewButton()->isVisibleTo(&page));
    ASSERT_TRUE(page.whatsNewButton()->isEnabled());
    // The sheet opens window-modal over the page, and a list item's marker is not part of its
    // row's text.
    page.whatsNewButton()->click();
    ASSERT_NE(page.whatsNewSheet(), nullptr);
    EXPECT_TRUE(page.whatsNewSheet()->isVisible());
    EXPECT_EQ(page.whatsNewSheet()->windowModality(), Qt::WindowModal);
    ASSERT_EQ(page.whatsNewSheet()->rows().size(), 1u);
    EXPECT_EQ(page.whatsNewSheet()->rows()[0]->document()->toPlainText(), "Quieter rooms.");
}

// InstallKind::detect is given the executable path, an optional AppImage path and an optional
// mount folder. The temporary folder holds a file named by portableMarker and an AppImage file, so
// those two cases have something to find.
TEST(UpdateSettings, EachInstallSaysHowItIsUpdated) {
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    std::filesystem::create_directories(folder / "Vantor" / "share" / "vantor");
    std::ofstream(folder / "Vantor" / InstallKind::portableMarker) << "";
    std::ofstream(folder / "Vantor.AppImage") << "stand-in";
    struct Case {
        const char* what;
        InstallKind install;
        const char* line;
    };
    const Case cases[] = {
        {"a package", InstallKind::detect("/usr/bin/vantor", std::nullopt, std::nullopt),
         "Your package manager keeps Vantor up to date."},
        {"a portable folder",
         InstallKind::detect(folder / "Vantor" / "bin" / "vantor", std::nullopt, std::nullopt),
         "Download a newer copy of Vantor to update this one."},
        {"an AppImage",
         InstallKind::detect("/tmp/.mount_v/usr/bin/vantor", (folder / "Vantor.AppImage").native(),
                             "/tmp/.mount_v"),
         "Download a newer copy of Vantor to update this one."},
    };
    Storage storage;
    auto model = storage.makeModel();
    UpdateController updates(*model);
    updates.start();
    // One started controller serves all three pages; each page is handed its install kind as the
    // fourth constructor argument.
    for (const Case& c : cases) {
        UpdateSettings page(*model, updates, nullptr, c.install);
        page.show();
        ASSERT_NE(page.packageLabel(), nullptr) << c.what;
        EXPECT_EQ(page.packageLabel()->text().toStdString(), c.line) << c.what;
        EXPECT_TRUE(page.packageLabel()->isVisible()) << c.what;
    }
}

// In the full test app, the Check for Updates menu command is hidden and disabled. The Updates
// category shows the same package sentence.
TEST(UpdateSettings, TheApplicationsUpdatesPageAndMenu) {
    TestApp t;
    ASSERT_TRUE(t.showAt(QSize(1120, 800)));
    QAction* check = t.window().commands()->action(OskelCommands::Item::checkForUpdates);
    EXPECT_FALSE(check->isVisible());
    EXPECT_FALSE(check->isEnabled());
    t.model().setPage(WorkspacePage::settings);
    t.model().setSettingsCategory(SettingsCategory::updates);
    // A failed qobject_cast gives null, and the ASSERTs stop there before anything is
    // dereferenced.
    auto* settings = qobject_cast<SettingsWorkspace*>(t.root().page());
    ASSERT_NE(settings, nullptr);
    auto* page = qobject_cast<UpdateSettings*>(settings->detail());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->packageLabel(), nullptr);
    EXPECT_TRUE(page->packageLabel()->isVisible());
}

// Only list items or plain lines count as items. A missing file, an empty one, or one holding only
// headings gives none, and then the What's New button is disabled.
TEST(WhatsNew, TheButtonNeedsItems) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        int items;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 0},
        {"empty", "", 0},
        {"headings only", "# Vantor\n\n## Fixes\n", 0},
        {"one plain line", "Faster opening.", 1},
        {"two items", "- One\n- Two\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Notes notes;
        if (c.file) notes.write(*c.file);
        EXPECT_EQ(WhatsNewSheet::items().size(), c.items);
        // The page is made after this case's notes are written, so its button reflects this file.
        UpdatePage t;
        EXPECT_EQ(t.page->whatsNewButton()->isEnabled(), c.items > 0);
    }
}

// The sheet of `markdown`'s items, opened on a page.
struct Sheet {
    // Notes comes first, so the file and environment are in place before the page below is built.
    // It is destroyed after the page.
    Notes notes;
    // This replaces the model's desktop, so clicked links are recorded in `opened` rather than
    // handed to the system.
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::unique_ptr<UpdatePage> page;
    WhatsNewSheet* sheet = nullptr;

    explicit Sheet(const std::string& markdown) {
        notes.write(markdown);
        page = std::make_unique<UpdatePage>();
        page->model->desktop = desktop;
        page->page->whatsNewButton()->click();
        sheet = page->page->whatsNewSheet();
        // The sheet is null when the button had nothing to open, so the wait runs only for a real
        // sheet. The tests ASSERT on the pointer afterwards.
        if (sheet) waitFor([&] { return sheet->isVisible(); });
    }
    QTextDocument* item(std::size_t i) const { return sheet->rows().at(i)->document(); }
    // A click on the start of item `i`'s first line.
    void clickItem(std::size_t i) const {
        MarkdownText* row = sheet->rows().at(i);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(3, 6));
    }
};

// Walks every fragment of every block. A fragment is a run sharing one character format, so a
// styled word forms a fragment of its own.
bool hasFragment(QTextDocument* document,
                 const std::function<bool(const QTextCharFormat&, const QString&)>& test) {
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (test(it.fragment().charFormat(), it.fragment().text())) return true;
    return false;
}

TEST(WhatsNew, ItemsRenderTheirMarkdown) {
    // Markers and markup are dropped from the text but kept as formats: bold weight, fixed pitch
    // for code, and an anchor holding the link's target.
    Sheet t("- **Bold** words\n- `code` here\n- [Site](https://example.org/notes)\n");
    ASSERT_NE(t.sheet, nullptr);
    ASSERT_EQ(t.sheet->rows().size(), 3u);
    EXPECT_EQ(t.item(0)->toPlainText(), "Bold words");
    EXPECT_TRUE(hasFragment(t.item(0), [](const QTextCharFormat& f, const QString& s) {
        return s == "Bold" && f.fontWeight() >= QFont::Bold;
    }));
    EXPECT_TRUE(hasFragment(t.item(1), [](const QTextCharFormat& f, const QString& s) {
        return s == "code" && f.fontFixedPitch();
    }));
    EXPECT_TRUE(hasFragment(t.item(2), [](const QTextCharFormat& f, const QString& s) {
        return s == "Site" && f.isAnchor() && f.anchorHref() == "https://example.org/notes";
    }));
    // A click at the start of the third item lands on the link text and opens its target exactly
    // once through the desktop.
    t.clickItem(2);
    ASSERT_EQ(t.desktop->opened.size(), 1u);
    EXPECT_EQ(t.desktop->opened[0], QUrl("https://example.org/notes"));
}

TEST(WhatsNew, HtmlStaysTextAndNothingIsLoaded) {
    TempDir pictures;
    // A real, readable picture is saved to disk, so any attempt by the sheet to load it would
    // succeed and show up as a document resource.
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString((pictures / "red.png").string())));
    const QString redUrl =
        QUrl::fromLocalFile(QString::fromStdString((pictures / "red.png").string())).toString();
    Sheet t("- <script>alert(1)</script>\n- <img src=\"" + redUrl.toStdString() + "\">\n- ![red](" +
            redUrl.toStdString() +
            ")\n- [passwords](file:///etc/passwd)\n- [mail](mailto:hello@example.org)\n");
    ASSERT_NE(t.sheet, nullptr);
    ASSERT_EQ(t.sheet->rows().size(), 5u);
    // Raw HTML items keep their tags as visible text.
    EXPECT_EQ(t.item(0)->toPlainText(), "<script>alert(1)</script>");
    EXPECT_TRUE(t.item(1)->toPlainText().startsWith("<img src="));
    // Drawn, yet no picture was read for the image.
    t.sheet->grab();
    // Even after a full draw, the item's document holds no image resource for the picture's URL.
    EXPECT_FALSE(t.item(2)->resource(QTextDocument::ImageResource, QUrl(redUrl)).isValid());
    // The file: link opens nothing, while the mailto: link opens once.
    t.clickItem(3);
    EXPECT_TRUE(t.desktop->opened.empty());
    t.clickItem(4);
    ASSERT_EQ(t.desktop->opened.size(), 1u);
    EXPECT_EQ(t.desktop->opened[0].scheme(), "mailto");
}

// With a thousand items the sheet stays 480 px wide and its scroll area at most 360 px high, while
// the content grows past 3600 px. The list scrolls instead of growing the sheet.
TEST(WhatsNew, AThousandItemsScrollInside360Pixels) {
    std::string markdown;
    for (int i = 0; i < 1000; ++i)
        markdown += "- Item " + std::to_string(i) + " with a few words about it.\n";
    Sheet t(markdown);
    ASSERT_NE(t.sheet, nullptr);
    EXPECT_EQ(t.sheet->rows().size(), 1000u);
    EXPECT_EQ(t.sheet->width(), 480);
    EXPECT_LE(t.sheet->scrollArea()->height(), 360);
    EXPECT_GT(t.sheet->scrollArea()->widget()->height(), 360 * 10);
    EXPECT_GT(t.sheet->scrollArea()->verticalScrollBar()->maximum(), 0);
}

TEST(WhatsNew, InvalidUtf8ShowsReplacementCharacters) {
    // The bytes of the é decode normally. The bytes after them are not valid UTF-8 and become
    // U+FFFD, and the text on both sides is kept.
    Sheet t("- caf\xC3\xA9 \xFF\xFE end\n");
    ASSERT_NE(t.sheet, nullptr);
    ASSERT_EQ(t.sheet->rows().size(), 1u);
    const QString text = t.item(0)->toPlainText();
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("café ")));
    EXPECT_TRUE(text.contains(QChar(0xFFFD)));
    EXPECT_TRUE(text.endsWith(" end"));
}

TEST(WhatsNew, ReturnClosesTheSheet) {
    Sheet t("- One\n");
    ASSERT_NE(t.sheet, nullptr);
    // Done is the default button, so Return activates it. The wait allows for the sheet to be
    // removed only after events run, until the page no longer holds one.
    EXPECT_TRUE(t.sheet->doneButton()->isDefault());
    QTest::keyClick(t.sheet, Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return t.page->page->whatsNewSheet() == nullptr; }));
}

TEST(UpdateSettings, PicturesInLightAndDark) {
    // The user's skin preference is saved here and restored at the end, because the loop below
    // changes the shared store.
    const SkinPreference saved = SkinStore::shared().preference();
    fs::create_directories(testOutputFolder() / "screenshots-settings");
    Notes notes;
    notes.write(
        "# Vantor\n\n- **Quieter rooms**: the room tone stays even between words.\n"
        "- Exports keep the `title` tag. See [the notes](https://example.org/notes).\n"
        "- A long item that wraps onto a second line, so the bullet and the text stay aligned on the first "
        "line of the item.\n");
    TestApp t;
    t.model().setPage(WorkspacePage::settings);
    t.model().setSettingsCategory(SettingsCategory::updates);
    // For each appearance, the test saves three kinds of picture: the whole window on the Updates
    // page, the page of a self-updating copy in three states, and the What's New sheet.
    for (const bool dark : {false, true}) {
        SkinPreference preference = saved;
        preference.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(preference);
        SkinStore::shared().applyAppearance();
        const std::string look = dark ? "-dark" : "-light";
        ASSERT_TRUE(t.showAt(QSize(1120, 800)));
        QApplication::processEvents();
        EXPECT_TRUE(fs::exists(grabTo(&t.window(), "screenshots-settings/settings-updates-1120x800" + look)));
        // A self-updating copy in three states.
        for (const auto& [name, event] :
             std::vector<std::pair<std::string, std::function<void(UpdaterDelegate&)>>>{
                 {"checking", [](UpdaterDelegate&) {}},
                 {"downloading", [](UpdaterDelegate& d) { d.willDownload("9.9"); }},
                 {"failed", [](UpdaterDelegate& d) { d.didAbort(7); }}}) {
            UpdatePage p;
            // Automatic checks are on and the last-check date is fixed, so the pictures show the
            // switch on and a date that is the same on every run.
            p.updater->checksAutomatically = true;
            p.updates->start();
            p.updater->reportLastCheck(QDateTime(QDate(2026, 3, 5), QTime(14, 7), Qt::UTC));
            event(*p.updater->delegate);
            // The page is sized to its own preferred height so the whole card fits in the picture.
            p.page->resize(720, p.page->sizeHint().height());
            QApplication::processEvents();
            grabTo(p.page.get(), "screenshots-settings/updates-self-" + name + look);
        }
        Sheet sheet(
            std::string("- **Quieter rooms**: the room tone stays even between words.\n"
                        "- Exports keep the `title` tag. See [the notes](https://example.org/notes).\n"
                        "- A long item that wraps onto a second line, so the bullet and the text stay "
                        "aligned on the first line of the item.\n"));
        ASSERT_NE(sheet.sheet, nullptr);
        grabTo(sheet.sheet, "screenshots-settings/whats-new" + look);
    }
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
}

} // namespace
