/*
 * Tests the INI reader, unsigned and float parsing, the derived normalisation and attenuation
 * values, mask reduction over channels, and DfNetwork::create's checks of config.ini. Networks are
 * built over scripted nets from the test support, so only configuration handling runs. One test
 * passes a factory that counts builds, to show bad values are refused before any net exists.
 */
#include "DeepFilterTestSupport.hpp"

#include <gtest/gtest.h>

using namespace oskel;

TEST(IniReader, ReadsSectionsQuotedValuesAndEscapes) {
    // Covers CRLF endings, empty values, double quotes keeping ";" and escaped quotes, single
    // quotes keeping "=", backslash escapes, both comment markers, and a repeated key where the
    // later value wins.
    const auto doc =
        df::parseIni("; comment\n[df]\nsr = 48000\r\ndevice = \n"
                     "name = \"a \\\"quoted\\\" value ; kept\"\nsingle = 'x=y'\n"
                     "escaped = tab\\there\\\\ \\x0041\n# another comment\n[train]\nmodel=deepfilternet3\n"
                     "model = again\n");
    const auto* df = doc.section("df");
    ASSERT_NE(df, nullptr);
    EXPECT_EQ(df->at("sr"), "48000");
    EXPECT_EQ(df->at("device"), "");
    EXPECT_EQ(df->at("name"), "a \"quoted\" value ; kept");
    EXPECT_EQ(df->at("single"), "x=y");
    EXPECT_EQ(df->at("escaped"), "tab\there\\ A");
    EXPECT_EQ(doc.section("train")->at("model"), "again");
    EXPECT_EQ(doc.section("missing"), nullptr);
}

TEST(IniReader, RefusesMalformedLines) {
    // An unclosed section, a line without "=", an unterminated quote, and text after a closing
    // quote.
    for (const char* text :
         {"[df\nsr = 1\n", "[df]\njust words\n", "[df]\nname = \"open\n", "[df]\nx = \"a\" b\n"})
        EXPECT_THROW(df::parseIni(text), df::DfError) << text;
}

TEST(ConfigValues, UnsignedAndFloatParsing) {
    EXPECT_EQ(df::parseUnsigned("480"), 480u);
    EXPECT_EQ(df::parseUnsigned("+5"), 5u);
    // A minus sign, empty text, a fraction, trailing letters, a leading space and a value too
    // large to hold are all refused; a leading plus is accepted.
    for (const char* bad : {"-1", "", "4.0", "12a", " 3", "99999999999999999999999"})
        EXPECT_THROW(df::parseUnsigned(bad), df::DfError) << bad;
    EXPECT_FLOAT_EQ(df::parseFloat("0.95"), 0.95f);
    EXPECT_FLOAT_EQ(df::parseFloat("+1e-2"), 0.01f);
    EXPECT_FLOAT_EQ(df::parseFloat("-3"), -3.0f);
    for (const char* bad : {"", "x", "1.0.0"})
        EXPECT_THROW(df::parseFloat(bad), df::DfError) << bad;
}

TEST(ConfigValues, NormAlphaKeepsThreeDecimalsUnlessThatRoundsToOne) {
    // Short time constants round to three decimals. Longer ones, whose three-decimal value would
    // be 1, keep more digits, as the 100 and 1000 cases show.
    EXPECT_FLOAT_EQ(df::calcNormAlpha(48000, 480, 1.0f), 0.99f);
    EXPECT_FLOAT_EQ(df::calcNormAlpha(48000, 480, 0.5f), 0.98f);
    EXPECT_FLOAT_EQ(df::calcNormAlpha(48000, 480, 100.0f), 0.9999f);
    EXPECT_FLOAT_EQ(df::calcNormAlpha(48000, 480, 1000.0f), 0.99999f);
}

