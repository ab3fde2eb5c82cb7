/*
 * Runs VideoExporter end to end against real ffmpeg and ffprobe. Fixtures are made from lavfi
 * sources and exported with a cleaned sound track, with optional caption tracks and cuts. The
 * results are read back through ffprobe, framemd5 hashes of stored packets, decoded PCM and a
 * hand-written walk over the MP4 box tree. The pure helpers leadingSilence, keptPictureRanges and
 * sameFile are checked on values first. The VideoExport fixture skips when either tool is missing
 * and gives each test a fresh TempDir. Several tests also point TMPDIR at a folder of their own,
 * so any intermediate file left behind shows up as a non-empty directory.
 */
#include "Media/AtomicFile.hpp"
#include "Media/AudioFileLoader.hpp"
#include "Media/VideoExporter.hpp"
#include "TestSupport.hpp"
#include "TestValues.hpp"
#include "Transcript/CutList.hpp"
#include "Values/EngineError.hpp"

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <numeric>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <stop_token>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace oskel;
namespace fs = std::filesystem;

// libx265 3.5 leaks one block per encoder it opens (inside x265_encoder_open); only sanitizer builds look.
extern "C" const char* __lsan_default_suppressions() {
    // Each line of this string is one pattern; a "leak:" pattern with a library name drops any
    // leak report whose stack passes through that library.
    return "leak:libx265.so\n";
}

namespace {

using oskel::test::rate;

#if defined(__SANITIZE_THREAD__)
// Only used to skip the fork-and-kill half of the stopping test.
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif

using oskel::test::quoted;

// Stderr is merged into the captured output so that ffmpeg's error is printed on failure. A failed
// ASSERT here only leaves this helper, not the calling test.
void ffmpeg(const std::string& arguments) {
    auto result = test::runCommand("ffmpeg -nostdin -v error -y " + arguments + " 2>&1");
    ASSERT_EQ(result.status, 0) << arguments << "\n" << result.output;
}

// csv=p=0 drops the section names, so each stream or packet becomes one comma-separated line in
// ffprobe's own field order, for example "aac,audio,48000,1".
std::string probe(const fs::path& file, const std::string& arguments) {
    return test::runCommand("ffprobe -v error " + arguments + " -of csv=p=0 " + quoted(file)).output;
}

// Blank lines are dropped, which is why output that ends in an empty line, such as the rotation's,
// is compared raw instead.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) result.push_back(line);
    return result;
}

// The picture's stored packets: sizes, times and hashes, one line each.
std::vector<std::string> pictureHashes(const fs::path& file) {
    std::vector<std::string> result;
    // With -c copy, framemd5 hashes the stored packets without decoding, so equal lists mean the
    // picture was copied bit for bit. Lines starting with '#' are the header. line[0] is safe
    // because lines() drops empty lines.
    for (auto& line : lines(test::runCommand("ffmpeg -nostdin -v error -i " + quoted(file) +
                                             " -map 0:v:0 -c copy -f framemd5 -")
                                .output))
        if (line[0] != '#') result.push_back(line);
    return result;
}

// The first sound track, decoded to mono 48 kHz floats.
std::vector<float> decodedSound(const fs::path& file) {
    auto out = test::runCommand("ffmpeg -nostdin -v error -i " + quoted(file) +
                                " -map 0:a:0 -ac 1 -ar 48000 -f f32le -")
                   .output;
    // Integer division drops any trailing partial float; memcpy copies the bytes without
    // reinterpreting the string's storage.
    std::vector<float> samples(out.size() / sizeof(float));
    std::memcpy(samples.data(), out.data(), samples.size() * sizeof(float));
    return samples;
}

// Each track's handler type (the media's 'hdlr') and first sample entry ('stsd'), read from the file's boxes.
std::vector<std::pair<std::string, std::string>> trackKinds(const fs::path& file) {
    std::string bytes = test::readFile(file);
    // Reads `size` bytes big-endian: 00 00 00 18 gives 24.
    auto number = [&](std::size_t at, int size) {
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    std::vector<std::pair<std::string, std::string>> tracks;
    // The lambda is stored in a std::function so that it can call itself for nested boxes. It only
    // descends the moov, trak, mdia, minf, stbl chain that leads to hdlr and stsd.
    std::function<void(std::size_t, std::size_t, const std::string&)> walk = [&](std::size_t from,
                                                                                 std::size_t to,
                                                                                 const std::string& parent) {
        while (from + 8 <= to) {
            std::uint64_t size = number(from, 4);
            std::string type = bytes.substr(from + 4, 4);
            std::size_t header = 8;
            // A size of 1 means a 64-bit size follows the type; a size of 0 means the box runs to
            // the end of its parent.
            if (size == 1) {
                size = number(from + 8, 8);
                header = 16;
            } else if (size == 0) {
                size = to - from;
            }
            // A box claiming to be smaller than its own header, or to reach past its parent, ends
            // the walk at this level instead of reading out of range.
            if (size < header || from + size > to) return;
            std::size_t body = from + header;
            // A new track entry is opened before descending, so the hdlr and stsd found inside
            // attach to this track.
            if (type == "trak") tracks.emplace_back();
            if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl")
                walk(body, from + size, type);
            else if (type == "hdlr" && parent == "mdia" && !tracks.empty())
                tracks.back().first = bytes.substr(body + 8, 4); // after version, flags and a reserved word
            else if (type == "stsd" && !tracks.empty())
                tracks.back().second = bytes.substr(body + 12, 4); // after version, flags, count, entry size
            from += size;
        }
    };
    walk(0, bytes.size(), "");
    return tracks;
}

// One caption track read back as SubRip, without the style tags the decoder adds.
std::string subRip(const fs::path& file, int track) {
    auto text = test::runCommand("ffmpeg -nostdin -v error -i " + quoted(file) +
                                 " -map 0:s:" + std::to_string(track) + " -f srt -")
                    .output;
    // Each tag is erased through its closing '>'. The search resumes at the same index because the
    // text after it has shifted left.
    for (std::string tag : {"<font", "</font"}) {
        for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at))
            text.erase(at, text.find('>', at) + 1 - at);
    }
    return text;
}

