// The numbers in the window's texts under a comma locale: loudness, meter, times and percentages keep
// their point. The process takes the user's locale for the C library (as Qt sets it up), so the tests
// switch to de_DE.UTF-8, made in a temporary folder when the system has not generated it.

#include "AppTestEnvironment.hpp"
#include "Enhance/EnhanceBars.hpp"
#include "Enhance/SoundControl.hpp"
#include "Enhance/StatusPill.hpp"
#include "Files/BatchProgress.hpp"
#include "Insights/SetupAdvisor.hpp"
#include "Insights/Tighten.hpp"
#include "Model/OskelModel.hpp"
#include "Sound/OutputMeter.hpp"
#include "TestSupport.hpp"
#include "Transcript/TimeFormat.hpp"
#include "View/SoundTimeline.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace oskel;
using namespace oskel::test;

namespace {

constexpr const char* commaLocale = "de_DE.UTF-8";

// The C library's locale switched to de_DE.UTF-8 for as long as it lives, and back afterwards.
class CommaLocale {
public:
    CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
        if (const char* path = std::getenv("LOCPATH")) savedPath_ = path;
        if (!std::setlocale(LC_ALL, commaLocale)) {
            const std::string made = madeFolder();
            if (made.empty()) {
                problem_ = "de_DE.UTF-8 is not installed and could not be made (the locales package with "
                           "localedef is needed)";
                return;
            }
            ::setenv("LOCPATH", made.c_str(), 1);
            if (!std::setlocale(LC_ALL, commaLocale)) {
                problem_ = "de_DE.UTF-8 was made in " + made + " but could not be set";
                return;
            }
        }
        active_ = true;
        if (std::string(std::localeconv()->decimal_point) != ",")
            problem_ = "de_DE.UTF-8 has no decimal comma";
    }
    ~CommaLocale() {
        // LOCPATH first: while it is set, the C library does not look in its own archive.
        if (savedPath_)
            ::setenv("LOCPATH", savedPath_->c_str(), 1);
        else
            ::unsetenv("LOCPATH");
        if (active_) std::setlocale(LC_ALL, saved_.c_str());
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // Empty when the comma locale is in force.
    const std::string& problem() const { return problem_; }

private:
    // A folder holding de_DE.UTF-8, made once per run; empty when it cannot be made.
    static std::string madeFolder() {
        static const TempDir folder;
        static const bool made = [] {
            if (!haveProgram("localedef")) return false;
            // localedef warns about the locale's sources and still writes it: the folder tells.
            runCommand("localedef -i de_DE -f UTF-8 '" + (folder / commaLocale).string() + "' 2>&1");
            return std::filesystem::exists(folder / commaLocale / "LC_NUMERIC");
        }();
        return made ? folder.path().string() : std::string();
    }

    std::string saved_;
    std::optional<std::string> savedPath_;
    bool active_ = false;
    std::string problem_;
};

} // namespace

TEST(NumberTexts, KeepTheirPointUnderACommaLocale) {
    const CommaLocale locale;
    if (!locale.problem().empty()) GTEST_SKIP() << locale.problem();
    // The switch holds: printf now writes a comma.
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.1f", -16.04);
    ASSERT_STREQ(printed, "-16,0");

    SoundSettings before, after;
    before.noise = 64.4;
    after.noise = 64.5;
    const Transcript pause({{"one", 0, 0.5}, {"two", 2.3, 2.8}}, "en-US");
    const std::vector<CutSuggestion> cuts = Tighten::suggestions(pause, 3);

    const struct {
        const char* name;
        std::function<std::string()> text;
        std::string expected;
    } rows[] = {
        {"measured loudness", [] { return EnhanceBottomBar::loudnessText(-16.04).toStdString(); },
         "Measured output -16.0 LUFS"},
        {"loudness rounding up", [] { return EnhanceBottomBar::loudnessText(-9.96).toStdString(); },
         "Measured output -10.0 LUFS"},
        {"meter level", [] { return OutputMeter::accessibleValue(-12.4f).toStdString(); }, "-12 dB"},
        {"clock", [] { return TimeFormat::clock(65.7); }, "1:05"},
        {"precise time", [] { return TimeFormat::precise(3725.43); }, "1:02:05.43"},
        {"spoken duration", [] { return TimeFormat::spoken(125.4); }, "2 min 5 sec"},
        {"ruler tenths", [] { return RulerTicks::label(65.3, 0.5); }, "1:05.3"},
        {"list identifier", [] { return TimeFormat::wholeMilliseconds(12.3456); }, "12346"},
        {"pause length", [&] { return cuts.empty() ? std::string("no cut") : cuts.front().label; },
         "1.8 s pause"},
        {"control percent", [] { return SoundControl::valueText(64.5).toStdString(); }, "65%"},
        {"cleaning percent",
         [] { return StatusPill::content(Phase::cleaning(0.425), false).text.toStdString(); }, "42%"},
        {"batch percent", [] { return BatchProgress::label(BatchProgress::Stage::cleaning(0.5)); },
         "Cleaning\u2026 40%"},
        {"changed setting",
         [&] {
             const auto lines = SettingsChange::describe(before, after);
             return lines.empty() ? std::string("no change") : lines.front();
         },
         "Background noise 64% \u2192 65%"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.text(), row.expected);
    }
}
