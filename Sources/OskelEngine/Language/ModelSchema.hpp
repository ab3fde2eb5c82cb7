#pragma once

// Guided types for the language model: each declares its properties with descriptions and guides, gives
// the JSON schema sent with a request, and checks a model's answer against itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

class GuidedType {
public:
    enum class Kind { text, integer, number, boolean, textList, object, objectList };

    struct Property {
        std::string name;
        Kind kind;
        std::string description;
        std::optional<std::size_t> maxItems; // list guide
        std::optional<std::int64_t> minimum; // range guide (integers)
        std::optional<std::int64_t> maximum;
        std::shared_ptr<const GuidedType> type; // object and objectList
    };

    explicit GuidedType(std::string name) : name_(std::move(name)) {}

    // Properties are kept in declaration order; every one is required.
    GuidedType& text(std::string name, std::string description);
    GuidedType& integer(std::string name, std::string description);
    GuidedType& integer(std::string name, std::string description, std::int64_t minimum,
                        std::int64_t maximum);
    GuidedType& number(std::string name, std::string description);
    GuidedType& boolean(std::string name, std::string description);
    GuidedType& textList(std::string name, std::string description,
                         std::optional<std::size_t> maxItems = std::nullopt);
    GuidedType& object(std::string name, std::string description, GuidedType type);
    GuidedType& objectList(std::string name, std::string description, GuidedType type,
                           std::optional<std::size_t> maxItems = std::nullopt);

    // The ranges stay in the schema as the model's guide, but check() takes any whole number: for answers
    // whose reader clamps or ignores what lies outside.
    GuidedType& rangesAsGuides() {
        checksRanges_ = false;
        return *this;
    }

    const std::string& name() const { return name_; }
    const std::vector<Property>& properties() const { return properties_; }

    // The schema: an object whose properties keep their order, all required, nothing else allowed.
    nlohmann::ordered_json schema() const;

    // The answer as this type: every property present with its kind (an integer may be written as a number
    // without a fraction), lists cut to their guide, other properties dropped. Throws ModelError (badAnswer)
    // otherwise.
    nlohmann::ordered_json check(const nlohmann::json& answer) const;

private:
    GuidedType& add(Property property);

    std::string name_;
    std::vector<Property> properties_;
    bool checksRanges_ = true;
};

namespace ModelAnswer {

// The generated text of a chat-completion reply body: choices[0].message.content without the reasoning a
// model may put first. Throws ModelError (badAnswer) when the body is not such a reply.
std::string content(std::string_view body);

// Generated text without a leading <think>…</think> block; an unclosed one (the token cap came first) leaves
// nothing.
std::string_view withoutThinking(std::string_view text);

// The JSON inside generated text: a leading thinking block and a surrounding code fence removed, nesting
// bounded. Throws ModelError (badAnswer) when it does not parse.
nlohmann::json parse(std::string_view content);

} // namespace ModelAnswer

} // namespace oskel
