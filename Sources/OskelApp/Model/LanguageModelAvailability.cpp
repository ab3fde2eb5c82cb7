/*
 * Tracks whether the configured local language-model server can be used. Every configuration
 * change goes through configure, which bumps a generation counter, publishes a provisional
 * snapshot and starts a probe on the requests job queue. A probe's result is applied only if the
 * generation still matches. At most one probe runs at a time: asking during a probe sets
 * probeAgain_, and the finished probe starts the next one. Snapshots are immutable shared objects:
 * the GUI thread reads snapshot_ directly, while workers get shared_ under a mutex. A timer probes
 * every minute while the application is active.
 */
#include "Model/LanguageModelAvailability.hpp"

#include "Files/AppPreferences.hpp"
#include "Kit/Jobs.hpp"
#include "Language/LoopbackTransfer.hpp"

#include <QGuiApplication>

namespace oskel {

namespace {

// No store, a missing key or a non-text value all give an empty string.
std::string storedText(const PrefStore* defaults, std::string_view key) {
    if (!defaults) return {};
    const auto value = defaults->get(key);
    return value ? value->text().value_or("") : "";
}

bool usable(const LocalModelConfig& config) {
    // An address counts only when it is set and checkAddress finds nothing to refuse; otherwise
    // the state reads as not configured.
    return !config.endpoint.empty() && !LocalModel::checkAddress(config.endpoint);
}

} // namespace

LanguageModelAvailability::LanguageModelAvailability(std::shared_ptr<PrefStore> defaults,
                                                     LocalModelLimits limits, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), limits_(limits),
      snapshot_(std::make_shared<const Snapshot>()), shared_(snapshot_) {
    periodic_.setInterval(probePeriod);
    connect(&periodic_, &QTimer::timeout, this, [this] { probe(); });
    // Without a GUI application no state signal exists, and followApplicationState treats the
    // application as always active.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this] { followApplicationState(); });
    }
    const PrefStore* store = defaults_.get();
    configure(LocalModelConfig{storedText(store, languageModelEndpointKey),
                               storedText(store, languageModelModelKey),
                               storedText(store, languageModelTaggingModelKey),
                               {}});
    // Runs after configure, so the periodic timer starts only when the application is active.
    followApplicationState();
}

LanguageModelAvailability::~LanguageModelAvailability() = default;

std::optional<std::string> LanguageModelAvailability::unavailableReason() const {
    // The port is 0 when the endpoint does not parse as a loopback address.
    const auto address = parseLoopbackAddress(snapshot_->config.endpoint);
    return reason(state(), address ? address->port : 0);
}

std::optional<std::string> LanguageModelAvailability::unavailableReasonOnSettings() const {
    const auto address = parseLoopbackAddress(snapshot_->config.endpoint);
    return reasonOnSettings(state(), address ? address->port : 0);
}

std::optional<std::string> LanguageModelAvailability::reason(ModelAvailability state, int port) {
    switch (state) {
    case ModelAvailability::otherUser:
        return otherUsersServerText(port);
    case ModelAvailability::available:
        return std::nullopt;
    case ModelAvailability::notConfigured:
        return "No on-device language model is set up. Add one in Settings \u25B8 General.";
    case ModelAvailability::notAnswering:
        return "The on-device language model isn't answering. Start it, or check its address in Settings "
               "\u25B8 "
               "General.";
    case ModelAvailability::notReady:
        return "The on-device language model is still getting ready (its model may be loading). Try again "
               "later.";
    case ModelAvailability::unavailable:
        break;
    }
    // The unavailable state, and any value outside the listed ones, falls through to this generic
    // sentence.
    return "The on-device language model isn't available right now.";
}

std::optional<std::string> LanguageModelAvailability::reasonOnSettings(ModelAvailability state, int port) {
    switch (state) {
    case ModelAvailability::notConfigured:
        return "No on-device language model is set up.";
    case ModelAvailability::notAnswering:
        return "The on-device language model isn't answering. Start it, or check its address.";
    // Only the two sentences that point to Settings differ on that page; every other state shares
    // the general text.
    default:
        return reason(state, port);
    }
}

bool LanguageModelAvailability::isReason(std::string_view text) {
    for (const auto state : {ModelAvailability::notConfigured, ModelAvailability::notAnswering,
                             ModelAvailability::notReady, ModelAvailability::unavailable})
        if (reason(state) == text) return true;
    // Another user's server is named by its port.
    const std::string_view lead = "The server on port ", tail = " belongs to another user of this computer.";
    // The other-user sentence is matched by its shape, and the size check requires at least one
    // character for the port between the two parts.
    return text.starts_with(lead) && text.ends_with(tail) && text.size() > lead.size() + tail.size();
}

std::shared_ptr<const LanguageModelAvailability::Snapshot> LanguageModelAvailability::snapshot() const {
    std::lock_guard lock(snapshotMutex_);
    // Only the pointer is copied under the lock. The Snapshot it points to is const and is never
    // changed, so the caller reads it after the lock is released.
    return shared_;
}

