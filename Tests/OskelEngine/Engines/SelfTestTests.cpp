// The engine self-test: its logic on stand-in engines, then the built program on real and broken models.
#include "Engines/SelfTest.hpp"
#include "OnnxWriter.hpp"
#include "TestSupport.hpp"
#include "Values/EngineError.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

using namespace oskel;
namespace fs = std::filesystem;

// The signal comes from a fixed xorshift sequence, so exact float values can be pinned down. Any
// change to the generator, its seed or its conversion to floats changes these three samples first.
TEST(SelfTestSignal, FollowsTheXorshiftDefinition) {
    const auto signal = SelfTest::testSignal();
    // Later cases check lengths against this one: 95,999 and 96,001 samples fail, and the Pro
    // cases build buffers of 96,000 samples.
    ASSERT_EQ(signal.size(), 96000u);
    // Worked out by hand from the seed 0x2545F4914F6CDD1D: states 0x7f6c280beaa8e3e7, 0xe47119871cf9abe0,
    // 0x35174a4158b8a0b7, whose top 24 bits are 8350760, 14971161, 3479370.
    EXPECT_EQ(signal[0], -0.00013535498874261975f);
    EXPECT_EQ(signal[1], 0.0235410425812006f);
    EXPECT_EQ(signal[2], -0.017556803300976753f);
    // A second call has to give the same samples, so the signal keeps no state between calls.
    EXPECT_EQ(SelfTest::testSignal(), signal);
    // The range is half-open: -0.03 is allowed and 0.03 is not.
    for (float x : signal)
        ASSERT_TRUE(x >= -0.03f && x < 0.03f) << x;
    // Uniform noise of that width: RMS 0.03 / sqrt(3).
    EXPECT_NEAR(SelfTest::windowRMS(signal), 0.03 / std::sqrt(3.0), 2e-4);
}

