/*
 * Describes the shape of a model's JSON answer and checks answers against it. A GuidedType
 * collects named properties in declaration order through chained builder calls. schema() renders
 * them as a JSON schema where every property is required and no other property is allowed. check()
 * walks the same list, checking each value through checkValue and checkList and recursing into
 * nested types. The ModelAnswer functions pull the generated text out of a chat-completion body,
 * strip a leading thinking block and a code fence, and parse it with bounded nesting. Every
 * rejection throws ModelError with Kind::badAnswer.
 */
#include "Language/ModelSchema.hpp"

#include "Language/ModelError.hpp"

#include <cmath>
#include <limits>

namespace oskel {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Far deeper than any answer of ours; bounds the parser's and the destructor's work on hostile input.
constexpr int nestingLimit = 64;

// Every rejection in this file ends here; [[noreturn]] lets checkValue end on a call to it instead
// of a return.
[[noreturn]] void badAnswer() {
    throw ModelError(ModelError::Kind::badAnswer);
}

// A whole number in int64 range, whether written as an integer or as a float: 3 and 3.0 give 3,
// while 3.5, NaN and infinity give nothing.
std::optional<std::int64_t> integerValue(const json& value) {
    if (value.is_number_integer()) {
        // An unsigned value above INT64_MAX, such as 2^63, would wrap to a negative number in
        // get<std::int64_t>, so it is refused first.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is the first double past the range; written as a limit both ends stay exact.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Only this declaration carries the default of checksRanges; the definition below cannot repeat
// it.
ordered_json checkValue(const GuidedType::Property& property, const json& value, bool checksRanges = true);

ordered_json checkList(const GuidedType::Property& property, const json& value) {
    if (!value.is_array()) badAnswer();
    ordered_json out = ordered_json::array();
    // Extra items are dropped unchecked, not rejected: with 5 items and maxItems 3, only the first
    // 3 are checked and kept; without maxItems, all are kept.
    const std::size_t kept = std::min(value.size(), property.maxItems.value_or(value.size()));
    for (std::size_t i = 0; i < kept; ++i) {
        if (property.kind == GuidedType::Kind::textList) {
            if (!value[i].is_string()) badAnswer();
            out.push_back(value[i].get<std::string>());
        } else {
            // The nested type applies its own checksRanges_, not the setting of the type that
            // contains it.
            out.push_back(property.type->check(value[i]));
        }
    }
    return out;
}

ordered_json checkValue(const GuidedType::Property& property, const json& value, bool checksRanges) {
    using Kind = GuidedType::Kind;
    switch (property.kind) {
    case Kind::text:
        if (!value.is_string()) badAnswer();
        return value.get<std::string>();
    case Kind::integer: {
        const auto n = integerValue(value);
        // Ranges apply only when both checksRanges is set and the bound is present; an unbounded
        // integer accepts any whole number that integerValue takes.
        if (!n || (checksRanges && ((property.minimum && *n < *property.minimum) ||
                                    (property.maximum && *n > *property.maximum))))
            badAnswer();
        return *n;
    }
    case Kind::number:
        // Integers pass too and come out as doubles.
        if (!value.is_number()) badAnswer();
        return value.get<double>();
    case Kind::boolean:
        if (!value.is_boolean()) badAnswer();
        return value.get<bool>();
    case Kind::object:
        return property.type->check(value);
    case Kind::textList:
    case Kind::objectList:
        return checkList(property, value);
    }
    // Reached only for a Kind value outside the enumerators.
    badAnswer();
}

// Deepest nesting of arrays and objects, strings skipped; stops counting past the limit.
bool nestingWithinLimit(std::string_view text) {
    // A backslash inside a string skips the next character, so an escaped quote does not end the
    // string. At the limit of 64, the 65th nested opener returns false.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > nestingLimit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Trims only space, tab, CR and LF; an empty or all-space input gives an empty view.
std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

// Returns *this so declarations chain, as in entry.text(...).text(...).
GuidedType& GuidedType::add(Property property) {
    properties_.push_back(std::move(property));
    return *this;
}

GuidedType& GuidedType::text(std::string name, std::string description) {
    // Aggregate order: name, kind, description, maxItems, minimum, maximum, type.
    return add({std::move(name), Kind::text, std::move(description), {}, {}, {}, {}});
}

GuidedType& GuidedType::integer(std::string name, std::string description) {
    return add({std::move(name), Kind::integer, std::move(description), {}, {}, {}, {}});
}

GuidedType& GuidedType::integer(std::string name, std::string description, std::int64_t minimum,
                                std::int64_t maximum) {
    return add({std::move(name), Kind::integer, std::move(description), {}, minimum, maximum, {}});
}

GuidedType& GuidedType::number(std::string name, std::string description) {
    return add({std::move(name), Kind::number, std::move(description), {}, {}, {}, {}});
}

GuidedType& GuidedType::boolean(std::string name, std::string description) {
    return add({std::move(name), Kind::boolean, std::move(description), {}, {}, {}, {}});
}

GuidedType& GuidedType::textList(std::string name, std::string description,
                                 std::optional<std::size_t> maxItems) {
    return add({std::move(name), Kind::textList, std::move(description), maxItems, {}, {}, {}});
}

// The nested type is moved into a shared_ptr to const, so copies of this GuidedType share it
// without copying it.
GuidedType& GuidedType::object(std::string name, std::string description, GuidedType type) {
    return add({std::move(name),
                Kind::object,
                std::move(description),
                {},
                {},
                {},
                std::make_shared<const GuidedType>(std::move(type))});
}

GuidedType& GuidedType::objectList(std::string name, std::string description, GuidedType type,
                                   std::optional<std::size_t> maxItems) {
    return add({std::move(name),
                Kind::objectList,
                std::move(description),
                maxItems,
                {},
                {},
                std::make_shared<const GuidedType>(std::move(type))});
}

// The description is added after the kind-specific keys. An object property therefore gets the
// nested type's whole schema plus its own description.
ordered_json GuidedType::schema() const {
    ordered_json properties = ordered_json::object();
    ordered_json required = ordered_json::array();
    for (const auto& p : properties_) {
        ordered_json s;
        switch (p.kind) {
        case Kind::text:
            s["type"] = "string";
            break;
        case Kind::integer:
            s["type"] = "integer";
            if (p.minimum) s["minimum"] = *p.minimum;
            if (p.maximum) s["maximum"] = *p.maximum;
            break;
        case Kind::number:
            s["type"] = "number";
            break;
        case Kind::boolean:
            s["type"] = "boolean";
            break;
        case Kind::object:
            s = p.type->schema();
            break;
        case Kind::textList:
        case Kind::objectList:
            s["type"] = "array";
            // Text lists get a plain string item schema; object lists get the nested type's full
            // schema.
            s["items"] = p.kind == Kind::textList ? ordered_json{{"type", "string"}} : p.type->schema();
            if (p.maxItems) s["maxItems"] = *p.maxItems;
            break;
        }
        s["description"] = p.description;
        properties[p.name] = std::move(s);
        required.push_back(p.name);
    }
    ordered_json out;
    out["type"] = "object";
    out["properties"] = std::move(properties);
    out["required"] = std::move(required);
    out["additionalProperties"] = false;
    return out;
}

// The output holds only the declared properties, in declaration order. Extra keys in the answer
// are dropped, and a missing key or a wrong kind throws.
ordered_json GuidedType::check(const json& answer) const {
    if (!answer.is_object()) badAnswer();
    ordered_json out = ordered_json::object();
    for (const auto& p : properties_) {
        const auto found = answer.find(p.name);
        if (found == answer.end()) badAnswer();
        out[p.name] = checkValue(p, *found, checksRanges_);
    }
    return out;
}

namespace ModelAnswer {

// Nesting is bounded before parsing. Parsing without exceptions turns a malformed body into a
// discarded value, which is then rejected.
std::string content(std::string_view body) {
    if (!nestingWithinLimit(body)) badAnswer();
    const json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) badAnswer();
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) badAnswer();
    const json& first = (*choices)[0];
    // contains() is checked before first["message"] is indexed, so the indexing only reads an
    // existing key.
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) badAnswer();
    const auto text = first["message"].find("content");
    if (text == first["message"].end() || !text->is_string()) badAnswer();
    const auto& generated = text->get_ref<const std::string&>();
    // Copied into a string because the view from withoutThinking points into reply, which is
    // destroyed on return.
    return std::string(withoutThinking(generated));
}

// Text that does not start with <think> after trimming comes back as given, untrimmed. Otherwise,
// "  <think>x</think>\n{}" gives "{}".
std::string_view withoutThinking(std::string_view text) {
    constexpr std::string_view open = "<think>", close = "</think>";
    const std::string_view trimmed = trimSpace(text);
    if (!trimmed.starts_with(open)) return text;
    // The search starts after the opening tag, so the close tag is looked for only inside the
    // block.
    const auto end = trimmed.find(close, open.size());
    if (end == std::string_view::npos) return {};
    return trimSpace(trimmed.substr(end + close.size()));
}

json parse(std::string_view content) {
    std::string_view text = trimSpace(withoutThinking(content));
    if (text.starts_with("```")) {
        const auto lineEnd = text.find('\n');
        // The first line, such as "```json", is dropped, and the text must end with a fence. The
        // size check guarantees at least three characters after the newline, so the length below
        // cannot underflow.
        if (lineEnd == std::string_view::npos || !text.ends_with("```") || text.size() < lineEnd + 4)
            badAnswer();
        // For "```json\n{}\n```", lineEnd is 7 and the size is 14, so substr(8, 3) gives "{}\n",
        // which trims to "{}".
        text = trimSpace(text.substr(lineEnd + 1, text.size() - 3 - (lineEnd + 1)));
    }
    if (text.empty() || !nestingWithinLimit(text)) badAnswer();
    // Parses into an unordered json; GuidedType::check later builds the ordered result.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) badAnswer();
    return value;
}

} // namespace ModelAnswer

} // namespace oskel
