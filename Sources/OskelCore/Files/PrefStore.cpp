/*
 * Reads a PrefValue back one kind at a time and gives any kind one Boolean reading.
 * MemoryPrefStore keeps a sorted map whose transparent comparator looks up string_view keys
 * without building a string.
 */
#include "Files/PrefStore.hpp"

#include <cctype>

namespace oskel {

namespace {

// Only `text` is lowered, so `lower` must already be lower case; a length mismatch fails first, so
// 'yess' never equals 'yes'.
bool sameLetters(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

// Whether the integer at the start of the text (after blanks and one sign) is not 0.
bool leadingIntegerIsNonZero(std::string_view text) {
    // Digits end at the first non-digit: '  -007x' is true, while '0.5' and 'abc' are false, since
    // only digits before the dot count.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (text[i] != '0') return true;
    return false;
}

} // namespace

std::optional<bool> PrefValue::boolean() const {
    if (auto* v = std::get_if<bool>(&value_)) return *v;
    return std::nullopt;
}

std::optional<std::int64_t> PrefValue::integer() const {
    if (auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return std::nullopt;
}

std::optional<double> PrefValue::number() const {
    if (auto* v = std::get_if<double>(&value_)) return *v;
    // An integer widens to double, so a stored 7 reads as 7.0.
    if (auto* v = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*v);
    return std::nullopt;
}

std::optional<std::string> PrefValue::text() const {
    if (auto* v = std::get_if<std::string>(&value_)) return *v;
    return std::nullopt;
}

std::optional<PrefBytes> PrefValue::bytes() const {
    if (auto* v = std::get_if<PrefBytes>(&value_)) return *v;
    return std::nullopt;
}

bool PrefValue::userDefaultsBool() const {
    if (auto* v = std::get_if<bool>(&value_)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&value_)) return *v != 0;
    if (auto* v = std::get_if<double>(&value_)) return *v != 0;
    if (auto* v = std::get_if<std::string>(&value_)) {
        if (sameLetters(*v, "true") || sameLetters(*v, "yes")) return true;
        if (sameLetters(*v, "false") || sameLetters(*v, "no")) return false;
        // Text that is neither word falls to its leading integer: '1' and ' 12abc' are true,
        // 'maybe' and '0' false.
        return leadingIntegerIsNonZero(*v);
    }
    return false;
}

std::optional<PrefValue> MemoryPrefStore::get(std::string_view key) const {
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    return std::nullopt;
}

void MemoryPrefStore::set(std::string_view key, const PrefValue& value) {
    // Replaces any value already under the key.
    values_.insert_or_assign(std::string(key), value);
}

void MemoryPrefStore::remove(std::string_view key) {
    // Removing an absent key does nothing.
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

std::vector<std::string> MemoryPrefStore::keys() const {
    // Keys come out in the map's sorted byte order, not in the order they were set.
    std::vector<std::string> out;
    for (const auto& [key, value] : values_)
        out.push_back(key);
    return out;
}

} // namespace oskel
