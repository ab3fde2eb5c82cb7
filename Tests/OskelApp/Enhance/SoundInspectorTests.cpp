// The cleanup settings column driven through its widgets: presets, sliders, the state rows, the enabled
// state, the compact layout, the engine picker with the engines injected, and screenshots of the panel.

#include "Enhance/EnhancePage.hpp"
#include "Enhance/SoundControl.hpp"
#include "Enhance/SoundInspector.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "StoredModel.hpp"
#include "Window/RootView.hpp"
#include "WindowFixture.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
namespace fs = std::filesystem;
using Prop = OskelModel::Prop;

namespace {

// These are the keys under which the model stores its current settings and its Custom settings;
// the fixture seeds them and the tests count and decode the writes made to them.
constexpr std::string_view soundSettingsKey = "Vantor.sound-settings";
constexpr std::string_view customSettingsKey = "Vantor.custom-sound-settings";

// Which engines the computer offers; a test may change them while the panel lives.
struct InspectorEngines {
    // The flags are shared with the lambdas that install() puts into the model, so a test can flip
    // one after install and the model sees the new value the next time it asks.
    std::shared_ptr<std::atomic<bool>> pro = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> webrtc = std::make_shared<std::atomic<bool>>(false);

    // Each lambda copies the shared pointer, so the flag stays alive for as long as the model
    // holds the lambda.
    void install(OskelModel& model) const {
        model.services.proAvailable = [p = pro] { return p->load(); };
        model.services.voiceIsolationAvailable = [w = webrtc] { return w->load(); };
    }
};

// A stored model with settings already saved (or none), its engines injected, and the panel on screen.
struct PanelFixture {
    // The fake storage is seeded before makeModel() so the model reads the seeded settings when it
    // is constructed.
    Storage storage;
    InspectorEngines engines;
    std::unique_ptr<OskelModel> model;
    std::unique_ptr<SoundInspector> panel;
    // Counts calls to the clean service; the installed service throws Cancelled at once, so a
    // cleaning that starts ends immediately, and a test can check that none started.
    std::shared_ptr<std::atomic<int>> cleanings = std::make_shared<std::atomic<int>>(0);

    explicit PanelFixture(bool pro = false, bool webrtc = false, std::optional<SoundSettings> stored = std::nullopt,
                          std::optional<SoundSettings> storedCustom = std::nullopt) {
        engines.pro->store(pro);
        engines.webrtc->store(webrtc);
        // The settings are stored in their encoded form under the same keys the model reads.
        if (stored) storage.defaults->memory.set(soundSettingsKey, bytes(stored->encode()));
        if (storedCustom) storage.defaults->memory.set(customSettingsKey, bytes(storedCustom->encode()));
        model = storage.makeModel();
        engines.install(*model);
        model->services.clean = [c = cleanings](const LoadedRecording&, const fs::path&, const fs::path&,
                                                CleanupEngine, bool, const Progress&, std::stop_token) -> CleanedAudio {
            ++*c;
            throw Cancelled{};
        };
        // Writes made while the model was being constructed are dropped, so writesOf() and the
        // empty checks see only what showing the panel or a user action writes afterwards.
        storage.defaults->writes.clear();
    }

    // Each call builds a new panel on the same model and replaces the previous one; width 240 for
    // compact, 290 for regular, and a height of 900 so every row fits.
    SoundInspector& show(bool compact = false) {
        panel = std::make_unique<SoundInspector>(*model);
        panel->setCompact(compact);
        panel->resize(compact ? 240 : 290, 900);
        panel->show();
        QApplication::processEvents();
        return *panel;
    }