std::optional<std::string> LanguageModelAvailability::setEndpoint(const std::string& url) {
    // The address is stored before it is checked, so a refused address is still saved as typed.
    if (defaults_) defaults_->set(languageModelEndpointKey, PrefValue(url));
    // Built from stored_, not from the effective configuration, so environment overrides are never
    // written to the preferences.
    LocalModelConfig next = stored_;
    next.endpoint = url;
    configure(std::move(next));
    if (url.empty()) return std::nullopt;
    return LocalModel::checkAddress(url);
}

void LanguageModelAvailability::setModel(const std::string& model) {
    if (defaults_) defaults_->set(languageModelModelKey, PrefValue(model));
    LocalModelConfig next = stored_;
    next.model = model;
    configure(std::move(next));
}

void LanguageModelAvailability::setTaggingModel(const std::string& model) {
    if (defaults_) defaults_->set(languageModelTaggingModelKey, PrefValue(model));
    LocalModelConfig next = stored_;
    next.taggingModel = model;
    configure(std::move(next));
}

void LanguageModelAvailability::configure(LocalModelConfig stored) {
    stored_ = std::move(stored);
    const LocalModelConfig effective = stored_.withEnvironment();
    // A probe already running now carries an old generation, so its result will be dropped and its
    // completion restarts the probe anyway. That makes probeAgain_ unnecessary here.
    ++configuration_;
    probeAgain_ = false;
    auto next = std::make_shared<Snapshot>();
    next->config = effective;
    // Until the first probe ends the model is getting ready; nothing to ask without an address.
    next->state = usable(effective) ? ModelAvailability::notReady : ModelAvailability::notConfigured;
    publish(std::move(next));
    startProbe();
}

void LanguageModelAvailability::publish(std::shared_ptr<const Snapshot> next) {
    // Only the state is compared: a new model id or configuration with the same state replaces the
    // snapshot but emits nothing.
    const bool stateChanged = next->state != snapshot_->state;
    snapshot_ = next;
    {
        std::lock_guard lock(snapshotMutex_);
        // Moving next here leaves snapshot_ and shared_ pointing at the same object.
        shared_ = std::move(next);
    }
    if (stateChanged) emit changed();
}

void LanguageModelAvailability::probe() {
    startProbe();
}

void LanguageModelAvailability::requestSucceeded() {
    if (shutDown_) return;
    // Any state other than available is out of date once a request succeeds. A probe brings it up
    // to date, and answered is emitted either way.
    if (state() != ModelAvailability::available) probe();
    emit answered();
}

void LanguageModelAvailability::startProbe() {
    // Without a usable address there is nothing to probe, and the state stays not configured.
    if (shutDown_ || !usable(snapshot_->config)) return;
    if (probing_) {
        probeAgain_ = true;
        return;
    }
    probing_ = true;
    const std::uint64_t configuration = configuration_;
    runJob(
        Jobs::requests(), this,
        [model = LocalModel(snapshot_->config, limits_), quit = Jobs::quitToken()](std::stop_token stop) {
            // Ends at the quit as well as at a cancel.
            std::stop_source both;
            std::stop_callback onStop(stop, [&both] { both.request_stop(); });
            std::stop_callback onQuit(quit, [&both] { both.request_stop(); });
            return model.probe(both.get_token());
        },
        [this, configuration](Expected<ModelProbe> result) {
            // probing_ is cleared first so that the restart below is not deferred again.
            probing_ = false;
            // A failed probe leaves the last state as it was, and a result from an older
            // generation is discarded.
            if (configuration == configuration_ && result.hasValue() && !shutDown_) {
                auto next = std::make_shared<Snapshot>(*snapshot_);
                next->state = result->state;
                next->modelId = result->modelId;
                publish(std::move(next));
                // answered is emitted after every probe that finds the model available, even when
                // the state was already available.
                if (state() == ModelAvailability::available) emit answered();
            }
            // For example, if the endpoint changes mid-probe, configuration_ moves from 2 to 3
            // while this result carries 2. The result is dropped, and a new probe starts with the
            // new configuration.
            if (configuration != configuration_ || probeAgain_) {
                probeAgain_ = false;
                startProbe();
            }
        });
}

void LanguageModelAvailability::followApplicationState() {
    const bool active = !qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ||
                        QGuiApplication::applicationState() == Qt::ApplicationActive;
    if (active && !shutDown_) {
        // QTimer::start restarts the countdown, so the check keeps repeated activations from
        // postponing the next probe.
        if (!periodic_.isActive()) periodic_.start();
    } else {
        periodic_.stop();
    }
}

void LanguageModelAvailability::shutdown() {
    // A probe already running is not applied afterwards, because its completion checks shutDown_
    // and startProbe refuses to start another.
    shutDown_ = true;
    periodic_.stop();
}

} // namespace oskel
