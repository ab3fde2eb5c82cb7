// The language model's availability as the application sees it: the state each server answer gives and its
// sentence, the stored address and model, the quit that never waits for a time limit, and a GUI thread that
// never waits on the server.

#include "FakeModelServer.hpp"
#include "Language/ModelTimeout.hpp"
#include "Model/LanguageModelAvailability.hpp"
#include "SettleJobs.hpp"
#include "StoredModel.hpp"
#include "TestSupport.hpp"

#include <QSignalSpy>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
using oskel::testing::FakeModelServer;

namespace {

using oskel::test::ScopedEnv;

// Builds an in-memory preference store with the endpoint key always written. The model and tagging
// keys are written only when their argument is non-empty, so an empty argument leaves that key
// absent from the store.
std::shared_ptr<MemoryPrefStore> prefs(const std::string& endpoint, const std::string& model = {},
                                       const std::string& tagging = {}) {
    auto store = std::make_shared<MemoryPrefStore>();
    store->set(languageModelEndpointKey, PrefValue(endpoint));
    if (!model.empty()) store->set(languageModelModelKey, PrefValue(model));
    if (!tagging.empty()) store->set(languageModelTaggingModelKey, PrefValue(tagging));
    return store;
}

// Short enough that a hanging server ends the probe soon; nothing waits on it by the clock.
LocalModelLimits shortProbe() {
    LocalModelLimits limits;
    // Only the probe limit is changed; every other limit keeps the value a default-constructed
    // LocalModelLimits gives it.
    limits.probe = std::chrono::milliseconds(300);
    return limits;
}

// Polls until the monitor has no probe in flight, for at most longWait. It returns false if a
// probe is still running when the wait ends, and callers turn that into an ASSERT failure rather
// than reading a state that is still changing.
bool monitorSettled(const LanguageModelAvailability& monitor) {
    return waitFor([&] { return !monitor.probing(); }, longWait);
}

// The sentences unavailableReason is expected to return for the notConfigured, notAnswering,
// notReady and unavailable states. They are compared verbatim, so any change to the monitor's
// wording must be matched here. The available state has no sentence: its rows expect std::nullopt.
constexpr const char* notConfiguredText =
    "No on-device language model is set up. Add one in Settings \u25B8 General.";
constexpr const char* notAnsweringText = "The on-device language model isn't answering. Start it, or check "
                                         "its address in Settings \u25B8 General.";
constexpr const char* notReadyText =
    "The on-device language model is still getting ready (its model may be loading). Try again later.";
constexpr const char* unavailableText = "The on-device language model isn't available right now.";

TEST(LanguageModelAvailability, AddressesThatAreNeverAsked) {
    const char* refused[] = {
        "",
        "http://0.0.0.0:8080/v1",
        "http://[::ffff:127.0.0.1]:8080/v1",
        "http://127.0.0.1.example.com/v1",
        "http://2130706433/v1",
        "http://0x7f000001/v1",
        "http://user:pw@127.0.0.1/v1",
        "file:///tmp/model",
        "ftp://127.0.0.1/v1",
        "http://example.com/v1",
    };
    for (const char* endpoint : refused) {
        LanguageModelAvailability monitor(prefs(endpoint));
        // At once, with no probe.
        EXPECT_EQ(monitor.state(), ModelAvailability::notConfigured) << endpoint;
        EXPECT_FALSE(monitor.probing()) << endpoint;
        EXPECT_EQ(monitor.unavailableReason(), notConfiguredText) << endpoint;
    }
    // A null preference store is treated like a refused address: not configured, with no probe.
    LanguageModelAvailability nothingStored(nullptr);
    EXPECT_EQ(nothingStored.state(), ModelAvailability::notConfigured);
}

// Table-driven. Each row gets a fresh fake server, or none for the refused port. After the first
// probe it checks the state, the reason sentence, the chosen model id and the snapshot's state.
TEST(LanguageModelAvailability, StatesFromTheServersAnswers) {
    struct Row {
        const char* name;
        std::optional<FakeModelServer::Reply> listing; // nothing: no server at the port
        std::string model;
        std::string tagging;
        ModelAvailability state;
        std::optional<std::string> reason;
        // Empty unless the state is available. When no model is stored, the first model in the
        // listing is chosen, which is m0 in the last row.
        std::string modelId;
    };
    // Both a 503 and a listing without the stored model give notReady. A 500 gives unavailable,
    // and a hanging server gives notAnswering once the short probe limit ends it. A tagging model
    // missing from the listing does not lower availability.
    const Row rows[] = {
        {"refused port", std::nullopt, "m1", "", ModelAvailability::notAnswering, notAnsweringText, ""},
        {"hanging server", FakeModelServer::Reply{200, "", {}, FakeModelServer::Mode::hang, nullptr}, "m1",
         "", ModelAvailability::notAnswering, notAnsweringText, ""},
        {"503", FakeModelServer::Reply{503, "{}", {}, FakeModelServer::Mode::answer, nullptr}, "m1", "",
         ModelAvailability::notReady, notReadyText, ""},
        {"model not listed", FakeModelServer::models({"other"}), "m1", "", ModelAvailability::notReady,
         notReadyText, ""},
        {"server error", FakeModelServer::Reply{500, "{}", {}, FakeModelServer::Mode::answer, nullptr}, "m1",
         "", ModelAvailability::unavailable, unavailableText, ""},
        {"listed", FakeModelServer::models({"m0", "m1"}), "m1", "", ModelAvailability::available,
         std::nullopt, "m1"},
        {"listed, tagging model not", FakeModelServer::models({"m1"}), "m1", "tagger",
         ModelAvailability::available, std::nullopt, "m1"},
        {"none configured: the first listed", FakeModelServer::models({"m0", "m1"}), "", "",
         ModelAvailability::available, std::nullopt, "m0"},
    };
    for (const auto& row : rows) {
        FakeModelServer server;
        // The refused-port row registers no reply and points at a port the fake reports as unused,
        // so the connection is refused. Every other row uses the fake's own base address with its
        // registered /v1/models reply.
        const std::string endpoint =
            row.listing ? server.base()
                        : "http://127.0.0.1:" + std::to_string(FakeModelServer::unusedPort()) + "/v1";
        if (row.listing) server.reply("/v1/models", *row.listing);
        LanguageModelAvailability monitor(prefs(endpoint, row.model, row.tagging), shortProbe());
        // Until the first probe ends.
        EXPECT_EQ(monitor.state(), ModelAvailability::notReady) << row.name;
        ASSERT_TRUE(monitorSettled(monitor)) << row.name;
        EXPECT_EQ(monitor.state(), row.state) << row.name;
        EXPECT_EQ(monitor.unavailableReason(), row.reason) << row.name;
        EXPECT_EQ(monitor.modelId(), row.modelId) << row.name;
        // The snapshot must agree with state() once the probe has settled.
        EXPECT_EQ(monitor.snapshot()->state, row.state) << row.name;
    }
}

// A 302 pointing at a second server must not be followed: the monitor reports unavailable and the
// target sees no connection. Next, http_proxy and all_proxy are pointed at a third fake server.
// The probe must still go straight to the endpoint and reach available, and the proxy must see no
// connection.
TEST(LanguageModelAvailability, RedirectsAndProxiesLeadNowhere) {
    FakeModelServer elsewhere;
    elsewhere.reply("/v1/models", FakeModelServer::models({"m1"}));
    FakeModelServer server;
    server.reply(
        "/v1/models",
        {302, "", {{"Location", elsewhere.base() + "/models"}}, FakeModelServer::Mode::answer, nullptr});
    {
        LanguageModelAvailability monitor(prefs(server.base(), "m1"));
        ASSERT_TRUE(monitorSettled(monitor));
        EXPECT_EQ(monitor.state(), ModelAvailability::unavailable);
        // Zero connections on the redirect target shows the Location header was never followed.
        EXPECT_EQ(elsewhere.connections(), 0u);
    }

    FakeModelServer proxy;
    const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
    const ScopedEnv http("http_proxy", proxyAddress.c_str());
    const ScopedEnv all("all_proxy", proxyAddress.c_str());
    LanguageModelAvailability monitor(prefs(elsewhere.base(), "m1"));
    ASSERT_TRUE(monitorSettled(monitor));
    EXPECT_EQ(monitor.state(), ModelAvailability::available);
    // Zero connections on the proxy shows the proxy environment variables were ignored.
    EXPECT_EQ(proxy.connections(), 0u);
}

// setEndpoint writes the address to the store and starts a probe, and setModel writes the model
// and probes again. A refused address is still stored as typed, but it leaves the state
// notConfigured and sends no request.
TEST(LanguageModelAvailability, StoresTheAddressAndProbesIt) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"m1", "m2"}));
    auto store = std::make_shared<MemoryPrefStore>();
    LanguageModelAvailability monitor(store);
    QSignalSpy changed(&monitor, &LanguageModelAvailability::changed);
    EXPECT_EQ(monitor.state(), ModelAvailability::notConfigured);

    // std::nullopt means the address was accepted. On refusal, the user-facing sentence is
    // returned instead, as with the LAN address below.
    EXPECT_EQ(monitor.setEndpoint(server.base()), std::nullopt);
    EXPECT_EQ(store->get(languageModelEndpointKey), PrefValue(server.base()));
    ASSERT_TRUE(monitorSettled(monitor));
    EXPECT_EQ(monitor.state(), ModelAvailability::available);
    // No model is stored yet, so the first listed model, m1, is chosen.
    EXPECT_EQ(monitor.modelId(), "m1");

    monitor.setModel("m2");
    EXPECT_EQ(store->get(languageModelModelKey), PrefValue("m2"));
    ASSERT_TRUE(monitorSettled(monitor));
    EXPECT_EQ(monitor.modelId(), "m2");
    // The snapshot's config follows the newly stored model as well as modelId().
    EXPECT_EQ(monitor.snapshot()->config.model, "m2");

    // Stored as typed, refused, never asked.
    const std::size_t asked = server.requests().size();
    EXPECT_EQ(monitor.setEndpoint("http://192.168.0.9:8080/v1"),
              "Only an address on this computer can be used (localhost, 127.0.0.1 or ::1).");
    EXPECT_EQ(store->get(languageModelEndpointKey), PrefValue("http://192.168.0.9:8080/v1"));
    EXPECT_EQ(monitor.state(), ModelAvailability::notConfigured);
    EXPECT_FALSE(monitor.probing());
    // An unchanged request count shows that the refused address never reached the server.
    EXPECT_EQ(server.requests().size(), asked);

    // notConfigured → notReady → available → (available, another model: no signal) → notReady... →
    // notConfigured
    const int changes = static_cast<int>(changed.count());
    // An empty endpoint is accepted, yet the state stays notConfigured, the same as after the
    // refused address. Since nothing changes, changed must not fire.
    EXPECT_EQ(monitor.setEndpoint(""), std::nullopt);
    EXPECT_EQ(changed.count(), changes); // still not configured: no change, no signal
    // The count taken earlier must cover at least three transitions: into notReady, into
    // available, and back to notConfigured on refusal.
    EXPECT_GE(changes, 3);
}