    // Counts every recorded write to the key, repeated writes included.
    int writesOf(std::string_view key) const {
        return static_cast<int>(std::ranges::count_if(storage.defaults->writes,
                                                      [&](const auto& w) { return w.first == key; }));
    }
    // Reads back what is stored under the key and decodes it; nullopt when nothing is stored or
    // the value holds no bytes, otherwise whatever decode returns.
    std::optional<SoundSettings> saved(std::string_view key) const {
        const auto value = storage.defaults->memory.get(key);
        const auto b = value ? value->bytes() : std::nullopt;
        if (!b) return std::nullopt;
        return SoundSettings::decode(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
    }
};

std::vector<QString> comboEntries(const QComboBox* combo) {
    std::vector<QString> out;
    for (int i = 0; i < combo->count(); ++i)
        out.push_back(combo->itemText(i));
    return out;
}

// What choosing an entry does: the entry becomes current and the choice is reported.
void chooseEntry(QComboBox* combo, const QString& text) {
    // setCurrentIndex() does not emit activated(), the signal for a choice the user made, so the
    // helper emits it by hand after making the entry current.
    const int index = combo->findText(text);
    // An ASSERT in a void helper only returns from the helper; the calling test goes on after the
    // failure is recorded.
    ASSERT_GE(index, 0) << text.toStdString();
    ASSERT_TRUE(combo->isEnabled());
    combo->setCurrentIndex(index);
    emit combo->activated(index);
    QApplication::processEvents();
}

// One step of the user's arrow key on a focused slider.
void nudge(SoundControl* row) {
    // The slider gets the focus first so the Right key goes to it and not to a shortcut; as the
    // tests check, one step raises the setting by 1.
    row->slider()->setFocus();
    QTest::keyClick(row->slider(), Qt::Key_Right);
    QApplication::processEvents();
}

// The slider holds the setting times 100, so values with more than two decimals don't survive it:
// 33.333 becomes 3333 and 0.004 becomes 0, while 64.5 becomes 6450 exactly.
SoundSettings fractional() {
    SoundSettings s = SoundSettings::natural;
    s.noise = 64.5;
    s.echo = 12.25;
    s.clarity = 99.99;
    s.level = 0.004;
    s.sibilance = 33.333;
    s.warmth = 0.5;
    s.pauses = 7.125;
    return s;
}

} // namespace

// ---------------------------------------------------------------- following the model writes nothing

TEST(SoundInspector, ShowingStoredSettingsWritesNothingBack) {
    // Fractional values do not fit the slider's whole steps; a slider that wrote back what it shows would
    // round them, turn the preset into "Custom" and save that.
    struct Case {
        const char* name;
        SoundSettings stored;
    };
    // Fractional values plus the three named presets, so both a Custom sound and each preset must
    // come through showing unchanged.
    const Case cases[] = {{"fractional", fractional()},
                          {"Natural", SoundSettings::natural},
                          {"Studio", SoundSettings::studio},
                          {"Light touch", SoundSettings::light}};
    for (const auto& c : cases) {
        for (const bool compact : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compact ? " compact" : ""));
            // Pro is on so Studio's engine is offered, and Light touch is stored as the Custom
            // settings so the Custom key already holds a value.
            PanelFixture f(/*pro*/ true, false, c.stored, SoundSettings::light);
            Notifications n(*f.model);
            SoundInspector& panel = f.show(compact);
            panel.setExpanded(true);
            // Each of these calls makes the panel refresh: the phase, the preview, export start
            // and end, and a skin change; none of them may notify or write.
            f.model->setPhase(Phase::ready());
            f.model->setPreviewSettings(c.stored);
            f.model->setIsExporting(true);
            f.model->setIsExporting(false);
            emit SkinStore::shared().changed();
            QApplication::processEvents();

            EXPECT_EQ(n.count(Prop::sound), 0);
            EXPECT_EQ(n.count(Prop::customSound), 0);
            // The message after << is only built when the check fails, so front() is only called
            // when writes holds an entry.
            EXPECT_TRUE(f.storage.defaults->writes.empty()) << f.storage.defaults->writes.front().first;
            EXPECT_EQ(f.model->sound(), c.stored);
            EXPECT_EQ(panel.presetPicker()->currentText().toStdString(), c.stored.presetName());
            EXPECT_FALSE(panel.pendingRow()->isVisible());
            // Each main slider shows the stored value times 100, rounded: 12.25 shows as 1225 and
            // 0.004 as 0, while the model keeps the exact value.
            for (SoundControl* row : panel.mainRows())
                EXPECT_EQ(row->slider()->value(), std::lround(c.stored.*row->key() * 100));
        }
    }

    // Settings arriving while the panel is on screen (a Recent entry, the Custom preset) are taken as they
    // are: one change, one save, nothing rounded.
    PanelFixture f(/*pro*/ true, false, std::nullopt, fractional());
    // Fractional values are stored only as the Custom settings; each case then sets a sound
    // through the model while the panel is on screen.
    SoundInspector& panel = f.show();
    panel.setExpanded(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notifications n(*f.model);
        f.storage.defaults->writes.clear();
        f.model->setSound(c.stored);
        QApplication::processEvents();
        // Exactly one sound change and one write, and the Custom settings stay fractional even
        // when the sound set is fractional itself.
        EXPECT_EQ(n.count(Prop::sound), 1);
        EXPECT_EQ(f.writesOf(soundSettingsKey), 1);
        EXPECT_EQ(f.model->sound(), c.stored);
        EXPECT_EQ(f.model->customSound(), fractional());
        EXPECT_EQ(panel.presetPicker()->currentText().toStdString(), c.stored.presetName());
    }
    // Going to Natural and back to Custom restores the kept Custom values exactly and saves them
    // as the current settings.
    chooseEntry(panel.presetPicker(), "Natural");
    chooseEntry(panel.presetPicker(), "Custom");
    EXPECT_EQ(f.model->sound(), fractional());
    EXPECT_EQ(f.saved(soundSettingsKey), fractional());
}

// ---------------------------------------------------------------- presets and writing settings

// Studio is offered with or without Pro (without it, it runs on Clean); Custom only when there is one.
TEST(SoundInspector, PresetEntriesFollowTheSettings) {
    struct Case {
        bool pro;
        std::optional<SoundSettings> custom;
        SoundSettings sound;
        std::vector<QString> expected;
    };
    SoundSettings louder = SoundSettings::natural;
    louder.noise = 80;
    // Custom is listed when Custom settings are kept (third case) or when the current sound
    // matches no preset (fourth case, noise 80); Pro doesn't change the list.
    const Case cases[] = {
        {true, std::nullopt, SoundSettings::natural, {"Natural", "Studio", "Light touch"}},
        {false, std::nullopt, SoundSettings::natural, {"Natural", "Studio", "Light touch"}},
        {false, louder, SoundSettings::light, {"Natural", "Studio", "Light touch", "Custom"}},
        {true, std::nullopt, louder, {"Natural", "Studio", "Light touch", "Custom"}},
    };
    for (const auto& c : cases) {
        PanelFixture f(c.pro, false, c.sound, c.custom);
        SoundInspector& panel = f.show();
        EXPECT_EQ(comboEntries(panel.presetPicker()), c.expected) << c.pro << " " << c.sound.presetName();
        // The current entry is the sound's preset name, so for the fourth case "louder" is named
        // "Custom".
        EXPECT_EQ(panel.presetPicker()->currentText().toStdString(), c.sound.presetName());
    }
}

