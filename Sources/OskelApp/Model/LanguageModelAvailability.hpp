#pragma once

// Whether the on-device language model can be used now: the monitor that probes the configured server off
// the GUI thread, keeps the last state for the GUI thread and a snapshot for workers, and stores the
// address and model the user sets.

#include "Files/PrefStore.hpp"
#include "Language/LocalModel.hpp"

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace oskel {

class LanguageModelAvailability : public QObject {
    Q_OBJECT

public:
    // What workers read: the state, the configuration it was found with and the model requests go to.
    struct Snapshot {
        ModelAvailability state = ModelAvailability::notConfigured;
        LocalModelConfig config;
        std::string modelId;
    };

    // While the application is active, a probe this often.
    static constexpr std::chrono::milliseconds probePeriod{60'000};

    // Reads the address and models from `defaults` (none: nothing is read or stored), lets the environment
    // replace them, and probes at once when an address is set.
    explicit LanguageModelAvailability(std::shared_ptr<PrefStore> defaults, LocalModelLimits limits = {},
                                       QObject* parent = nullptr);
    ~LanguageModelAvailability() override;

    // GUI thread: the cached state; never waits.
    ModelAvailability state() const { return snapshot_->state; }
    // Nothing when available, else the sentence saying why not.
    std::optional<std::string> unavailableReason() const;
    // `port`: the address's port, named when the server is another user's.
    static std::optional<std::string> reason(ModelAvailability state, int port = 0);
    // The reason as Settings ▸ General itself shows it: without the pointer to that page.
    std::optional<std::string> unavailableReasonOnSettings() const;
    static std::optional<std::string> reasonOnSettings(ModelAvailability state, int port = 0);
    // Whether `text` is one of the reasons: a status showing it follows the model's availability.
    static bool isReason(std::string_view text);
    // The model requests go to once available (the Settings card shows it); empty before.
    const std::string& modelId() const { return snapshot_->modelId; }
    const LocalModelConfig& config() const { return snapshot_->config; }
    // What the preferences hold, before the environment replaces any of it (the Settings card's fields).
    const LocalModelConfig& stored() const { return stored_; }

    // Any thread.
    std::shared_ptr<const Snapshot> snapshot() const;

    // Stores the address (empty turns the model off) and probes it. A refused address is stored as typed and
    // reads as not configured; the refusal is returned for the Settings card.
    std::optional<std::string> setEndpoint(const std::string& url);
    void setModel(const std::string& model);
    void setTaggingModel(const std::string& model);

    // A probe now: after a request failed, or when an action finds the model unavailable.
    void probe();
    void requestFailed() { probe(); }
    // A request was answered: the server is there (`answered`), whatever the last probe found, which a
    // probe now brings up to date.
    void requestSucceeded();
    bool probing() const { return probing_; }

    // At quit: no more probes.
    void shutdown();

signals:
    void changed();
    // The server answered: a probe found the model, or a request succeeded.
    void answered();

private:
    void configure(LocalModelConfig stored);
    void publish(std::shared_ptr<const Snapshot> next);
    void startProbe();
    void followApplicationState();

    std::shared_ptr<PrefStore> defaults_;
    LocalModelLimits limits_;
    LocalModelConfig stored_;
    std::shared_ptr<const Snapshot> snapshot_; // GUI thread's copy
    mutable std::mutex snapshotMutex_;
    std::shared_ptr<const Snapshot> shared_; // workers' copy, under the mutex
    std::uint64_t configuration_ = 0;        // renewed by every change; older probes are dropped
    bool probing_ = false;
    bool probeAgain_ = false;
    bool shutDown_ = false;
    QTimer periodic_;
};

} // namespace oskel