// VANTOR_LLM_ENDPOINT and VANTOR_LLM_MODEL override both stored values. Reaching available with
// env-model shows the fake, not the stored address, was asked.
TEST(LanguageModelAvailability, EnvironmentWinsOverTheStoredAddress) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"env-model", "m1"}));
    const ScopedEnv endpoint("VANTOR_LLM_ENDPOINT", server.base().c_str());
    const ScopedEnv model("VANTOR_LLM_MODEL", "env-model");
    LanguageModelAvailability monitor(prefs("http://127.0.0.1:9/v1", "m1"));
    ASSERT_TRUE(monitorSettled(monitor));
    EXPECT_EQ(monitor.state(), ModelAvailability::available);
    EXPECT_EQ(monitor.modelId(), "env-model");
}

// With --capture-workspace among the arguments, the model ignores the endpoint in its defaults. It
// stays notConfigured and starts no probe.
TEST(LanguageModelAvailability, TheWorkspaceCaptureReadsNoAddress) {
    Storage storage;
    storage.defaults->set(languageModelEndpointKey, PrefValue("http://127.0.0.1:8080/v1"));
    ScopedArguments arguments({"vantor", "--capture-workspace"});
    auto model = storage.makeModel();
    EXPECT_EQ(model->languageModel.state(), ModelAvailability::notConfigured);
    EXPECT_FALSE(model->languageModel.probing());
    model->shutdown();
}