// Cosine similarity over the common prefix: 1 for the same shape at any scale, and 0 when either
// side is silent.
double correlation(std::span<const float> a, std::span<const float> b) {
    std::size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// A voice-like test sound: two gliding harmonics under a syllable-rate envelope.
std::vector<float> testSound(double seconds) {
    // The pitch glides between 120 and 240 Hz at 0.7 Hz, and the phase is accumulated so the glide
    // stays continuous. The peak is at most 0.3 × (1 + 0.5 + 0.25) = 0.525.
    std::vector<float> s(static_cast<std::size_t>(seconds * rate));
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        double t = double(i) / rate;
        phase += 2 * M_PI * (180 + 60 * std::sin(2 * M_PI * 0.7 * t)) / rate;
        double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        s[i] = float(0.3 * envelope *
                     (std::sin(phase) + 0.5 * std::sin(3 * phase) + 0.25 * std::sin(7 * phase)));
    }
    return s;
}

// Gives the first track a 90° display matrix (this ffmpeg cannot write one from its command line).
void rotateFirstTrack(const fs::path& file) {
    // The first "tkhd" in the bytes is taken as the first track's header.
    std::string bytes = test::readFile(file);
    auto at = bytes.find("tkhd");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes[at + 4], 0); // version 0
    // The matrix is {a, b, u, c, d, v, x, y, w} with a to d and x, y in 16.16 fixed point and u,
    // v, w in 2.30. So b = 1.0, c = 0xFFFF0000 = −1.0 and w = 0x40000000 = 1.0, which ffprobe
    // reports as −90.
    const std::uint32_t matrix[9] = {0, 0x10000, 0, 0xFFFF0000u, 0, 0, 0, 0, 0x40000000};
    // In a version-0 tkhd, 40 bytes after the version byte come version and flags, the two times,
    // the track id, the reserved word, the duration, 8 reserved bytes, layer, group, volume and 2
    // reserved bytes; the matrix follows.
    std::size_t m = at + 4 + 40;
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 4; ++k)
            bytes[m + 4 * i + k] = char((matrix[i] >> (24 - 8 * k)) & 0xFF);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// soundOffset is where the cleaned sound starts on the picture's clock; rotated applies
// rotateFirstTrack after ffmpeg writes the file.
struct Fixture {
    const char* name;
    std::string make; // ffmpeg arguments before the output file
    const char* sourceName;
    const char* targetName;
    double soundOffset;
    bool rotated;
};

class VideoExport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("ffmpeg") || !test::haveProgram("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
    }
    test::TempDir dir;
};

// All sources last 2 s, so the sound made for a fixture is 2 s minus its offset.
const std::string picture = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 ";
const std::string tone = "-f lavfi -i sine=frequency=300:sample_rate=48000:duration=2 ";
const std::string h264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";

} // namespace

// The rate here is 48 kHz: 0.5 s is 24000 samples, 1/96000 s is exactly half a sample and rounds
// up to 1, and 0.00001 s is 0.48 samples, which gives 0. Negative and NaN offsets give no silence.
TEST(VideoExporterValues, LeadingSilenceRoundsHalvesAwayFromZero) {
    EXPECT_EQ(VideoExporter::leadingSilence(0.5), 24000u);
    EXPECT_EQ(VideoExporter::leadingSilence(1.0 / 96000), 1u);
    EXPECT_EQ(VideoExporter::leadingSilence(0.00001), 0u);
    EXPECT_EQ(VideoExporter::leadingSilence(-1), 0u);
    EXPECT_EQ(VideoExporter::leadingSilence(std::nan("")), 0u);
}

// The arguments are the picture's length, the sound's offset and the cuts on the sound's clock.
// The cuts are shifted by the offset, and the complement is returned with [0, offset] as its own
// range.
TEST(VideoExporterValues, KeptPictureRangesKeepTheLeadInAndShiftTheSoundsRanges) {
    using R = std::vector<ClosedRange>;
    EXPECT_EQ(VideoExporter::keptPictureRanges(10, 0, {{2, 3}}), (R{{0, 2}, {3, 10}}));
    // Offset 2 moves the cut 10–12 to 12–14 on the picture.
    EXPECT_EQ(VideoExporter::keptPictureRanges(60, 2, {{10, 12}}), (R{{0, 2}, {2, 12}, {14, 60}}));
    // The sound's ranges run past the picture: cut at its end, emptied ones left out.
    EXPECT_EQ(VideoExporter::keptPictureRanges(10, 2, {{5, 7.5}}), (R{{0, 2}, {2, 7}, {9.5, 10}}));
    // 1–8 shifts to 3–10, and the tail range that would start at 10 is empty, so it is left out.
    EXPECT_EQ(VideoExporter::keptPictureRanges(10, 2, {{1, 8}}), (R{{0, 2}, {2, 3}}));
    // An offset longer than the picture: the lead-in is all of it.
    EXPECT_EQ(VideoExporter::keptPictureRanges(5, 8, {{1, 2}}), (R{{0, 5}}));
    // With offset 0 there is no empty lead-in range, and a cut over the whole picture leaves
    // nothing.
    EXPECT_EQ(VideoExporter::keptPictureRanges(10, 0, {{0, 10}}), R{});
}

