/*
 * Checks how the model turns stored preference values into its properties at launch, which keys it
 * writes back, and how its setters store changes. Launch puts values into an in-memory defaults
 * store and builds the model through Storage::makeModel. It then exposes what the model wrote
 * while being built, and the table-driven cases compare that against the three launch keys
 * overlaid with each case's extras. Later tests clear the write log first and then drive setters,
 * insight tabs, capture mode and a real JSON preferences file. Each test builds its own Launch, so
 * no state passes between tests.
 */
#include "Kit/SettingsStore.hpp"
#include "StoredModel.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

using namespace oskel;
using namespace oskel::test;

namespace {

using Values = std::map<std::string, PrefValue>;

// Keys used by several tests; a key needed by one case only is written out where it is used.
const std::string reopenKey = "Vantor.general.reopenLastRecording.v1";
const std::string cleanOnOpenKey = "Vantor.general.cleanOnOpen.v1";
const std::string destinationKey = "Vantor.export.destination.v1";
const std::string soundKey = "Vantor.sound-settings";
const std::string customKey = "Vantor.custom-sound-settings";

// What launching on these stored values does: the model, and the values written while it was made.
struct Launch {
    // Declared before model, so the store exists while the model is built and is destroyed only
    // after the model is gone.
    Storage storage;
    std::unique_ptr<OskelModel> model;

    // Seeds go straight into the backing memory before makeModel runs, so the model reads them at
    // construction while written() lists only what the model itself stores; with an empty map
    // written() is exactly firstLaunchKeys().
    explicit Launch(const Values& stored) {
        for (const auto& [key, value] : stored)
            storage.defaults->memory.set(key, value);
        model = storage.makeModel();
    }
    Values written() const { return storage.defaults->written(); }
    OskelModel* operator->() const { return model.get(); }
};

// The three keys every launch writes.
Values firstLaunchKeys() {
    // Both Booleans start false and the export destination starts as the text "ask"; stored cases
    // override these entries through with().
    return {{reopenKey, false}, {cleanOnOpenKey, false}, {destinationKey, "ask"}};
}

// Takes the base by value and overlays more with insert_or_assign, so a repeated key takes the
// later value: with(firstLaunchKeys(), {{destinationKey, "folder"}}) keeps the two Booleans and
// turns "ask" into "folder".
Values with(Values values, const Values& more) {
    for (const auto& [key, value] : more)
        values.insert_or_assign(key, value);
    return values;
}

// Reads a stored sound back as settings; the bytes() result is dereferenced directly, so callers
// pass only values stored as bytes.
SoundSettings decodedSound(const PrefValue& value) {
    const auto b = value.bytes();
    return SoundSettings::decode(std::string(b->begin(), b->end()));
}

} // namespace

// An empty store: every property keeps its initial value and the written map holds the three
// launch keys and nothing more.
TEST(ModelPreferences, FirstLaunchKeepsInitialValuesAndWritesExactlyThreeKeys) {
    Launch launch(Values{});
    EXPECT_EQ(launch.written(), firstLaunchKeys());
    EXPECT_EQ(launch->page(), WorkspacePage::enhance);
    EXPECT_EQ(launch->sound(), SoundSettings::natural);
    EXPECT_FALSE(launch->customSound());
    EXPECT_TRUE(launch->matchedListening());
    EXPECT_TRUE(launch->fixesNewTranscripts());
    EXPECT_TRUE(launch->showsInsightsTip());
    EXPECT_EQ(launch->soundView(), SoundViewMode::waveform);
    EXPECT_FALSE(launch->captionLanguage());
    EXPECT_FALSE(launch->exportFolder());
    EXPECT_TRUE(launch->sessions().empty());
    EXPECT_FALSE(launch->errorMessage());
}