// Both the launch probe and the chat request hang. shutdown must end the request through the quit
// token instead of waiting out showNotesPart's limit. The request's result must arrive as a
// cancellation, not as a timeout.
TEST(LanguageModelAvailability, QuitDoesNotWaitForATimeLimit) {
    FakeModelServer server;
    server.reply("/v1/models", {200, "", {}, FakeModelServer::Mode::hang, nullptr});
    server.reply("/v1/chat/completions", {200, "", {}, FakeModelServer::Mode::hang, nullptr});
    Storage storage;
    storage.defaults->set(languageModelEndpointKey, PrefValue(server.base()));
    storage.defaults->set(languageModelModelKey, PrefValue("m1"));
    auto model = storage.makeModel();

    // The client is built from the monitor's current config, which is the stored fake address and
    // model m1.
    const LocalModel client(model->languageModel.config());
    std::optional<bool> cancelled;
    runJob(
        Jobs::requests(), model.get(),
        [client](std::stop_token) {
            return withModelTimeout(
                ModelRequests::showNotesPart.limit,
                [&](std::stop_token stop) { return client.respond("i", "p", {}, stop); }, Jobs::quitToken());
        },
        [&](Expected<std::string> result) { cancelled = result.isCancelled(); });
    // The launch probe and the request both hang.
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_TRUE(model->shutdown());
    EXPECT_TRUE(waitFor([&] { return cancelled.has_value(); }));
    // true here means isCancelled() held for the result; a timeout or another failure would give
    // false.
    EXPECT_EQ(cancelled, true);
}

