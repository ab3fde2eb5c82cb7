// The Recent page: its list, rows, dividers, buttons, the clear confirmation and the date line.

#include "Cache/CleanedSoundStore.hpp"
#include "Files/Bookmark.hpp"
#include "Look/Divider.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/EmptyStatePlaceholder.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "Pages/RecentPage.hpp"
#include "SettleJobs.hpp"
#include "StoredModel.hpp"
#include "WindowFixture.hpp"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <unicode/datefmt.h>
#include <unicode/timezone.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;

namespace {

// Any existing file will do, so a few bytes are written and the path is returned for chaining into
// rememberSession.
fs::path touchRecent(const fs::path& file) {
    writeFile(file, "RIFF");
    return file;
}

// A model with its own Recent folder, `count` recordings remembered (the newest last in `files`).
struct RecentFixture {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    std::vector<fs::path> files;

    // Files are remembered in index order, so files.back() is the most recent; the model lists
    // sessions newest first, as the checks on take2 and more2 below show.
    explicit RecentFixture(int count = 0) {
        for (int i = 0; i < count; ++i) {
            files.push_back(touchRecent(storage.dir / ("take" + std::to_string(i) + ".wav")));
            model->rememberSession(files.back(), SoundSettings::natural);
        }
    }
};

// Reduces sessions to their names so whole lists compare in one expectation.
std::vector<std::string> recentNames(const std::vector<SavedSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions)
        out.push_back(s.name);
    return out;
}

// The card's children in layout order: 'r' for a row, 'd' for a divider.
std::string recentCardOrder(const LibraryWorkspace& page) {
    // Reads the card's layout directly, so any child that is neither a row nor a divider shows up
    // as '?'.
    std::string order;
    // Needs a list with entries: an empty page has no card, as the empty-list case checks.
    QLayout* stack = page.card()->layout();
    for (int i = 0; i < stack->count(); ++i) {
        QWidget* w = stack->itemAt(i)->widget();
        order += qobject_cast<RecentRow*>(w) ? 'r' : qobject_cast<Divider*>(w) ? 'd' : '?';
    }
    return order;
}

std::vector<std::string> folderListing(const fs::path& folder) {
    std::vector<std::string> out;
    // The error_code overload makes a missing folder yield an empty listing instead of throwing.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        out.push_back(entry.path().filename().string() + ":" + std::to_string(entry.file_size()));
    // Sorting removes any dependence on directory order, so before and after listings compare
    // equal.
    std::sort(out.begin(), out.end());
    return out;
}

// ICU's own medium date and short time for these inputs, the reference the page must match.
QString icuReference(double unixSeconds, const char* locale, const char* zone) {
    // ICU's medium date and short time, in the given locale, form the reference the page's date
    // line must match.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale(locale)));
    // The formatter takes ownership of the zone it is given, so there is nothing to delete here.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(zone));
    icu::UnicodeString text;
    // ICU dates count milliseconds since the Unix epoch, hence seconds times 1000.
    format->format(unixSeconds * 1000, text);
    // UnicodeString stores UTF-16 code units, the same layout as QChar, so the buffer is copied as
    // it stands.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// Sets TZ for a scope.
struct ScopedZone {
    std::optional<std::string> saved;
    // Saves any existing TZ so the destructor can put it back; the 1 passed to setenv overwrites
    // the current value.
    explicit ScopedZone(const char* zone) {
        if (const char* now = std::getenv("TZ")) saved = now;
        setenv("TZ", zone, 1);
    }
    // If there was no TZ before, it is removed again rather than left set.
    ~ScopedZone() {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
    }
};

} // namespace

// With a fixture of zero recordings the page starts with an empty list.
TEST(RecentPage, AnEmptyListShowsTheClockPlaceholderAndNoClearButton) {
    RecentFixture f;
    LibraryWorkspace page(*f.model);
    EXPECT_EQ(page.heading()->title(), "Recent recordings");
    EXPECT_EQ(page.heading()->subtitle(),
              "Recordings you've cleaned up, with the settings you last used. Open one to carry on where you "
              "left off, without waiting for it to clean again.");
    ASSERT_NE(page.placeholder(), nullptr);
    EXPECT_EQ(page.placeholder()->symbol()->name(), "clock");
    EXPECT_TRUE(Symbols::has("clock"));
    EXPECT_EQ(page.placeholder()->title()->text(), "No recent recordings");
    EXPECT_EQ(page.placeholder()->description()->text(),
              "Recordings you clean up appear here, so you can open them again with the same settings.");
    // An empty list builds no card at all, and the clear button is hidden rather than disabled.
    EXPECT_EQ(page.card(), nullptr);
    EXPECT_FALSE(page.clearButton()->isVisibleTo(&page));
}

