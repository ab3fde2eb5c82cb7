/*
 * Checks file-kind detection and export naming. kind() sorts a name into audio, video or other by
 * its last extension, in any letter case. suggestedName and suggestedVideoName add a mark to a
 * cleaned stem and keep the result within 255 bytes. uniqueURL asks a predicate supplied by the
 * caller whether each candidate is taken and counts up from 2. fileStem turns a free title into a
 * stem, or into nothing. One test writes real files into a temporary folder to confirm that every
 * result lands directly inside it and that no two results collide.
 */
#include "Files/Files.hpp"
#include "TestSupport.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <set>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

// Builds long names for the length limits; a count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

TEST(SupportedFiles, KindComesFromTheLastExtensionInAnyCase) {
    struct Row {
        std::string name;
        FileKind kind;
    };
    // A leading dot alone makes a hidden name with no extension, so ".wav" is other while "..wav"
    // is audio. Trailing blanks, a blank after the dot and an empty extension all give other.
    const Row rows[] = {
        {"Interview.MP3", FileKind::audio}, {"clip.M4V", FileKind::video},
        {"Talk.AIFC", FileKind::audio},     {"notes.txt", FileKind::other},
        {"README", FileKind::other},        {".wav", FileKind::other},
        {"take.wav.zip", FileKind::other},  {"take.zip.wav", FileKind::audio},
        {"a.b.c.flac", FileKind::audio},    {"x.wav ", FileKind::other},
        {"x. wav", FileKind::other},        {"x.", FileKind::other},
        {"..wav", FileKind::audio},         {"", FileKind::other},
        {"Ünïcode.Mov", FileKind::video},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SupportedFiles::kind(row.name), row.kind) << row.name;
    // Upper-cases each listed audio extension letter by letter, which only works for ASCII
    // letters.
    for (auto ext : SupportedFiles::audioExtensions) {
        std::string upper(ext);
        for (auto& c : upper)
            c = static_cast<char>(std::toupper(c));
        EXPECT_EQ(SupportedFiles::kind("a." + upper), FileKind::audio) << upper;
    }
    // Video extensions are checked only in the case they are listed in.
    for (auto ext : SupportedFiles::videoExtensions)
        EXPECT_EQ(SupportedFiles::kind("a." + std::string(ext)), FileKind::video) << ext;
}

TEST(ExportNaming, SuggestedNamesMarkTheStemOnce) {
    struct Row {
        std::string source, wav, video;
    };
    // The mark is not added twice. Blanks around the stem are trimmed, and an empty or dot-only
    // stem becomes "Recording". A video keeps .mov but otherwise becomes .mp4. For the length
    // rows, 242 + 9 for the mark + 4 for ".wav" is 255 bytes. For the three-byte character, 80 × 3
    // + 13 = 253 bytes, while 81 would need 256.
    const Row rows[] = {
        {"Interview.mp3", "Interview (Vantor).wav", "Interview (Vantor).mp4"},
        {"Interview (Vantor).wav", "Interview (Vantor).wav", "Interview (Vantor).mp4"},
        {"  Panel talk  .m4a", "Panel talk (Vantor).wav", "Panel talk (Vantor).mp4"},
        {"\tTabbed\t.wav", "Tabbed (Vantor).wav", "Tabbed (Vantor).mp4"},
        {"", "Recording (Vantor).wav", "Recording (Vantor).mp4"},
        {"   .mp3", "Recording (Vantor).wav", "Recording (Vantor).mp4"},
        // Never a hidden name.
        {".wav", "wav (Vantor).wav", "wav (Vantor).mp4"},
        {"..wav", "Recording (Vantor).wav", "Recording (Vantor).mp4"},
        {". .mov", "Recording (Vantor).wav", "Recording (Vantor).mov"},
        {"..hidden talk.m4a", "hidden talk (Vantor).wav", "hidden talk (Vantor).mp4"},
        // Within a file name's 255 bytes: the stem is shortened, never the mark or the extension.
        {repeat("x", 251) + ".wav", repeat("x", 242) + " (Vantor).wav", repeat("x", 242) + " (Vantor).mp4"},
        {repeat("\u97F3", 100) + ".mov", repeat("\u97F3", 80) + " (Vantor).wav",
         repeat("\u97F3", 80) + " (Vantor).mov"},
        {"a.b.c.flac", "a.b.c (Vantor).wav", "a.b.c (Vantor).mp4"},
        {"Talk(Vantor).wav", "Talk(Vantor) (Vantor).wav", "Talk(Vantor) (Vantor).mp4"},
        {"Clip.MOV", "Clip (Vantor).wav", "Clip (Vantor).mov"},
        {"Clip.m4v", "Clip (Vantor).wav", "Clip (Vantor).mp4"},
        {"Clip", "Clip (Vantor).wav", "Clip (Vantor).mp4"},
        {"Line\nbreak.mov", "Line\nbreak (Vantor).wav", "Line\nbreak (Vantor).mov"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ExportNaming::suggestedName(row.source), row.wav) << row.source;
        EXPECT_EQ(ExportNaming::suggestedVideoName(row.source), row.video) << row.source;
    }
    // The extension comes back lower-cased.
    EXPECT_EQ(ExportNaming::videoContainerExtension("x.mOv"), "mov");
    EXPECT_EQ(ExportNaming::videoContainerExtension(".mov"), "mp4"); // a hidden file has no extension
}