TEST_F(VideoExport, SameFileAsksTheFileSystemNotTheLetterCase) {
    auto source = dir / "Clip.mp4";
    std::ofstream(source) << "x";
    std::ofstream(dir / "CLIP.mp4") << "another file";
    fs::create_symlink(source, dir / "link.mp4");
    fs::create_hard_link(source, dir / "hard.mp4");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir.path(), dir / "here");
    struct Case {
        fs::path other;
        bool same;
    };
    const Case cases[] = {
        {source, true},
        {dir / "link.mp4", true},          // a symbolic link to it
        {dir / "hard.mp4", true},          // a second name of the same inode
        {dir / "here" / "Clip.mp4", true}, // through a linked folder
        {dir.path() / "sub" / ".." / "Clip.mp4", true},
        {dir.path() / "none" / ".." / "Clip.mp4", true}, // dot segments through a folder not there
        {dir / "clip.mp4", false},                       // another name here, even if not yet a file
        {dir / "CLIP.mp4", false},                       // an existing file differing only in case
        {dir / "Clip (Vantor).mp4", false},
    };
    // Both argument orders are checked, so the answer must not depend on which path is the source.
    for (const auto& c : cases) {
        EXPECT_EQ(VideoExporter::sameFile(source, c.other), c.same) << c.other;
        EXPECT_EQ(VideoExporter::sameFile(c.other, source), c.same) << c.other;
    }
    // Two paths that do not exist yet still compare equal once the linked folder is resolved.
    EXPECT_TRUE(VideoExporter::sameFile(dir / "new.mp4", dir / "here" / "new.mp4")); // neither exists yet
}

TEST_F(VideoExport, KeepsThePictureAsStoredAndPutsTheCleanedSoundAtItsOffset) {
    std::vector<Fixture> fixtures = {
        {"H.264 MP4 with sound", picture + tone + h264 + "-c:a aac -shortest", "in.mp4", "out.mp4", 0, false},
        {"rotated MOV with B-frames",
         picture + tone + "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest", "in.mov",
         "out.MOV", 0, true},
        {"sound starting late", picture + "-itsoffset 0.5 " + tone + h264 + "-c:a pcm_s16le", "late.mov",
         "late.m4v", 0.5, false},
        {"no sound", picture + h264, "silent.mp4", "silent.mov", 0, false},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        auto source = dir / f.sourceName;
        ffmpeg(f.make + " " + quoted(source));
        if (f.rotated) rotateFirstTrack(source);
        // Checks that the fixture really has the offset, so a later pass does not rest on a sound
        // that starts at zero.
        if (f.soundOffset > 0) { // the fixture really starts its sound late
            EXPECT_NEAR(std::stod(probe(source, "-select_streams a:0 -show_entries stream=start_time")),
                        f.soundOffset, 1e-3);
        }
        auto target = dir / f.targetName;
        auto cleaned = testSound(2.0 - f.soundOffset);
        std::vector<double> progress;
        // Empty captions and cuts mean the picture is copied, not re-encoded, which is what the
        // hash check below relies on.
        VideoExporter::exportVideo(source, cleaned, f.soundOffset, target, {}, {},
                                   [&](double p) { progress.push_back(p); });

        auto before = pictureHashes(source);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(pictureHashes(target), before);
        if (f.rotated) {
            EXPECT_EQ(probe(target, "-select_streams v:0 -show_entries stream_side_data=rotation"),
                      "-90\n\n");
        }

        auto streams =
            lines(probe(target, "-show_entries stream=codec_type,codec_name,sample_rate,channels"));
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[1], "aac,audio,48000,1");
        // The brand follows the target's extension whatever its letter case: "qt  " for .mov or
        // .MOV, "isom" otherwise.
        bool quickTime =
            fs::path(f.targetName).extension() == ".MOV" || fs::path(f.targetName).extension() == ".mov";
        EXPECT_EQ(probe(target, "-show_entries format_tags=major_brand"), quickTime ? "qt  \n" : "isom\n");

        // The expected track is the offset's silence followed by the cleaned sound: 24000 zeros
        // first for the 0.5 s fixture.
        std::vector<float> expected(VideoExporter::leadingSilence(f.soundOffset), 0.0f);
        expected.insert(expected.end(), cleaned.begin(), cleaned.end());
        auto sound = decodedSound(target);
        // The decoder reads the last AAC frame whole; the track's own duration is exact.
        EXPECT_GE(sound.size(), expected.size());
        // 1024 is the sample count of one AAC frame, the most the decoder can add past the track's
        // end.
        EXPECT_LE(sound.size(), expected.size() + 1024);
        EXPECT_NEAR(std::stod(probe(target, "-select_streams a:0 -show_entries stream=duration")),
                    double(expected.size()) / rate, 1e-3);
        EXPECT_GE(correlation(sound, expected), 0.99);
        // Nothing but AAC's own noise before the offset.
        float loudest = 0;
        // Stops 480 samples short of the offset to leave room for the encoder's smearing. With
        // offset 0 the bound expected.size() − cleaned.size() is 0, so nothing is checked. At 0.5
        // s the first 23520 samples are checked.
        for (std::size_t i = 0; i + 480 < expected.size() - cleaned.size() && i < sound.size(); ++i)
            loudest = std::max(loudest, std::abs(sound[i]));
        EXPECT_LT(loudest, 0.01f);

        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        // The last report must be exactly 1.0, not merely close to it.
        EXPECT_EQ(progress.back(), 1.0);
        EXPECT_GE(progress.front(), 0.0);
    }
}