// One panel through a run of changes: the kept list must follow every change that alters it, and a row
// picked in the picker that the model did not take is put back at the next refresh.
TEST(SoundInspector, PresetListFollowsEveryChangeInOnePanel) {
    // Both differ from Natural only in noise, so each is a Custom sound.
    SoundSettings louder = SoundSettings::natural;
    louder.noise = 80;
    SoundSettings quieter = SoundSettings::natural;
    quieter.noise = 20;
    struct Step {
        const char* what;
        std::function<void(OskelModel&)> change;
    };
    const Step steps[] = {
        {"a slider moved", [&](OskelModel& m) { m.setSound(louder); }},
        {"another custom value", [&](OskelModel& m) { m.setSound(quieter); }},
        {"a preset while a custom sound is kept", [](OskelModel& m) { m.choosePreset("Light touch"); }},
        {"the custom sound let go", [](OskelModel& m) { m.setCustomSound(std::nullopt); }},
        {"back to Natural", [](OskelModel& m) { m.setSound(SoundSettings::natural); }},
        {"a custom sound kept under a preset", [&](OskelModel& m) { m.setCustomSound(louder); }},
        {"Studio", [](OskelModel& m) { m.choosePreset("Studio"); }},
        {"custom once more", [&](OskelModel& m) { m.setSound(louder); }},
        {"exporting (no list change)", [](OskelModel& m) { m.setIsExporting(true); }},
    };
    PanelFixture f(/*pro*/ true);
    SoundInspector& panel = f.show();
    for (const auto& step : steps) {
        // Before each step index 0 is picked by hand, and the model doesn't take that choice;
        // after the change the picker must show the model's preset again, even in the exporting
        // step where the list stays the same.
        SCOPED_TRACE(step.what);
        // A row picked by hand, not taken by the model, must not survive the refresh the change brings.
        panel.presetPicker()->setCurrentIndex(0);
        step.change(*f.model);
        // presetEntries() is the rule the panel builds its list from; after every step the
        // picker's entries must match it for the model's sound and whether Custom settings are
        // kept.
        EXPECT_EQ(comboEntries(panel.presetPicker()),
                  SoundInspector::presetEntries(f.model->sound(), f.model->customSound().has_value()));
        EXPECT_EQ(panel.presetPicker()->currentText().toStdString(), f.model->sound().presetName());
    }
}

TEST(SoundInspector, MovingAnySliderMakesCustomAndSavesAtOnce) {
    // A throwaway fixture counts the main and fine tune rows; each row then gets a fresh fixture,
    // so every nudge starts from Natural.
    PanelFixture probe;
    const std::size_t rows = probe.show().mainRows().size() + probe.panel->fineTuneRows().size();
    for (std::size_t i = 0; i < rows; ++i) {
        PanelFixture f(/*pro*/ true);
        SoundInspector& panel = f.show();
        panel.setExpanded(true);
        std::vector<SoundControl*> all = panel.mainRows();
        all.insert(all.end(), panel.fineTuneRows().begin(), panel.fineTuneRows().end());
        SoundControl* row = all[i];
        SCOPED_TRACE(row->titleLabel()->text().toStdString());
        const double before = f.model->sound().*row->key();
        // Pro is on and the phase is empty, so nothing is cleaned; the edit only changes and saves
        // the settings.
        nudge(row); // phase empty: nothing open, the edit is kept for the next cleaning
        EXPECT_DOUBLE_EQ(f.model->sound().*row->key(), before + 1);
        EXPECT_EQ(row->valueLabel()->text(), SoundControl::valueText(before + 1));
        EXPECT_EQ(f.model->sound().presetName(), "Custom");
        EXPECT_EQ(panel.presetPicker()->currentText(), "Custom");
        EXPECT_EQ(comboEntries(panel.presetPicker()).back(), "Custom");
        // A single step saves the new sound both as the current settings and as the Custom
        // settings.
        EXPECT_EQ(f.saved(soundSettingsKey), f.model->sound());
        EXPECT_EQ(f.saved(customSettingsKey), f.model->sound());
        EXPECT_FALSE(panel.pendingRow()->isVisible());
        EXPECT_FALSE(panel.notCleanedRow()->isVisible());

        // A named preset afterwards keeps the Custom entry and its values.
        const SoundSettings custom = f.model->sound();
        chooseEntry(panel.presetPicker(), "Light touch");
        EXPECT_EQ(f.model->sound(), SoundSettings::light);
        EXPECT_EQ(comboEntries(panel.presetPicker()).back(), "Custom");
        chooseEntry(panel.presetPicker(), "Custom");
        EXPECT_EQ(f.model->sound(), custom);
    }
}