// Stored values → what the model shows and what it writes back at launch (beyond the three keys).
TEST(ModelPreferences, StoredValuesGiveTheirPropertiesAndOnlyTheRightKeysAreWrittenBack) {
    // Differs from Natural only in noise and output, the two fields the partial JSON cases below
    // store, so those cases decode to exactly this value once every missing or wrong-typed field
    // takes Natural's value.
    SoundSettings own = SoundSettings::natural;
    own.noise = 80;
    own.output = OutputLoudness::podcast;
    const WordFix fix(Uuid::random(), "vanter", "Vantor");

    // One row per stored situation: what is seeded, which keys beyond the three launch keys the
    // model writes back, and a check run on the built model.
    struct Case {
        const char* name;
        Values stored;
        Values writtenBeyondThree;
        std::function<void(const OskelModel&)> check;
    };
    const std::vector<Case> cases = {
        {"start page compare",
         {{"Vantor.general.startPage.v1", "compare"}},
         {{"Vantor.general.startPage.v1", "compare"}},
         [](const OskelModel& m) {
             EXPECT_EQ(m.page(), WorkspacePage::compare);
             EXPECT_EQ(m.startPage(), WorkspacePage::compare);
         }},
        {"start page settings is not restored",
         {{"Vantor.general.startPage.v1", "settings"}},
         {},
         [](const OskelModel& m) { EXPECT_EQ(m.page(), WorkspacePage::enhance); }},
        {"unknown start page",
         {{"Vantor.general.startPage.v1", "Compare"}},
         {},
         [](const OskelModel& m) { EXPECT_EQ(m.startPage(), WorkspacePage::enhance); }},
        {"sound view analysis",
         {{"Vantor.enhance.soundView.v1", "analysis"}},
         {{"Vantor.enhance.soundView.v1", "analysis"}},
         [](const OskelModel& m) { EXPECT_EQ(m.soundView(), SoundViewMode::analysis); }},
        {"sound view of another text",
         {{"Vantor.enhance.soundView.v1", "spectrum"}},
         {},
         [](const OskelModel& m) { EXPECT_EQ(m.soundView(), SoundViewMode::waveform); }},
        {"empty caption language",
         {{"Vantor.captions.translateTo.v1", ""}},
         {},
         [](const OskelModel& m) { EXPECT_FALSE(m.captionLanguage()); }},
        {"caption language",
         {{"Vantor.captions.translateTo.v1", "de"}},
         {{"Vantor.captions.translateTo.v1", "de"}},
         [](const OskelModel& m) { EXPECT_EQ(m.captionLanguage(), "de"); }},
        {"own settings and no custom ones: both stored",
         {{soundKey, bytes(own.encode())}},
         {{soundKey, bytes(own.encode())}, {customKey, bytes(own.encode())}},
         [own](const OskelModel& m) {
             // A stored sound that matches no preset also becomes customSound, which is why this
             // row expects both soundKey and customKey to be written.
             EXPECT_EQ(m.sound(), own);
             EXPECT_EQ(m.customSound(), own);
         }},
        {"custom settings kept apart from a preset",
         {{soundKey, bytes(SoundSettings::studio.encode())}, {customKey, bytes(own.encode())}},
         {{soundKey, bytes(SoundSettings::studio.encode())}, {customKey, bytes(own.encode())}},
         [own](const OskelModel& m) {
             // With a preset stored as the sound, the stored custom settings stay apart from it
             // and are written back unchanged.
             EXPECT_EQ(m.sound(), SoundSettings::studio);
             EXPECT_EQ(m.customSound(), own);
         }},
        {"a missing field takes the Natural value",
         {{soundKey, bytes(R"({"noise":80,"output":"podcast"})")}},
         {{soundKey, bytes(own.encode())}, {customKey, bytes(own.encode())}},
         [own](const OskelModel& m) { EXPECT_EQ(m.sound(), own); }},
        // A wrong-typed field spoiled the whole value: every control fell back to Natural.
        {"a wrong-typed field takes the Natural value, the others stand",
         {{soundKey, bytes(R"({"noise":80,"output":"podcast","level":"loud","echo":"5"})")}},
         {{soundKey, bytes(own.encode())}, {customKey, bytes(own.encode())}},
         [own](const OskelModel& m) { EXPECT_EQ(m.sound(), own); }},
        {"lenient readings: null is missing, older Pro names are Pro",
         {{soundKey, bytes(R"({"noise":null,"engine":"studio"})")}},
         {{soundKey,
           bytes(
               R"({"noise":65,"echo":0,"clarity":25,"level":35,"sibilance":20,"warmth":10,"removeRumble":true,"output":"original","engine":"pro","pauses":0})")},
          {customKey,
           bytes(
               R"({"noise":65,"echo":0,"clarity":25,"level":35,"sibilance":20,"warmth":10,"removeRumble":true,"output":"original","engine":"pro","pauses":0})")}},
         [](const OskelModel& m) { EXPECT_EQ(m.sound().engine, CleanupEngine::pro); }},
        {"an unknown engine reads as Clean",
         {{soundKey, bytes(R"({"engine":"warp"})")}},
         {{soundKey, bytes(SoundSettings::natural.encode())}},
         [](const OskelModel& m) { EXPECT_EQ(m.sound(), SoundSettings::natural); }},
        {"word fixes",
         {{"Vantor.transcript.wordFixes.v1", bytes(WordFix::encodeList(std::vector{fix}))}},
         {{"Vantor.transcript.wordFixes.v1", bytes(WordFix::encodeList(std::vector{fix}))}},
         [fix](const OskelModel& m) { EXPECT_EQ(m.wordFixes(), std::vector{fix}); }},
        {"stored Booleans",
         {{"Vantor.listening.matchVolume.v1", false}, {reopenKey, true}},
         {{"Vantor.listening.matchVolume.v1", false}, {reopenKey, true}},
         [](const OskelModel& m) {
             // Stored Booleans are taken as they are, matching turns off and reopening turns on,
             // and both keys are written back.
             EXPECT_FALSE(m.matchedListening());
             EXPECT_TRUE(m.reopensLastRecording());
         }},
        {"destination folder with its folder",
         {{destinationKey, "folder"}, {"Vantor.export.folder.v1", bytes("/srv/exports")}},
         {{destinationKey, "folder"}},
         [](const OskelModel& m) {
             // The stored folder is read for exportFolder but is not among the keys written back;
             // only the destination's "folder" replaces "ask".
             EXPECT_EQ(m.exportDestination(), ExportDestination::folder);
             EXPECT_EQ(m.exportFolder(), std::filesystem::path("/srv/exports"));
         }},
        {"unknown destination becomes ask",
         {{destinationKey, "desktop"}},
         {},
         [](const OskelModel& m) { EXPECT_EQ(m.exportDestination(), ExportDestination::ask); }},
    };
    // Each case gets a fresh Launch, so writes and model state never carry over from one row to
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch(c.stored);
        // Rows with an empty writtenBeyondThree, such as a rejected start page, expect exactly the
        // three launch keys.
        EXPECT_EQ(launch.written(), with(firstLaunchKeys(), c.writtenBeyondThree));
        c.check(*launch.model);
        EXPECT_FALSE(launch->errorMessage());
    }
}

