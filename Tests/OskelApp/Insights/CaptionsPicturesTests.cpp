// Pictures of the Captions tab in the insight panel: no language chosen, a translation held, a failed
// language check; light and dark.

#include "AppTestEnvironment.hpp"
#include "InsightTestModels.hpp"
#include "Insights/CaptionsTab.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/InsightsPanel.hpp"
#include "InsightsPanelHost.hpp"
#include "Language/CaptionTranslator.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "ModelTestDoubles.hpp"
#include "SettleJobs.hpp"

#include <QApplication>
#include <QLabel>
#include <functional>
#include <gtest/gtest.h>

using namespace oskel;
using Status = InsightStatus;

namespace {

// Three languages and no pair: every language check fails.
class NoPairs : public TranslationProvider {
public:
    // Offers three languages but answers every pair as missing, so French can be picked and any
    // language check of it fails.
    std::vector<std::string> languages() override { return {"de", "es", "fr"}; }
    bool hasPair(const std::string&, const std::string&) override { return false; }
    std::vector<std::string> translate(const std::vector<std::string>& texts, const std::string&,
                                       const std::string&, std::stop_token) override {
        // Hands the texts back unchanged, with one output per input.
        return texts;
    }
};

} // namespace

TEST(CaptionsPictures, EachStateLightAndDark) {
    QApplication::setStyle(ringedFusionStyle());
    // The skin preference is shared by the whole process, so it is kept here and put back at the
    // end; later tests then do not inherit the light first skin.
    const SkinPreference before = SkinStore::shared().preference();
    const Skin skin = allCases<Skin>().front();
    SkinStore::shared().setPreference({skin, AppearanceMode::light, true});
    // `name` labels the trace and the picture, `set` prepares the model, and `check` says whether
    // a language check runs before the grab.
    struct State {
        const char* name;
        std::function<void(OskelModel&)> set;
        bool check;
    };
    const State states[] = {
        {"no-language", [](OskelModel&) {}, false},
        {"translated",
         [](OskelModel& m) {
             m.setCaptionLanguage("es");
             m.setCaptionsInVideos(true);
             m.setTranslatedCaptions(CaptionTrack{"es", {{0.1, 2.0, "palabra"}}});
             m.setTranslationStatus(Status::ready());
         },
         false},
        {"check-failed", [](OskelModel& m) { m.setCaptionLanguage("fr"); }, true},
    };
    for (const State& state : states) {
        for (bool dark : {false, true}) {
            // For example, "check-failed" in dark gives "check-failed-dark", which becomes the
            // picture "captions-check-failed-dark".
            const std::string what = std::string(state.name) + "-" + (dark ? "dark" : "light");
            SCOPED_TRACE(what);
            test::FakeModel m;
            // Each picture gets a fresh model and translator, so nothing set for one state carries
            // into the next.
            m->captionTranslator = std::make_shared<CaptionTranslator>(
                std::vector<std::shared_ptr<TranslationProvider>>{std::make_shared<NoPairs>()}, "en");
            m->setInsightTab(InsightTab::captions);
            m.show(420, Phase::ready());
            m->setTranscript(test::spokenWords(8));
            m->setTranscriptStatus(Status::ready());
            // The state is applied after the transcript is ready, so its language and translation
            // land on a model that has words.
            state.set(*m.model);

            test::InsightsPanelHost host(*m.model, skin, dark);
            InsightsPanel* panel = host.panel;
            QWidget& top = host.top;
            auto* tab = panel->findChild<CaptionsTab*>();
            ASSERT_NE(tab, nullptr);
            ASSERT_TRUE(test::settleJobs());
            if (state.check) {
                // With NoPairs the check fails, so the check note must be showing in this state's
                // picture.
                tab->startDownload();
                ASSERT_TRUE(test::settleJobs());
                EXPECT_TRUE(tab->checkNote()->isVisible());
            }
            // Width 900, and a height at least what the layout needs at that width; `max` keeps
            // the window's height when it is already taller, so nothing is clipped.
            top.resize(900, std::max(top.height(), top.layout()->heightForWidth(900)));
            // Lets the resize and relayout run before geometry and colours are read.
            QApplication::processEvents();
            // The secondary texts in the secondary colour, "Translated" in the accent.
            EXPECT_EQ(tab->footnote()->palette().color(QPalette::WindowText), Palette::secondary(tab));
            EXPECT_EQ(tab->videoNote()->palette().color(QPalette::WindowText), Palette::secondary(tab));
            EXPECT_LE(tab->footnote()->geometry().right(), tab->width());
            EXPECT_FALSE(test::grabTo(panel, "captions-" + what).empty());
        }
    }
    SkinStore::shared().setPreference(before);
}
