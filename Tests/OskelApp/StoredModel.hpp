#pragma once

// A model with preferences and a Recent folder of the test's own: the preferences in memory with a log of
// every write, the Recent list in a temporary folder.

#include "Kit/AppArgs.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "TestSupport.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oskel::test {

// Remembers every write in order.
class LoggingPrefStore final : public PrefStore {
public:
    std::optional<PrefValue> get(std::string_view key) const override { return memory.get(key); }
    void set(std::string_view key, const PrefValue& value) override {
        writes.emplace_back(std::string(key), value);
        memory.set(key, value);
    }
    void remove(std::string_view key) override {
        writes.emplace_back("remove " + std::string(key), PrefValue(false));
        memory.remove(key);
    }
    std::vector<std::string> keys() const override { return memory.keys(); }

    // The last value written under each key.
    std::map<std::string, PrefValue> written() const {
        std::map<std::string, PrefValue> out;
        for (const auto& [key, value] : writes)
            out.insert_or_assign(key, value);
        return out;
    }

    MemoryPrefStore memory;
    std::vector<std::pair<std::string, PrefValue>> writes;
};

// Sets the process arguments for the test's lifetime.
class ScopedArguments {
public:
    explicit ScopedArguments(std::vector<std::string> arguments) : saved_(AppArgs::processArguments()) {
        AppArgs::setProcessArguments(std::move(arguments));
    }
    ~ScopedArguments() { AppArgs::setProcessArguments(saved_); }
    ScopedArguments(const ScopedArguments&) = delete;
    ScopedArguments& operator=(const ScopedArguments&) = delete;

private:
    std::vector<std::string> saved_;
};

inline PrefBytes bytes(std::string_view text) {
    return PrefBytes(text.begin(), text.end());
}

// Everything a stored model lives on, made before the model so a test can fill it first.
struct Storage {
    TempDir dir;
    std::shared_ptr<LoggingPrefStore> defaults = std::make_shared<LoggingPrefStore>();
    std::shared_ptr<FakePlayerState> player = std::make_shared<FakePlayerState>();

    std::filesystem::path dataHome() const { return dir / "data"; }
    std::filesystem::path folder() const { return dataHome() / "Vantor"; }
    std::filesystem::path sessionsFile() const { return folder() / "sessions.json"; }
    std::filesystem::path backupFile() const { return folder() / "sessions.json.previous"; }
    // Where the earlier version kept them, in a folder that is not there until a test makes it.
    std::filesystem::path earlierPreferences() const {
        return dir / "config" / "com.oskel.app" / "preferences.json";
    }

    std::unique_ptr<OskelModel> makeModel() const {
        auto model =
            std::make_unique<OskelModel>(std::make_unique<FakePlayer>(player), ModelTiming{}, nullptr,
                                         ModelStorage{defaults, folder(), earlierPreferences()});
        quietInsights(model->services);
        return model;
    }
};

} // namespace oskel::test