TEST(SoundInspector, StudioSetsAllTenFieldsAndSingleSwitchesMakeCustom) {
    // Starts from fractional values, so choosing Studio must replace every field, not only those
    // that differ.
    PanelFixture f(/*pro*/ true, false, fractional());
    SoundInspector& panel = f.show();
    chooseEntry(panel.presetPicker(), "Studio");
    EXPECT_EQ(f.model->sound(), SoundSettings::studio);
    EXPECT_EQ(f.model->sound().engine, CleanupEngine::pro);
    EXPECT_EQ(f.saved(soundSettingsKey), SoundSettings::studio);
    EXPECT_EQ(panel.enginePicker()->picker()->currentText(), "Vantor Pro");
    // The first main row shows 85 %, which is Studio's value for that row.
    EXPECT_EQ(panel.mainRows()[0]->valueLabel()->text(), "85%");

    struct Case {
        const char* name;
        std::function<void(SoundInspector&)> act;
        std::function<bool(const SoundSettings&)> changed;
    };
    // Two controls that aren't sliders; each starts from Natural, and the lambda checks that its
    // own field changed.
    const Case cases[] = {
        {"rumble off", [](SoundInspector& p) { p.rumbleToggle()->click(); },
         [](const SoundSettings& s) { return !s.removeRumble; }},
        {"podcast target",
         [](SoundInspector& p) { chooseEntry(p.loudnessPicker(), QString::fromUtf8("Podcast · −16 LUFS")); },
         [](const SoundSettings& s) { return s.output == OutputLoudness::podcast; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelFixture g;
        SoundInspector& p = g.show();
        p.setExpanded(true);
        c.act(p);
        // The expected settings copy only the two fields these controls can change from the
        // result, so a change to any other field makes the whole comparison fail.
        SoundSettings expected = SoundSettings::natural;
        EXPECT_TRUE(c.changed(g.model->sound()));
        expected.removeRumble = g.model->sound().removeRumble;
        expected.output = g.model->sound().output;
        EXPECT_EQ(g.model->sound(), expected);
        EXPECT_EQ(p.presetPicker()->currentText(), "Custom");
        EXPECT_EQ(g.saved(customSettingsKey), expected);
        EXPECT_EQ(g.saved(soundSettingsKey), expected);
    }
}

TEST(SoundInspector, ValueTextRoundsHalvesAwayFromZero) {
    const std::pair<double, const char*> cases[] = {{64.5, "65%"}, {0.4, "0%"}, {100, "100%"},
                                                    {12.5, "13%"}, {99.49, "99%"}, {0, "0%"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(SoundControl::valueText(value), text) << value;
    PanelFixture f(false, false, fractional());
    // With fractional settings stored, the first main row shows 64.5 as 65 % and the fourth row
    // shows 0 %.
    EXPECT_EQ(f.show().mainRows()[0]->valueLabel()->text(), "65%");
    EXPECT_EQ(f.panel->mainRows()[3]->valueLabel()->text(), "0%");
}

// ---------------------------------------------------------------- state rows, enabled state, compact

TEST(SoundInspector, SettingsChangedRowFollowsTheShownResult) {
    // The not cleaned row shows only once a recording is open in its original phase; in the empty
    // phase it stays hidden.
    PanelFixture f;
    SoundInspector& panel = f.show();
    EXPECT_FALSE(panel.notCleanedRow()->isVisible());
    f.model->setPhase(Phase::original());
    EXPECT_TRUE(panel.notCleanedRow()->isVisible());
    EXPECT_EQ(panel.notCleanedRow()->button()->text(), "Clean audio");
    EXPECT_EQ(panel.notCleanedRow()->label()->text(), "Not cleaned yet");
    EXPECT_FALSE(panel.pendingRow()->isVisible());

    // The phase is ready with a Natural preview, which matches the Natural sound, so neither row
    // shows.
    f.model->setPhase(Phase::ready());
    f.model->setPreviewSettings(SoundSettings::natural);
    EXPECT_FALSE(panel.notCleanedRow()->isVisible());
    EXPECT_FALSE(panel.pendingRow()->isVisible());
    // One step on the second main row takes the sound away from the preview, which shows the
    // pending row; choosing Natural again matches the preview and hides it.
    nudge(panel.mainRows()[1]);
    EXPECT_TRUE(panel.pendingRow()->isVisible());
    EXPECT_EQ(panel.pendingRow()->label()->text(), "Settings changed");
    EXPECT_EQ(panel.pendingRow()->button()->text(), "Update preview");
    chooseEntry(panel.presetPicker(), "Natural");
    EXPECT_FALSE(panel.pendingRow()->isVisible());

    // Compact shows neither row.
    nudge(panel.mainRows()[1]);
    // Compact hides the pending row even while the settings differ, and the not cleaned row even
    // in the original phase.
    panel.setCompact(true);
    EXPECT_FALSE(panel.pendingRow()->isVisible());
    f.model->setPhase(Phase::original());
    EXPECT_FALSE(panel.notCleanedRow()->isVisible());
}

TEST(SoundInspector, WholePanelIsDisabledWhileBusyOrExporting) {
    struct Case {
        Phase phase;
        bool exporting;
        bool enabled;
    };
    // The panel is enabled only when empty, original or ready without an export; loading and
    // cleaning at any progress disable it, and so does an export in either ready or original.
    const Case cases[] = {
        {Phase::empty(), false, true},         {Phase::loading(), false, false},
        {Phase::original(), false, true},      {Phase::cleaning(0.85), false, false},
        {Phase::cleaning(0.1), false, false},  {Phase::ready(), false, true},
        {Phase::ready(), true, false},         {Phase::original(), true, false},
    };
    // Both engines are on, so the engine picker has entries and its info button is live.
    PanelFixture f(true, true);
    SoundInspector& panel = f.show();
    for (const auto& c : cases) {
        f.model->setPhase(c.phase);
        f.model->setIsExporting(c.exporting);
        // The trace is the phase kind times 10 plus the export flag, so kind 3 during an export
        // reads 31.
        SCOPED_TRACE(static_cast<int>(c.phase.kind) * 10 + c.exporting);
        EXPECT_EQ(panel.isEnabled(), c.enabled);
        // Each listed child must report itself disabled too, so the whole panel locks and not only
        // its top widget.
        for (QWidget* w : std::initializer_list<QWidget*>{
                 panel.presetPicker(), panel.enginePicker()->picker(), panel.enginePicker()->infoButton(),
                 panel.mainRows()[0]->slider(), panel.disclosure(), panel.helpersPlace()})
            EXPECT_EQ(w->isEnabled(), c.enabled) << w->metaObject()->className();
    }
}

// Both layouts start closed; the disclosure opens the fine tune rows with their hints and hides
// the summary, and closing it brings the summary back only in the regular layout.
TEST(SoundInspector, CompactDropsMainHintsStateRowsAndSummary) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        PanelFixture f;
        SoundInspector& panel = f.show(compact);
        EXPECT_FALSE(panel.isExpanded());
        for (SoundControl* row : panel.mainRows())
            EXPECT_EQ(row->hintLabel()->isVisible(), !compact);
        EXPECT_EQ(panel.summary()->isVisible(), !compact);
        EXPECT_FALSE(panel.fineTuneContent()->isVisible());

        QTest::mouseClick(panel.disclosure(), Qt::LeftButton);
        EXPECT_TRUE(panel.isExpanded());
        EXPECT_TRUE(panel.fineTuneContent()->isVisible());
        EXPECT_FALSE(panel.summary()->isVisible());
        for (SoundControl* row : panel.fineTuneRows())
            EXPECT_TRUE(row->hintLabel()->isVisible());
        QTest::mouseClick(panel.disclosure(), Qt::LeftButton);
        EXPECT_EQ(panel.summary()->isVisible(), !compact);
    }
    // The open section is the panel's own: a new panel starts closed.
    PanelFixture f;
    // The second show() builds a new panel, which starts closed; the open state was never written
    // to storage.
    f.show().setExpanded(true);
    EXPECT_FALSE(f.show().isExpanded());
    EXPECT_TRUE(f.storage.defaults->writes.empty());
}

// ---------------------------------------------------------------- engine picker

TEST(EnginePicker, RowsAreTheEnginesThisComputerRuns) {
    struct Case {
        bool pro, webrtc;
        std::vector<QString> rows;
    };
    const Case cases[] = {
        {false, false, {"Vantor Clean"}},
        {true, false, {"Vantor Clean", "Vantor Pro"}},
        {false, true, {"Vantor Clean", "WebRTC Noise Suppression"}},
        {true, true, {"Vantor Clean", "Vantor Pro", "WebRTC Noise Suppression"}},
    };
    for (const auto& c : cases) {
        PanelFixture f(c.pro, c.webrtc);
        // Clean is always listed first and is the current entry, and listing the engines writes
        // nothing.
        EXPECT_EQ(comboEntries(f.show().enginePicker()->picker()), c.rows) << c.pro << c.webrtc;
        EXPECT_EQ(f.panel->enginePicker()->picker()->currentText(), "Vantor Clean");
        EXPECT_TRUE(f.storage.defaults->writes.empty());
    }
}

// A stored engine the computer lacks is replaced by Pro when Pro is there, or else by Clean, and
// saved once; a stored Pro without Pro stays in the settings and is shown as Clean.
TEST(EnginePicker, StoredEngineThisComputerLacksIsReplacedWhenShown) {
    struct Case {
        bool pro, webrtc;
        CleanupEngine stored, kept, shown; // kept in the settings; shown by the picker
    };
    const Case cases[] = {
        {true, false, CleanupEngine::apple, CleanupEngine::pro, CleanupEngine::pro},
        {false, false, CleanupEngine::apple, CleanupEngine::clean, CleanupEngine::clean},
        // Pro without its model stays asked for and runs on Clean.
        {false, true, CleanupEngine::pro, CleanupEngine::pro, CleanupEngine::clean},
        {true, true, CleanupEngine::apple, CleanupEngine::apple, CleanupEngine::apple},
    };
    for (const auto& c : cases) {
        // The trace joins the two flags with the raw value of the stored engine.
        SCOPED_TRACE(std::to_string(c.pro) + std::to_string(c.webrtc) + std::string(rawValue(c.stored)));
        SoundSettings stored = SoundSettings::natural;
        stored.engine = c.stored;
        PanelFixture f(c.pro, c.webrtc, stored);
        f.show();
        EXPECT_EQ(f.model->sound().engine, c.kept);
        // The seeded value is still in memory, so the read gives the kept engine whether or not
        // the settings were written back; value_or only covers an empty read.
        EXPECT_EQ(f.saved(soundSettingsKey).value_or(stored).engine, c.kept);
        // Showing the panel writes only when the engine was replaced.
        EXPECT_EQ(f.writesOf(soundSettingsKey), c.stored == c.kept ? 0 : 1);
        EXPECT_EQ(f.panel->enginePicker()->picker()->currentText().toStdString(), title(c.shown));
    }

    // A Pro model installed while the program runs is offered the next time the panel comes on screen.
    PanelFixture f;
    f.show();
    EXPECT_EQ(comboEntries(f.panel->enginePicker()->picker()), (std::vector<QString>{"Vantor Clean"}));
    // Pro is turned on after the first show; hiding and showing the panel again makes it ask for
    // the engines again, so Pro is offered.
    f.engines.pro->store(true);
    f.panel->hide();
    f.panel->show();
    QApplication::processEvents();
    EXPECT_EQ(comboEntries(f.panel->enginePicker()->picker()),
              (std::vector<QString>{"Vantor Clean", "Vantor Pro"}));
    // The preset list is the same as before, since Studio is offered with or without Pro.
    EXPECT_EQ(comboEntries(f.panel->presetPicker()),
              (std::vector<QString>{"Natural", "Studio", "Light touch"}));
}

// Without Pro, Studio is still Studio: choosing it keeps all ten values, Pro included, and the engine row
// shows Vantor Clean with a line that says why. Choosing another preset or engine takes the line away; with
// Pro installed there is none.
TEST(EnginePicker, StudioWithoutProShowsThatItRunsOnClean) {
    const QString why =
        "Vantor Pro isn't installed on this computer, so Vantor Clean runs with these settings.";
    PanelFixture f(/*pro*/ false);
    SoundInspector& panel = f.show();
    EnginePicker* engine = panel.enginePicker();
    EXPECT_FALSE(engine->substituteNote()->isVisible());

    chooseEntry(panel.presetPicker(), "Studio");
    // The full Studio settings are kept and saved, Pro engine included, while the engine row shows
    // Clean with the note under it.
    EXPECT_EQ(f.model->sound(), SoundSettings::studio);
    EXPECT_EQ(f.saved(soundSettingsKey), SoundSettings::studio);
    EXPECT_EQ(panel.presetPicker()->currentText(), "Studio");
    EXPECT_EQ(engine->picker()->currentText(), "Vantor Clean");
    EXPECT_TRUE(engine->substituteNote()->isVisible());
    EXPECT_EQ(engine->substituteNote()->text(), why);
    grabTo(&panel, "screenshots-inspector/studio-without-pro");
    // Shown again (the page comes back), it stays Studio.
    panel.hide();
    // Showing the panel again re-runs the engine check, but a Pro engine without Pro is kept, so
    // the settings stay Studio and the note stays.
    panel.show();
    QApplication::processEvents();
    EXPECT_EQ(f.model->sound(), SoundSettings::studio);
    EXPECT_TRUE(engine->substituteNote()->isVisible());

    chooseEntry(panel.presetPicker(), "Natural");
    EXPECT_FALSE(engine->substituteNote()->isVisible());
    EXPECT_EQ(engine->picker()->currentText(), "Vantor Clean");

    // With Pro installed and Studio stored, the picker shows Pro and no note.
    PanelFixture withPro(/*pro*/ true, false, SoundSettings::studio);
    withPro.show();
    EXPECT_EQ(withPro.panel->enginePicker()->picker()->currentText(), "Vantor Pro");
    EXPECT_FALSE(withPro.panel->enginePicker()->substituteNote()->isVisible());
}

// The phase is ready with a Natural preview; choosing an engine changes only the engine, makes the
// sound Custom, shows the pending row and must not start a cleaning.
TEST(EnginePicker, ChoosingAnEngineChangesOnlyTheEngineAndCleansNothing) {
    PanelFixture f(true, true);
    SoundInspector& panel = f.show();
    f.model->setPhase(Phase::ready());
    f.model->setPreviewSettings(SoundSettings::natural);
    chooseEntry(panel.enginePicker()->picker(), "Vantor Pro");
    SoundSettings pro = SoundSettings::natural;
    pro.engine = CleanupEngine::pro;
    EXPECT_EQ(f.model->sound(), pro);
    EXPECT_EQ(panel.presetPicker()->currentText(), "Custom");
    EXPECT_EQ(f.saved(customSettingsKey), pro);
    EXPECT_EQ(f.saved(soundSettingsKey), pro);
    EXPECT_TRUE(panel.pendingRow()->isVisible());

    // Already Custom: the stored Custom settings follow the new engine.
    chooseEntry(panel.enginePicker()->picker(), "WebRTC Noise Suppression");
    // The third engine is stored as apple, and the Custom settings in the model and in storage
    // take the new engine.
    pro.engine = CleanupEngine::apple;
    EXPECT_EQ(f.saved(customSettingsKey), pro);
    EXPECT_EQ(f.model->customSound(), pro);

    // Waits long enough for a delayed cleaning to have started; the phase must still be ready and
    // the clean service never called.
    QTest::qWait(static_cast<int>(quietWait.count()));
    EXPECT_EQ(f.model->phase().kind, Phase::Kind::ready);
    EXPECT_EQ(*f.cleanings, 0);
}

TEST(EnginePicker, InfoButtonOpensTheEnginesPageOnly) {
    PanelFixture f(true);
    SoundInspector& panel = f.show();
    QToolButton* info = panel.enginePicker()->infoButton();
    EXPECT_EQ(info->toolTip(), "About the engines");
    EXPECT_EQ(info->accessibleName(), "About the engines");
    QTest::mouseClick(info, Qt::LeftButton);
    // The click only changes the page; the sound and both storage keys are left as they were.
    EXPECT_EQ(f.model->page(), WorkspacePage::engines);
    EXPECT_EQ(f.model->sound(), SoundSettings::natural);
    EXPECT_EQ(f.writesOf(soundSettingsKey), 0);
    EXPECT_EQ(f.writesOf(customSettingsKey), 0);
}

// ---------------------------------------------------------------- in the window, and screenshots

TEST(SoundInspector, SitsInTheEnhanceColumnAndIsPhotographed) {
    // A whole app window, with the engines installed into its model before the first show, so the
    // engine picker lists Pro.
    TestApp t;
    InspectorEngines engines;
    engines.pro->store(true);
    engines.install(t.model());
    fs::create_directories(testOutputFolder() / "screenshots-inspector");
    SkinPreference saved = SkinStore::shared().preference();
    struct Size {
        const char* name;
        QSize root;
        bool compact;
    };
    // A root width of 1120 gives the regular column of 290 and a width of 800 the compact column
    // of 240.
    const Size sizes[] = {{"regular", {1120, 860}, false}, {"compact", {800, 860}, true}};
    int shots = 0;
    for (const auto& size : sizes) {
        ASSERT_TRUE(t.showAt(size.root));
        auto* page = qobject_cast<EnhancePage*>(t.root().page());
        ASSERT_NE(page, nullptr);
        SoundInspector* panel = page->inspector();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->isCompact(), size.compact);
        // The column reaches its width over a few layout passes, so the test waits instead of
        // reading it at once.
        EXPECT_TRUE(waitFor([&] { return panel->width() == (size.compact ? 240 : 290); })) << panel->width();
        t.model().setPhase(Phase::original());
        // Two sizes, two skins, light and dark, open and closed make 16 shots, checked after the
        // loops.
        for (const Skin skin : {Skin::green, Skin::bordeaux}) {
            for (const bool dark : {false, true}) {
                for (const bool open : {false, true}) {
                    SkinPreference p = saved;
                    p.skin = skin;
                    p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
                    SkinStore::shared().setPreference(p);
                    SkinStore::shared().applyAppearance();
                    panel->setExpanded(open);
                    QApplication::processEvents();
                    // The column takes its new height over a few layout passes.
                    EXPECT_TRUE(waitFor([&] { return panel->height() == panel->sizeHint().height(); }));
                    const std::string name = std::string(size.name) + "-" + std::string(rawValue(skin)) +
                                             (dark ? "-dark" : "-light") + (open ? "-open" : "-closed");
                    EXPECT_TRUE(fs::exists(grabTo(panel, "screenshots-inspector/" + name)));
                    ++shots;
                }
            }
        }
    }
    // Settings changed after a result was shown, in the regular width.
    ASSERT_TRUE(t.showAt(sizes[0].root));
    auto* page = qobject_cast<EnhancePage*>(t.root().page());
    ASSERT_NE(page, nullptr);
    SoundInspector* panel = page->inspector();
    EXPECT_TRUE(waitFor([&] { return panel->width() == 290; }));
    // A ready phase with a Light touch preview differs from the Natural sound, so the pending row
    // shows.
    t.model().setPhase(Phase::ready());
    t.model().setPreviewSettings(SoundSettings::light);
    for (const bool dark : {false, true}) {
        SkinPreference p = saved;
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(p);
        SkinStore::shared().applyAppearance();
        QApplication::processEvents();
        ASSERT_TRUE(panel->pendingRow()->isVisible());
        panel->setExpanded(dark);
        QApplication::processEvents();
        // The whole window is grabbed for viewing only; only the panel grab is checked for a file.
        grabTo(&t.window(), std::string("screenshots-inspector/window-changed-") + (dark ? "dark-open" : "light"));
        EXPECT_TRUE(fs::exists(
            grabTo(panel, std::string("screenshots-inspector/regular-changed-") + (dark ? "dark" : "light"))));
    }
    SkinStore::shared().setPreference(saved);
    SkinStore::shared().applyAppearance();
    EXPECT_EQ(shots, 16);
    // Switching skins, appearance and the open state must not change the sound.
    EXPECT_EQ(t.model().sound(), SoundSettings::natural);
}

TEST(SoundInspector, CleanAudioInTheWindowStartsCleaningAndLocksThePanel) {
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    auto* page = qobject_cast<EnhancePage*>(t.root().page());
    ASSERT_NE(page, nullptr);
    SoundInspector* panel = page->inspector();
    // Opening a recording puts the model in the original phase, which shows the not cleaned row
    // and its Clean audio button.
    ASSERT_TRUE(t.openAndWait("/recordings/talk.wav"));
    ASSERT_TRUE(panel->notCleanedRow()->isVisible());
    QTest::mouseClick(panel->notCleanedRow()->button(), Qt::LeftButton);
    // The click starts cleaning through the app's own services; while it runs the panel and the
    // engine picker are disabled and the row is hidden.
    ASSERT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::cleaning; }));
    EXPECT_FALSE(panel->isEnabled());
    EXPECT_FALSE(panel->enginePicker()->picker()->isEnabled());
    EXPECT_FALSE(panel->notCleanedRow()->isVisible());
    t.model().stopCleaning();
    // Stopping the cleaning leaves the busy phase, so the panel enables itself again.
    EXPECT_TRUE(waitFor([&] { return panel->isEnabled(); }));
}