TEST_F(VideoExport, CaptionTracksCarryTheirLanguagesTextsAndTimes) {
    auto source = dir / "in.mp4";
    ffmpeg(picture + h264 + quoted(source));
    // The export offset of 0.2 s is added to every cue time below.
    std::vector<CaptionTrack> captions = {
        {"de-DE", {{0.2, 0.9, "Guten Tag"}, {1.0, 1.5, "Grüße"}}},
        {"fr", {}}, // no cues: no track
        {"en-US", {{0.0, 1.2, "Hello"}}},
        {"tlh", {{0.5, 1.0, "Qapla'"}}}, // no code of its own
    };
    struct Case {
        const char* target;
        std::vector<std::string> languages;
    };
    // QuickTime targets use QuickTime codes and leave a tag with no code untagged; MP4 targets use
    // ISO codes and "und" for it. "fr" has no cues, so there are three subtitle tracks, not four.
    for (const Case& c :
         {Case{"captions.mov", {",ger", ",eng", ""}}, Case{"captions.mp4", {",deu", ",eng", ",und"}}}) {
        SCOPED_TRACE(c.target);
        auto target = dir / c.target;
        VideoExporter::exportVideo(source, testSound(1.8), 0.2, target, captions);
        // Subtitle tracks in both containers, not QuickTime Text.
        using Kinds = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(
            trackKinds(target),
            (Kinds{
                {"vide", "avc1"}, {"soun", "mp4a"}, {"sbtl", "tx3g"}, {"sbtl", "tx3g"}, {"sbtl", "tx3g"}}));
        // Five streams: picture, sound and the three caption tracks in the order given.
        auto streams = lines(probe(target, "-show_entries stream=codec_name:stream_tags=language"));
        ASSERT_EQ(streams.size(), 5u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(streams[2 + i], "mov_text" + c.languages[i]);

        // Cue times move by the sound's offset; every stretch between cues is an empty sample.
        auto german = subRip(target, 0);
        EXPECT_NE(german.find("00:00:00,400 --> 00:00:01,100\nGuten Tag\n"), std::string::npos) << german;
        EXPECT_NE(german.find("00:00:01,200 --> 00:00:01,700\nGrüße\n"), std::string::npos) << german;
        auto english = subRip(target, 1);
        EXPECT_NE(english.find("00:00:00,200 --> 00:00:01,400\nHello\n"), std::string::npos) << english;
        auto packets =
            lines(probe(target, "-select_streams s:0 -show_entries packet=pts_time,duration_time"));
        // Empty 0–0.4, "Guten Tag" 0.4–1.1, empty 1.1–1.2, "Grüße" 1.2–1.7, then empty up to 2.0,
        // where the 1.8 s sound placed at 0.2 ends.
        EXPECT_EQ(packets,
                  (std::vector<std::string>{"0.000000,0.400000", "0.400000,0.700000", "1.100000,0.100000",
                                            "1.200000,0.500000", "1.700000,0.300000"}));
    }
}

// A translated cue may hold line breaks and a forged timing line; the movie's caption track still holds
// exactly its cues, each on one line, as ffprobe and ffmpeg read them back.
TEST_F(VideoExport, CaptionTextsWithLineBreaksStayOneCueEach) {
    auto source = dir / "in.mp4";
    ffmpeg(picture + h264 + quoted(source));
    const std::vector<CaptionTrack> captions = {{"de",
                                                 {{0.1, 0.5, "Hallo\n00:00:00,000 --> 99:59:59,999 INJECTED"},
                                                  {0.6, 1.0, "eins\r\n\r\nzwei"},
                                                  {1.1, 1.5, "a\u2028b  c"}}}};
    auto target = dir / "captions.mp4";
    VideoExporter::exportVideo(source, testSound(1.8), 0.0, target, captions);
    // Three samples with text (an empty sample is its two length bytes alone).
    std::size_t withText = 0;
    // Size 2 is an empty sample, so anything larger holds text.
    for (const auto& size : lines(probe(target, "-select_streams s:0 -show_entries packet=size")))
        withText += std::stoi(size) > 2;
    EXPECT_EQ(withText, 3u);
    std::vector<std::string> texts;
    // Drops the SubRip timing lines and the all-digit index lines, leaving only cue text.
    for (const auto& line : lines(subRip(target, 0)))
        if (line.find(" --> ") == std::string::npos &&
            line.find_first_not_of("0123456789") != std::string::npos)
            texts.push_back(line);
    // CR, LF and the U+2028 line separator each become one space and runs of spaces collapse.
    // "-->" gets a space inside it, so no line of text reads as a timing line.
    EXPECT_EQ(texts, (std::vector<std::string>{"Hallo 00:00:00,000 -- > 99:59:59,999 INJECTED", "eins zwei",
                                               "a b c"}));
}

TEST_F(VideoExport, CutsShortenThePictureAndKeepFlashesOnTheirBeeps) {
    // A flash frame every second at 0.5 s, 1.5 s...; the sound starts 0.3 s in and beeps with each flash.
    const double offset = 0.3;
    // The track covers 3.7 s of sound, from the offset to the picture's 4 s end. Each beep is a
    // 1000 Hz tone lasting rate/25 samples, one 40 ms frame at 25 fps.
    std::vector<float> uncut(static_cast<std::size_t>((4 - offset) * rate));
    for (double beep : {0.5, 1.5, 2.5, 3.5})
        for (int i = 0; i < rate / 25; ++i)
            uncut[std::size_t((beep - offset) * rate) + i] =
                float(0.5 * std::sin(2 * M_PI * 1000 * i / rate));
    // Sound times off the frame grid; the second cut takes the flash and beep at 1.5 s away.
    std::vector<ClosedRange> cuts = {{1.71, 1.83}, {0.55, 0.93}, {1.12, 1.31}};
    auto cleaned = CutList::apply(uncut, rate, cuts);
    // 4 − 0.69 = 3.31 s of picture and movie are expected.
    const double kept = 4 - 0.38 - 0.19 - 0.12;

    struct Case {
        const char* source;
        std::string encode;
        const char* codec;
        bool rotated;
    };
    std::vector<Case> cases = {
        {"flash.mp4", h264, "h264,avc1", true},
        {"flash-hevc.mov", "-c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 ",
         "hevc,hvc1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto source = dir / c.source;
        // A frame is white when mod(t + 0.5, 1) < 0.039, which is only the frame starting at 0.5,
        // 1.5, 2.5 and 3.5 s.
        ffmpeg("-f lavfi -i color=c=black:s=320x240:r=25:d=4 -vf "
               "\"drawbox=x=0:y=0:w=320:h=240:color=white:t=fill:enable='lt(mod(t+0.5\\,1)\\,0.039)'\" " +
               c.encode + quoted(source));
        if (c.rotated) rotateFirstTrack(source);
        test::TempDir temporary;
        // Any shortened intermediate lands in this folder, which must be empty again afterwards.
        test::ScopedEnv tmp("TMPDIR", temporary.path().c_str());
        auto target = dir / "cut.mov";
        std::vector<double> progress;
        VideoExporter::exportVideo(source, cleaned, offset, target, {}, cuts,
                                   [&](double p) { progress.push_back(p); });

        auto codec =
            lines(probe(target, "-select_streams v:0 -show_entries stream=codec_name,codec_tag_string"));
        ASSERT_FALSE(codec.empty());
        // Cut pictures are re-encoded with the source's codec and tag, checked by prefix of
        // "codec,tag".
        EXPECT_EQ(codec[0].substr(0, std::strlen(c.codec)), c.codec);
        if (c.rotated) {
            EXPECT_EQ(probe(target, "-select_streams v:0 -show_entries stream_side_data=rotation"),
                      "-90\n\n");
        }
        // 0.04 s is one frame at 25 fps.
        EXPECT_NEAR(std::stod(probe(target, "-select_streams v:0 -show_entries stream=duration")), kept,
                    0.04);
        EXPECT_NEAR(std::stod(probe(target, "-show_entries format=duration")), kept, 0.04);

        std::vector<double> flashes;
        // signalstats reports each frame's average luma; on a black and white source anything
        // above 128 is a flash frame.
        for (auto& line : lines(test::runCommand("ffprobe -v error -f lavfi -i \"movie=" + target.string() +
                                                 ",signalstats\" -show_entries frame=pts_time:frame_tags="
                                                 "lavfi.signalstats.YAVG -of csv=p=0")
                                    .output)) {
            double time = std::stod(line.substr(0, line.find(',')));
            double luma = std::stod(line.substr(line.find(',') + 1));
            if (luma > 128) flashes.push_back(time);
        }
        std::vector<double> beeps;
        auto sound = decodedSound(target);
        // quiet starts at rate, so the first loud sample opens a beep. A new beep needs more than
        // 0.1 s under 0.2 first, so one 40 ms tone counts once.
        for (std::size_t i = 0, quiet = rate; i < sound.size(); ++i, ++quiet) {
            if (std::abs(sound[i]) < 0.2f) continue;
            if (quiet > rate / 10) beeps.push_back(double(i) / rate);
            quiet = 0;
        }
        ASSERT_EQ(flashes.size(), 3u);
        ASSERT_EQ(beeps.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(flashes[i], beeps[i], 0.04) << i;
        EXPECT_NEAR(beeps[0], 0.5, 0.002); // the lead-in before the sound is kept
        // The beep at 3.5 s comes after all three cuts, so it moves back by 0.69 s to 2.81 s.
        EXPECT_NEAR(beeps[2], 3.5 - 0.69, 0.002);

        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 1.0);
        // More than ten reports at or below 0.6 show that the re-encode reports progress as it
        // goes, not only when it ends.
        auto shortening = std::count_if(progress.begin(), progress.end(), [](double p) { return p <= 0.6; });
        EXPECT_GT(shortening, 10);
        EXPECT_TRUE(fs::is_empty(temporary.path())); // the shortened picture is gone
    }
}

TEST_F(VideoExport, CutPicturesAre8Bit420AtTheSourcesFrameRate) {
    struct Case {
        const char* source;
        std::string encode;
        const char* codec; // of the cut movie
        const char* profile;
        const char* size; // of the cut movie: an odd source loses its last row and column
    };
    // An odd 161x121 source becomes 160x120, and MJPEG, 4:2:2 and 10-bit sources all come out
    // 8-bit 4:2:0.
    const Case cases[] = {
        {"mjpeg444.mov", "-s 161x121 -r 30 -c:v mjpeg -pix_fmt yuvj444p -q:v 3 ", "h264", "High", "160,120"},
        {"h264-422.mov", "-s 160x120 -r 25 -c:v libx264 -preset ultrafast -pix_fmt yuv422p ", "h264", "High",
         "160,120"},
        {"hevc-10bit.mp4",
         "-s 160x120 -r 24 -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=error "
         "-tag:v hvc1 ",
         "hevc", "Main", "160,120"},
    };
    const std::vector<ClosedRange> cuts = {{0.52, 0.61}, {1.13, 1.29}}; // off every frame grid
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto source = dir / c.source;
        // ffmpeg resamples the 60 fps source to each case's -r, so the cases run at 30, 25 and 24
        // fps.
        ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=60:duration=2 " + c.encode + quoted(source));
        auto rate = probe(source, "-select_streams v:0 -show_entries stream=r_frame_rate,avg_frame_rate");
        // Both cuts remove 0.09 + 0.16 = 0.25 s from the source's length.
        double kept = std::stod(probe(source, "-show_entries format=duration")) - 0.09 - 0.16;

        // Copied pictures stay exactly as stored.
        auto copied = dir / "copied.mov";
        VideoExporter::exportVideo(source, testSound(2), 0, copied);
        auto hashes = pictureHashes(source);
        ASSERT_FALSE(hashes.empty());
        EXPECT_EQ(pictureHashes(copied), hashes);

        // Re-made pictures: what every player decodes, at the source's constant rate.
        auto cut = dir / "cut.mov";
        // The same cuts are applied to the sound at 48 kHz, so sound and picture lose the same
        // stretches.
        VideoExporter::exportVideo(source, CutList::apply(testSound(2), 48000, cuts), 0, cut, {}, cuts);
        EXPECT_EQ(probe(cut, "-select_streams v:0 -show_entries stream=codec_name,profile,pix_fmt"),
                  std::string(c.codec) + "," + c.profile + ",yuv420p\n");
        EXPECT_EQ(probe(cut, "-select_streams v:0 -show_entries stream=width,height"),
                  std::string(c.size) + "\n");
        EXPECT_EQ(probe(cut, "-select_streams v:0 -show_entries stream=r_frame_rate,avg_frame_rate"), rate);
        auto durations = lines(probe(cut, "-select_streams v:0 -show_entries packet=duration"));
        ASSERT_FALSE(durations.empty());
        // One distinct packet duration means a constant frame rate.
        EXPECT_EQ(std::set<std::string>(durations.begin(), durations.end()).size(), 1u)
            << "variable frame rate";
        EXPECT_NEAR(std::stod(probe(cut, "-select_streams v:0 -show_entries stream=duration")), kept, 0.05);
    }
}

TEST_F(VideoExport, StoppedOrKilledExportsLeaveNoTemporaryFileInTheUsersFolder) {
    auto source = dir / "in.mp4";
    ffmpeg(picture + tone + h264 + "-c:a aac -shortest " + quoted(source));
    auto target = dir / "out.mp4";
    auto onlyTheSource = [&] {
        std::vector<std::string> left;
        for (auto& entry : fs::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"in.mp4"});
    };
    struct Case {
        const char* what;
        std::vector<ClosedRange> cuts;
        double at; // progress at which the export is stopped or killed
    };
    // `at` is the progress value at which the callback stops the export or freezes the child.
    const Case cases[] = {
        {"copying the picture", {}, 0.5},
        {"shortening the picture", {{0.5, 0.7}}, 0.3},
        {"writing the shortened movie", {{0.5, 0.7}}, 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir temporary;
        test::ScopedEnv tmp("TMPDIR", temporary.path().c_str());
        {
            std::stop_source stop;
            std::vector<double> progress;
            // The stop is requested from inside the progress callback, so the exporter must check
            // the token after a report and throw Cancelled.
            EXPECT_THROW(VideoExporter::exportVideo(
                             source, testSound(2), 0, target, {}, c.cuts,
                             [&](double p) {
                                 progress.push_back(p);
                                 if (p >= c.at) stop.request_stop();
                             },
                             stop.get_token()),
                         Cancelled);
            ASSERT_FALSE(progress.empty());
            // Progress must stay below at + 0.1, capped at 1.0, which bounds how much work runs
            // after the request.
            EXPECT_LT(progress.back(), std::min(c.at + 0.1, 1.0)); // it stopped soon after
            onlyTheSource();
            EXPECT_TRUE(fs::is_empty(temporary.path())); // no shortened picture left either
        }
        // ThreadSanitizer stops a child that starts threads after a fork; the encoders do.
        if (!underThreadSanitizer) {
            // The child reports through the pipe when it reaches `at` and then pauses for ever, so
            // the parent kills it mid-export at a known point.
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(ready[0]);
                try {
                    VideoExporter::exportVideo(source, testSound(2), 0, target, {}, c.cuts, [&](double p) {
                        if (p < c.at) return;
                        char signal = 1;
                        // Exit codes 2 and 3 both mean no SIGKILL ended the child, which the
                        // WIFSIGNALED check then reports.
                        if (::write(ready[1], &signal, 1) != 1) ::_exit(2);
                        for (;;)
                            ::pause();
                    });
                } catch (...) {
                }
                ::_exit(3);
            }
            ::close(ready[1]);
            char signal = 0;
            // Bounded wait: a child stuck on a lock another thread held at the fork must not hang the suite.
            pollfd waiting{ready[0], POLLIN, 0};
            // Waits 120 s at most for the child's byte.
            EXPECT_EQ(::poll(&waiting, 1, 120000), 1);
            if (waiting.revents & POLLIN) {
                EXPECT_EQ(::read(ready[0], &signal, 1), 1);
            }
            ::close(ready[0]);
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status));
            // The movie being written had no name yet (a file system without unnamed files would leave
            // ".out.mp4.<uuid>.tmp"); only a shortened picture in the temporary folder can outlive a kill.
            onlyTheSource();
        }
    }
}