TEST(ExportNaming, UniqueURLCountsUpFromTwo) {
    const fs::path folder = "/exports";
    struct Row {
        std::string name;
        std::set<std::string> taken;
        std::string result;
        int calls;
    };
    // calls shows that the predicate runs once per candidate and stops at the first free one. The
    // number goes before the last extension. A name without an extension gets it at the end. A
    // number already in the name is not counted up but gets a second number.
    const Row rows[] = {
        {"A (Vantor).wav", {}, "A (Vantor).wav", 1},
        {"A (Vantor).wav", {"A (Vantor).wav", "A (Vantor) 2.wav"}, "A (Vantor) 3.wav", 3},
        {"Talk 2.wav", {"Talk 2.wav"}, "Talk 2 2.wav", 2},
        {"Notes", {"Notes", "Notes 2"}, "Notes 3", 3},
        {".wav (Vantor).wav", {".wav (Vantor).wav"}, ".wav (Vantor) 2.wav", 2},
        {"a.b.c (Vantor).wav", {"a.b.c (Vantor).wav"}, "a.b.c (Vantor) 2.wav", 2},
    };
    for (const auto& row : rows) {
        int calls = 0;
        auto url = ExportNaming::uniqueURL(folder, row.name, [&](const fs::path& p) {
            ++calls;
            // Every candidate must stay in the given folder.
            EXPECT_EQ(p.parent_path(), folder);
            return row.taken.count(p.filename().string()) > 0;
        });
        EXPECT_EQ(url, folder / row.result) << row.name;
        EXPECT_EQ(calls, row.calls) << row.name;
    }
}

