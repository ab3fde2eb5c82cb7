// A long transcript built a slice per event-loop turn: the result equals a build in one go, the old text
// stays until the new one is complete, and a newer landing drops the build under way.

#include "WordsTabFixture.hpp"

#include <QApplication>
#include <QTextBlock>
#include <gtest/gtest.h>
#include <tuple>

namespace oskel::test {
namespace {

// Few enough words per turn that a transcript of a few dozen sentences takes many turns.
constexpr std::size_t tinySlice = 7;

Transcript sentencesOf(int count, const std::string& word) {
    std::vector<std::string> sentences;
    for (int i = 0; i < count; ++i)
        sentences.push_back(word + " number " + std::to_string(i) + " is said here, then more.");
    return said(sentences);
}

struct Text {
    TranscriptText view;
    explicit Text(std::size_t slice) {
        view.setBuildSlice(slice);
        view.resize(600, TranscriptText::listHeight);
        view.show();
    }
    // One event-loop pass at a time; the count keeps a fault from looping for ever.
    void settle() {
        for (int turn = 0; view.isBuilding() && turn < 100'000; ++turn)
            QApplication::processEvents();
        ASSERT_FALSE(view.isBuilding());
    }
};

// What a finished view shows, property by property.
struct Shown {
    QString plain;
    std::vector<QString> blocks; // each block's margins and its fragments' links
    std::vector<std::optional<std::pair<int, int>>> spans;
    std::vector<bool> underlined;
    std::vector<std::string> sentences;
    std::vector<std::tuple<int, int, QTextCharFormat>> selections;
    std::optional<std::size_t> currentSentence;