// The expected texts fix the format. Whole numbers keep a trailing ".0", very small and very large
// magnitudes use an exponent of at least two digits, NaN prints as "nan", and infinity prints in
// lower case with its sign.
TEST(SelfTestSignal, DecimalTextIsTheShortestThatReadsBack) {
    const std::vector<std::pair<double, std::string>> cases{
        {12.5, "12.5"},
        {3.0, "3.0"},
        {15.01, "15.01"},
        {-4.25, "-4.25"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0.0"},
        {1e-5, "1e-05"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-HUGE_VAL, "-inf"},
        {1e20, "1e+20"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(SelfTest::decimalText(value), text) << value;
}

namespace {

// Holds the exit status and both output streams of one self-test run, whether it ran in process
// through runWith or as the built program through runVantor.
struct SelfTestOutcome {
    int status;
    std::string out, err;
};

// Runs the self-test in process, with string streams in place of standard output and standard
// error, so a test can compare the exact text each stream received.
SelfTestOutcome runWith(const SelfTest::Setup& setup) {
    std::ostringstream out, err;
    const int status = SelfTest::run(setup, out, err);
    return {status, out.str(), err.str()};
}

// Returns the signal scaled by `gain`.
SelfTest::Cleaner scaled(float gain) {
    // The path argument is ignored. A gain g lowers the RMS by -20 log10(g) dB: 0.05 gives 26.02
    // dB, 0.25 gives 12.04 dB, and 2.0 gives -6.02 dB, which is a rise.
    return [gain](const fs::path&, std::span<const float> signal) {
        std::vector<float> out(signal.begin(), signal.end());
        for (auto& x : out)
            x *= gain;
        return out;
    };
}

// The audio is captured by value and returned whatever the input is, so a case can choose the
// exact length and contents the check sees.
SelfTest::Cleaner returning(std::vector<float> audio) {
    return [audio](const fs::path&, std::span<const float>) { return audio; };
}

SelfTest::Cleaner throwing() {
    return [](const fs::path&, std::span<const float>) -> std::vector<float> {
        // The message of this error is the text that the "engine error" cases expect after
        // "SELF-TEST FAILED: ", in both the Clean and the Pro checks.
        throw EngineError::couldNotStart();
    };
}

// Whether text is the pattern, where a '#' in the pattern stands for any number of further digits.
bool matches(const std::string& text, const std::string& pattern) {
    // Without a '#', only exact equality matches. Example: the pattern "by 14.99# dB\n" has head
    // "by 14.99" and tail " dB\n"; the text "by 14.9912 dB\n" leaves "12" between them, which is
    // all digits, so it matches.
    const auto hash = pattern.find('#');
    if (hash == std::string::npos) return text == pattern;
    const std::string head = pattern.substr(0, hash), tail = pattern.substr(hash + 1);
    // The size test keeps the head and tail from overlapping, so "ab" does not match the pattern
    // "ab#b" by sharing its 'b'.
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return false;
    const auto digits = std::string_view(text).substr(head.size(), text.size() - head.size() - tail.size());
    // An empty middle satisfies all_of, so a pattern also matches a text with no further digits,
    // such as "14.99 dB\n".
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number in a text made of prefix, number and suffix; nothing when the text is not so made.
std::optional<double> numberIn(const std::string& text, const std::string& prefix,
                               const std::string& suffix) {
    // This is the same framing test as in matches(): the prefix and suffix both have to fit
    // without overlapping.
    if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
        return std::nullopt;
    const char* first = text.data() + prefix.size();
    const char* last = text.data() + text.size() - suffix.size();
    double value = 0;
    // from_chars reads a double without skipping leading spaces and without using the locale.
    // Comparing end with last rejects anything between the number and the suffix, such as "26
    // extra".
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Every case whose Clean check passes expects this line, because the Clean line is printed after
// the Pro line.
const std::string cleanOK26 = "SELF-TEST OK: noise reduced by 26 dB\n"; // gain 0.05: 26.02 dB
// Expected first on standard output whenever a run has no Pro model, as in CleanChecks and in the
// built program when there is no Pro folder.
const std::string skipped = "PRO SELF-TEST SKIPPED: no Vantor Pro model is installed\n";

} // namespace

TEST(SelfTestRun, CleanChecks) {
    const auto signal = SelfTest::testSignal();
    std::vector<float> withNaN(signal.size(), 0.0f);
    // One NaN sample in otherwise silent audio is expected to fail with "nan dB". It does not get
    // the 144 dB of the all-zero case, so the silence floor does not hide a non-finite sample.
    withNaN[50000] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<fs::path> model;
        SelfTest::Cleaner clean;
        int status;
        std::string out, err; // err: see matches()
    };
    // A passing case expects the skipped line and then the OK line on standard output, with
    // nothing on standard error. A failing case expects the reverse, with exit status 1. The 15.01
    // dB case prints "15".
    const std::vector<Case> cases{
        {"no model", std::nullopt, scaled(0.05f), 1, "",
         "SELF-TEST FAILED: the noise-removal model was not found\n"},
        {"passes", "m", scaled(0.05f), 0, skipped + cleanOK26, ""},
        {"one sample short", "m", returning(std::vector<float>(95999)), 1, "",
         "SELF-TEST FAILED: the cleaned audio has a different length\n"},
        {"one sample long", "m", returning(std::vector<float>(96001)), 1, "",
         "SELF-TEST FAILED: the cleaned audio has a different length\n"},
        // Just under and just over the 15 dB line (10^(-15/20) = 0.17783).
        {"14.99 dB", "m", scaled(0.17803f), 1, "", "SELF-TEST FAILED: noise only dropped by 14.99# dB\n"},
        {"15.01 dB", "m", scaled(0.17762f), 0, skipped + "SELF-TEST OK: noise reduced by 15 dB\n", ""},
        {"louder", "m", scaled(2.0f), 1, "", "SELF-TEST FAILED: noise only dropped by -6.02# dB\n"},
        // Silence is measured against 1e-9: 20 log10(0.01732 / 1e-9).
        {"silent", "m", returning(std::vector<float>(96000)), 0,
         skipped + "SELF-TEST OK: noise reduced by 144 dB\n", ""},
        {"not a number", "m", returning(withNaN), 1, "", "SELF-TEST FAILED: noise only dropped by nan dB\n"},
        {"engine error", "m", throwing(), 1, "",
         "SELF-TEST FAILED: Vantor couldn't start its noise-removal engine.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Setup is filled in member order: the Clean model path, its cleaner, no Pro model
        // path and a default-made Pro cleaner. The missing Pro model is what produces the skipped
        // line.
        const auto result = runWith({c.model, c.clean, std::nullopt, {}});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        std::string err = result.err;
        // NaN can be printed with or without a minus sign, so one '-' is dropped before matching
        // against "nan".
        if (const auto at = err.find("-nan"); at != std::string::npos) err.erase(at, 1); // either sign
        EXPECT_TRUE(matches(err, c.err)) << result.err;
    }
}

TEST(SelfTestRun, ProChecks) {
    test::TempDir dir;
    // The path only has to hold a regular file. The Pro cleaners in these cases ignore the path,
    // and the "a folder" case shows that a directory in its place fails.
    const fs::path model = dir / "MossFormer2SE48K.onnx";
    std::ofstream(model) << "model";
    // The audio has full length but one infinite sample, so this failure comes from the value and
    // not from the length, unlike the 48,000-sample case.
    std::vector<float> withInfinity(96000, 0.001f);
    withInfinity[100] = HUGE_VALF;
    struct Case {
        const char* name;
        fs::path model;
        SelfTest::Cleaner pro;
        int status;
        std::string out, err;
    };
    // Gain 0.5015 gives 20 log10(1/0.5015), about 5.99 dB, which fails. Gain 0.4985 gives about
    // 6.05 dB, which passes and is printed as "6".
    const std::vector<Case> cases{
        // The Pro line comes first; both without decimals (12.04 and 26.02 dB).
        {"passes", model, scaled(0.25f), 0,
         "PRO SELF-TEST OK: noise reduced by 12 dB with the installed Vantor Pro model\n" + cleanOK26, ""},
        // Just under and just over the 6 dB line (10^(-6/20) = 0.50119).
        {"5.99 dB", model, scaled(0.5015f), 1, "",
         "SELF-TEST FAILED: Vantor Pro only lowered the noise by 5.99# dB\n"},
        {"6.05 dB", model, scaled(0.4985f), 0,
         "PRO SELF-TEST OK: noise reduced by 6 dB with the installed Vantor Pro model\n" + cleanOK26, ""},
        {"short", model, returning(std::vector<float>(48000)), 1, "",
         "SELF-TEST FAILED: Vantor Pro returned unusable audio\n"},
        {"infinite sample", model, returning(withInfinity), 1, "",
         "SELF-TEST FAILED: Vantor Pro returned unusable audio\n"},
        {"engine error", model, throwing(), 1, "",
         "SELF-TEST FAILED: Vantor couldn't start its noise-removal engine.\n"},
        {"a model that does not load", model,
         [](const fs::path&, std::span<const float>) -> std::vector<float> {
             // This exception is reported as a model that was not installed, the same text as when
             // a folder sits at the model path.
             throw SelfTest::ProModelUnusable();
         },
         1, "", "SELF-TEST FAILED: Vantor Pro's model was not installed\n"},
        // Something is installed where the model belongs, but no file.
        {"a folder", dir.path(), scaled(0.25f), 1, "",
         "SELF-TEST FAILED: Vantor Pro's model was not installed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Clean check here is fixed at gain 0.05 and passes. So every passing case ends with
        // cleanOK26, and in every failing case the failure line is the only output.
        const auto result = runWith({"clean", scaled(0.05f), c.model, c.pro});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(matches(result.err, c.err)) << result.err;
    }

    // A failing Clean check stops before Pro is tried.
    bool proRan = false;
    // Gain 0.5 gives about 6.02 dB, below the 15 dB line, so the Clean check fails. The flag shows
    // whether the Pro cleaner was called at all.
    const auto result =
        runWith({"clean", scaled(0.5f), model, [&](const fs::path&, std::span<const float> s) {
                     proRan = true;
                     return std::vector<float>(s.begin(), s.end());
                 }});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(proRan);
}

// ---------------------------------------------------------------------------------------------
// The built program

namespace {

// Runs vantor with the given arguments, no development model and its installed resources in a folder that
// holds nothing but the given Pro model.
SelfTestOutcome runVantor(const std::string& arguments, const char* modelPath,
                          const std::vector<std::byte>& proModel = {}) {
    // Each call gets its own folder, so resources and Pro models cannot carry over from one run to
    // the next.
    test::TempDir dir;
    fs::create_directory(dir / "resources");
    // With the default empty proModel no Pro folder is created, so the self-test prints the
    // skipped line first.
    if (!proModel.empty()) {
        fs::create_directory(dir / "resources" / "Pro");
        std::ofstream(dir / "resources" / "Pro" / "MossFormer2SE48K.onnx", std::ios::binary)
            .write(reinterpret_cast<const char*>(proModel.data()),
                   static_cast<std::streamsize>(proModel.size()));
    }
    // These variables point the program at the temporary resources folder and at the given model
    // path, and rule out a development model, so it uses only what this call provides.
    test::ScopedEnv resources("VANTOR_RESOURCES", (dir / "resources").c_str());
    test::ScopedEnv model("OSKEL_MODEL_PATH", modelPath);
    test::ScopedEnv noDevelopmentModel("OSKEL_NO_DEVELOPMENT_MODEL", "1");
    // Standard error goes to a file in the temporary folder and is read back afterwards, while
    // runCommand's output holds standard output. The paths are wrapped in single quotes for the
    // shell.
    const auto result =
        test::runCommand("'" VANTOR_EXECUTABLE "' " + arguments + " 2>'" + (dir / "err").string() + "'");
    return {result.status, result.output, test::readFile(dir / "err")};
}

void writeBinary(const fs::path& file, const std::vector<std::byte>& bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A model archive of the shipped model's layout (one channel in every convolution) whose networks let
// everything through: an ERB mask of ones and deep-filter taps that pick the target frame unchanged.
fs::path passThroughModel(const fs::path& folder) {
    // nbErb, nbDf and order match nb_erb, nb_df and df_order in config.ini below. identityTap is
    // the tap, counted from 0 among the five, that gets the weight 1.
    constexpr std::int64_t nbErb = 32, nbDf = 96, order = 5, identityTap = 2;
    // Zero weights make every MatMul output zero whatever the input, so each network's result is
    // set entirely by the constants added to it.
    auto zeros = [](test::OnnxWriter& w, const std::string& name, std::int64_t rows, std::int64_t columns) {
        w.initializer(name, {rows, columns},
                      std::vector<float>(static_cast<std::size_t>(rows * columns), 0.0f));
    };
    const auto stage = folder / "stage";
    fs::create_directories(stage);

    test::OnnxWriter enc;
    enc.input("feat_erb", {1, 1, -1, nbErb});
    enc.input("feat_spec", {1, 2, -1, nbDf});
    const std::vector<std::pair<std::string, std::int64_t>> encOutputs{
        {"e0", nbErb}, {"e1", nbErb / 2}, {"e2", nbErb / 4}, {"e3", nbErb / 4}, {"emb", nbErb / 4}};
    for (const auto& [name, width] : encOutputs) {
        zeros(enc, "w_" + name, nbErb, width);
        enc.node("MatMul", {"feat_erb", "w_" + name}, {name});
    }
    zeros(enc, "w_c0", nbDf, nbDf / 2); // [1, 2, S, 48]: nb_df values a frame
    enc.node("MatMul", {"feat_spec", "w_c0"}, {"c0"});
    zeros(enc, "w_lsnr", nbErb, 1);
    // lsnr comes out as 0 + 10 for every frame, because w_lsnr is all zeros.
    enc.initializer("ten", {1}, {10.0f}); // inside the range where both stages run
    enc.node("MatMul", {"feat_erb", "w_lsnr"}, {"lsnr0"});
    enc.node("Add", {"lsnr0", "ten"}, {"lsnr"});
    for (const char* name : {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"})
        enc.output(name);
    writeBinary(stage / "enc.onnx", enc.bytes());

    test::OnnxWriter erb;
    const std::vector<std::pair<std::string, std::int64_t>> erbInputs{
        {"emb", nbErb / 4}, {"e3", nbErb / 4}, {"e2", nbErb / 4}, {"e1", nbErb / 2}, {"e0", nbErb}};
    std::string sum;
    // The Adds form a chain: z_emb first, then s_e3 = z_emb + z_e3, then s_e2 = s_e3 + z_e2, and
    // so on up to s_e0, which is all zeros.
    for (const auto& [name, width] : erbInputs) {
        erb.input(name, {1, 1, -1, width});
        zeros(erb, "w_" + name, width, nbErb);
        erb.node("MatMul", {name, "w_" + name}, {"z_" + name});
        if (!sum.empty()) erb.node("Add", {sum, "z_" + name}, {"s_" + name});
        sum = sum.empty() ? "z_" + name : "s_" + name;
    }
    // Adding ones to the zero sum gives an ERB mask of 1 in each of the 32 bands.
    erb.initializer("ones", {nbErb}, std::vector<float>(nbErb, 1.0f));
    erb.node("Add", {sum, "ones"}, {"m"});
    erb.output("m");
    writeBinary(stage / "erb_dec.onnx", erb.bytes());

    test::OnnxWriter dfDec;
    // 96 bins times 5 taps times a real and an imaginary part gives 960 coefficients per frame.
    const std::int64_t coefs = nbDf * order * 2;
    dfDec.input("emb", {1, 1, -1, nbErb / 4});
    dfDec.input("c0", {1, 1, -1, nbDf});
    zeros(dfDec, "w_emb", nbErb / 4, coefs);
    zeros(dfDec, "w_c0", nbDf, coefs);
    std::vector<float> taps(static_cast<std::size_t>(coefs), 0.0f);
    // Each bin's five taps are stored as (real, imaginary) pairs, so tap 2 of bin k sits at index
    // (5k + 2) * 2: index 4 for bin 0 and 14 for bin 1. Only these real parts are set to 1.
    for (std::int64_t k = 0; k < nbDf; ++k)
        taps[static_cast<std::size_t>((k * order + identityTap) * 2)] = 1.0f;
    dfDec.initializer("taps", {coefs}, taps);
    dfDec.node("MatMul", {"emb", "w_emb"}, {"a"});
    dfDec.node("MatMul", {"c0", "w_c0"}, {"b"});
    dfDec.node("Add", {"a", "b"}, {"ab"});
    dfDec.node("Add", {"ab", "taps"}, {"coefs"});
    dfDec.output("coefs");
    writeBinary(stage / "df_dec.onnx", dfDec.bytes());

    // The settings agree with the networks built above: nb_erb 32, nb_df 96 and df_order 5, with
    // conv_ch 1 for one channel in each convolution.
    std::ofstream(stage / "config.ini")
        << "[train]\nmodel = deepfilternet3\n\n[df]\nsr = 48000\nfft_size = 960\n"
           "hop_size = 480\nnb_erb = 32\nnb_df = 96\nnorm_tau = 1\n"
           "min_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n\n"
           "[deepfilternet]\nconv_lookahead = 2\nconv_ch = 1\n";
    // Only the four named files go into the archive, not the stage folder itself.
    return test::packTarGz(stage, "enc.onnx erb_dec.onnx df_dec.onnx config.ini",
                           folder / "passthrough.tar.gz");
}

// A Pro model of the real one's contract ("features" [1, 512, 180] in, "mask" of 512 x 961 out) whose
// mask is the same gain everywhere.
std::vector<std::byte> constantMaskModel(float gain) {
    // Features of shape [1, 512, 180] times a zero [180, 961] matrix give zeros of shape [1, 512,
    // 961]. Adding the 961-element gain then broadcasts it over all 512 rows.
    test::OnnxWriter w;
    w.input("features", {1, 512, 180});
    w.initializer("w", {180, 961}, std::vector<float>(180 * 961, 0.0f));
    w.initializer("gain", {961}, std::vector<float>(961, gain));
    w.node("MatMul", {"features", "w"}, {"zeros"});
    w.node("Add", {"zeros", "gain"}, {"mask"});
    w.output("mask");
    return w.bytes();
}

// The last line of a text, without its line feed.
std::string lastLine(const std::string& text) {
    // A trailing line feed is dropped first, so "a\nb\n" gives "b" and not an empty string. A text
    // with no line feed is returned whole.
    const std::string body = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
    return body.substr(body.find_last_of('\n') == std::string::npos ? 0 : body.find_last_of('\n') + 1);
}

} // namespace

TEST(SelfTestProgram, PassesWithTheShippedModel) {
    const auto model = test::sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz";
    // "--self-test" counts wherever it stands, before any other argument is looked at.
    const auto result = runVantor("--unknown --self-test", model.c_str());
    // The self-test runs even though an unknown option comes before it, and an unknown option
    // alone gives status 2 further down.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // No Pro folder is created, so the skipped line is part of the expected prefix.
    const auto reduction = numberIn(result.out, skipped + "SELF-TEST OK: noise reduced by ", " dB\n");
    ASSERT_TRUE(reduction) << result.out;
    EXPECT_GT(*reduction, 15);
    EXPECT_EQ(*reduction, std::trunc(*reduction)); // printed without decimals
}

TEST(SelfTestProgram, ChecksAnInstalledProModel) {
    const auto model = test::sourceDir() / "Vendor" / "DeepFilterNet3_onnx.tar.gz";
    // A tenth of the amplitude everywhere: 20 dB down.
    const auto quieter = runVantor("--self-test", model.c_str(), constantMaskModel(0.1f));
    EXPECT_EQ(quieter.status, 0) << quieter.err;
    EXPECT_EQ(quieter.err, "");
    // The Pro line is printed first. split is the index just after its line feed, where the Clean
    // line begins.
    const auto split = quieter.out.find('\n') + 1;
    const auto pro = numberIn(quieter.out.substr(0, split), "PRO SELF-TEST OK: noise reduced by ",
                              " dB with the installed Vantor Pro model\n");
    const auto clean = numberIn(quieter.out.substr(split), "SELF-TEST OK: noise reduced by ", " dB\n");
    ASSERT_TRUE(pro && clean) << quieter.out;
    EXPECT_NEAR(*pro, 20, 1);
    EXPECT_EQ(*pro, std::trunc(*pro));
    EXPECT_GT(*clean, 15);

    // A mask of ones lets the noise through.
    const auto unchanged = runVantor("--self-test", model.c_str(), constantMaskModel(1.0f));
    // Only the Pro check fails here, and nothing reaches standard output, not even the Clean line.
    EXPECT_EQ(unchanged.status, 1);
    EXPECT_EQ(unchanged.out, "");
    const auto proReduction =
        numberIn(unchanged.err, "SELF-TEST FAILED: Vantor Pro only lowered the noise by ", " dB\n");
    ASSERT_TRUE(proReduction) << unchanged.err;
    EXPECT_LT(std::fabs(*proReduction), 0.5);

    // An installed file that is no model: the Pro text, not the one of Vantor Clean's engine.
    const std::string text = "not a model";
    // The bytes of a short text are written where the Pro model belongs.
    std::vector<std::byte> junk(text.size());
    std::memcpy(junk.data(), text.data(), text.size());
    const auto broken = runVantor("--self-test", model.c_str(), junk);
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
    // lastLine is used because other lines may come before the failure line on standard error.
    EXPECT_EQ(lastLine(broken.err), "SELF-TEST FAILED: Vantor Pro's model was not installed");
}

TEST(SelfTestProgram, FailsWithoutAUsableModel) {
    test::TempDir dir;
    // 4096 bytes of 'x' under a .tar.gz name make a file that exists but cannot be read as an
    // archive.
    std::ofstream(dir / "corrupt.tar.gz") << std::string(4096, 'x');
    const auto passThrough = passThroughModel(dir.path());

    // This path names no file, which gives the not-found text instead of the start failure.
    const auto missing = runVantor("--self-test", (dir / "missing.tar.gz").c_str());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "SELF-TEST FAILED: the noise-removal model was not found\n");

    // The library explains its refusal on standard error first.
    const auto corrupt = runVantor("--self-test", (dir / "corrupt.tar.gz").c_str());
    EXPECT_EQ(corrupt.status, 1);
    EXPECT_EQ(corrupt.out, "");
    EXPECT_TRUE(corrupt.err.ends_with("\n"));
    EXPECT_EQ(lastLine(corrupt.err), "SELF-TEST FAILED: Vantor couldn't start its noise-removal engine.");

    // A mask of ones and identity deep-filter taps pass the test signal through, so the reduction
    // is close to 0 dB and falls below the 15 dB line.
    const auto nothingRemoved = runVantor("--self-test", passThrough.c_str());
    EXPECT_EQ(nothingRemoved.status, 1);
    EXPECT_EQ(nothingRemoved.out, "");
    const auto reduction = numberIn(nothingRemoved.err, "SELF-TEST FAILED: noise only dropped by ", " dB\n");
    ASSERT_TRUE(reduction) << nothingRemoved.err;
    EXPECT_LT(std::fabs(*reduction), 0.01); // the sound came through unchanged
}

TEST(SelfTestProgram, UsageNamesTheSelfTest) {
    // Without arguments the window opens; the usage is asked for.
    for (const char* arguments : {"--help", "-h"}) {
        // Both spellings are expected to exit with status 0 and print the usage, naming
        // --self-test, on standard output.
        const auto result = runVantor(arguments, nullptr);
        EXPECT_EQ(result.status, 0) << arguments;
        EXPECT_NE(result.out.find("--self-test"), std::string::npos) << result.out;
    }
    // An unknown option on its own exits with status 2 and prints the usage, naming --self-test,
    // on standard error.
    const auto unknown = runVantor("--frobnicate", nullptr);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("--self-test"), std::string::npos);
}