TEST(ConfigValues, AttenuationLimits) {
    // Limits of 100 dB or more in either sign give no factor, and tiny limits give exactly 1.
    // Otherwise the factor matches 10^(-dB/20); for example, 6 dB gives about 0.501. A negative
    // limit acts like its positive value.
    EXPECT_FALSE(df::attenuationFactor(100.0f));
    EXPECT_FALSE(df::attenuationFactor(150.0f));
    EXPECT_FALSE(df::attenuationFactor(-100.0f));
    EXPECT_EQ(df::attenuationFactor(0.0f), 1.0f);
    EXPECT_EQ(df::attenuationFactor(0.005f), 1.0f);
    EXPECT_NEAR(*df::attenuationFactor(0.01f), 0.99885f, 1e-5f);
    EXPECT_NEAR(*df::attenuationFactor(6.0f), 0.501f, 1e-3f);
    EXPECT_NEAR(*df::attenuationFactor(12.0f), 0.2512f, 1e-4f);
    EXPECT_EQ(df::attenuationFactor(-12.0f), df::attenuationFactor(12.0f));
}

TEST(ConfigValues, MaskReductionOverChannels) {
    const std::vector<float> mask = {0.1f, 0.9f, 0.5f, 0.3f}; // two channels of two bands
    std::vector<float> out(4);
    // Max per band over channels: band 0 is max(0.1, 0.5) = 0.5 and band 1 is max(0.9, 0.3) = 0.9.
    // The return value is the number of rows written.
    EXPECT_EQ(df::reduceMask(mask, 2, 2, df::MaskReduction::max, out), 1u);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.9f);
    // An unknown reduction value averages: (0.1 + 0.5) / 2 = 0.3 and (0.9 + 0.3) / 2 = 0.6.
    EXPECT_EQ(df::reduceMask(mask, 2, 2, static_cast<df::MaskReduction>(7), out), 1u); // acts as mean
    EXPECT_FLOAT_EQ(out[0], 0.3f);
    EXPECT_FLOAT_EQ(out[1], 0.6f);
    EXPECT_EQ(df::reduceMask(mask, 2, 2, df::MaskReduction::none, out), 2u);
    EXPECT_EQ(out, mask);
    EXPECT_EQ(df::reduceMask(std::span(mask).first(2), 1, 2, df::MaskReduction::max, out), 1u);
    EXPECT_EQ(out[0], 0.1f); // one channel: unchanged
    EXPECT_EQ(out[1], 0.9f);
}

// Values from the shipped configuration. A new network has one state for its single channel and no
// silent hops yet.
TEST(NetworkSetUp, ReadsTheShippedConfiguration) {
    auto script = std::make_shared<test::NetScript>();
    auto network = test::scriptedNetwork(script);
    EXPECT_EQ(network->hopSize(), 480u);
    EXPECT_EQ(network->fftSize(), 960u);
    EXPECT_EQ(network->lookahead(), 2u);
    EXPECT_FLOAT_EQ(network->normAlpha(), 0.99f);
    EXPECT_FALSE(network->attenuation());
    EXPECT_EQ(network->enhancedHistoryLength(), 7u);
    EXPECT_EQ(network->noisyHistoryLength(), 5u);
    ASSERT_EQ(network->states().size(), 1u);
    EXPECT_EQ(network->states()[0].erbWidths().size(), 32u);
    EXPECT_EQ(network->silentHops(), 0u);
}

TEST(NetworkSetUp, OptionalAndFallbackKeys) {
    auto script = std::make_shared<test::NetScript>();
    // A norm_alpha key replaces the 0.99 otherwise derived from norm_tau.
    EXPECT_FLOAT_EQ(test::scriptedNetwork(script, {}, test::modelConfig("norm_alpha = 0.95\n"))->normAlpha(),
                    0.95f);

    // df_order only in [deepfilternet] is used; in both, [df] wins.
    std::string onlyDeep = test::modelConfig();
    // 13 is the length of "df_order = 5\n". Removing that line leaves only the df_order appended
    // after the last section.
    onlyDeep.replace(onlyDeep.find("df_order = 5\n"), 13, "");
    onlyDeep += "df_order = 4\n";
    EXPECT_EQ(test::scriptedNetwork(script, {}, onlyDeep)->dfOrder(), 4u);
    EXPECT_EQ(test::scriptedNetwork(script, {}, test::modelConfig() + "df_order = 4\n")->dfOrder(), 5u);
}

