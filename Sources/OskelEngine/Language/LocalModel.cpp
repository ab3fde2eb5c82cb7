#include "Language/LocalModel.hpp"

#include "Language/LoopbackTransfer.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace oskel {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string lowercase(std::string_view text) {
    std::string out(text);
    // Each byte is cast to unsigned char first, because std::tolower is undefined for negative
    // values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Trailing slashes are dropped, so "…/v1/" and "…/v1" both lead to "…/v1/models".
std::string base(const std::string& endpoint) {
    std::string out = endpoint;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

void requireAddress(const LocalModelConfig& config) {
    // checkAddress returns text only for an address that is not loopback, so such an endpoint
    // counts as not configured.
    if (config.endpoint.empty() || LocalModel::checkAddress(config.endpoint))
        throw ModelError(ModelError::Kind::notConfigured);
}

std::vector<std::string> listedModels(const std::string& body) {
    // Expects {"data": [{"id": …}, …]}. Entries without a string id are skipped, but a body that
    // does not parse into that shape throws badAnswer.
    const json listing = json::parse(body, nullptr, false);
    if (listing.is_discarded() || !listing.is_object() || !listing.contains("data") ||
        !listing["data"].is_array())
        throw ModelError(ModelError::Kind::badAnswer);
    std::vector<std::string> ids;
    for (const auto& entry : listing["data"])
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
            ids.push_back(entry["id"].get<std::string>());
    return ids;
}

void requireOK(const HttpReply& reply) {
    if (reply.status != 200) throw ModelError(ModelError::Kind::httpStatus, static_cast<int>(reply.status));
}

} // namespace

LocalModelConfig LocalModelConfig::withEnvironment() const {
    LocalModelConfig out = *this;
    // The environment replaces the stored endpoint and model only when set; the API key always
    // comes from the environment and is empty when unset.
    if (const char* endpoint = std::getenv("VANTOR_LLM_ENDPOINT")) out.endpoint = endpoint;
    if (const char* model = std::getenv("VANTOR_LLM_MODEL")) out.model = model;
    const char* key = std::getenv("VANTOR_LLM_API_KEY");
    out.apiKey = key ? key : "";
    return out;
}

LocalModel::LocalModel(LocalModelConfig config, LocalModelLimits limits)
    : config_(std::move(config)), limits_(limits) {}

std::optional<std::string> LocalModel::checkAddress(std::string_view url) {
    if (parseLoopbackAddress(url)) return std::nullopt;
    return std::string(nonLocalAddressText);
}

std::vector<std::string> LocalModel::models(std::stop_token stop) const {
    requireAddress(config_);
    TransferRequest request{base(config_.endpoint) + "/models",
                            std::nullopt,
                            config_.apiKey,
                            limits_.listingBytes,
                            limits_.connect,
                            std::nullopt};
    const HttpReply reply = loopbackTransfer(request, stop);
    requireOK(reply);
    return listedModels(reply.body);
}

ModelProbe LocalModel::probe(std::stop_token stop) const {
    // The same test as requireAddress, reported as a state rather than thrown.
    if (config_.endpoint.empty() || checkAddress(config_.endpoint))
        return {ModelAvailability::notConfigured, {}};
    TransferRequest request{base(config_.endpoint) + "/models",
                            std::nullopt,
                            config_.apiKey,
                            limits_.listingBytes,
                            limits_.connect,
                            limits_.probe};
    // The sixth field carries limits_.probe here, whereas the listing in models() and the chat
    // request pass nullopt there.
    try {
        const HttpReply reply = loopbackTransfer(request, stop);
        // A 503, or any other error whose body mentions loading a model, means the server is up
        // but not yet ready.
        if (reply.status == 503 ||
            (reply.status != 200 && lowercase(reply.body).find("loading model") != std::string::npos))
            return {ModelAvailability::notReady, {}};
        if (reply.status != 200) return {ModelAvailability::unavailable, {}};
        const auto ids = listedModels(reply.body);
        // With no configured model, the first listed one is reported; an empty list means not
        // ready yet.
        if (config_.model.empty())
            return ids.empty() ? ModelProbe{ModelAvailability::notReady, {}}
                               : ModelProbe{ModelAvailability::available, ids.front()};
        if (std::find(ids.begin(), ids.end(), config_.model) == ids.end())
            return {ModelAvailability::notReady, {}};
        return {ModelAvailability::available, config_.model};
    } catch (const ModelError& error) {
        if (error.kind() == ModelError::Kind::unreachable) return {ModelAvailability::notAnswering, {}};
        if (error.kind() == ModelError::Kind::otherUser) return {ModelAvailability::otherUser, {}};
        return {ModelAvailability::unavailable, {}};
    } catch (const Cancelled&) {
        // A stop during the probe reports notReady rather than letting Cancelled escape.
        return {ModelAvailability::notReady, {}};
    }
}

