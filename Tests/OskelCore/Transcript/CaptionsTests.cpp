/*
 * Tests how Captions groups a Transcript's timed words into caption cues, stamps times, writes
 * cues as SubRip and WebVTT text, and splits words into paragraphs for plain text and markdown.
 * The helpers spaced and cueTexts build timed transcripts and reduce the resulting cues to their
 * texts, and subRipTexts splits a SubRip text back into cue texts the way a strict reader would.
 * Several tests write the files into a temporary directory and read them back with ffprobe, ffmpeg
 * or python3-webvtt, and skip those checks when a tool is absent.
 */
#include "TestSupport.hpp"
#include "Transcript/Captions.hpp"
#include "Transcript/TranscriptCorrections.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

using namespace oskel;

namespace {

// Words laid out one after another: each is `length` long and follows the previous end after `gap`.
Transcript spaced(std::initializer_list<std::pair<const char*, double>> wordsAndGaps, double length = 0.3) {
    std::vector<TranscriptWord> words;
    double t = 0;
    for (const auto& [text, gap] : wordsAndGaps) {
        // The gap comes before each word, so the first entry's gap offsets the first start. With
        // the default length, {{"a", 0}, {"b", 0.1}} gives a at 0–0.3 and b at 0.4–0.7.
        t += gap;
        words.emplace_back(text, t, t + length);
        t += length;
    }
    return Transcript(std::move(words), "en-US");
}

// Drops the cue times so that row tables compare only each cue's text, in the order Captions::cues
// returns them.
std::vector<std::string> cueTexts(const Transcript& transcript) {
    std::vector<std::string> out;
    for (const auto& cue : Captions::cues(transcript))
        out.push_back(cue.text);
    return out;
}

using Texts = std::vector<std::string>;

} // namespace

// Even with no words, vtt still writes its header and a blank line, plainText writes one newline
// and markdown writes the title heading, while srt, cues and paragraphs stay empty.
TEST(Captions, EmptyTranscriptGivesEmptyTexts) {
    const Transcript empty;
    EXPECT_TRUE(Captions::cues(empty).empty());
    EXPECT_EQ(Captions::srt({}), "");
    EXPECT_EQ(Captions::vtt({}), "WEBVTT\n\n");
    EXPECT_EQ(Captions::plainText(empty), "\n");
    EXPECT_EQ(Captions::markdown(empty, "Notes"), "# Notes\n");
    EXPECT_TRUE(Captions::paragraphs(empty).empty());
}