// Every key with values of the wrong kind: the reading rule applies and only Booleans are written back
// (converted), besides the destination's "ask".
TEST(ModelPreferences, ValuesOfTheWrongKindNeverCrashAndAreRewrittenOnlyAsBooleans) {
    // Keys read as Booleans: any value under them is converted and written back as a Boolean.
    const std::vector<std::string> booleanKeys = {reopenKey,
                                                  cleanOnOpenKey,
                                                  "Vantor.listening.matchVolume.v1",
                                                  "Vantor.export.captionsInVideos.v1",
                                                  "Vantor.transcript.fixesNewTranscripts.v1",
                                                  "Vantor.insights.showTip.v1"};
    // Keys whose readers reject these values: the model keeps its initial value for each and
    // writes nothing beyond the launch keys, with the caption language as the one exception
    // handled below.
    const std::vector<std::string> otherKeys = {soundKey,
                                                customKey,
                                                "Vantor.general.startPage.v1",
                                                "Vantor.enhance.soundView.v1",
                                                "Vantor.captions.translateTo.v1",
                                                "Vantor.transcript.wordFixes.v1",
                                                destinationKey,
                                                "Vantor.export.folder.v1"};
    // Each kind is tried under every key; a Boolean is the right kind for the Boolean keys and the
    // wrong one for all the others.
    const std::vector<std::pair<const char*, PrefValue>> wrongValues = {
        {"number", 7},
        {"huge number", std::numeric_limits<double>::max()},
        {"string false", "false"},
        {"NaN as a string", "NaN"},
        {"JSON array as bytes", bytes("[1,2,3]")},
        {"non-UTF-8 bytes", PrefBytes{0xff, 0xfe, 0x00, 0xc3}},
        {"Boolean", true},
    };
    for (const auto& [kind, value] : wrongValues) {
        for (const auto& key : booleanKeys) {
            SCOPED_TRACE(std::string(kind) + " under " + key);
            Launch launch(Values{{key, value}});
            // The expectation is whatever PrefValue::userDefaultsBool gives for the stored value,
            // so a stored Boolean true is written back as true.
            EXPECT_EQ(launch.written().at(key), PrefValue(value.userDefaultsBool()));
        }
        for (const auto& key : otherKeys) {
            SCOPED_TRACE(std::string(kind) + " under " + key);
            Launch launch(Values{{key, value}});
            // The destination is one of the three launch keys, so its wrong value is overwritten
            // with "ask" in the store instead of staying as it was.
            const bool isDestination = key == destinationKey;
            // Any text names a caption language, and is stored again as it was.
            const auto language = key == "Vantor.captions.translateTo.v1" ? value.text() : std::nullopt;
            // Only text counts as a language: "false" or "NaN" under the caption key become the
            // languages "false" and "NaN" and are written back, while numbers, bytes and Booleans
            // give no language and no extra write.
            EXPECT_EQ(launch.written(),
                      language ? with(firstLaunchKeys(), {{key, *language}}) : firstLaunchKeys());
            EXPECT_EQ(launch->captionLanguage(), language);
            EXPECT_EQ(launch->sound(), SoundSettings::natural);
            EXPECT_FALSE(launch->customSound());
            EXPECT_EQ(launch->startPage(), WorkspacePage::enhance);
            EXPECT_EQ(launch->soundView(), SoundViewMode::waveform);
            EXPECT_TRUE(launch->wordFixes().empty());
            EXPECT_EQ(launch->exportDestination(), ExportDestination::ask);
            EXPECT_FALSE(launch->exportFolder());
            // The stored value stays as it was.
            EXPECT_EQ(launch.storage.defaults->get(key), isDestination ? PrefValue("ask") : value);
        }
    }
}