std::string LocalModel::modelFor(ModelUse use, std::stop_token stop) const {
    if (use == ModelUse::contentTagging && !config_.taggingModel.empty()) {
        // The tagging model has no availability of its own: not listed, no request.
        const auto ids = models(stop);
        if (std::find(ids.begin(), ids.end(), config_.taggingModel) == ids.end())
            throw ModelError(ModelError::Kind::modelMissing);
        return config_.taggingModel;
    }
    // A configured model is used without asking the server. Otherwise the listing is fetched on
    // every call and its first model taken.
    if (!config_.model.empty()) return config_.model;
    const auto ids = models(stop);
    if (ids.empty()) throw ModelError(ModelError::Kind::modelMissing);
    return ids.front();
}

ordered_json LocalModel::requestBody(const std::string& model, const GuidedType* type,
                                     std::string_view instructions, std::string_view prompt,
                                     GenerationOptions options) {
    ordered_json messages = ordered_json::array();
    messages.push_back({{"role", "system"}, {"content", std::string(instructions)}});
    // With a type, the schema goes in twice: in a system message the model reads, and as a strict
    // response_format.
    if (type)
        messages.push_back({{"role", "system"},
                            {"content", "Answer with JSON matching this schema:\n" + type->schema().dump()}});
    messages.push_back({{"role", "user"}, {"content", std::string(prompt)}});

    ordered_json body;
    body["model"] = model;
    body["messages"] = std::move(messages);
    body["stream"] = false;
    if (type) {
        ordered_json format;
        format["type"] = "json_schema";
        format["json_schema"] = {{"name", type->name()}, {"strict", true}, {"schema", type->schema()}};
        body["response_format"] = std::move(format);
    }
    // Options left unset add nothing, leaving the server's defaults; greedy sets temperature to 0.
    if (options.greedy) body["temperature"] = 0;
    if (options.maxTokens) body["max_tokens"] = *options.maxTokens;
    return body;
}

std::string LocalModel::chat(const ordered_json& body, std::stop_token stop) const {
    TransferRequest request{base(config_.endpoint) + "/chat/completions",
                            body.dump(),
                            config_.apiKey,
                            limits_.replyBytes,
                            limits_.connect,
                            std::nullopt};
    const HttpReply reply = loopbackTransfer(request, stop);
    requireOK(reply);
    return ModelAnswer::content(reply.body);
}

ordered_json LocalModel::generate(const GuidedType& type, std::string_view instructions,
                                  std::string_view prompt, GenerationOptions options, ModelUse use,
                                  std::stop_token stop) const {
    requireAddress(config_);
    const std::string model = modelFor(use, stop);
    const std::string content = chat(requestBody(model, &type, instructions, prompt, options), stop);
    // The reply is parsed and checked against the type before it is returned.
    return type.check(ModelAnswer::parse(content));
}

std::string LocalModel::respond(std::string_view instructions, std::string_view prompt,
                                GenerationOptions options, std::stop_token stop) const {
    requireAddress(config_);
    const std::string model = modelFor(ModelUse::general, stop);
    return chat(requestBody(model, nullptr, instructions, prompt, options), stop);
}

std::vector<std::string> findLocalServers(const std::vector<int>& ports, std::stop_token stop,
                                          LocalModelLimits limits) {
    std::vector<std::string> found;
    for (const int port : ports) {
        if (stop.stop_requested()) break;
        // Ports outside 1 to 65535 are skipped silently.
        if (port <= 0 || port > 65535) continue;
        const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1";
        // Only the endpoint is set, so the probe accepts any listed model.
        const LocalModel model(LocalModelConfig{endpoint, {}, {}, {}}, limits);
        const auto probe = model.probe(stop);
        // A server that answers, even one still loading its model, is worth offering.
        if (probe.state == ModelAvailability::available || probe.state == ModelAvailability::notReady)
            if (!stop.stop_requested()) found.push_back(endpoint);
    }
    return found;
}

} // namespace oskel
