/*
 * Checks three pieces of the sound classifier support: turning the vendored class list into
 * identifiers and groups, counting analysis windows over a recording, and resampling 48 kHz audio
 * to 32 kHz. The class tests read the shipped CSV through parseClassList and identifier, so any
 * drift between that list and the hand-made identifier and group tables shows here. The resampler
 * tests compare convert with tones sampled directly at 32 kHz, and check that render called piece
 * by piece gives exactly what convert gives.
 */
#include "Insights/SoundLabels.hpp"
#include "Insights/SoundWindow.hpp"
#include "Sound/Resample32k.hpp"
#include "TestSupport.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <numbers>
#include <set>
#include <sstream>

using namespace oskel;

namespace {

// Reads the vendored class list in binary mode and maps each display name through identifier,
// keeping the file's order, so element 0 is the first listed class.
std::vector<std::string> shippedIdentifiers() {
    std::ifstream in(test::sourceDir() / "Vendor" / "soundclass" / "class_labels_indices.csv",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> ids;
    for (const auto& name : SoundLabels::parseClassList(text.str()))
        ids.push_back(SoundLabels::identifier(name));
    return ids;
}

// Gives a unit-amplitude sine whose sample i lies at time i / rate, so calls with the same hz at
// 48 kHz and at 32 kHz describe one tone on two grids.
std::vector<float> sineAtRate(double hz, std::size_t n, double rate) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return out;
}

// Sums in double; callers pass only non-empty spans, since an empty one would divide zero by zero.
double rms(std::span<const float> x) {
    double sum = 0;
    for (float v : x)
        sum += double(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

} // namespace

// Identifiers are lower case, with each run of spaces, commas and hyphens joined into one
// underscore, apostrophes and other punctuation dropped, and edges trimmed. A few names map to an
// identifier of their own, while plainIdentifier gives the unmapped form, as the air conditioning
// pair shows.
TEST(SoundLabels, IdentifiersFromDisplayNames) {
    const std::pair<const char*, const char*> rows[] = {
        {"Speech", "speech"},
        {"Narration, monologue", "narration_monologue"},
        {"Wind noise (microphone)", "wind_noise_microphone"},
        {"Traffic noise, roadway noise", "traffic_noise_roadway_noise"},
        {"Bow-wow", "dog_bow_wow"},
        {"Tick", "tick"},
        {"Dental drill, dentist's drill", "dental_drill_dentists_drill"},
        {"Bee, wasp, etc.", "bee_wasp_etc"},
        {"New-age music", "new_age_music"},
        {"Air conditioning", "air_conditioner"},
        {"Idling", "engine_idling"},
        {"Vehicle horn, car horn, honking", "car_horn"},
        {"  Odd -- name!  ", "odd_name"},
    };
    for (const auto& [name, id] : rows)
        EXPECT_EQ(SoundLabels::identifier(name), id) << name;
    EXPECT_EQ(SoundLabels::plainIdentifier("Air conditioning"), "air_conditioning");
}

// The shipped list must hold 527 classes, start with Speech and give distinct identifiers; any
// change to the list or to identifier that loses a name in relied fails here.
TEST(SoundLabels, TheShippedClassesGiveEveryIdentifierTheEventsAndAdviceRelyOn) {
    const auto ids = shippedIdentifiers();
    ASSERT_EQ(ids.size(), 527u);
    EXPECT_EQ(ids.front(), "speech");
    const std::set<std::string> produced(ids.begin(), ids.end());
    EXPECT_EQ(produced.size(), ids.size()) << "two classes share an identifier";

    const char* relied[] = {
        // voice labels never listed as background sounds
        "speech",
        "conversation",
        "narration_monologue",
        "babbling",
        "whispering",
        "shout",
        "yell",
        "laughter",
        "giggling",
        "chuckle_chortle",
        "breathing",
        "sigh",
        "cough",
        "sneeze",
        "throat_clearing",
        "silence",
        "speech_synthesizer",
        // music
        "music",
        "singing",
        // steady background sounds
        "hum",
        "mains_hum",
        "air_conditioner",
        "mechanical_fan",
        "white_noise",
        "pink_noise",
        "static",
        "hair_dryer",
        "vacuum_cleaner",
        "engine_idling",
        // labels with their own display names
        "typing",
        "computer_keyboard",
        "typewriter",
        "dog_bark",
        "dog_bow_wow",
        "car_horn",
        "siren",
        "wind",
        "wind_noise_microphone",
        "rain",
        "traffic_noise_roadway_noise",
        "engine",
        "telephone_bell_ringing",
        "ringtone",
        "clock_tick",
        "crowd",
        "chatter",
        "door",
        "knock",
        "click",
    };
    for (const char* id : relied)
        EXPECT_TRUE(produced.count(id)) << id;
    // AudioSet has no class for these two; they can never be heard.
    EXPECT_FALSE(produced.count("narration"));
    EXPECT_FALSE(produced.count("refrigerator"));

    // Music genres come out music-like ("pop_music", "music_of_africa").
    EXPECT_TRUE(produced.count("pop_music"));
    EXPECT_TRUE(produced.count("music_of_africa"));
}

// Each of the 527 classes falls in one group; the hand-made tables hold only real class identifiers.
TEST(SoundLabels, EveryVoiceAndMusicClassIsInItsGroup) {
    using SoundLabels::SoundGroup;
    const auto ids = shippedIdentifiers();
    std::map<SoundGroup, std::size_t> counts;
    for (const auto& id : ids)
        ++counts[SoundLabels::group(id)];
    // A misspelt table entry matches no class and leaves its group short.
    EXPECT_EQ(counts[SoundGroup::voice], 42u);
    EXPECT_EQ(counts[SoundGroup::music], 149u);
    EXPECT_EQ(counts[SoundGroup::background], 527u - 42 - 149);

    const std::pair<const char*, SoundGroup> rows[] = {
        {"speech", SoundGroup::voice},
        {"male_speech_man_speaking", SoundGroup::voice},
        {"female_speech_woman_speaking", SoundGroup::voice},
        {"child_speech_kid_speaking", SoundGroup::voice},
        {"hubbub_speech_noise_speech_babble", SoundGroup::voice},
        {"humming", SoundGroup::voice},
        {"whistling", SoundGroup::voice},
        {"crying_sobbing", SoundGroup::voice},
        {"snoring", SoundGroup::voice},
        {"hiccup", SoundGroup::voice},
        {"singing", SoundGroup::music},
        {"male_singing", SoundGroup::music},
        {"female_singing", SoundGroup::music},
        {"choir", SoundGroup::music},
        {"rapping", SoundGroup::music},
        {"lullaby", SoundGroup::music},
        {"jazz", SoundGroup::music},
        {"piano", SoundGroup::music},
        {"beatboxing", SoundGroup::music},
        {"jingle_bell", SoundGroup::music},
        {"baby_cry_infant_cry", SoundGroup::background},
        {"children_playing", SoundGroup::background},
        {"crowd", SoundGroup::background},
        {"chatter", SoundGroup::background},
        {"walk_footsteps", SoundGroup::background},
        {"church_bell", SoundGroup::background},
        {"whistle", SoundGroup::background},
        {"clock_tick", SoundGroup::background},
        {"hum", SoundGroup::background},
        {"silence", SoundGroup::background},
        {"not_a_class", SoundGroup::background},
    };
    const std::set<std::string> shipped(ids.begin(), ids.end());
    for (const auto& [id, expected] : rows) {
        EXPECT_EQ(SoundLabels::group(id), expected) << id;
        // not_a_class is the one row that is no shipped class; it shows that an unknown identifier
        // falls in background.
        if (std::string_view(id) != "not_a_class") {
            EXPECT_TRUE(shipped.count(id)) << id;
        }
    }
}

// Rows are index, mid and display name, with a leading header row allowed and LF or CRLF endings;
// a quoted name may hold commas and doubled quotes. Every bad input, including a header with no
// rows, throws SoundClassifierError instead of giving a partial list.
TEST(SoundLabels, ClassListParsing) {
    EXPECT_EQ(SoundLabels::parseClassList("index,mid,display_name\r\n0,/m/a,\"Speech\"\r\n1,/m/b,Hum\n"),
              (std::vector<std::string>{"Speech", "Hum"}));
    EXPECT_EQ(SoundLabels::parseClassList("0,/m/a,\"Say \"\"hi\"\", twice\""),
              (std::vector<std::string>{"Say \"hi\", twice"}));
    const char* bad[] = {
        "",
        "index,mid,display_name\n",
        "1,/m/a,Speech\n",           // does not start at 0
        "0,/m/a,Speech\n0,/m/b,Hum", // repeated index
        "0,/m/a\n",                  // no name
        "0,/m/a,\"Speech\n",         // unterminated quote
        "0,/m/a,\"Speech\"x\n",      // text after the quote
        "x,/m/a,Speech\n",
        "0,/m/a,Speech,extra\n",
    };
    for (const char* text : bad)
        EXPECT_THROW(SoundLabels::parseClassList(text), SoundClassifierError) << text;
}

// At 48 kHz up to 46800 frames (0.975 s) make one window, and each further 23400 frames, half a
// window, adds one, rounded up: 480000 frames give 1 + ceil(433200 / 23400) = 20. One frame still
// gets a window.
TEST(SoundWindowGrid, WindowsCoverTheWholeRecording) {
    const std::pair<std::size_t, std::size_t> rows[] = {
        {0, 0},     {1, 1},     {46800, 1},       {46801, 2},
        {70200, 2}, {70201, 3}, {48000 * 10, 20}, {48000ull * 3600, 7384},
    };
    for (const auto& [frames, windows] : rows)
        EXPECT_EQ(SoundWindowGrid::count(frames, 48000), windows) << frames;
    // At 32 kHz the window is 31200 frames and the hop 15600, so 78000 frames are one window plus
    // exactly three hops.
    EXPECT_EQ(SoundWindowGrid::count(15600 * 3 + 31200, 32000), 4u);
    EXPECT_EQ(SoundWindowGrid::count(100, 0), 0u);
}

TEST(Resample32k, LengthsAndSilenceOutside) {
    const std::pair<std::size_t, std::size_t> rows[] = {{0, 0}, {1, 1}, {2, 2},
                                                        {3, 2}, {4, 3}, {48000, 32000}};
    // outputLength is ceil(2n / 3), one output for each input position 1.5 j below n: 4 inputs
    // give positions 0, 1.5 and 3, so 3 outputs.
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(Resample32k::outputLength(in), out);
        EXPECT_EQ(Resample32k::convert(std::vector<float>(in, 1.0f)).size(), out);
    }
    // Filled with 9 first, so the check shows that render wrote every sample, zeros where its
    // window holds no input.
    std::vector<float> out(4, 9.0f);
    Resample32k::render(std::vector<float>(1000, 1.0f), -500, out); // far before the input
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
}

TEST(Resample32k, PassesTheClassifiersBandAndStopsWhatWouldFoldBack) {
    const std::size_t n = 48000;
    // A constant stays constant, in both polyphase branches.
    const auto flat = Resample32k::convert(std::vector<float>(n, 0.5f));
    for (std::size_t j = 100; j + 100 < flat.size(); ++j)
        ASSERT_NEAR(flat[j], 0.5f, 1e-6f) << j;

    // Tones in the band keep their level and their timing: output j lies on input 1.5 j.
    for (double hz : {440.0, 5000.0, 12000.0, 14000.0}) {
        // Comparing with the tone sampled straight at 32 kHz catches a change of level and a shift
        // in time alike.
        const auto out = Resample32k::convert(sineAtRate(hz, n, 48000));
        const auto expected = sineAtRate(hz, out.size(), 32000);
        double worst = 0;
        for (std::size_t j = 200; j + 200 < out.size(); ++j)
            worst = std::max(worst, std::abs(double(out[j]) - expected[j]));
        EXPECT_LT(worst, 1e-4) << hz;
    }
    // From 17 kHz, which would fold back below the classifier's 15 kHz top: at least 80 dB down.
    for (double hz : {17000.0, 20000.0, 23500.0}) {
        const auto out = Resample32k::convert(sineAtRate(hz, n, 48000));
        const std::span<const float> inner(out.data() + 200, out.size() - 400);
        // sqrt(0.5) is the RMS of a unit sine, so this is the output level in dB relative to the
        // input.
        EXPECT_LT(20 * std::log10(rms(inner) / std::sqrt(0.5)), -80) << hz;
    }
}

TEST(Resample32k, PiecesMatchTheWholeConversion) {
    std::vector<float> input(10007);
    // Gives fixed-seed linear congruential noise: the top 24 bits of state scaled into [-0.5,
    // 0.5), the same on every run.
    std::uint32_t state = 12345;
    for (auto& v : input) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    const auto whole = Resample32k::convert(input);
    std::vector<float> pieces(whole.size());
    // 10007 inputs give 6672 outputs, rendered as eight pieces of 777 and one of 456; 777 is odd,
    // so pieces start on both even and odd outputs.
    for (std::size_t first = 0; first < whole.size(); first += 777) {
        const std::size_t count = std::min<std::size_t>(777, whole.size() - first);
        Resample32k::render(input, static_cast<std::ptrdiff_t>(first),
                            std::span<float>(pieces).subspan(first, count));
    }
    // The pieces must equal convert bit for bit, not merely come close.
    EXPECT_EQ(pieces, whole);
}