TEST(SoundInspector, FocusedSliderKeepsItsArrowKeys) {
    PanelFixture f;
    SoundInspector& panel = f.show();
    int jumps = 0;
    // A Right shortcut on the panel must not fire while the slider has the focus: two steps move
    // noise from 65 to 67 and the shortcut count stays 0.
    QShortcut forward(QKeySequence(Qt::Key_Right), &panel);
    QObject::connect(&forward, &QShortcut::activated, [&] { ++jumps; });
    SoundControl* row = panel.mainRows()[0];
    // The window is made active so the focus and the shortcut work as they would for a user.
    panel.activateWindow();
    nudge(row);
    nudge(row);
    EXPECT_DOUBLE_EQ(f.model->sound().noise, 67);
    EXPECT_EQ(jumps, 0);
}

// ---------------------------------------------------------------- the wheel in the scrolling column

namespace {

// Wheel notches over the middle of `widget` as the window system hands them over: to the widget under the
// pointer first, then on to its parents while none takes them. Up is positive.
void turnWheel(QWidget* widget, int notches) {
    // The event is placed at the widget's centre in local and global coordinates, with 120 of
    // angle delta per notch.
    const QPointF middle = QRectF(widget->rect()).center();
    QWheelEvent wheel(middle, widget->mapToGlobal(middle), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Only a spontaneous wheel goes on to the parents; sendEvent() would clear the mark, notify() keeps it.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // notify() delivers the event to the widget the way the event loop would, including passing an
    // ignored spontaneous wheel on to the parents.
    qApp->notify(widget, &wheel);
    QApplication::processEvents();
}

// The notch that would move the control from where it stands.
int notchThatMoves(QWidget* control) {
    // A slider at its maximum gets a down notch, any other slider an up notch; a picker past its
    // first entry gets up (toward entry 0), otherwise down.
    if (auto* slider = qobject_cast<QAbstractSlider*>(control))
        return slider->value() < slider->maximum() ? 1 : -1;
    auto* picker = qobject_cast<QComboBox*>(control);
    return picker && picker->currentIndex() > 0 ? 1 : -1;
}

} // namespace

TEST(SoundInspector, TheWheelScrollsTheColumnUnlessAControlHasTheFocus) {
    TestApp t;
    InspectorEngines engines;
    engines.pro->store(true);
    engines.webrtc->store(true);
    engines.install(t.model());
    ASSERT_TRUE(t.showAt({1120, 800}));
    auto* page = qobject_cast<EnhancePage*>(t.root().page());
    ASSERT_NE(page, nullptr);
    SoundInspector* panel = page->inspector();
    panel->setExpanded(true);
    // The scroll bar of the root's scroll area; one notch scrolls three single steps, so the wait
    // asks for room for at least six steps.
    QScrollBar* scroll = t.root().scrollArea()->verticalScrollBar();
    // A notch scrolls three steps: room for two.
    ASSERT_TRUE(waitFor([&] { return scroll->maximum() >= 2 * 3 * scroll->singleStep(); }))
        << scroll->maximum();
    // At least three engines are listed, so the engine picker has entries for a notch to move
    // between.
    ASSERT_GE(panel->enginePicker()->picker()->count(), 3);
    QApplication::setActiveWindow(&t.window());
    ASSERT_TRUE(waitFor([&] { return t.window().isActiveWindow(); }));

    struct Control {
        std::string name;
        QWidget* widget;
    };
    std::vector<Control> controls;
    for (const auto* rows : {&panel->mainRows(), &panel->fineTuneRows()})
        for (SoundControl* row : *rows)
            controls.push_back({row->titleLabel()->text().toStdString(), row->slider()});
    controls.push_back({"preset picker", panel->presetPicker()});
    controls.push_back({"engine picker", panel->enginePicker()->picker()});
    controls.push_back({"target loudness", panel->loudnessPicker()});

    for (const bool focused : {false, true}) {
        for (const Control& c : controls) {
            SCOPED_TRACE(c.name + (focused ? " with the focus" : " without the focus"));
            // Before each control the sound goes back to Natural and the writes and the focus are
            // cleared, so each check sees only that control's wheel.
            t.model().choosePreset("Natural");
            QApplication::processEvents();
            t.storage.defaults->writes.clear();
            if (QWidget* holder = QApplication::focusWidget()) holder->clearFocus();
            if (focused) {
                c.widget->setFocus(Qt::TabFocusReason);
                ASSERT_TRUE(waitFor([&] { return c.widget->hasFocus(); }));
            }
            const SoundSettings before = t.model().sound();
            // An up notch scrolls toward 0, so it starts at the maximum, and a down notch starts
            // at 0.
            const int notch = notchThatMoves(c.widget);
            // From the end the notches scroll away from.
            scroll->setValue(notch > 0 ? scroll->maximum() : 0);
            const int scrolled = scroll->value();

            if (!focused) {
                // Two notches, as a hand turns it: the column moves, the sound and what is stored do not,
                // and the wheel gives the control no focus on the way.
                turnWheel(c.widget, notch);
                // From a maximum M, two up notches of three steps each leave the bar at M minus 6
                // single steps; the sign of notch gives the direction.
                turnWheel(c.widget, notch);
                EXPECT_EQ(t.model().sound(), before);
                EXPECT_EQ(t.model().sound().presetName(), "Natural");
                EXPECT_TRUE(t.storage.defaults->writes.empty());
                EXPECT_FALSE(c.widget->hasFocus());
                EXPECT_EQ(scroll->value(), scrolled - 2 * notch * 3 * scroll->singleStep());
            } else {
                // With the focus the control takes the wheel: its value changes and is saved, and
                // the column does not move.
                turnWheel(c.widget, notch);
                EXPECT_NE(t.model().sound(), before);
                EXPECT_FALSE(t.storage.defaults->writes.empty());
                EXPECT_EQ(scroll->value(), scrolled);
            }
        }
    }
}
