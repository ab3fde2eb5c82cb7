// Pictures of the Sounds and Tighten tabs in the insight panel, light and dark, kept for review.
#include "AppTestEnvironment.hpp"
#include "InsightTestModels.hpp"
#include "Insights/FlowChips.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/SoundsTab.hpp"
#include "Insights/TightenTab.hpp"
#include "InsightsPanelHost.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "ModelTestDoubles.hpp"

#include <QApplication>
#include <QScrollArea>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;

namespace {

// Six labels whose totals fall by 7 s from 48 s down to 13 s. Fourteen events cycle through the
// labels every 11 s from 4 s, lasting 2.5, 3.5 or 4.5 s by i % 3; the last is dog_bark at 147 to
// 150.5 s. Music at 48 s and a 0.27 share is over both warning limits.
SoundEvents heardWithMusic() {
    SoundEvents sounds;
    const char* labels[] = {"music", "dog_bark", "typing", "door", "car_horn", "keys_jangling"};
    for (int i = 0; i < 6; ++i)
        sounds.summary.push_back({labels[i], 48.0 - 7 * i});
    for (int i = 0; i < 14; ++i)
        sounds.events.push_back({labels[i % 6], 4.0 + 11 * i, 6.5 + 11 * i + i % 3});
    sounds.musicSeconds = 48;
    sounds.musicShare = 0.27;
    return sounds;
}

// Eight places: four fillers, two repeats and two pauses. This gives the Tighten summary's "8
// found".
std::vector<CutSuggestion> tightenPlaces() {
    using Kind = CutSuggestion::Kind;
    return {{Kind::filler, 3.2, 3.6, "um"},           {Kind::repeated, 9.1, 9.4, "the"},
            {Kind::pause, 14.0, 16.3, "2.3 s pause"}, {Kind::filler, 22.5, 22.8, "uh"},
            {Kind::filler, 31.0, 31.5, "erm"},        {Kind::repeated, 40.2, 40.5, "we"},
            {Kind::pause, 51.0, 52.9, "1.9 s pause"}, {Kind::filler, 60.4, 60.7, "um"}};
}

// One model filled with sounds, transcript and cuts, so either tab can be drawn from it, hosted in
// an insight panel.
struct Picture {
    test::FakeModel m;
    std::optional<test::InsightsPanelHost> host;
    InsightsPanel* panel = nullptr;

    Picture(InsightTab tab, bool dark, int width) {
        m.show(180, Phase::ready());
        m->setIsCleaned(true);
        m->setInsightTab(tab);
        m->setSounds(heardWithMusic());
        m->setSoundsStatus(InsightStatus::ready());
        m->setTranscript(test::spokenWords(40));
        m->setTranscriptStatus(InsightStatus::ready());
        m->setCutSuggestions(tightenPlaces());
        // The host is built only after the model is filled, using the stored skin preference in
        // the requested tint.
        host.emplace(*m.model, SkinStore::shared().preference().skin, dark, width);
        panel = host->panel;
        QApplication::processEvents();
    }
};

} // namespace

// The Sounds tab with music, its chips in a row in a wide panel and in a column in a narrow one.
TEST(SoundsTightenPictures, SoundsWithMusicWideAndNarrowLightAndDark) {
    QApplication::setStyle(ringedFusionStyle());
    for (bool dark : {false, true})
        for (int width : {1000, 640}) {
            const std::string what =
                std::string(width == 1000 ? "wide" : "narrow") + "-" + (dark ? "dark" : "light");
            SCOPED_TRACE(what);
            Picture p(InsightTab::sounds, dark, width);
            auto* tab = qobject_cast<SoundsTab*>(p.panel->content());
            ASSERT_NE(tab, nullptr);
            EXPECT_TRUE(tab->musicWarning()->isVisible());
            EXPECT_EQ(tab->chips()->fitsInRow(tab->chips()->width()), width == 1000);
            // chipRect(5) is the sixth and last chip, so the whole set fits in both widths.
            EXPECT_TRUE(tab->chips()->rect().contains(tab->chips()->chipRect(5)));
            EXPECT_FALSE(test::grabTo(p.panel, "sounds-panel-" + what).empty());
        }
}

// The Tighten tab with three approvals and an Undo step, for audio and for video.
TEST(SoundsTightenPictures, TightenWithApprovalsLightAndDark) {
    QApplication::setStyle(ringedFusionStyle());
    for (bool dark : {false, true}) {
        const std::string what = dark ? "dark" : "light";
        SCOPED_TRACE(what);
        Picture p(InsightTab::tighten, dark, 900);
        // Light is drawn for audio, dark for video.
        p.m->setIsVideo(dark);
        const auto& cuts = p.m->cutSuggestions();
        // Approving cuts 0 and 2, then also 3, in two steps leaves one step to undo. The saving is
        // 0.4 + 2.3 + 0.3 = 3.0 s.
        p.m->changeCuts({cuts[0].id(), cuts[2].id()});
        p.m->changeCuts({cuts[0].id(), cuts[2].id(), cuts[3].id()});
        QApplication::processEvents();
        auto* tab = qobject_cast<TightenTab*>(p.panel->content());
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->summaryLabel()->text(), QString::fromUtf8("8 found · 3 approved · 3.0 s shorter"));
        EXPECT_FALSE(test::grabTo(p.panel, "tighten-panel-" + what).empty());
    }
}
