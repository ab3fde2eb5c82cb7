#pragma once

// The whole application object on a fake player, test preferences and stand-in engine functions that
// read any file as a tone and clean only until stopped.

#include "AppTestEnvironment.hpp"
#include "Enhance/EnhancePage.hpp"
#include "StoredModel.hpp"
#include "Values/Cancellation.hpp"
#include "Window/MainWindow.hpp"
#include "Window/RootView.hpp"
#include "Window/VantorApplication.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

namespace oskel::test {

// What the stand-ins were asked to read, in order.
struct ReadLog {
    std::mutex m;
    std::vector<std::filesystem::path> files;

    std::vector<std::filesystem::path> read() {
        std::lock_guard lock(m);
        return files;
    }
};

inline Samples toneSamples(double seconds) {
    std::vector<float> s(static_cast<std::size_t>(seconds * OskelModel::sampleRate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * static_cast<double>(i) / OskelModel::sampleRate));
    return makeSamples(std::move(s));
}

inline ModelServices standInServices(std::shared_ptr<ReadLog> log) {
    ModelServices s = ModelServices::real();
    quietInsights(s);
    s.modelURL = []() -> std::optional<std::filesystem::path> { return std::filesystem::path("/model.tar.gz"); };
    s.load = [log](const std::filesystem::path& url, std::stop_token) {
        {
            std::lock_guard lock(log->m);
            log->files.push_back(url);
        }
        return LoadedRecording{toneSamples(1), 0, 0, 0};
    };
    s.savedSound = [](const LoadedRecording&, const std::filesystem::path&, CleanupEngine,
                      std::stop_token) -> std::optional<CleanedAudio> { return std::nullopt; };
    // Cleans until stopped: the phase stays at cleaning for as long as the test looks.
    s.clean = [](const LoadedRecording&, const std::filesystem::path&, const std::filesystem::path&, CleanupEngine,
                 bool, const Progress&, std::stop_token stop) -> CleanedAudio {
        while (!stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw Cancelled{};
    };
    return s;
}

struct TestApp {
    Storage storage;
    std::shared_ptr<ReadLog> reads = std::make_shared<ReadLog>();
    std::unique_ptr<VantorApplication> app;

    explicit TestApp(AppArgs args = {}) {
        app = std::make_unique<VantorApplication>(
            std::move(args), ModelStorage{storage.defaults, storage.folder(), storage.earlierPreferences()},
            std::make_unique<FakePlayer>(storage.player));
        model().services = standInServices(reads);
        // The real capture ends the process: tests that want it record it in its place.
        app->launchSteps().capture = [] {};
    }
    ~TestApp() { app.reset(); }

    OskelModel& model() const { return app->model(); }
    MainWindow& window() const { return app->window(); }
    RootView& root() const { return *app->window().rootView(); }

    // Shows the window with a root view of `size`.
    bool showAt(QSize size) const {
        window().resizeContent(size);
        window().show();
        return waitFor([&] { return root().size() == size; });
    }
    // As showAt, then active, as the user's window is.
    bool showActiveAt(QSize size) const {
        if (!showAt(size)) return false;
        window().activateWindow();
        return QTest::qWaitForWindowActive(&window());
    }
    // Reads any file as `seconds` of tone and cleans it at once, unchanged.
    void readAndCleanAtOnce(double seconds) const {
        model().services.load = [seconds](const std::filesystem::path&, std::stop_token) {
            return LoadedRecording{toneSamples(seconds), 0, 0, 0};
        };
        model().services.clean = [](const LoadedRecording& r, const std::filesystem::path&,
                                    const std::filesystem::path&, CleanupEngine, bool, const Progress&,
                                    std::stop_token) -> CleanedAudio {
            return {r.samples, r.samples, 0, SpeechLevels::unknown()};
        };
    }
    bool openAndWait(const std::filesystem::path& file) const {
        model().open(file);
        return waitFor([&] { return model().phase().kind == Phase::Kind::original; });
    }
};

// A widget as a failure names it: a button by its text, anything else by its class.
inline std::string focusName(const QWidget* w) {
    if (!w) return "(none)";
    if (const auto* button = qobject_cast<const QAbstractButton*>(w); button && !button->text().isEmpty())
        return button->text().toStdString();
    return w->metaObject()->className();
}

// Counts the model's notifications, by property.
struct Notifications {
    std::vector<int> props;
    QMetaObject::Connection c;
    explicit Notifications(OskelModel& m) {
        c = QObject::connect(&m, &ObservableState::changed, &m, [this](int prop) { props.push_back(prop); });
    }
    ~Notifications() { QObject::disconnect(c); }
    int count(OskelModel::Prop prop) const {
        return static_cast<int>(std::count(props.begin(), props.end(), static_cast<int>(prop)));
    }
};

} // namespace oskel::test