TEST(ExportNaming, FileStemFromTitle) {
    struct Row {
        std::string title;
        std::optional<std::string> stem;
    };
    // Path separators, reserved punctuation, control characters and invalid UTF-8 bytes are
    // dropped. Runs of plain spaces collapse into one, and leading dots go. Nothing left means
    // nullopt. The result is cut at 80 characters, and then a trailing space is trimmed but a
    // trailing dot is kept.
    const Row rows[] = {
        {"  My: Talk?  ", "My Talk"},
        {"a   b", "a b"},
        {"...", std::nullopt},
        {"", std::nullopt},
        {"Part 1/2", "Part 12"},
        {"a\\b*c|d<e>f\"g%h", "abcdefgh"},
        {"../../etc/passwd", "etcpasswd"},
        {"..hidden", "hidden"},
        {" . / . ", std::nullopt},
        {"Line\nbreak\r\u2028here\u0085", "Linebreakhere"},
        {"Tab\tinside", "Tabinside"},                       // a tab is a control character
        {"No \u00A0 \u00A0 nbsp", "No \u00A0 \u00A0 nbsp"}, // only plain spaces collapse
        {"Zero\u200Bwidth\u200Djoin", "Zerowidthjoin"},     // Cf characters go
        {std::string("nul\0byte\x07", 10), "nulbyte"},
        {"Caf\u00E9 \u2014 \U0001F399\uFE0F Show", "Caf\u00E9 \u2014 \U0001F399\uFE0F Show"},
        {"\u00A0 Nbsp \u3000", "Nbsp"}, // Unicode space separators are trimmed
        {"bad \xFF\xFE bytes", "bad bytes"},
        {repeat("a", 100), repeat("a", 80)},
        {repeat("a", 79) + " tail", repeat("a", 79)}, // the 80th character is a space
        {repeat("a", 79) + ". tail", repeat("a", 79) + "."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ExportNaming::fileStem(row.title), row.stem) << row.title;
}

// Characters are counted as the user sees them, and a stem never grows past what a file name holds.
TEST(ExportNaming, FileStemOfLongWideText) {
    // One visible character made of two code points of 4 bytes each.
    const auto family = "\U0001F469\U0001F3FD"; // woman, skin tone: one character, 8 bytes
    // 'é' as e + combining accent is one character of 3 bytes.
    EXPECT_EQ(ExportNaming::fileStem(repeat("e\u0301", 50) + repeat("a", 50)),
              repeat("e\u0301", 50) + repeat("a", 30));
    // Stems are capped at 200 bytes: 66 × 3 = 198, while a 67th character would make 201.
    EXPECT_EQ(ExportNaming::fileStem(repeat("\u97F3", 100)), repeat("\u97F3", 66)); // 3 bytes each, ≤ 200
    // 25 × 8 = 200 bytes, and a character is never split to fill the rest.
    EXPECT_EQ(ExportNaming::fileStem(repeat(family, 100)), repeat(family, 25));     // whole characters only
    // 60 × 3 + 1 + 19 = 200 bytes and also 60 + 1 + 19 = 80 characters, so both limits cut at the
    // same place.
    EXPECT_EQ(ExportNaming::fileStem(repeat("\u97F3", 60) + repeat(" ", 1) + repeat("x", 60))->size(),
              180u + 1 + 19);
}

// Whatever the title or name, the export lands directly inside the chosen folder, and the file can be made.
TEST(ExportNaming, HostileTitlesAndNamesStayInsideTheFolder) {
    oskel::test::TempDir dir;
    const fs::path folder = dir / "exports";
    fs::create_directory(folder);
    // Separators, dot names, embedded NUL, shell text, control bytes, emoji sequences and names
    // far over 255 bytes, including one whose extension alone is too long.
    const std::string hostile[] = {
        "../../escape",
        "/etc/passwd",
        "..",
        ".",
        "",
        "a/../../b",
        "../",
        "\\..\\..\\x",
        std::string("x\0/y", 4),
        ".hidden",
        "....",
        "~/home",
        "$(rm -rf ~)",
        "\x01\x1F\x7F",
        "\U0001F600\U0001F469\u200D\U0001F467",
        repeat("\U0001F600", 300),
        repeat("long", 400),
        repeat("\u97F3", 200) + ".wav",
        "x." + repeat("e", 400),
    };
    std::set<fs::path> made;
    // Uses the real filesystem as the predicate and then creates the file, so a second call with
    // the same name must pick a different free name.
    auto place = [&](const std::string& name) {
        auto url = ExportNaming::uniqueURL(folder, name, [](const fs::path& p) { return fs::exists(p); });
        EXPECT_EQ(url.parent_path(), folder) << name;
        const auto file = url.filename().string();
        EXPECT_NE(file, ".");
        EXPECT_NE(file, "..");
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_LE(file.size(), 255u);
        std::ofstream(url) << "x";
        EXPECT_TRUE(fs::is_regular_file(url)) << name;
        // A path returned twice would mean uniqueURL handed out a name that was already taken.
        EXPECT_TRUE(made.insert(url).second) << "placed twice: " << url;
    };
    for (const auto& text : hostile) {
        SCOPED_TRACE(text);
        // A title becomes a stem, then the suggested name; a raw name goes in as it is.
        const auto stem = ExportNaming::fileStem(text);
        if (stem) {
            EXPECT_NE(stem->front(), '.');
            EXPECT_EQ(stem->find('/'), std::string::npos);
        }
        // An empty stem leaves only ".mp3", which suggestedName turns into the "Recording" name.
        place(ExportNaming::suggestedName(stem.value_or("") + ".mp3"));
        place(ExportNaming::suggestedVideoName(text));
        place(text);
        place(text); // taken now: numbered, still fitting
    }
    // The folder holds exactly the files placed, so no name created a subfolder or an extra file.
    std::size_t inFolder = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++inFolder;
    EXPECT_EQ(inFolder, made.size());
    // Only the exports folder sits in the temporary directory, so no name escaped upward.
    std::size_t inDir = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++inDir;
    EXPECT_EQ(inDir, 1u); // nothing beside the folder
}

TEST(ExportNaming, LongNamesAreShortenedBeforeNumberAndExtension) {
    // 100 × 3 + 9 for the mark + 4 for ".wav".
    const std::string name = repeat("\u97F3", 100) + " (Vantor).wav"; // 313 bytes
    std::set<std::string> taken;
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        auto url = ExportNaming::uniqueURL("/x", name,
                                           [&](const fs::path& p) { return taken.count(p.filename()) > 0; });
        files.push_back(url.filename());
        taken.insert(files.back());
    }
    // 80 × 3 + 9 + 4 ≤ 255 and 80 × 3 + 9 + 2 + 4 too: whole characters only, the mark kept.
    EXPECT_EQ(files[0], repeat("\u97F3", 80) + " (Vantor).wav");
    EXPECT_EQ(files[1], repeat("\u97F3", 80) + " (Vantor) 2.wav");
    EXPECT_EQ(files[2], repeat("\u97F3", 80) + " (Vantor) 3.wav");
    for (const auto& f : files)
        EXPECT_LE(f.size(), 255u);

    // A source name of 255 bytes, taken twice over: every output keeps the mark and its own number.
    const std::string source = repeat("x", 251) + ".wav";
    std::set<std::string> used{source};
    for (const char* expected : {" (Vantor).wav", " (Vantor) 2.wav", " (Vantor) 3.wav"}) {
        const auto url =
            ExportNaming::uniqueURL("/x", ExportNaming::suggestedName(source),
                                    [&](const fs::path& p) { return used.count(p.filename()) > 0; });
        const std::string file = url.filename();
        EXPECT_TRUE(file.ends_with(expected)) << file;
        EXPECT_LE(file.size(), 255u);
        used.insert(file);
    }
}