TEST(ModelPreferences, ObserversStoreEachChangeAndDoTheirOtherWork) {
    Launch launch(Values{});
    auto& model = *launch.model;
    auto& defaults = *launch.storage.defaults;
    // Drops the launch writes so the values and counts below come only from the setter calls.
    defaults.writes.clear();

    model.setStartPage(WorkspacePage::batch);
    model.setCleansOnOpen(true);
    model.setExportDestination(ExportDestination::nextToOriginal);
    model.setSoundView(SoundViewMode::analysis);
    model.setCaptionsInVideos(true);
    model.setFixesNewTranscripts(false);
    // Setting a language and then clearing it checks the stored form of an absent language, not
    // just the last value assigned.
    model.setCaptionLanguage("fr");
    model.setCaptionLanguage(std::nullopt);
    EXPECT_EQ(defaults.get("Vantor.general.startPage.v1"), PrefValue("batch"));
    EXPECT_EQ(defaults.get(cleanOnOpenKey), PrefValue(true));
    EXPECT_EQ(defaults.get(destinationKey), PrefValue("nextToOriginal"));
    EXPECT_EQ(defaults.get("Vantor.enhance.soundView.v1"), PrefValue("analysis"));
    EXPECT_EQ(defaults.get("Vantor.export.captionsInVideos.v1"), PrefValue(true));
    EXPECT_EQ(defaults.get("Vantor.transcript.fixesNewTranscripts.v1"), PrefValue(false));
    // Absent is stored as the empty text.
    EXPECT_EQ(defaults.get("Vantor.captions.translateTo.v1"), PrefValue(""));

    // An equal value is written again: the observer runs on every assignment.
    defaults.writes.clear();
    model.setCleansOnOpen(true);
    EXPECT_EQ(defaults.writes.size(), 1u);

    // A Custom sound is copied into customSound, and both are stored; a preset leaves customSound be.
    SoundSettings own = SoundSettings::studio;
    // Studio with a different pauses value matches no preset, so it counts as Custom and is copied
    // into customSound.
    own.pauses = 40;
    model.setSound(own);
    EXPECT_EQ(model.customSound(), own);
    // Light is a preset: the sound changes and is stored, while customSound and its stored key
    // keep the earlier own settings.
    model.setSound(SoundSettings::light);
    EXPECT_EQ(model.customSound(), own);
    EXPECT_EQ(decodedSound(*defaults.get(soundKey)), SoundSettings::light);
    EXPECT_EQ(decodedSound(*defaults.get(customKey)), own);
    // Clearing customSound in the model leaves the last stored custom bytes in place.
    model.setCustomSound(std::nullopt);
    EXPECT_EQ(decodedSound(*defaults.get(customKey)), own) << "the model never removes the key";
}

// The empty track still counts as present; assigning the language it already has must clear it,
// because the observer runs on every assignment.
TEST(ModelPreferences, AssigningTheSameCaptionLanguageStillDropsTranslatedCaptions) {
    Launch launch(Values{{"Vantor.captions.translateTo.v1", "de"}});
    launch->setTranslatedCaptions(CaptionTrack{});
    launch->setCaptionLanguage("de");
    EXPECT_FALSE(launch->translatedCaptions());
}