TEST(Captions, CuesBreakAtPausesLengthDurationAndSentenceEnds) {
    struct Row {
        const char* what;
        Transcript transcript;
        Texts cues;
    };
    // A pause is measured from one word's end to the next word's start: 1.0 to 1.8 is 0.8 s and
    // breaks, 1.0 to 1.79 does not. The 42-character rows count 10+1+10+1+10+1+9 = 42, so adding "
    // x" breaks. A comma-only word attaches without a space and still fits. Ten
    // e-plus-combining-accent pairs count as ten characters. With length 0.6 and gaps 0.5, f runs
    // 5.5–6.1 and ends past 6 s from the cue start at 0.
    const Row rows[] = {
        {"a pause of 0.8 s breaks", Transcript({{"one", 0.5, 1.0}, {"two", 1.8, 2.0}}, ""), {"one", "two"}},
        {"a pause of 0.79 s does not", Transcript({{"one", 0.5, 1.0}, {"two", 1.79, 2.0}}, ""), {"one two"}},
        {"more than 42 characters breaks",
         spaced(
             {{"abcdefghij", 0}, {"abcdefghij", 0.1}, {"abcdefghij", 0.1}, {"abcdefghi", 0.1}, {"x", 0.1}}),
         {"abcdefghij abcdefghij abcdefghij abcdefghi", "x"}},
        {"42 characters fit",
         spaced({{"abcdefghij", 0}, {"abcdefghij", 0.1}, {"abcdefghij", 0.1}, {"abcdefgh", 0.1}, {",", 0.1}}),
         {"abcdefghij abcdefghij abcdefghij abcdefgh,"}},
        {"characters are what the reader sees",
         spaced({{"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 0},
                 {"abcdefghij", 0.1},
                 {"abcdefghij", 0.1},
                 {"abcdefghi", 0.1}}),
         {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301 abcdefghij abcdefghij "
          "abcdefghi"}},
        {"a word ending past 6 s breaks",
         spaced({{"a", 0}, {"b", 0.5}, {"c", 0.5}, {"d", 0.5}, {"e", 0.5}, {"f", 0.5}}, 0.6),
         {"a b c d e", "f"}},
        {"after a full stop only past 21 characters",
         spaced(
             {{"Short.", 0}, {"Then", 0.1}, {"more", 0.1}, {"words.", 0.1}, {"Another", 0.1}, {"one", 0.1}}),
         {"Short. Then more words.", "Another one"}},
        {"a question, an ellipsis and an exclamation break too",
         spaced({{"Is", 0},
                 {"this", 0.1},
                 {"working", 0.1},
                 {"now?", 0.1},
                 {"Yes\u2026", 0.1},
                 {"indeed", 0.1},
                 {"it", 0.1},
                 {"really", 0.1},
                 {"is!", 0.1},
                 {"Good", 0.1}}),
         {"Is this working now?", "Yes\u2026 indeed it really is!", "Good"}},
        {"a comma does not",
         spaced({{"Well,", 0},
                 {"I", 0.1},
                 {"think,", 0.1},
                 {"probably,", 0.1},
                 {"that", 0.1},
                 {"it", 0.1},
                 {"works", 0.1}}),
         {"Well, I think, probably, that it works"}},
        {"one long word stays whole",
         spaced({{"Pneumonoultramicroscopicsilicovolcanoconiosis-like", 0}, {"ok", 0.1}}),
         {"Pneumonoultramicroscopicsilicovolcanoconiosis-like", "ok"}},
        {"blank words make no cue", Transcript({{"  ", 0, 0.5}, {"", 2, 2.5}, {"hi", 4, 4.5}}, ""), {"hi"}},
    };
    // row.what names the failing row, because EXPECT_EQ keeps going after a mismatch.
    for (const auto& row : rows)
        EXPECT_EQ(cueTexts(row.transcript), row.cues) << row.what;

    // A cue spans its first word's start to its last word's end.
    auto cues = Captions::cues(Transcript({{"Hello", 0.5, 0.9}, {"there", 1.0, 2.4}, {"later", 5, 6.5}}, ""));
    // "later" follows a 2.6 s pause, so it starts its own cue. Both cues already last at least a
    // second, so their ends are the last words' ends.
    EXPECT_EQ(cues, (std::vector<CaptionCue>{{0.5, 2.4, "Hello there"}, {5, 6.5, "later"}}));
}

TEST(Captions, ShortCuesLastASecondUnlessTheNextCueStartsSooner) {
    struct Row {
        const char* what;
        std::vector<TranscriptWord> words;
        std::vector<double> ends;
    };
    // A cue under a second is stretched to start + 1 s but no further than the next cue's start,
    // and it is never cut below its last word's end. Hi. 2.0–2.3 therefore ends at 2.6, the next
    // start. A first cue ending at 2.7, after a next start of 2.5, keeps 2.7. Each last cue ends
    // at start + 1, e.g. 2.6 → 3.6 and 2.5 → 3.5.
    const Row rows[] = {
        {"alone", {{"hi", 2.0, 2.3}}, {3.0}},
        {"next cue later", {{"hi", 2.0, 2.3}, {"there", 3.5, 4.8}}, {3.0, 4.8}},
        {"next cue sooner", {{"Hi.", 2.0, 2.3}, {"Sentence-ending-words", 2.6, 3.3}}, {2.6, 3.6}},
        {"already past the next start",
         {{"Done here now.", 2.0, 2.7}, {"Next sentence starts", 2.5, 3.0}},
         {2.7, 3.5}},
        {"long enough", {{"long", 2.0, 3.5}}, {3.5}},
    };
    for (const auto& row : rows) {
        std::vector<double> ends;
        for (const auto& cue : Captions::cues(Transcript(row.words, "")))
            ends.push_back(cue.end);
        ASSERT_EQ(ends.size(), row.ends.size()) << row.what;
        for (std::size_t i = 0; i < ends.size(); ++i)
            EXPECT_DOUBLE_EQ(ends[i], row.ends[i]) << row.what;
    }
}

TEST(Captions, StampsAreHoursMinutesSecondsAndMilliseconds) {
    struct Row {
        double seconds;
        const char* separator;
        const char* text;
    };
    // 3725.5 s is 1 h 2 min 5.5 s. Negative and NaN inputs give zero. 0.0005 rounds up to 1 ms and
    // 0.0004 rounds down. Hours do not wrap at 100. 59.9995 rounds to 60000 ms and carries into
    // the minutes. An empty separator joins seconds and milliseconds directly.
    const Row rows[] = {
        {3725.5, ",", "01:02:05,500"},
        {-1, ".", "00:00:00.000"},
        {0.0005, ",", "00:00:00,001"},
        {0.0004, ",", "00:00:00,000"},
        {360000, ",", "100:00:00,000"},
        {59.9995, ".", "00:01:00.000"},
        {std::numeric_limits<double>::quiet_NaN(), ",", "00:00:00,000"},
        {1.234, "", "00:00:01234"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Captions::stamp(row.seconds, row.separator), row.text) << row.seconds;
    EXPECT_FALSE(Captions::stamp(std::numeric_limits<double>::infinity(), ",").empty()); // no failure
}

TEST(Captions, SubRipAndWebVTTTexts) {
    // SubRip numbers its blocks from 1 and uses a comma before the milliseconds, while WebVTT has
    // a header, no numbers and a dot. Both separate blocks with a blank line and end with a single
    // newline.
    const std::vector<CaptionCue> cues{{0, 1, "Hi"}, {1.5, 2.5, "there"}};
    EXPECT_EQ(Captions::srt(cues),
              "1\n00:00:00,000 --> 00:00:01,000\nHi\n\n2\n00:00:01,500 --> 00:00:02,500\nthere\n");
    EXPECT_EQ(Captions::vtt(cues),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nHi\n\n00:00:01.500 --> 00:00:02.500\nthere\n");
}

TEST(Captions, ParagraphsBreakAtTwoSecondPausesForPlainTextAndMarkdown) {
    Transcript t({{"First", 1.0, 1.4},
                  {"part.", 1.5, 2.0},
                  {"Still", 3.9, 4.2},
                  {"first", 4.3, 5.0},
                  {"Second", 7.0, 7.5},
                  {"part", 7.6, 8.0},
                  {"Third", 3700, 3701}},
                 "en-US");
    // Paragraphs hold a half-open word range, start, end and text. "part." ends at 2.0 and "Still"
    // starts at 3.9, a 1.9 s pause that stays inside the paragraph. "first" ends at 5.0 and
    // "Second" starts at 7.0, which is exactly 2 s and breaks.
    const std::vector<TranscriptSentence> expected{{{0, 4}, 1.0, 5.0, "First part. Still first"},
                                                   {{4, 6}, 7.0, 8.0, "Second part"},
                                                   {{6, 7}, 3700, 3701, "Third"}};
    EXPECT_EQ(Captions::paragraphs(t), expected);
    EXPECT_EQ(Captions::plainText(t), "First part. Still first\n\nSecond part\n\nThird\n");
    // Markdown stamps drop the hour while it is zero, giving [0:01]. 3700 s is 1 h 1 min 40 s,
    // shown as [1:01:40].
    EXPECT_EQ(Captions::markdown(t, "Episode 4"), "# Episode 4\n\n**[0:01]** First part. Still "
                                                  "first\n\n**[0:07]** Second part\n\n**[1:01:40]** Third\n");
}

// A realistic transcript of a few hundred words with pauses, crossing the hour mark, read back by ffprobe and
// ffmpeg.
TEST(Captions, FilesAreReadBackByFFmpegWithTheSameCuesAndTimes) {
    if (!test::haveProgram("ffprobe") || !test::haveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const char* sentences[] = {
        "Welcome back to the show, everyone.",
        "Today we're talking about recording voices at home.",
        "The first thing I noticed was the room itself.",
        "Hard walls reflect everything, so it sounds hollow.",
        "A few blankets, a bookshelf, and suddenly it's much better!",
        "Is that enough?",
        "Not always\u2026 but it's a start.",
        "Next, let's talk about microphones and distance.",
        "Keep about a hand's width between your mouth and the microphone.",
        "Too close, and every breath is loud;",
        "too far, and the room comes back.",
        "Caf\u00E9 noise, fans, and traffic are the usual suspects.",
        "We measured 42% less hiss after cleaning it up.",
        "That's it for this part (more after the break).",
    };
    // A fixed seed makes every run build the same words and times.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> wordLength(0.12, 0.55), gap(0.02, 0.25);
    std::vector<TranscriptWord> words;
    double t = 3480.123; // crosses the hour during the recording
    int sentenceCount = 0;
    // Whole sentences are added, cycling through the list, until there are at least 320 words. The
    // last sentence can therefore push the count past 320.
    while (words.size() < 320) {
        const std::string sentence = sentences[sentenceCount % std::size(sentences)];
        // pieces splits a sentence into the words a transcript would hold. Each word gets a random
        // length and gap and a confidence of 0.9.
        for (auto piece : TranscriptCorrections::pieces(sentence)) {
            const double length = wordLength(random);
            words.emplace_back(piece, t, t + length, 0.9);
            t += length + gap(random);
        }
        ++sentenceCount;
        // Every fifth sentence adds a pause of more than 2 s. Any other third sentence adds 0.9 s,
        // which is past the 0.8 s cue break.
        if (sentenceCount % 5 == 0)
            t += 2.5; // a long pause: new paragraph
        else if (sentenceCount % 3 == 0)
            t += 0.9; // a breath: new cue
    }
    const Transcript transcript(words, "en-US");
    const auto cues = Captions::cues(transcript);
    // This guards that the pauses, lengths and sentence ends really produced many cues to compare.
    ASSERT_GT(cues.size(), 40u);

    test::TempDir dir;
    struct File {
        std::string name, text;
    };
    const File files[] = {{"captions.srt", Captions::srt(cues)}, {"captions.vtt", Captions::vtt(cues)}};
    for (const auto& file : files) {
        // Binary mode keeps the newlines exactly as the writers produced them.
        std::ofstream(dir / file.name, std::ios::binary) << file.text;
        auto probe = test::runCommand("ffprobe -v error -show_entries packet=pts,duration -of json '" +
                                      (dir / file.name).string() + "'");
        ASSERT_EQ(probe.status, 0) << file.name;
        auto packets = nlohmann::json::parse(probe.output).at("packets");
        ASSERT_EQ(packets.size(), cues.size()) << file.name;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            // Start and duration are compared in whole milliseconds, rounded from the cue times
            // the same way the stamps are.
            const auto start = std::llround(cues[i].start * 1000), end = std::llround(cues[i].end * 1000);
            ASSERT_EQ(packets[i].at("pts").get<long long>(), start) << file.name << " cue " << i;
            ASSERT_EQ(packets[i].at("duration").get<long long>(), end - start) << file.name << " cue " << i;
        }
    }
    // ffmpeg turns the WebVTT text into SubRip with the same numbers, stamps and texts as ours.
    auto converted =
        test::runCommand("ffmpeg -v error -i '" + (dir / "captions.vtt").string() + "' -f srt -");
    ASSERT_EQ(converted.status, 0);
    // ffmpeg's SubRip output ends with one more newline than ours.
    EXPECT_EQ(converted.output, Captions::srt(cues) + "\n");
}

// A user's word fixes may hold anything. WebVTT escapes what it would read as markup or a timing line;
// SubRip keeps the text as typed but for a space that keeps "-->" from standing in it. Both files are read
// back by tools that know the formats.
TEST(Captions, UserTextWithMarkupCharactersSurvivesBothFormats) {
    const std::vector<CaptionCue> cues{
        {0, 1, "R&D <3 \u2026 a-->b"}, {1.5, 2.5, "x > y & <b>not bold</b> &amp;"}, {3, 4, "plain"}};
    // &, < and > are escaped, including the & of an existing "&amp;", so a reader that unescapes
    // once gets back exactly the typed text. The arrow in "a-->b" becomes "--&gt;".
    EXPECT_EQ(Captions::vtt(cues),
              "WEBVTT\n\n"
              "00:00:00.000 --> 00:00:01.000\nR&amp;D &lt;3 \u2026 a--&gt;b\n\n"
              "00:00:01.500 --> 00:00:02.500\nx &gt; y &amp; &lt;b&gt;not bold&lt;/b&gt; "
              "&amp;amp;\n\n"
              "00:00:03.000 --> 00:00:04.000\nplain\n");
    // SubRip keeps every character but splits the arrow into "-- >".
    EXPECT_EQ(Captions::srt(cues), "1\n00:00:00,000 --> 00:00:01,000\nR&D <3 \u2026 a-- >b\n\n"
                                   "2\n00:00:01,500 --> 00:00:02,500\nx > y & <b>not bold</b> &amp;\n\n"
                                   "3\n00:00:03,000 --> 00:00:04,000\nplain\n");
    // Only the timing lines hold an arrow.
    const std::string vtt = Captions::vtt(cues);
    std::size_t arrows = 0;
    // Each search resumes three characters past the last match, so one arrow is never counted
    // twice.
    for (auto at = vtt.find("-->"); at != std::string::npos; at = vtt.find("-->", at + 3))
        ++arrows;
    EXPECT_EQ(arrows, cues.size());

    test::TempDir dir;
    const auto vttFile = dir / "hostile.vtt";
    std::ofstream(vttFile, std::ios::binary) << vtt;

    // ffmpeg reads the WebVTT file to our SubRip text, with the text after "<" intact. (SubRip has no
    // escapes: its readers take "<3 …" for the start of a tag, which is the format's limit, not ours.)
    if (test::haveProgram("ffmpeg") && test::haveProgram("ffprobe")) {
        auto probe =
            test::runCommand("ffprobe -v error -show_entries packet=pts -of json '" + vttFile.string() + "'");
        ASSERT_EQ(probe.status, 0);
        EXPECT_EQ(nlohmann::json::parse(probe.output).at("packets").size(), cues.size());
        auto converted = test::runCommand("ffmpeg -v error -i '" + vttFile.string() + "' -f srt -");
        ASSERT_EQ(converted.status, 0);
        std::string typed = Captions::srt(cues) + "\n";
        // ffmpeg decodes WebVTT's "&gt;" back to ">", so its SubRip text has the typed "a-->b"
        // rather than our "-- >".
        typed.replace(typed.find("a-- >b"), 6, "a-->b");
        EXPECT_EQ(converted.output, typed);
    }
    // python3-webvtt parses the file (it rejects a cue line holding "-->") and hands back the escaped text,
    // which unescapes to what the user typed.
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/webvtt"))
        GTEST_SKIP() << "python3-webvtt is not installed";
    // The script prints a JSON list of [start, end, unescaped text] for each cue. The times come
    // back as WebVTT stamps, so they are compared with stamp(..., ".").
    auto parsed = test::runCommand(
        "/usr/bin/python3 -c 'import html, json, sys, webvtt\n"
        "print(json.dumps([[c.start, c.end, html.unescape(c.text)] for c in webvtt.read(sys.argv[1])]))' '" +
        vttFile.string() + "'");
    ASSERT_EQ(parsed.status, 0);
    const auto read = nlohmann::json::parse(parsed.output);
    ASSERT_EQ(read.size(), cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(read[i][0], Captions::stamp(cues[i].start, ".")) << i;
        EXPECT_EQ(read[i][1], Captions::stamp(cues[i].end, ".")) << i;
        EXPECT_EQ(read[i][2], cues[i].text) << i;
    }
}

// The cues' texts in a SubRip text, block by block: number, timing line, then the text's lines joined by
// "\n". What a reader that trusts the blank lines and timing lines would find.
std::vector<std::string> subRipTexts(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::vector<std::string> block;
    // A block counts as a cue only if its second line holds " --> ". The lines after that are its
    // text, and the first line, the number, is not checked.
    auto close = [&] {
        if (block.size() >= 2 && block[1].find(" --> ") != std::string::npos) {
            std::string joined;
            for (std::size_t i = 2; i < block.size(); ++i)
                joined += (i > 2 ? "\n" : "") + block[i];
            out.push_back(joined);
        }
        block.clear();
    };
    for (std::string line; std::getline(in, line);) {
        // Stripping a trailing '\r' lets CRLF files split the same way as LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty())
            close();
        else
            block.push_back(line);
    }
    // This closes the last block, which has no blank line after it.
    close();
    return out;
}

// Cue texts come from words, fixes, Apertium and a language model, and may hold line breaks. Every one is
// written on one line with single spaces, and no text line of either file holds a timing arrow, so both
// files keep exactly their cues: ffprobe counts them and ffmpeg reads back each text.
TEST(Captions, LineBreaksInCueTextsNeverEndACueOrForgeOne) {
    struct Row {
        const char* what;
        std::string text, oneLine;
    };
    // Every kind of line break (LF, CRLF, bare CR, U+2028, U+2029, NEL, vertical tab, form feed)
    // and the tab become single spaces. Runs of spaces collapse, the ends are trimmed and any
    // "-->" is split as "-- >". Without this, the first row would end its cue and start a forged
    // one.
    const std::vector<Row> rows{
        {"forged SubRip cue", "Hello\n00:00:00,000 --> 99:59:59,999 INJECTED CUE\n\n3\nmore",
         "Hello 00:00:00,000 -- > 99:59:59,999 INJECTED CUE 3 more"},
        {"timing line alone", "00:00:00,000 --> 99:59:59,999 INJECTED",
         "00:00:00,000 -- > 99:59:59,999 INJECTED"},
        {"blank line in WebVTT", "first part\r\n\r\nNOTE second part", "first part NOTE second part"},
        {"bare carriage return", "one\rtwo", "one two"},
        {"Unicode breaks", "a\u2028b\u2029c\u0085d\v e\f\tf", "a b c d e f"},
        {"double spaces", "  Guten  Tag,   Welt ", "Guten Tag, Welt"},
    };
    std::vector<CaptionCue> cues;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(Captions::subRipCueText(rows[i].text), rows[i].oneLine) << rows[i].what;
        // Cues start 2 s apart and last 1.5 s, so none overlap and ffprobe should count one packet
        // for each row.
        cues.push_back({i * 2.0, i * 2.0 + 1.5, rows[i].text});
    }
    // Words carry their breaks into their cue as well.
    const Transcript words({{"first\nline", 0, 0.4}, {"and\u2028next", 0.5, 0.9}}, "en-US");
    EXPECT_EQ(cueTexts(words), (Texts{"first line and next"}));

    const std::string srt = Captions::srt(cues), vtt = Captions::vtt(cues);
    std::vector<std::string> oneLines;
    for (const auto& row : rows)
        oneLines.push_back(row.oneLine);
    // If a break had leaked through, subRipTexts would find more or different cues than rows.
    EXPECT_EQ(subRipTexts(srt), oneLines);
    if (!test::haveProgram("ffprobe") || !test::haveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    test::TempDir dir;
    for (const auto& [name, text] : {std::pair{"hostile.srt", srt}, std::pair{"hostile.vtt", vtt}}) {
        SCOPED_TRACE(name);
        const auto file = dir / name;
        std::ofstream(file, std::ios::binary) << text;
        const auto probe =
            test::runCommand("ffprobe -v error -show_entries packet=pts -of json " + test::quoted(file));
        ASSERT_EQ(probe.status, 0);
        EXPECT_EQ(nlohmann::json::parse(probe.output).at("packets").size(), rows.size());
        const auto read = test::runCommand("ffmpeg -nostdin -v error -i " + test::quoted(file) + " -f srt -");
        ASSERT_EQ(read.status, 0);
        // ffmpeg writes the arrow back as WebVTT's reader decoded it.
        std::vector<std::string> expected = oneLines;
        // In WebVTT the arrow is written as "--&gt;", which ffmpeg decodes to "-->", so the
        // expected .vtt texts drop the space.
        if (std::string(name).ends_with(".vtt"))
            for (auto& line : expected)
                for (auto at = line.find("-- >"); at != std::string::npos; at = line.find("-- >", at))
                    line.erase(at + 2, 1);
        EXPECT_EQ(subRipTexts(read.output), expected);
    }
}