// A probe and a request both hang on the server, while the GUI thread keeps asking the monitor for
// its reason and state. Every answer must come from the cached state without blocking.
TEST(LanguageModelAvailability, TheGuiThreadNeverWaitsOnTheServer) {
    FakeModelServer server;
    server.reply("/v1/models", {200, "", {}, FakeModelServer::Mode::hang, nullptr});
    server.reply("/v1/chat/completions", {200, "", {}, FakeModelServer::Mode::hang, nullptr});
    LanguageModelAvailability monitor(std::make_shared<MemoryPrefStore>());

    // Storing the address returns while its probe hangs on the server.
    monitor.setEndpoint(server.base());
    // Waiting until the server has the probe's request ensures that probing() below is observed
    // mid-probe.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(monitor.probing());
    EXPECT_EQ(monitor.unavailableReason(), notReadyText); // from the cache
    monitor.probe();                                      // joins the running one, never blocks
    // Still one request shows probe() joined the running probe instead of starting another.
    EXPECT_EQ(server.requests().size(), 1u);

    // A request on the requests pool times out while the GUI thread goes on.
    const LocalModel client(monitor.config());
    std::optional<bool> timedOut;
    QObject context;
    runJob(
        Jobs::requests(), &context,
        [client](std::stop_token) {
            return withModelTimeout(
                std::chrono::milliseconds(50),
                [&](std::stop_token stop) { return client.respond("i", "p", {}, stop); }, Jobs::quitToken());
        },
        [&](Expected<std::string> result) {
            // Set to false for any result, then to true only when the failure is a ModelTimeout;
            // other exceptions are swallowed and leave it false.
            timedOut = false;
            if (result.isFailure()) try {
                    std::rethrow_exception(result.error());
                } catch (const ModelTimeout&) {
                    timedOut = true;
                } catch (...) {
                }
        });
    // Counts the condition checks made on the GUI thread while the request waits. More than one
    // shows the thread kept turning, not blocked on the request.
    int guiTurns = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            ++guiTurns;
            (void)monitor.unavailableReason();
            return timedOut.has_value();
        },
        longWait));
    EXPECT_EQ(timedOut, true);
    EXPECT_GT(guiTurns, 1);
    // The probe still hangs; the monitor is still answering from its cache.
    EXPECT_TRUE(monitor.probing());
    // The hanging probe has not reported, so the cached state is still the notReady set when it
    // began.
    EXPECT_EQ(monitor.state(), ModelAvailability::notReady);
    // The server ends the hanging probe when it goes; let it report before the monitor goes.
    monitor.shutdown();
    // The timed-out request still hangs under its quit token: stop it, and let every job's result reach the
    // GUI thread here rather than be dropped unseen at exit.
    EXPECT_TRUE(Jobs::cancelAndWait({}));
    // Both calls must succeed, or a job's result would go undelivered before the test ends.
    EXPECT_TRUE(test::settleJobs());
}

} // namespace