TEST(NetworkSetUp, RefusesValuesTheLibraryCannotRunBeforeBuildingTheNetworks) {
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const std::string base = test::modelConfig();
    // Each replaced value must be refused with a message starting with the new value, and the
    // factory must never run (built stays 0).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sr = 48000", "sr = 44100"},
        {"sr = 48000", "sr = 16000"},
        {"hop_size = 480", "hop_size = 1"},
        {"hop_size = 480", "hop_size = 240"},
        {"fft_size = 960", "fft_size = 1920"},
        {"nb_erb = 32", "nb_erb = 500"},
        {"nb_df = 96", "nb_df = 0"},
        {"min_nb_erb_freqs = 2", "min_nb_erb_freqs = 0"},
        {"min_nb_erb_freqs = 2", "min_nb_erb_freqs = 16"},
        {"df_order = 5", "df_order = 100000"},
        {"conv_ch = 64", "conv_ch = 0"},
        {"conv_ch = 64", "conv_ch = 4000000000"},
    };
    for (const auto& [from, to] : cases) {
        int built = 0;
        df::DfParams params;
        params.config = df::parseIni(replaced(base, from, to));
        try {
            df::DfNetwork::create(
                std::move(params), {}, [&](df::DfParams&, const df::NetSizes&, const df::DfNetworkOptions&) {
                    ++built;
                    return std::make_unique<test::ScriptedNets>(std::make_shared<test::NetScript>());
                });
            ADD_FAILURE() << "accepted " << to;
        } catch (const df::DfError& error) {
            EXPECT_TRUE(
                std::string(error.what()).starts_with("Unsupported configuration in config.ini: " + to))
                << error.what();
        }
        EXPECT_EQ(built, 0) << to;
    }
}

TEST(NetworkSetUp, RefusesBadConfigurations) {
    auto script = std::make_shared<test::NetScript>();
    const auto without = [](std::string text, const std::string& line) {
        text.erase(text.find(line), line.size());
        return text;
    };
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const std::string base = test::modelConfig();
    // Missing keys, renamed sections, negative or non-numeric values, deprecated or wrongly named
    // model types, and out-of-range sizes; each error must contain the paired text. An empty
    // config must mention deepfilternet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {without(base, "hop_size = 480\n"), "hop_size"},
        {without(base, "norm_tau = 1\n"), "norm_tau"},
        {without(base, "conv_lookahead = 2\n"), "conv_lookahead"},
        {replaced(base, "[train]", "[training]"), "train"},
        {replaced(base, "[df]", "[dff]"), "df"},
        {replaced(base, "nb_df = 96", "nb_df = -96"), "nb_df"},
        {replaced(base, "norm_tau = 1", "norm_tau = soon"), "norm_tau"},
        {replaced(base, "norm_tau = 1", "norm_tau = -1"), "norm_tau"},
        {test::modelConfig("", "deepfilternet2"),
         "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
        {test::modelConfig("", "DeepFilterNet3"), "Unsupported model type DeepFilterNet3"},
        {replaced(base, "hop_size = 480", "hop_size = 481"), "hop_size = 481"},
        {replaced(base, "df_order = 5", "df_order = 2"), "df_order"},
        {replaced(base, "nb_df = 96", "nb_df = 482"), "nb_df"},
        {replaced(base, "nb_erb = 32", "nb_erb = 1"), "nb_erb"},
        {replaced(base, "nb_erb = 32", "nb_erb = 400"), "min_nb_erb_freqs"},
        {replaced(base, "fft_size = 960", "fft_size = 99999999999"), "fft_size"},
        {"", "deepfilternet"},
    };
    for (const auto& [config, expected] : cases) {
        try {
            test::scriptedNetwork(script, {}, config);
            ADD_FAILURE() << "accepted a configuration that should mention " << expected;
        } catch (const df::DfError& error) {
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
    }
}