TEST(ModelPreferences, SwitchingInsightTabsHidesTheTipOnlyWithAReadyTranscript) {
    struct Case {
        const char* name;
        InsightStatus transcript;
        InsightTab to;
        bool tipAfter;
    };
    const Case cases[] = {
        {"another tab, transcript ready", InsightStatus::ready(), InsightTab::sounds, false},
        {"the same tab again, transcript ready", InsightStatus::ready(), InsightTab::words, true},
        {"another tab, no transcript yet", InsightStatus::idle(), InsightTab::sounds, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch(Values{});
        launch->setTranscriptStatus(c.transcript);
        // Words is already seen, so choosing Words again adds nothing new and leaves the tip
        // shown, while Sounds is a new tab.
        launch->setSeenInsightTabs({InsightTab::words});
        int seenSignals = 0;
        // Counts only changed signals for the seen-tabs property; the same-tab case still expects
        // one, so a selection notifies even when the set does not grow.
        QObject::connect(launch.model.get(), &ObservableState::changed, [&](int prop) {
            seenSignals += prop == static_cast<int>(OskelModel::Prop::seenInsightTabs);
        });
        launch->setInsightTab(c.to);
        EXPECT_EQ(launch->showsInsightsTip(), c.tipAfter);
        EXPECT_TRUE(launch->seenInsightTabs().contains(c.to));
        EXPECT_EQ(seenSignals, 1) << "readers of the seen tabs hear of every selection";
        // When the tip stays, the showTip key must be absent altogether, since it is not among the
        // launch keys and nothing hid the tip.
        if (!c.tipAfter)
            EXPECT_EQ(launch.storage.defaults->get("Vantor.insights.showTip.v1"), PrefValue(false));
        else
            EXPECT_FALSE(launch.storage.defaults->contains("Vantor.insights.showTip.v1"));
    }
}

TEST(ModelPreferences, CapturingReadsAndWritesNothingButStillReloadsThePlayer) {
    // With the capture argument the stored start page and reopen flag are ignored, as the next two
    // checks show.
    ScopedArguments arguments({"--capture-workspace"});
    Launch launch(Values{{"Vantor.general.startPage.v1", "compare"}, {reopenKey, true}});
    Storage& storage = launch.storage;
    // Creates the storage folder so the sessions file could be written if the model tried; its
    // absence at the end then shows it was not.
    std::filesystem::create_directories(storage.folder());
    EXPECT_EQ(launch->page(), WorkspacePage::enhance);
    EXPECT_FALSE(launch->reopensLastRecording());

    // Gives the model cleaned audio, two buffers of 480 silent samples, so that changing matched
    // listening has something to reload into the player.
    launch->cleaned = CleanedAudio{};
    launch->cleaned->dry = std::make_shared<const std::vector<float>>(480, 0.0f);
    launch->cleaned->wet = std::make_shared<const std::vector<float>>(480, 0.0f);
    launch->setMatchedListening(false);
    EXPECT_EQ(storage.player->count("load"), 1);

    launch->setStartPage(WorkspacePage::batch);
    launch->setSound(SoundSettings::studio);
    launch->setWordFixes({WordFix(Uuid::random(), "a", "b")});
    launch->setCaptionLanguage("de");
    launch->saveCustomSound();
    launch->rememberSession(storage.dir / "take.wav", SoundSettings::natural);
    // The write log was never cleared here, so an empty log means capture mode wrote not even the
    // launch keys.
    EXPECT_TRUE(storage.defaults->writes.empty());
    EXPECT_TRUE(launch->sessions().empty());
    EXPECT_FALSE(std::filesystem::exists(storage.sessionsFile()));
}

// Through the real preferences file: the kinds of the three keys as another reader of the file sees them.
TEST(ModelPreferences, FirstLaunchWritesTheThreeKeysWithTheirKindsIntoThePreferencesFile) {
    TempDir dir;
    const auto file = dir / "preferences.json";
    {
        // A file-backed store instead of the in-memory one, so the test sees what another reader
        // of the file would see.
        auto defaults = std::make_shared<SettingsStore>(file);
        // Built directly on a fake player; the block scope ends the model and the store before the
        // file is read.
        OskelModel model(std::make_unique<FakePlayer>(std::make_shared<FakePlayerState>()), {}, nullptr,
                         ModelStorage{defaults, dir / "Vantor", dir / "none.json"});
        defaults->sync();
    }
    std::ifstream in(file);
    const auto stored = nlohmann::json::parse(in);
    // Comparing parsed JSON checks the kinds: the Booleans must be JSON false, not 0 or "false",
    // and the destination a JSON string.
    EXPECT_EQ(stored, nlohmann::json::parse(R"({"Vantor.general.reopenLastRecording.v1": false,
        "Vantor.general.cleanOnOpen.v1": false, "Vantor.export.destination.v1": "ask"})"));
}
