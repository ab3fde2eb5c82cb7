#pragma once

// The client of the on-device language model: a server on this computer speaking the OpenAI-compatible
// HTTP interface (llama-server, Ollama, LM Studio). Every request checks that its address is on loopback,
// and the transfer itself can connect to nothing else.

#include "Language/ModelError.hpp"
#include "Language/ModelSchema.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

// Which model a request goes to.
enum class ModelUse { general, contentTagging };

// Generation options as sent: greedy sampling is temperature 0; nothing set sends no sampling field.
struct GenerationOptions {
    bool greedy = false;
    std::optional<int> maxTokens;

    static GenerationOptions frameworkDefaults() { return {}; }
    static GenerationOptions greedySampling(std::optional<int> maxTokens = std::nullopt) {
        return {true, maxTokens};
    }
};

// One kind of request: its model, time limit, options and the bound of its input in characters.
struct ModelRequestKind {
    std::string_view name;
    ModelUse use;
    std::chrono::seconds limit;
    GenerationOptions options;
    std::size_t inputBound; // 0: as its caller bounds it
};

namespace ModelRequests {
inline const ModelRequestKind showNotesPart{"showNotesPart", ModelUse::general, std::chrono::seconds(40),
                                            GenerationOptions::greedySampling(), 2400};
inline const ModelRequestKind showNotesWhole{"showNotesWhole", ModelUse::general, std::chrono::seconds(40),
                                             GenerationOptions::greedySampling(), 6000};
inline const ModelRequestKind showNotesTags{"showNotesTags", ModelUse::contentTagging,
                                            std::chrono::seconds(15), GenerationOptions::frameworkDefaults(),
                                            4000};
inline const ModelRequestKind soundRequest{"soundRequest", ModelUse::general, std::chrono::seconds(20),
                                           GenerationOptions::greedySampling(), 0};
inline const ModelRequestKind setupExplanation{"setupExplanation", ModelUse::general,
                                               std::chrono::seconds(10),
                                               GenerationOptions::greedySampling(80), 0};
} // namespace ModelRequests

// Where the server is and what it runs. The API key never comes from the preferences.
struct LocalModelConfig {
    std::string endpoint;
    std::string model;
    std::string taggingModel;
    std::string apiKey;

    // VANTOR_LLM_ENDPOINT and VANTOR_LLM_MODEL replace the stored values when set; the key is read only from
    // VANTOR_LLM_API_KEY.
    LocalModelConfig withEnvironment() const;
    bool operator==(const LocalModelConfig&) const = default;
};

// The transfer's limits; tests shorten them.
struct LocalModelLimits {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds probe{5000}; // a probe in all
    std::size_t replyBytes = 1 << 20;
    std::size_t listingBytes = 256 << 10;
};

// What the server says about itself.
// otherUser: the server's socket belongs to another user of this computer; nothing was sent to it.
enum class ModelAvailability { available, notConfigured, notAnswering, notReady, unavailable, otherUser };

struct ModelProbe {
    ModelAvailability state = ModelAvailability::notReady;
    std::string modelId; // the model requests go to, when available
};

class LocalModel {
public:
    explicit LocalModel(LocalModelConfig config, LocalModelLimits limits = {});

    // Nothing for a usable address; else the refusal: http or https without user or password, on localhost,
    // 127.x.y.z in dotted decimal, or [::1].
    static std::optional<std::string> checkAddress(std::string_view url);

    // The model ids GET {base}/models lists, in order. Throws ModelError.
    std::vector<std::string> models(std::stop_token stop) const;

    // Asks GET {base}/models within the probe limit and tells what it means; never throws.
    ModelProbe probe(std::stop_token stop) const;

    // One guided request: the answer, checked against `type`. Throws ModelError, or Cancelled when stopped.
    nlohmann::ordered_json generate(const GuidedType& type, std::string_view instructions,
                                    std::string_view prompt, GenerationOptions options, ModelUse use,
                                    std::stop_token stop) const;
    // One request for plain text.
    std::string respond(std::string_view instructions, std::string_view prompt, GenerationOptions options,
                        std::stop_token stop) const;

    // The request body a guided (type given) or plain request sends.
    static nlohmann::ordered_json requestBody(const std::string& model, const GuidedType* type,
                                              std::string_view instructions, std::string_view prompt,
                                              GenerationOptions options);

    const LocalModelConfig& config() const { return config_; }

private:
    std::string modelFor(ModelUse use, std::stop_token stop) const;
    std::string chat(const nlohmann::ordered_json& body, std::stop_token stop) const;

    LocalModelConfig config_;
    LocalModelLimits limits_;
};

// The usual ports of local servers: llama-server, Ollama, LM Studio.
inline const std::vector<int> usualModelPorts{8080, 11434, 1234};

// The base addresses on 127.0.0.1 of `ports` where a server lists models, in the order of `ports`.
std::vector<std::string> findLocalServers(const std::vector<int>& ports, std::stop_token stop,
                                          LocalModelLimits limits = {});

} // namespace oskel
