/*
 * Exercises OskelModel's transcript edits and cut approvals through its public calls, checking the
 * shown text, both undo histories and what reaches the preference store. Each test builds a fresh
 * model with shownModel, so the sample's words are already shown before any edit. The helpers read
 * the stored word-fix list back from the logging store and count its writes, which lets a test
 * tell an edit that persisted a fix from one that stayed with this recording. The table-driven
 * tests clear the store's writes after their setup, so only the call under test is counted.
 */
#include "AppTestEnvironment.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "StoredModel.hpp"
#include "TestValues.hpp"

#include <QSignalSpy>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>

using namespace oskel;
using namespace oskel::test;
using Prop = OskelModel::Prop;
using CutKind = CutSuggestion::Kind;

namespace {

// Key under which the word-fix list is written; storedFixes and fixWrites both match the store's
// writes against it.
constexpr std::string_view fixesKey = "Vantor.transcript.wordFixes.v1";
using oskel::test::notANumber;

// Three sentences: "Hello from acme." 0-1.25, "um we make widgets." 1.5-2.75 (a filler) and, after a long
// pause, "Thanks for listening." 5-6.25.
Transcript sample() {
    // Times are in seconds. The 2.75 to 5 gap and the word "um" are what give this sample the
    // pause and filler suggestions that idOf later looks up.
    return Transcript({TranscriptWord("Hello", 0, 0.5), TranscriptWord("from", 0.5, 0.75),
                       TranscriptWord("acme.", 0.75, 1.25), TranscriptWord("um", 1.5, 1.75),
                       TranscriptWord("we", 1.75, 2), TranscriptWord("make", 2, 2.25),
                       TranscriptWord("widgets.", 2.25, 2.75), TranscriptWord("Thanks", 5, 5.5),
                       TranscriptWord("for", 5.5, 5.75), TranscriptWord("listening.", 5.75, 6.25)},
                      "en_US");
}

// refreshCorrectedTranscript comes last, so the shown transcript is computed from the duration and
// words set before it; tests that change fixes later call it again to see them applied.
std::unique_ptr<OskelModel> shownModel(const Storage& storage, const Transcript& recognized = sample()) {
    auto m = storage.makeModel();
    m->setDuration(10);
    m->setRecognizedTranscript(recognized);
    m->refreshCorrectedTranscript();
    return m;
}

// An absent key gives an empty list, so "never written" and "written empty" look the same here;
// otherwise the bytes written under the key are decoded as a fix list.
std::vector<WordFix> storedFixes(const LoggingPrefStore& store) {
    const auto written = store.written();
    const auto found = written.find(std::string(fixesKey));
    if (found == written.end()) return {};
    const auto bytes = found->second.bytes().value();
    return WordFix::decodeList(std::string(bytes.begin(), bytes.end()));
}

// Counts every write under the key, repeats included, unlike storedFixes, which only sees the
// resulting value; each matching key adds the bool as 1.
int fixWrites(const LoggingPrefStore& store) {
    int n = 0;
    for (const auto& [key, value] : store.writes)
        n += key == fixesKey;
    return n;
}

// "(none)" stands for an absent shown transcript and differs from any sample text, so comparisons
// against it fail visibly.
std::string shownText(const OskelModel& m) {
    return m.transcript() ? m.transcript()->text() : "(none)";
}

// Returns the first suggestion of that kind; a missing one yields text no test expects, so it
// shows up as a failed comparison rather than an exception.
std::string idOf(const OskelModel& m, CutKind kind) {
    for (const auto& s : m.cutSuggestions())
        if (s.kind == kind) return s.id();
    return "(no such suggestion)";
}

} // namespace