TEST(RecentPage, DividersOnlyBetweenRowsAsTheListGrowsAndShrinks) {
    RecentFixture f(1);
    LibraryWorkspace page(*f.model);
    EXPECT_EQ(page.clearButton()->text(), QString::fromUtf8("Clear Recent\u2026"));
    EXPECT_TRUE(page.clearButton()->isVisibleTo(&page));
    EXPECT_EQ(page.placeholder(), nullptr);
    EXPECT_EQ(recentCardOrder(page), "r");

    // Adds more1 and more2 after take0, growing the list from one row to three while the page is
    // already built.
    for (int i = 1; i < 3; ++i)
        f.model->rememberSession(touchRecent(f.storage.dir / ("more" + std::to_string(i) + ".wav")),
                                 SoundSettings::studio);
    // Three rows give two dividers, only between rows, never before the first or after the last.
    EXPECT_EQ(recentCardOrder(page), "rdrdr");
    EXPECT_EQ(page.dividerCount(), 2);
    ASSERT_EQ(page.rows().size(), 3u);
    // The last remembered entry comes first.
    EXPECT_EQ(page.rows().front()->name()->text(), "more2.wav");

    // Down to none through the rows' own buttons: the placeholder comes back and the clear button goes.
    while (!page.rows().empty()) {
        // Always clicks the first row; processing events between clicks lets the page react to
        // each removal before rows() is read again.
        page.rows().front()->removeButton()->click();
        QApplication::processEvents();
    }
    EXPECT_TRUE(f.model->sessions().empty());
    ASSERT_NE(page.placeholder(), nullptr);
    EXPECT_FALSE(page.clearButton()->isVisibleTo(&page));
}

TEST(RecentPage, OpenFollowsThePhaseAndTheExportWhileRemoveStaysEnabled) {
    // `open` is whether each row's open button should be enabled in that phase and export state.
    struct Case {
        const char* name;
        Phase phase;
        bool exporting;
        bool open;
    };
    // Open is enabled only in the empty, original and ready phases without an export; loading,
    // cleaning or exporting disables it.
    const Case cases[] = {
        {"empty", Phase::empty(), false, true},           {"original", Phase::original(), false, true},
        {"ready", Phase::ready(), false, true},           {"loading", Phase::loading(), false, false},
        {"cleaning", Phase::cleaning(0.4), false, false}, {"exporting", Phase::ready(), true, false}};
    RecentFixture f(2);
    LibraryWorkspace page(*f.model);
    for (const Case& c : cases) {
        f.model->setPhase(c.phase);
        f.model->setIsExporting(c.exporting);
        for (RecentRow* row : page.rows()) {
            EXPECT_EQ(row->openButton()->isEnabled(), c.open) << c.name;
            EXPECT_TRUE(row->removeButton()->isEnabled()) << c.name;
        }
        // A list rebuilt in this state starts out right too.
        LibraryWorkspace fresh(*f.model);
        EXPECT_EQ(fresh.rows().front()->openButton()->isEnabled(), c.open) << c.name;
    }
}

TEST(RecentPage, RemovingARowTakesOnlyThatEntryWithoutAsking) {
    RecentFixture f(3);
    LibraryWorkspace page(*f.model);
    // Newest first, the list is take2, take1, take0, so index 1 is take1.
    RecentRow* middle = page.rows()[1];
    EXPECT_EQ(middle->removeButton()->toolTip(), "Remove from Recent. The recording stays where it is.");
    EXPECT_EQ(middle->removeButton()->accessibleName(), "Remove take1.wav from Recent");
    middle->removeButton()->click();
    // No confirmation appears: a single removal happens at once.
    EXPECT_EQ(page.confirmation(), nullptr);
    EXPECT_EQ(recentNames(f.model->sessions()), (std::vector<std::string>{"take2.wav", "take0.wav"}));
    // The saved sessions file, decoded again, holds the same names in the same order as the model.
    EXPECT_EQ(recentNames(SavedSession::decodeList(readFile(f.storage.sessionsFile()))),
              recentNames(f.model->sessions()));
    EXPECT_EQ(recentCardOrder(page), "rdr");
    // Removal forgets the entry only; every recording stays on disk.
    for (const fs::path& file : f.files)
        EXPECT_TRUE(fs::exists(file)) << file;
}