    explicit Shown(const TranscriptText& view, std::size_t words) {
        plain = view.document()->toPlainText();
        for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) {
            const QTextBlockFormat f = b.blockFormat();
            QString text = QStringLiteral("%1 %2 %3 %4|")
                               .arg(f.leftMargin())
                               .arg(f.rightMargin())
                               .arg(f.bottomMargin())
                               .arg(f.lineHeight());
            for (auto it = b.begin(); !it.atEnd(); ++it)
                text += it.fragment().text() + u'[' + it.fragment().charFormat().anchorHref() + u']';
            blocks.push_back(text);
        }
        for (std::size_t w = 0; w < words; ++w) {
            spans.push_back(view.wordSpan(w));
            underlined.push_back(view.isUnderlined(w));
        }
        for (const auto& s : view.sentences())
            sentences.push_back(s.text);
        for (const auto& s : view.extraSelections())
            selections.emplace_back(s.cursor.selectionStart(), s.cursor.selectionEnd(), s.format);
        currentSentence = view.currentSentence();
    }
    bool operator==(const Shown&) const = default;
};

// The search hits, the places and the word being played over a transcript.
void markUp(TranscriptText& view, const Transcript& t) {
    std::vector<IndexRange> hits;
    for (std::size_t w = 3; w + 1 < t.words.size(); w += 11)
        hits.push_back({w, w + 2});
    view.setMarks(hits);
    std::vector<WordCheckIssue> issues;
    for (std::size_t w = 5; w < t.words.size(); w += 17)
        issues.push_back({t.words[w].start, t.words[w].end, t.words[w].text, WordCheckIssue::Kind::missing});
    view.setIssues(issues);
    view.setCurrent(t.words.size() / 2, false);
}

TEST(TranscriptTextBuild, ASlicedBuildEqualsOneInOneGo) {
    std::vector<TranscriptWord> unpunctuated;
    for (int i = 0; i < 60; ++i)
        unpunctuated.emplace_back("on" + std::to_string(i), i * 0.3, i * 0.3 + 0.2);
    const struct {
        const char* name;
        Transcript transcript;
    } cases[] = {
        {"sentences", sentencesOf(30, "words")},
        // One sentence across many slices.
        {"one long sentence", Transcript(unpunctuated, "en-US")},
        {"joins, blanks and breaks",
         Transcript({TranscriptWord("Well", 0, 0.4), TranscriptWord(",", 0.4, 0.5),
                     TranscriptWord("…so", 0.5, 0.9), TranscriptWord("   ", 0.9, 1.0),
                     TranscriptWord("two\nlines", 1.0, 1.2), TranscriptWord(" done.\t", 1.2, 1.4),
                     TranscriptWord("<b>Next</b>", 1.5, 1.8), TranscriptWord("one.", 1.8, 2.0),
                     TranscriptWord("And", 5.0, 5.2), TranscriptWord("after", 5.2, 5.4),
                     TranscriptWord("a", 5.4, 5.5), TranscriptWord("pause.", 5.5, 5.9)},
                    "en-US")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t words = c.transcript.words.size();
        Text sliced(tinySlice), whole(TranscriptText::defaultBuildSlice);
        markUp(sliced.view, c.transcript);
        markUp(whole.view, c.transcript);
        sliced.view.setTranscript(c.transcript);
        whole.view.setTranscript(c.transcript);
        ASSERT_FALSE(whole.view.isBuilding());
        EXPECT_TRUE(sliced.view.isBuilding());
        // Marks, places and the current word given while it builds reach the finished document.
        markUp(sliced.view, c.transcript);
        markUp(whole.view, c.transcript);
        sliced.settle();
        EXPECT_EQ(Shown(sliced.view, words), Shown(whole.view, words));
        EXPECT_EQ(sliced.view.documentBuilds(), 1);
        EXPECT_EQ(whole.view.documentBuilds(), 1);
        EXPECT_FALSE(sliced.view.extraSelections().isEmpty());
        EXPECT_TRUE(sliced.view.updatesEnabled());
    }
}

TEST(TranscriptTextBuild, TheOldTextStaysOnScreenUntilTheNewOneIsComplete) {
    const Transcript before = sentencesOf(40, "before"), after = sentencesOf(45, "after");
    Text text(tinySlice);
    text.view.setTranscript(before);
    text.settle();
    markUp(text.view, before);
    text.settle();
    text.view.verticalScrollBar()->setValue(120);
    const Shown old(text.view, after.words.size());
    const QTextDocument* oldDocument = text.view.document();

    text.view.setTranscript(after);
    markUp(text.view, after);
    int turns = 0;
    bool heldWithNewDocument = false;
    while (text.view.isBuilding() && turns < 100'000) {
        // Whatever is painted is the old text with its marks where it was; the document shown is never
        // half built.
        if (text.view.updatesEnabled()) {
            EXPECT_EQ(Shown(text.view, after.words.size()), old) << "turn " << turns;
            EXPECT_EQ(text.view.verticalScrollBar()->value(), 120);
        } else if (text.view.document() != oldDocument) {
            heldWithNewDocument = true;
            EXPECT_EQ(text.view.document()->blockCount(), static_cast<int>(after.sentences().size()));
        }
        EXPECT_EQ(text.view.document()->blockCount(), static_cast<int>(text.view.sentences().size()));
        QApplication::processEvents();
        ++turns;
    }
    ASSERT_FALSE(text.view.isBuilding());
    EXPECT_GT(turns, 10);
    EXPECT_TRUE(heldWithNewDocument);

    Text whole(TranscriptText::defaultBuildSlice);
    markUp(whole.view, after);
    whole.view.setTranscript(after);
    markUp(whole.view, after);
    EXPECT_EQ(Shown(text.view, after.words.size()), Shown(whole.view, after.words.size()));
    EXPECT_EQ(text.view.verticalScrollBar()->value(), 120);
    EXPECT_TRUE(text.view.updatesEnabled());
    EXPECT_EQ(text.view.documentBuilds(), 2);
}

TEST(TranscriptTextBuild, ANewerLandingDropsTheBuildUnderWay) {
    const Transcript first = sentencesOf(30, "first"), second = sentencesOf(35, "second"),
                     third = sentencesOf(25, "third");
    Text whole(TranscriptText::defaultBuildSlice);
    whole.view.setTranscript(third);
    markUp(whole.view, third);
    const Shown expected(whole.view, third.words.size());

    // From its first turn to its marks: the sentences, the words, the layout, the cursors.
    for (int turns : {0, 1, 20, 60, 90, 120, 150}) {
        SCOPED_TRACE(turns);
        Text text(tinySlice);
        text.view.setTranscript(first);
        text.settle();
        text.view.setTranscript(second);
        markUp(text.view, second);
        for (int turn = 0; turn < turns && text.view.isBuilding(); ++turn)
            QApplication::processEvents();
        text.view.setTranscript(third);
        markUp(text.view, third);
        text.settle();
        EXPECT_EQ(Shown(text.view, third.words.size()), expected);
        EXPECT_TRUE(text.view.updatesEnabled());
    }
}

TEST(TranscriptTextBuild, TheShownWordsLandingAgainDropTheBuildWithoutBuilding) {
    const Transcript shown = sentencesOf(30, "shown"), other = sentencesOf(30, "other");
    Text text(tinySlice);
    text.view.setTranscript(shown);
    text.settle();
    markUp(text.view, shown);
    text.settle();
    const Shown before(text.view, shown.words.size());

    text.view.setTranscript(other);
    QApplication::processEvents();
    text.view.setTranscript(shown);
    text.settle();
    EXPECT_EQ(Shown(text.view, shown.words.size()), before);
    EXPECT_EQ(text.view.documentBuilds(), 1);
}

// Many new marks over a long document take turns to place, and then change all at once.
TEST(TranscriptTextBuild, ManyNewMarksChangeAtOnce) {
    const Transcript t = sentencesOf(40, "marks");
    Text text(tinySlice);
    text.view.setTranscript(t);
    text.settle();
    ASSERT_TRUE(text.view.extraSelections().isEmpty());

    markUp(text.view, t);
    EXPECT_TRUE(text.view.isBuilding());
    while (text.view.isBuilding()) {
        EXPECT_TRUE(text.view.extraSelections().isEmpty());
        QApplication::processEvents();
    }
    Text whole(TranscriptText::defaultBuildSlice);
    whole.view.setTranscript(t);
    markUp(whole.view, t);
    EXPECT_EQ(Shown(text.view, t.words.size()), Shown(whole.view, t.words.size()));

    // A step of the current word then changes at once.
    text.view.setCurrent(t.words.size() / 2 + 1, false);
    EXPECT_FALSE(text.view.isBuilding());
}

// In the tab: a long landing shows the old words until the new ones are complete.
TEST(TranscriptTextBuild, TheWordsTabShowsALongLandingWhenItIsComplete) {
    const Transcript before = sentencesOf(200, "before"), after = sentencesOf(210, "after");
    ASSERT_GT(before.words.size(), TranscriptText::defaultBuildSlice);
    WordsOnModel w(before);
    ASSERT_TRUE(waitFor([&] { return !w.text()->isBuilding(); }));
    w.text()->setBuildSlice(300);
    const QString old = w.text()->document()->toPlainText();
    EXPECT_TRUE(old.startsWith(QStringLiteral("before number 0")));

    w.setRecognized(after);
    EXPECT_TRUE(w.text()->isBuilding());
    EXPECT_EQ(w.text()->document()->toPlainText(), old);
    EXPECT_TRUE(waitFor([&] { return !w.text()->isBuilding(); }));
    EXPECT_TRUE(w.text()->document()->toPlainText().startsWith(QStringLiteral("after number 0")));
    EXPECT_EQ(w.text()->sentences().size(), after.sentences().size());
}

} // namespace
} // namespace oskel::test