// Each case takes a fresh shown model, runs its optional setup, clears the store's writes, then
// makes one call whose optional count must equal result, and finally runs its check. replaceWords
// gives the number of words replaced or nullopt when nothing changed; correctSentence gives
// nothing, so its cases return nullopt themselves.
TEST(TranscriptEdits, EachEditAsTheUserMakesIt) {
    const WordFix acme(Uuid::random(), "acme", "ACME");
    const WordFix other(Uuid::random(), "widgets", "gadgets");
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> given;
        std::function<std::optional<int>(OskelModel&)> call;
        std::optional<int> result;
        std::function<void(const OskelModel&, const LoggingPrefStore&)> check;
    };
    // The inner lambda captures by value, so each case's call keeps its own strings after this
    // factory returns.
    const auto replace = [](std::string find, std::string with, bool remember) {
        return [=](OskelModel& m) { return m.replaceWords(find, with, remember); };
    };
    // Shared check for calls that must change nothing: no corrections, no history entry, no fixes,
    // no fix writes and the sample text still shown.
    const auto untouched = [](const OskelModel& m, const LoggingPrefStore& store) {
        EXPECT_TRUE(m.corrections().empty());
        EXPECT_TRUE(m.correctionHistory.empty());
        EXPECT_TRUE(m.wordFixes().empty());
        EXPECT_EQ(fixWrites(store), 0);
        EXPECT_EQ(shownText(m), sample().text());
    };
    const Case cases[] = {
        {"a missing phrase", {}, replace("from Acme Corp", "x", true), std::nullopt, untouched},
        {"a replacement of only spaces", {}, replace("acme", "   \n ", true), std::nullopt, untouched},
        {"no shown transcript", [](OskelModel& m) { m.setTranscript(std::nullopt); },
         replace("acme", "x", true), std::nullopt,
         [](const OskelModel& m, const LoggingPrefStore& store) {
             // With no shown transcript only the absence of a history entry and of fix writes is
             // checked.
             EXPECT_TRUE(m.correctionHistory.empty());
             EXPECT_EQ(fixWrites(store), 0);
         }},
        {"remembered: first in the fixes and in the stored list, punctuation kept",
         [&](OskelModel& m) { m.setWordFixes({other}); }, replace(" acme ", "ACME Inc", true), 1,
         [&](const OskelModel& m, const LoggingPrefStore& store) {
             // The new fix goes first, ahead of the one already set, and its find text is stored
             // trimmed while the correction keeps " acme " as typed.
             ASSERT_EQ(m.wordFixes().size(), 2u);
             EXPECT_EQ(m.wordFixes()[0].find, "acme"); // trimmed, as a fix keeps it
             EXPECT_EQ(m.wordFixes()[0].replace, "ACME Inc");
             EXPECT_EQ(m.wordFixes()[1], other);
             EXPECT_EQ(storedFixes(store), m.wordFixes());
             EXPECT_EQ(m.corrections(), std::vector{TranscriptCorrection::replace(" acme ", "ACME Inc")});
             // Undoing it takes the fix back: the history knows which one and the list it joined.
             ASSERT_EQ(m.correctionHistory.size(), 1u);
             // The entry's corrections equal the list before this edit, empty here; remembered
             // holds the added fix's id and the fix list before it, which is what undo restores.
             EXPECT_TRUE(m.correctionHistory[0].corrections.empty());
             ASSERT_TRUE(m.correctionHistory[0].remembered);
             EXPECT_EQ(m.correctionHistory[0].remembered->added, m.wordFixes()[0].id);
             EXPECT_EQ(m.correctionHistory[0].remembered->before, std::vector{other});
             // Trailing punctuation survives the replace ("acme." becomes "ACME Inc."), and the
             // earlier widgets fix is applied in the same recompute.
             EXPECT_EQ(shownText(m), "Hello from ACME Inc. um we make gadgets. Thanks for listening.");
         }},
        {"not remembered: only this recording",
         {},
         replace("WE", "they", false),
         1,
         [](const OskelModel& m, const LoggingPrefStore& store) {
             // "WE" still finds "we", so matching ignores case; without remembering, neither the
             // fix list nor the store changes.
             EXPECT_TRUE(m.wordFixes().empty());
             EXPECT_EQ(fixWrites(store), 0);
             EXPECT_EQ(shownText(m), "Hello from acme. um they make widgets. Thanks for listening.");
         }},
        {"a sentence retyped as its own text with spaces around",
         {},
         [](OskelModel& m) {
             // Text equal to the recognised sentence once surrounding whitespace is trimmed
             // records no correction.
             m.correctSentence(1.5, 2.75, "\n  um we make widgets. \t");
             return std::nullopt;
         },
         std::nullopt,
         untouched},
        {"times a little off every sentence",
         {},
         [](OskelModel& m) {
             // A sentence is only found by its exact times: a start or end off by 1e-9, or NaN
             // times, finds none and records nothing.
             for (const auto& s : m.transcript()->sentences()) {
                 m.correctSentence(s.start + 1e-9, s.end, "Something else.");
                 m.correctSentence(s.start, s.end - 1e-9, "Something else.");
             }
             m.correctSentence(notANumber, notANumber, "Something else.");
             return std::nullopt;
         },
         std::nullopt,
         untouched},
        {"a sentence retyped",
         {},
         [](OskelModel& m) {
             // The correction keeps the typed text with its spaces and the recognised sentence it
             // replaced; the shown text uses the trimmed version.
             m.correctSentence(1.5, 2.75, " We build gadgets. ");
             return std::nullopt;
         },
         std::nullopt,
         [](const OskelModel& m, const LoggingPrefStore&) {
             EXPECT_EQ(m.corrections(), std::vector{TranscriptCorrection::sentence(
                                            1.5, 2.75, " We build gadgets. ", "um we make widgets.")});
             EXPECT_EQ(shownText(m), "Hello from acme. We build gadgets. Thanks for listening.");
             EXPECT_EQ(m.correctionHistory.size(), 1u);
         }},
        {"restore, then one undo brings corrections and fixes back",
         [&](OskelModel& m) {
             // Setup leaves one remembered fix applied and one unremembered replace recorded, so
             // the restore has both to drop.
             m.setWordFixes({acme});
             m.refreshCorrectedTranscript();
             m.replaceWords("widgets", "gadgets", false);
         },
         [](OskelModel& m) {
             // Restoring shows the recognised words, sets skipsWordFixes and clears
             // isTranscriptCorrected; it is itself undoable, and one undo brings back both the
             // correction and the applied fix.
             m.restoreOriginalTranscript();
             EXPECT_EQ(shownText(m), sample().text());
             EXPECT_TRUE(m.skipsWordFixes());
             EXPECT_FALSE(m.isTranscriptCorrected());
             m.undoCorrection();
             return std::nullopt;
         },
         std::nullopt,
         [](const OskelModel& m, const LoggingPrefStore&) {
             EXPECT_FALSE(m.skipsWordFixes());
             EXPECT_EQ(m.corrections().size(), 1u);
             EXPECT_EQ(shownText(m), "Hello from ACME. um we make gadgets. Thanks for listening.");
             EXPECT_TRUE(m.isTranscriptCorrected());
         }},
        {"restore with nothing corrected",
         {},
         [](OskelModel& m) {
             // With nothing corrected, restoring changes nothing and leaves fixes in use.
             m.restoreOriginalTranscript();
             return std::nullopt;
         },
         std::nullopt,
         [&](const OskelModel& m, const LoggingPrefStore& store) {
             untouched(m, store);
             EXPECT_FALSE(m.skipsWordFixes());
         }},
        {"a forgotten fix stays in the shown transcript until the next recompute",
         [&](OskelModel& m) {
             // The fix list is ordered with other first, so removing acme leaves exactly {other}.
             m.setWordFixes({other, acme});
             m.refreshCorrectedTranscript();
         },
         [&](OskelModel& m) {
             // Removing a fix updates the list and the store at once, but the shown text keeps the
             // fix's effect until the next recompute.
             m.removeWordFix(acme.id);
             EXPECT_EQ(shownText(m), "Hello from ACME. um we make gadgets. Thanks for listening.");
             m.refreshCorrectedTranscript();
             return std::nullopt;
         },
         std::nullopt,
         [&](const OskelModel& m, const LoggingPrefStore& store) {
             EXPECT_EQ(m.wordFixes(), std::vector{other});
             EXPECT_EQ(storedFixes(store), std::vector{other});
             EXPECT_EQ(shownText(m), "Hello from acme. um we make gadgets. Thanks for listening.");
         }},
        {"fixes switched off are not applied at the next recompute",
         [&](OskelModel& m) {
             // Switching fixes off keeps the list stored, but activeWordFixes becomes empty, so
             // the recompute applies none.
             m.setWordFixes({acme});
             m.setFixesNewTranscripts(false);
         },
         [](OskelModel& m) {
             m.refreshCorrectedTranscript();
             return std::nullopt;
         },
         std::nullopt,
         [&](const OskelModel& m, const LoggingPrefStore&) {
             EXPECT_TRUE(m.activeWordFixes().empty());
             EXPECT_EQ(shownText(m), sample().text());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Storage per case, so no case sees another's fixes, history or writes.
        Storage storage;
        auto m = shownModel(storage);
        if (c.given) c.given(*m);
        // Cleared after setup, so fixWrites counts only what the call under test wrote.
        storage.defaults->writes.clear();
        EXPECT_EQ(c.call(*m), c.result);
        c.check(*m, *storage.defaults);
    }
}

// Fifty-one alternating replaces are all recorded as corrections, but the history keeps only
// undoLimit entries, so fifty undos leave the first replace in place and one more undo does
// nothing.
TEST(TranscriptEdits, FiftyEditsCanBeUndoneAndNoMore) {
    Storage storage;
    auto m = shownModel(storage);
    // Back and forth, so every edit finds its word.
    for (int i = 0; i < 51; ++i)
        ASSERT_EQ(i % 2 ? m->replaceWords("gadgets", "widgets", false)
                        : m->replaceWords("widgets", "gadgets", false),
                  1);
    EXPECT_EQ(m->corrections().size(), 51u);
    // 51 edits but undoLimit entries: the oldest entry is dropped, so the first edit can no longer
    // be undone.
    EXPECT_EQ(m->correctionHistory.size(), OskelModel::undoLimit);
    for (int i = 0; i < 50; ++i)
        m->undoCorrection();
    EXPECT_EQ(m->corrections(), std::vector{TranscriptCorrection::replace("widgets", "gadgets")});
    EXPECT_EQ(shownText(*m), "Hello from acme. um we make gadgets. Thanks for listening.");
    // The history is empty now, so this undo is a no-op and the first correction stays.
    m->undoCorrection();
    EXPECT_EQ(m->corrections().size(), 1u);
}

// A new recognised transcript that, after the active fix, gives the same shown text must not
// signal a transcript or cut-suggestion change.
TEST(TranscriptEdits, ASameShownTranscriptLeavesTheSuggestionsAlone) {
    Storage storage;
    const WordFix fix(Uuid::random(), "acme", "ACME");
    auto m = storage.makeModel();
    m->setWordFixes({fix});
    m->setDuration(10);
    m->setRecognizedTranscript(sample());
    m->refreshCorrectedTranscript();
    ASSERT_FALSE(m->cutSuggestions().empty());

    // The spy starts after the first recompute, so only the second one's signals are counted.
    QSignalSpy spy(m.get(), &ObservableState::changed);
    // The cleaned sound's transcript differs only where the fix puts it right again.
    auto cleaned = sample();
    // Index 2 is the third word; its case differs, and the fix matches regardless of case, as the
    // "WE" case shows.
    cleaned.words[2].text = "Acme.";
    m->setRecognizedTranscript(cleaned);
    m->refreshCorrectedTranscript();
    EXPECT_EQ(signalsFor(spy, Prop::transcript), 0);
    EXPECT_EQ(signalsFor(spy, Prop::cutSuggestions), 0);
}

// Under --capture-workspace, remembering and removing a fix both change the model's list, but
// neither writes to the store.
TEST(TranscriptEdits, WhileTheWorkspaceIsCapturedEditsWorkAndNothingIsWritten) {
    ScopedArguments capturing({"vantor", "--capture-workspace"});
    Storage storage;
    auto m = shownModel(storage);
    EXPECT_EQ(m->replaceWords("acme", "ACME", true), 1);
    EXPECT_EQ(m->wordFixes().size(), 1u);
    EXPECT_EQ(shownText(*m), "Hello from ACME. um we make widgets. Thanks for listening.");
    m->removeWordFix(m->wordFixes()[0].id);
    EXPECT_TRUE(m->wordFixes().empty());
    EXPECT_EQ(fixWrites(*storage.defaults), 0);
}

// Odd recogniser output and odd texts: every call returns, and what it gives does not depend on chance.
TEST(TranscriptEdits, BadInputNeitherCrashesNorWanders) {
    // Words with NaN and infinite times, three starting at the same second, and two identical
    // words differing only in their end.
    std::vector<TranscriptWord> odd;
    const double times[] = {notANumber,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            1,
                            1,
                            1,
                            2};
    for (double t : times)
        odd.emplace_back("um", t, t + 0.5);
    odd.emplace_back("same", 3, 3.5);
    odd.emplace_back("same", 3, 3.25);
    std::vector<TranscriptWord> many;
    // 20,000 words, every tenth a filler and index 3 the only "unique", which the megabyte replace
    // targets.
    for (int i = 0; i < 20'000; ++i)
        many.emplace_back(i == 3        ? "unique"
                          : i % 10 == 0 ? "um"
                                        : "word" + std::to_string(i % 97),
                          i * 0.25, i * 0.25 + 0.2);
    const std::string megabyte(1 << 20, 'x');
    // Finds include only punctuation, an emoji, a combining accent, right-to-left script and the
    // empty string; each result is appended to the log.
    const char* finds[] = {"...!?", "😀", "e\u0301", "שלום", "um", "same", ""};

    // Each transcript is run twice on fresh storage, and the two logs must match, so results
    // depend only on the input.
    for (const auto* words : {&odd, &many}) {
        std::vector<std::string> runs;
        for (int run = 0; run < 2; ++run) {
            Storage storage;
            auto m = shownModel(storage, Transcript(*words, "en_US"));
            // Ids that may match no suggestion; changeCuts keeps them anyway.
            m->changeCuts({"filler-1000", "no such id"});
            std::string log;
            for (const char* find : finds) {
                const auto result = m->replaceWords(find, "so", false);
                log += std::string(find) + "=" + (result ? std::to_string(*result) : "none") + ";";
            }
            log += m->replaceWords("unique", megabyte, false) ? "mb;" : "no mb;";
            // NaN sentence times, which match no sentence, as in the earlier times-off case.
            m->correctSentence(notANumber, 1, "text");
            m->correctSentence(1, notANumber, "text");
            m->undoCorrection();
            m->restoreOriginalTranscript();
            m->changeCuts({"pause-none", "x"});
            log += std::to_string(m->corrections().size()) + " " +
                   std::to_string(m->cutSuggestions().size()) + " " +
                   std::to_string(m->approvedCuts().size());
            runs.push_back(log);
            EXPECT_TRUE(m->approvedCuts().empty()); // unknown ids are kept but cut nothing
            EXPECT_EQ(m->approvedCutIDs(), (TextSet{"pause-none", "x"}));
        }
        EXPECT_EQ(runs[0], runs[1]);
    }
}

// After a recompute an approval is carried only to a new suggestion of the same kind that overlaps
// it enough. Traced: the old pause is 0.5–2.5. Shifted to 1.0–3.0 overlaps 1.5, carried; shifted
// to 1.5–3.5 overlaps exactly 1.0, half, not carried; shrunk to 1.55–2.5 overlaps only 0.95, under
// half the old length, yet carried. A repeated word in a filler's place is not carried.
TEST(TightenApprovals, ApprovalsFollowTheSuggestions) {
    // A long pause between "hello" (to 0.2) and "world" (from 2.8): the pause suggestion 0.5-2.5.
    const auto twoWords = [](double firstEnd, double secondStart) {
        return Transcript(
            {TranscriptWord("hello", 0, firstEnd), TranscriptWord("world", secondStart, secondStart + 0.2)},
            "en_US");
    };
    // A filler 4.97-5.53, then a repeated word 4.97-5.57 in its place.
    const Transcript fillerAt(
        {TranscriptWord("a", 4, 4.5), TranscriptWord("um", 5, 5.5), TranscriptWord("b", 5.6, 6)}, "en_US");
    const Transcript repeatedAt(
        {TranscriptWord("a", 4, 4.5), TranscriptWord("so", 5, 5.5), TranscriptWord("so", 5.6, 6)}, "en_US");
    struct Case {
        const char* name;
        Transcript before;
        CutKind approve;
        Transcript after;
        // Whether the one approved id is still approved after the recompute.
        bool carried;
    };
    const Case cases[] = {
        {"shifted, overlapping more than half", twoWords(0.2, 2.8), CutKind::pause, twoWords(0.7, 3.3), true},
        {"shifted to exactly half", twoWords(0.2, 2.8), CutKind::pause, twoWords(1.2, 3.8), false},
        {"shrunk to less than half its length", twoWords(0.2, 2.8), CutKind::pause, twoWords(1.25, 2.8),
         true},
        {"a repeated word where a filler was approved", fillerAt, CutKind::filler, repeatedAt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage storage;
        auto m = shownModel(storage, c.before);
        const std::string approved = idOf(*m, c.approve);
        // The approval pushes the empty set before it onto cutHistory, which the final check
        // expects to be carried unchanged.
        m->changeCuts({approved});
        m->setRecognizedTranscript(c.after);
        m->refreshCorrectedTranscript();
        ASSERT_EQ(m->cutSuggestions().size(), 1u);
        // Only the exact-half case gets its suggestion's bounds checked, so the boundary being
        // tested is the one intended.
        if (c.name == std::string("shifted to exactly half")) {
            // Exact in binary, so the half is really half.
            ASSERT_EQ(m->cutSuggestions()[0].start, 1.5);
            ASSERT_EQ(m->cutSuggestions()[0].end, 3.5);
        }
        EXPECT_EQ(m->approvedCutIDs().size(), c.carried ? 1u : 0u);
        // The set before the approval is carried too: undo still lands on nothing approved.
        EXPECT_EQ(m->cutHistory, std::vector{TextSet{}});
    }
}

// The edit removes the filler suggestion and with it the filler approval; undoing the edit brings
// the same id back unapproved, while the pause approval survives both steps.
TEST(TightenApprovals, UndoAnEditBringsTheSuggestionBackUnapproved) {
    Storage storage;
    auto m = shownModel(storage);
    const std::string filler = idOf(*m, CutKind::filler);
    const std::string pause = idOf(*m, CutKind::pause);
    m->changeCuts({filler, pause});
    ASSERT_EQ(m->replaceWords("um", "well", false), 1);
    EXPECT_EQ(m->approvedCutIDs(), TextSet{pause});
    m->undoCorrection();
    EXPECT_EQ(idOf(*m, CutKind::filler), filler);
    EXPECT_EQ(m->approvedCutIDs(), TextSet{pause});
    // And the approval's own undo leads back to the set before it, carried.
    m->undoCuts();
    EXPECT_TRUE(m->approvedCutIDs().empty());
}

// Changing the approved cuts drops the translated captions; a ready status goes back to idle,
// while working and failed stay as they are. Re-setting the current set or undoing with no history
// changes nothing and records nothing. A transcript edit drops the captions but keeps the status
// and the cut history.
TEST(TightenApprovals, ChangesUndoAndTheTranslation) {
    // A caption track with no entries; only whether it is still present is checked.
    const CaptionTrack track{"de", {}};
    using S = InsightStatus;
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> act;
        S statusBefore;
        bool captionsKept;
        S statusAfter;
        std::size_t history;
    };
    const Case cases[] = {
        {"approving, ready", [](OskelModel& m) { m.changeCuts({"a"}); }, S::ready(), false, S::idle(), 1},
        {"approving, working", [](OskelModel& m) { m.changeCuts({"a"}); }, S::working("Translating…"), false,
         S::working("Translating…"), 1},
        {"approving, failed", [](OskelModel& m) { m.changeCuts({"a"}); }, S::failed("No"), false,
         S::failed("No"), 1},
        {"the current set again", [](OskelModel& m) { m.changeCuts({}); }, S::ready(), true, S::ready(), 0},
        {"undo without history", [](OskelModel& m) { m.undoCuts(); }, S::ready(), true, S::ready(), 0},
        {"undo",
         [](OskelModel& m) {
             // Status is set to ready after the change, so it is the undo that sets it back to
             // idle.
             m.changeCuts({"a"});
             m.setTranslationStatus(S::ready());
             m.undoCuts();
         },
         S::ready(), false, S::idle(), 0},
        {"a transcript edit", [](OskelModel& m) { m.replaceWords("acme", "ACME", false); }, S::ready(), false,
         S::ready(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage storage;
        auto m = shownModel(storage);
        // Set after the model is shown, so each case starts with captions present and the given
        // status.
        m->setTranslatedCaptions(track);
        m->setTranslationStatus(c.statusBefore);
        c.act(*m);
        EXPECT_EQ(m->translatedCaptions().has_value(), c.captionsKept);
        EXPECT_EQ(m->translationStatus(), c.statusAfter);
        EXPECT_EQ(m->cutHistory.size(), c.history);
    }
}

// Fifty-one changes keep only undoLimit history entries; fifty undos reach "set 0" because the
// empty set before it was dropped, and a further undo stays there.
TEST(TightenApprovals, FiftyChangesCanBeUndone) {
    Storage storage;
    auto m = shownModel(storage);
    for (int i = 0; i < 51; ++i)
        m->changeCuts({"set " + std::to_string(i)});
    EXPECT_EQ(m->cutHistory.size(), OskelModel::undoLimit);
    for (int i = 0; i < 50; ++i)
        m->undoCuts();
    EXPECT_EQ(m->approvedCutIDs(), TextSet{"set 0"});
    m->undoCuts();
    EXPECT_EQ(m->approvedCutIDs(), TextSet{"set 0"});
}

// Suggestions 1–2 and 2–3 share an endpoint and come out as one closed range 1–3; they are set
// directly, with no transcript behind them.
TEST(TightenApprovals, TouchingApprovedCutsGiveOneRange) {
    Storage storage;
    auto m = storage.makeModel();
    const CutSuggestion a(CutKind::filler, 1, 2, "um"), b(CutKind::pause, 2, 3, "1.0 s pause");
    m->setCutSuggestions({a, b});
    m->changeCuts({a.id(), b.id()});
    EXPECT_EQ(m->approvedCuts(), (std::vector<ClosedRange>{{1, 3}}));
}

namespace {

// Three sentences, the middle one with the word the user replaces twice over.
Transcript disposedSample() {
    // Each word lasts 0.4 s and one starts every 0.5 s, so the 0.1 s gaps between them are short
    // and even.
    std::vector<TranscriptWord> words;
    double at = 0;
    for (const std::string& word : TranscriptCorrections::pieces(
             "It was made amiable. He was not a well-disposed young man, unless to be "
             "rather cold hearted is to be well-disposed. Thanks for listening.")) {
        words.emplace_back(word, at, at + 0.4, 0.9);
        at += 0.5;
    }
    return Transcript(std::move(words), "en_US");
}

// Returns the first sentence starting with the prefix; the result refers into the given vector, so
// that vector must outlive its use. Throws when none matches instead of returning something
// invalid.
const TranscriptSentence& sentenceStarting(const std::vector<TranscriptSentence>& sentences,
                                           std::string_view start) {
    const auto found = std::ranges::find_if(
        sentences, [&](const TranscriptSentence& s) { return s.text.starts_with(start); });
    if (found == sentences.end()) throw std::runtime_error("no such sentence");
    return *found;
}

} // namespace

// A sentence retyped, then a word replaced everywhere with "Also fix this in new transcripts" ticked, then
// Undo until nothing is left: each Undo takes back exactly one edit, the replace with the fix it remembered.
TEST(TranscriptEdits, UndoTakesBackAReplaceWithTheFixItRemembered) {
    const WordFix unrelated(Uuid::random(), "acme", "ACME");
    const std::string heard = disposedSample().text();
    Storage storage;
    auto m = shownModel(storage, disposedSample());
    m->setWordFixes({unrelated});
    m->refreshCorrectedTranscript();

    // Kept as a local copy, since middle refers into it and the shown transcript changes with the
    // correction.
    const auto sentences = m->transcript()->sentences();
    const TranscriptSentence& middle = sentenceStarting(sentences, "He was");
    // The times come from the shown sentence, so they match exactly, as correctSentence needs.
    m->correctSentence(middle.start, middle.end,
                       "He was not a well-disposed young man, unless to be rather cold-hearted is to be "
                       "well-disposed.");
    const std::string retyped =
        "It was made amiable. He was not a well-disposed young man, unless to be rather "
        "cold-hearted is to be well-disposed. Thanks for listening.";
    ASSERT_EQ(shownText(*m), retyped);

    // Two replacements, both inside the retyped sentence; the remembered fix joins the unrelated
    // one, making two.
    ASSERT_EQ(m->replaceWords("well-disposed", "ill-disposed", true), 2);
    const std::string replaced =
        "It was made amiable. He was not a ill-disposed young man, unless to be rather "
        "cold-hearted is to be ill-disposed. Thanks for listening.";
    EXPECT_EQ(shownText(*m), replaced);
    ASSERT_EQ(m->wordFixes().size(), 2u);
    // Made again, as when the cleaned sound's transcript comes: the remembered fix now changes the words
    // the sentence was retyped on, and the sentence still applies, as does the replace the fix repeats.
    m->setRecognizedTranscript(disposedSample());
    m->refreshCorrectedTranscript();
    EXPECT_EQ(shownText(*m), replaced);
    EXPECT_TRUE(m->unappliedCorrections().empty());

    // The first undo takes back only the replace, and with it the fix it added, in the model and
    // in the store alike.
    m->undoCorrection();
    EXPECT_EQ(shownText(*m), retyped);
    EXPECT_EQ(m->wordFixes(), std::vector{unrelated});
    EXPECT_EQ(storedFixes(*storage.defaults), std::vector{unrelated});
    EXPECT_EQ(m->corrections().size(), 1u);
    EXPECT_TRUE(m->unappliedCorrections().empty());

    // The second undo removes the sentence correction; the unrelated fix stays, since no edit
    // added it.
    m->undoCorrection();
    EXPECT_EQ(shownText(*m), heard);
    EXPECT_TRUE(m->corrections().empty());
    EXPECT_TRUE(m->correctionHistory.empty()); // the Undo button greys now
    EXPECT_EQ(m->wordFixes(), std::vector{unrelated});
}

// A fix for the same words the user had before the replace is theirs: Undo puts it back as it was.
TEST(TranscriptEdits, UndoKeepsAFixTheUserHadBefore) {
    // Each case keeps an existing fix for the same words from applying, so the replace finds two
    // words and remembers a new fix in its place; undo must restore the list exactly, order
    // included.
    const WordFix same(Uuid::random(), "well-disposed", "ill-disposed");
    const WordFix unrelated(Uuid::random(), "acme", "ACME");
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> notApplying; // how the fix comes not to apply to these words
    };
    const Case cases[] = {
        {"fixes switched off", [](OskelModel& m) { m.setFixesNewTranscripts(false); }},
        {"the transcript restored to its words", [](OskelModel& m) { m.restoreOriginalTranscript(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage storage;
        auto m = shownModel(storage, disposedSample());
        m->setWordFixes({unrelated, same});
        m->refreshCorrectedTranscript();
        c.notApplying(*m);
        m->refreshCorrectedTranscript();
        ASSERT_EQ(m->replaceWords("well-disposed", "ill-disposed", true), 2);
        ASSERT_EQ(m->wordFixes().size(), 2u);
        // The new fix has a fresh id, so the old one was displaced, not reused.
        EXPECT_NE(m->wordFixes()[0].id, same.id);

        m->undoCorrection();
        EXPECT_EQ(m->wordFixes(), (std::vector{unrelated, same}));
        EXPECT_EQ(storedFixes(*storage.defaults), (std::vector{unrelated, same}));
    }

    // The list changed otherwise meanwhile: only the replace's fix goes, and the one it displaced comes back.
    Storage storage;
    auto m = shownModel(storage, disposedSample());
    m->setWordFixes({same});
    m->setFixesNewTranscripts(false);
    m->refreshCorrectedTranscript();
    ASSERT_EQ(m->replaceWords("well-disposed", "ill-disposed", true), 2);
    // A fix added in front after the replace; undo removes only the replace's fix and puts the
    // displaced one back, giving {unrelated, same}.
    m->setWordFixes(WordFix::adding(unrelated, m->wordFixes()));
    m->undoCorrection();
    EXPECT_EQ(m->wordFixes(), (std::vector{unrelated, same}));
    // A fix forgotten since is not brought back by an Undo.
    ASSERT_EQ(m->replaceWords("well-disposed", "ill-disposed", true), 2);
    // With the replace's fix removed before the undo, neither it nor the fix it displaced comes
    // back, leaving {unrelated}.
    m->removeWordFix(m->wordFixes()[0].id);
    m->undoCorrection();
    EXPECT_EQ(m->wordFixes(), std::vector{unrelated});
}