TEST(RecentPage, OnlyClearRecentInTheConfirmationClearsTheListAndTheCache) {
    // The cache folder is shared by all four cases, so the marker file is written each time and
    // deleted at the end of each case.
    const fs::path cache = CleanedSoundStore::folder();
    enum class Close { cancel, escape, pageSwitch, clear };
    // Only `clear` may change anything; cancel, Escape and a page switch must all close the box
    // and leave the list and the cache untouched.
    for (const Close how : {Close::cancel, Close::escape, Close::pageSwitch, Close::clear}) {
        SCOPED_TRACE(static_cast<int>(how));
        // A fresh app per case keeps one case's closed or cleared box from affecting the next.
        TestApp t;
        ASSERT_TRUE(t.showAt({1120, 800}));
        for (const char* name : {"a.wav", "b.wav"})
            t.model().rememberSession(touchRecent(t.storage.dir / name), SoundSettings::natural);
        writeFile(cache / "kept.cleaned", "sound");
        // Snapshots of the cache and of the saved list let the non-clearing cases show nothing
        // changed.
        const auto cacheBefore = folderListing(cache);
        const std::string listBefore = readFile(t.storage.sessionsFile());
        t.model().setPage(WorkspacePage::library);
        auto* page = qobject_cast<LibraryWorkspace*>(t.root().page());
        ASSERT_NE(page, nullptr);

        page->clearButton()->click();
        QPointer<QMessageBox> box = page->confirmation();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(waitFor([&] { return box->isVisible(); }));
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), "Clear your recent recordings?");
        EXPECT_EQ(box->informativeText(),
                  "This clears the list and deletes the cleaned audio Vantor kept so recordings open faster. "
                  "Your original recordings and exported copies stay where they are.");
        const auto buttons = box->buttons();
        ASSERT_EQ(buttons.size(), 2);
        // The box's button order is not assumed; the clear button is found by its text and the
        // other is cancel.
        QAbstractButton* clear = buttons[0]->text() == "Clear Recent" ? buttons[0] : buttons[1];
        QAbstractButton* cancel = clear == buttons[0] ? buttons[1] : buttons[0];
        EXPECT_EQ(clear->text(), "Clear Recent");
        EXPECT_EQ(box->buttonRole(clear), QMessageBox::DestructiveRole);
        EXPECT_EQ(cancel->text(), "Cancel");
        EXPECT_EQ(box->buttonRole(cancel), QMessageBox::RejectRole);
        EXPECT_EQ(box->escapeButton(), cancel);
        // A second press while it is open asks no second question.
        page->confirmClear();
        EXPECT_EQ(page->confirmation(), box.data());

        switch (how) {
        case Close::cancel:
            cancel->click();
            break;
        case Close::escape:
            // Escape triggers the escape button, which the check above shows is Cancel.
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case Close::pageSwitch:
            // Switching to another page must also dismiss the confirmation.
            t.model().setPage(WorkspacePage::engines);
            break;
        case Close::clear:
            clear->click();
            break;
        }
        // The QPointer turns null once the box is deleted, so waiting on it proves the box is
        // destroyed and not merely hidden.
        ASSERT_TRUE(waitFor([&] { return box.isNull(); })) << "the confirmation closes and goes";
        if (how == Close::clear) {
            EXPECT_TRUE(t.model().sessions().empty());
            // The saved file then holds the encoded empty list.
            EXPECT_EQ(readFile(t.storage.sessionsFile()), "[]");
            EXPECT_NE(page->placeholder(), nullptr) << "the list empties at once";
            // The files go on a utility job.
            EXPECT_TRUE(waitFor([&] { return !fs::exists(cache / "kept.cleaned"); }));
        } else {
            EXPECT_EQ(t.model().sessions().size(), 2u);
            EXPECT_EQ(readFile(t.storage.sessionsFile()), listBefore);
            EXPECT_EQ(folderListing(cache), cacheBefore);
        }
        // fs::remove returns false instead of throwing when the marker is already gone, as after a
        // clear.
        fs::remove(cache / "kept.cleaned");
    }
}