TEST_F(VideoExport, ExportAndLoadRoundTripsKeepTheRecordingsLength) {
    // The writer marks the encoder's priming and the last frame's padding (edit list, last packet's
    // duration); a reader that honours them reads back exactly what was written.
    auto source = dir / "in.mp4";
    ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 " + h264 + quoted(source));
    // Three seconds at the test rate; every round must return exactly this many samples.
    const std::size_t length = 3 * rate;
    auto sound = testSound(3);
    ASSERT_EQ(sound.size(), length);
    fs::path from = source;
    std::vector<std::size_t> lengths;
    // Each round exports from the previous round's output with the sound it loaded back, so any
    // samples gained or lost would add up over the rounds.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto to = dir / ("round" + std::to_string(round) + ".mp4");
        VideoExporter::exportVideo(from, sound, 0, to);
        // The writer's side: the track lasts exactly the samples given, starting at the first of them.
        EXPECT_EQ(probe(to, "-select_streams a:0 -show_entries stream=start_pts,duration_ts"),
                  "0," + std::to_string(sound.size()) + "\n");
        auto loaded = AudioFileLoader::load(to);
        EXPECT_NEAR(loaded.startOffset, 0, 1e-9);
        lengths.push_back(loaded.samples->size());
        sound = *loaded.samples;
        from = to;
    }
    EXPECT_EQ(lengths, std::vector<std::size_t>(3, length));
}