TEST(RecentPage, OpenShowsEnhanceWhetherTheFileIsThereOrMoved) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    const fs::path here = touchRecent(t.storage.dir / "here.wav");
    const fs::path gone = touchRecent(t.storage.dir / "gone.wav");
    t.model().rememberSession(here, SoundSettings::studio);
    t.model().rememberSession(gone, SoundSettings::light);
    // Only gone.wav is deleted; its entry stays in the list, pointing at a file that is no longer
    // there.
    fs::remove(gone);

    // The moved file: the banner, still Enhance, the entry kept, nothing read.
    t.model().setPage(WorkspacePage::library);
    auto* page = qobject_cast<LibraryWorkspace*>(t.root().page());
    ASSERT_NE(page, nullptr);
    // Row 0 is gone.wav, the last one remembered.
    page->rows()[0]->openButton()->click();
    EXPECT_EQ(t.model().page(), WorkspacePage::enhance);
    EXPECT_EQ(t.model().errorMessage(),
              "That recording has moved or is unavailable. Choose it again to reconnect it.");
    EXPECT_EQ(t.model().sessions().size(), 2u);
    // settleJobs waits for background work, so an empty read log afterwards shows nothing tried to
    // read the moved file.
    ASSERT_TRUE(settleJobs());
    EXPECT_TRUE(t.reads->read().empty());

    // The one still there opens with its own settings.
    t.model().setPage(WorkspacePage::library);
    page = qobject_cast<LibraryWorkspace*>(t.root().page());
    // Row 1 is here.wav; opening it restores its studio setting.
    page->rows()[1]->openButton()->click();
    EXPECT_EQ(t.model().page(), WorkspacePage::enhance);
    EXPECT_EQ(t.model().sound(), SoundSettings::studio);
    // The phase reaching original shows the file was loaded.
    ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::original; }));
    ASSERT_TRUE(settleJobs());
    EXPECT_EQ(t.reads->read(), std::vector<fs::path>{here});
}

TEST(RecentPage, AForeignBookmarkReportsMovedWhenOpened) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    // The explicit length of 16 keeps the embedded NUL bytes, which would otherwise end the
    // literal early; the bytes do not come from Bookmark::make.
    const std::string macBookmark = std::string("book\0\0\0\0mark\0\0\0\0", 16) + "/Users/ana/talk.m4a";
    t.model().setSessions(
        {SavedSession::make(std::vector<std::uint8_t>(macBookmark.begin(), macBookmark.end()), "talk.m4a",
                            SoundSettings::natural),
         SavedSession::make(Bookmark::make("/Users/ana/Desktop/interview.wav"), "interview.wav",
                            SoundSettings::natural)});
    // Both the foreign byte sequence and the bookmark for a path outside the test's storage are
    // expected to report the recording as moved.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The error is cleared before each open, so the check sees only this row's message.
        t.model().setErrorMessage(std::nullopt);
        t.model().setPage(WorkspacePage::library);
        auto* page = qobject_cast<LibraryWorkspace*>(t.root().page());
        page->rows()[static_cast<std::size_t>(i)]->openButton()->click();
        EXPECT_EQ(t.model().page(), WorkspacePage::enhance);
        EXPECT_EQ(t.model().errorMessage(),
                  "That recording has moved or is unavailable. Choose it again to reconnect it.");
    }
    ASSERT_TRUE(settleJobs());
    EXPECT_TRUE(t.reads->read().empty());
}

TEST(RecentPage, FiftyLongRightToLeftAndMarkupNamesStayLiteralOnOneLine) {
    RecentFixture f;
    // 496 'a's, "MIDDLE", 494 'z's and ".wav" make 1000 characters, with the marker placed so a
    // middle cut removes it.
    const std::string longName = std::string(496, 'a') + "MIDDLE" + std::string(494, 'z') + ".wav";
    const std::vector<std::string> special = {longName,
                                              "\u05D4\u05E7\u05DC\u05D8\u05D4 \u05E9\u05DC\u05D9.wav",
                                              "<b>bold</b> &amp; <img src=x>.wav"};
    std::vector<SavedSession> sessions;
    for (int i = 0; i < 50; ++i) {
        // The first three names are the special ones; the other 47 are the index followed by 1000
        // 'n's.
        const std::string name = i < 3 ? special[static_cast<std::size_t>(i)]
                                       : std::to_string(i) + std::string(1000, 'n') + ".wav";
        // Only the first 200 characters go into the bookmark's path, while the session keeps the
        // full name for display.
        sessions.push_back(SavedSession::make(Bookmark::make(f.storage.dir / name.substr(0, 200)), name,
                                              SoundSettings::natural));
    }
    f.model->setSessions(sessions);
    QWidget window;
    window.resize(900, 600);
    auto* page = new LibraryWorkspace(*f.model, &window);
    // Uses heightForWidth when it gives a positive value, otherwise the size hint, so the page is
    // tall enough to lay out all fifty rows.
    page->setGeometry(0, 0, 900,
                      page->heightForWidth(900) > 0 ? page->heightForWidth(900) : page->sizeHint().height());
    window.show();
    QApplication::processEvents();
    ASSERT_EQ(page->rows().size(), 50u);
    // Fifty rows need 49 dividers, one between each neighbouring pair.
    EXPECT_EQ(page->dividerCount(), 49);
    for (std::size_t i = 0; i < 3; ++i) {
        RecentRow* row = page->rows()[i];
        EXPECT_EQ(row->name()->text(), QString::fromStdString(special[i]));
        EXPECT_EQ(row->removeButton()->accessibleName(),
                  "Remove " + QString::fromStdString(special[i]) + " from Recent");
        // Plain text means markup such as the bold tag is shown as written instead of being
        // interpreted.
        EXPECT_EQ(row->dateLine()->textFormat(), Qt::PlainText);
        // One line: the row is as tall as its two text lines and the padding, never more.
        EXPECT_LE(row->height(), 17 * 2 + row->name()->height() + 3 + row->dateLine()->height() + 2);
        EXPECT_LE(row->geometry().right(), page->width());
    }
    // The long name is cut in the middle: both ends shown, the middle gone.
    const QString shown = page->rows()[0]->name()->shownText();
    EXPECT_LT(shown.size(), static_cast<qsizetype>(longName.size()));
    EXPECT_TRUE(shown.startsWith("aaa")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("zzz.wav")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_FALSE(shown.contains("MIDDLE"));
}

TEST(SessionDateLine, MediumDateAndShortTimeAsICUFormatsThemInEachLocaleAndZone) {
    struct When {
        const char* name;
        double unixSeconds;
    };
    // Two finite dates on either side of the epoch range, one negative, then NaN and infinity,
    // which cannot be formatted.
    const When dates[] = {{"2001", Date::referenceDateUnixSeconds + 3600 * 13.5},
                          {"2100", 4102444800.0 + 3600 * 23.25},
                          {"negative", -1.0e9},
                          {"NaN", std::numeric_limits<double>::quiet_NaN()},
                          {"infinite", std::numeric_limits<double>::infinity()}};
    SavedSession session = SavedSession::make({}, "talk.wav", SoundSettings::studio);
    for (const char* locale : {"en_US", "de_DE"}) {
        for (const char* zone : {"UTC", "Asia/Tokyo"}) {
            const SessionDateFormat format(locale, zone);
            for (const When& when : dates) {
                SCOPED_TRACE(std::string(locale) + " " + zone + " " + when.name);
                session.modified = Date::fromUnixSeconds(when.unixSeconds);
                // A finite date must match ICU followed by " · Studio"; for a non-finite date
                // format gives nullopt and the line falls back to the settings name alone.
                if (std::isfinite(when.unixSeconds)) {
                    const QString expected = icuReference(when.unixSeconds, locale, zone);
                    ASSERT_FALSE(expected.isEmpty());
                    EXPECT_EQ(format.line(session), expected + QString::fromUtf8(" \u00B7 Studio"));
                } else {
                    EXPECT_EQ(format.format(session.modified), std::nullopt);
                    EXPECT_EQ(format.line(session), "Studio");
                }
            }
        }
    }
    // The zone moves the time: 13:30 in UTC is 22:30 in Tokyo.
    session.modified = Date::fromUnixSeconds(Date::referenceDateUnixSeconds + 3600 * 13.5);
    // The same moment, 13.5 hours after the reference date, reads differently in UTC and in Tokyo.
    EXPECT_NE(SessionDateFormat("en_US", "UTC").line(session),
              SessionDateFormat("en_US", "Asia/Tokyo").line(session));
}

TEST(SessionDateLine, ThePageUsesTheApplicationLocaleAndTheZoneTZNamesNow) {
    // A default-constructed QLocale copies the current default, which is restored at the end.
    const QLocale saved;
    RecentFixture f(1);
    SavedSession entry = f.model->sessions().front();
    entry.modified = Date::fromUnixSeconds(1700000000);
    f.model->setSessions({entry});
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        // TZ is set for each zone's iteration and restored when the scope ends.
        ScopedZone tz(zone);
        for (const char* locale : {"en_US", "de_DE"}) {
            QLocale::setDefault(QLocale(QString::fromUtf8(locale)));
            // The page is built after the locale and TZ are set, so its date line is expected to
            // reflect both.
            LibraryWorkspace page(*f.model);
            EXPECT_EQ(page.rows().front()->dateLine()->text(),
                      icuReference(1700000000, locale, zone) + QString::fromUtf8(" \u00B7 Natural"))
                << locale << " " << zone;
        }
    }
    QLocale::setDefault(saved);
}