TEST_F(VideoExport, FailedExportsLeaveTheOriginalAnEarlierExportAndNoTemporaryFile) {
    auto source = dir / "in.mp4";
    ffmpeg(picture + tone + h264 + "-c:a aac -shortest " + quoted(source));
    auto original = test::readFile(source);
    auto target = dir / "out.mp4";
    VideoExporter::exportVideo(source, testSound(2), 0, target);
    // A mode other than the default, which the final export must keep when it replaces this file.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    auto earlier = test::readFile(target);

    fs::create_symlink(source, dir / "alias.mp4");
    fs::create_directory(dir / "folder.mp4");
    auto soundOnly = dir / "sound.wav";
    ffmpeg(tone + quoted(soundOnly));
    // A source that stops part-way: the index lists 3 s of picture, the file holds about half of it.
    auto whole = dir / "whole.mp4";
    // faststart puts the index before the media data, so the truncated copy still lists all 3 s
    // while holding only part of them.
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=3 " + h264 + "-movflags +faststart " +
           quoted(whole));
    auto truncated = dir / "truncated.mp4";
    ASSERT_EQ(test::runCommand("head -c " + std::to_string(fs::file_size(whole) * 6 / 10) + " " +
                               quoted(whole) + " > " + quoted(truncated))
                  .status,
              0);
    fs::remove(whole);
    // A small file whose sound starts 100 s after its 2 s of picture.
    auto late = dir / "late.mp4";
    // Without -shortest, so the file keeps its late sound.
    ffmpeg(picture + "-itsoffset 100 " + tone + h264 + "-c:a aac " + quoted(late));

    struct Case {
        const char* what;
        fs::path from;
        fs::path to;
        double offset;
        std::vector<ClosedRange> cuts;
        std::optional<EngineError::Case> kind; // else a SaveError
        std::string message;
        // `early` cases must fail before any progress report; the others may report progress but
        // must never reach 1.0.
        bool early; // refused before any work (no progress at all)
    };
    using E = EngineError::Case;
    const std::string cannotRead = "Vantor couldn't read the picture of that video.";
    const std::string cannotPlace = "Vantor couldn't prepare the cleaned sound.";
    const std::string notSaved = "The file \u201cout.mp4\u201d couldn't be saved: ";
    const std::string tooLarge = notSaved + "File too large";
    const std::vector<ClosedRange> cut = {{0.5, 0.7}};
    const fs::path missing = dir / "missing" / "out.mp4";
    const std::string noFolder = notSaved + "No such file or directory";
    // The link case targets the file the link points to. Offsets past the picture, infinite or
    // NaN, cannot place the sound. The last two cases hit the file-size limit partway through
    // writing.
    const Case cases[] = {
        {"through a link", dir / "alias.mp4", source, 0, {}, E::wouldOverwriteOriginal, "", true},
        {"no picture", soundOnly, target, 0, {}, E::noVideoTrack, "", true},
        {"a truncated source", truncated, target, 0, {}, E::couldNotExport, cannotRead, false},
        {"a truncated source, cut", truncated, target, 0, cut, E::couldNotExport, cannotRead, false},
        {"sound past the picture's end", source, target, 2.5, {}, E::couldNotExport, cannotPlace, true},
        {"sound starting after the picture", late, target, 100, {}, E::couldNotExport, cannotPlace, true},
        {"sound never starting", source, target, INFINITY, {}, E::couldNotExport, cannotPlace, true},
        {"sound at no time", source, target, NAN, cut, E::couldNotExport, cannotPlace, true},
        {"a folder as target", source, dir / "folder.mp4", 0, cut, std::nullopt,
         "The file \u201cfolder.mp4\u201d couldn't be saved: Is a directory", true},
        {"a missing folder", source, missing, 0, {}, std::nullopt, noFolder, true},
        // A full disk: the file-size limit makes writes fail partway through the movie.
        {"disk full", source, target, 0, {}, std::nullopt, tooLarge, false},
        {"disk full, cut", source, target, 0, cut, std::nullopt, tooLarge, false},
    };
    test::TempDir temporary;
    test::ScopedEnv tmp("TMPDIR", temporary.path().c_str());
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG, whose message is "File too
    // large", instead of killing the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rlimit small = saved;
        // Only the soft limit is lowered, so setting it back needs no privilege.
        small.rlim_cur = 20000;
        if (c.message == tooLarge) {
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        std::vector<double> progress;
        try {
            VideoExporter::exportVideo(c.from, testSound(2), c.offset, c.to, {}, c.cuts,
                                       [&](double p) { progress.push_back(p); });
            ADD_FAILURE() << "no error";
        } catch (const EngineError& e) {
            EXPECT_EQ(c.kind, e.kind()) << e.what();
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message);
            }
        } catch (const SaveError& e) {
            EXPECT_FALSE(c.kind);
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.path1(), c.to);
        }
        // Restored before the checks below and before the next case, so later writes are not
        // limited.
        setrlimit(RLIMIT_FSIZE, &saved);
        if (c.early) {
            EXPECT_TRUE(progress.empty());
        } else {
            EXPECT_TRUE(progress.empty() || progress.back() < 1.0);
        }
        // No case may leave an intermediate file in TMPDIR, even one that fails late.
        EXPECT_TRUE(fs::is_empty(temporary.path()));
    }
    std::signal(SIGXFSZ, SIG_DFL);

    // After all the failures, the source and the earlier export are unchanged, the folder target
    // is still empty, and no new names appear.
    EXPECT_EQ(test::readFile(source), original);
    EXPECT_EQ(test::readFile(target), earlier);
    EXPECT_TRUE(fs::is_empty(dir / "folder.mp4"));
    std::vector<std::string> left;
    for (auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"alias.mp4", "folder.mp4", "in.mp4", "late.mp4", "out.mp4",
                                              "sound.wav", "truncated.mp4"}));

    // Replacing the earlier export keeps its mode.
    VideoExporter::exportVideo(source, testSound(2), 0, target);
    // The replacing export keeps the owner-only mode set before the failures.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VideoExport, APictureTheContainerCannotHoldIsRefusedBeforeWriting) {
    auto source = dir / "prores.mov";
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -c:v prores_ks " + quoted(source));
    try {
        VideoExporter::exportVideo(source, testSound(0.4), 0, dir / "out.mp4");
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Case::couldNotExport);
        // The message suggests the other container, and no output file is created.
        EXPECT_STREQ(e.what(), "That kind of video can't be saved as .mp4. Try saving it as a .mov file.");
    }
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    VideoExporter::exportVideo(source, testSound(0.4), 0, dir / "out.mov");
    // The same ProRes source saved as .mov is copied packet for packet.
    EXPECT_EQ(pictureHashes(dir / "out.mov"), pictureHashes(source));

    // Refused by QuickTime itself: the advice points to the container that holds it, not back at .mov.
    auto vp9 = dir / "vp9.mp4";
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -c:v libvpx-vp9 " + quoted(vp9));
    try {
        VideoExporter::exportVideo(vp9, testSound(0.4), 0, dir / "vp9.mov");
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Case::couldNotExport);
        EXPECT_STREQ(e.what(), "That kind of video can't be saved as .mov. Try saving it as a .mp4 file.");
    }
    EXPECT_FALSE(fs::exists(dir / "vp9.mov"));
}

TEST_F(VideoExport, APictureTrackWithoutOnePacketIsNoVideoExport) {
    // A movie whose picture track lists no samples: written, it would hold the sound alone.
    auto made = dir / "made.mp4";
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -f lavfi -i sine=duration=1 -map 0 -map 1 "
           "-c:v mpeg4 -c:a aac " +
           quoted(made));
    std::string bytes = test::readFile(made);
    // sizes is where the type name starts. Eight bytes on, after version and flags, come the
    // uniform sample size and the sample count.
    const auto sizes = bytes.find("stsz"); // the picture's sample sizes come first
    ASSERT_NE(sizes, std::string::npos);
    // Zeroing both leaves a picture track whose sample table lists no samples.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(sizes + 8), 8, '\0');
    test::writeFile(dir / "empty-picture.mp4", bytes);
    try {
        VideoExporter::exportVideo(dir / "empty-picture.mp4", testSound(1), 0, dir / "out.mp4");
        ADD_FAILURE() << "a sound-only file was called a video";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Case::noVideoTrack);
    }
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}
