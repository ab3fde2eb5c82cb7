#pragma once

// Stored preferences: a value of any kind, the key-value store the application reads and writes, and one
// that lives in memory only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oskel {

using PrefBytes = std::vector<std::uint8_t>;

// One stored preference: a Boolean, an integer, a double, a text or bytes (JSON and bookmarks).
class PrefValue {
public:
    using Variant = std::variant<bool, std::int64_t, double, std::string, PrefBytes>;

    PrefValue(bool value) : value_(value) {}
    PrefValue(std::int64_t value) : value_(value) {}
    PrefValue(int value) : value_(std::int64_t{value}) {}
    PrefValue(double value) : value_(value) {}
    PrefValue(std::string value) : value_(std::move(value)) {}
    PrefValue(const char* value) : value_(std::string(value)) {}
    PrefValue(PrefBytes value) : value_(std::move(value)) {}

    const Variant& variant() const { return value_; }

    // Each kind only as itself (a number as either kind of number); nothing for another kind.
    std::optional<bool> boolean() const;
    std::optional<std::int64_t> integer() const;
    std::optional<double> number() const;
    std::optional<std::string> text() const;
    std::optional<PrefBytes> bytes() const;

    // The one Boolean reading of a stored value of any kind: a Boolean is itself; a number is true when
    // not 0; "true"/"yes" are true and "false"/"no" false in any letter case; any other text is true when
    // its leading integer is not 0; bytes are false.
    bool userDefaultsBool() const;

    bool operator==(const PrefValue&) const = default;

private:
    Variant value_;
};

// A flat key-value store of preferences under dotted keys ("Vantor.general.startPage.v1"). Writes that
// cannot be saved are lost silently; nothing here throws.
class PrefStore {
public:
    virtual ~PrefStore() = default;
    virtual std::optional<PrefValue> get(std::string_view key) const = 0;
    virtual void set(std::string_view key, const PrefValue& value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Every stored key (the whole domain, for the import of the earlier version's preferences).
    virtual std::vector<std::string> keys() const = 0;
    bool contains(std::string_view key) const { return get(key).has_value(); }
};

// In memory only: for tests of the core and of code that must not touch the user's preferences.
class MemoryPrefStore final : public PrefStore {
public:
    std::optional<PrefValue> get(std::string_view key) const override;
    void set(std::string_view key, const PrefValue& value) override;
    void remove(std::string_view key) override;
    std::vector<std::string> keys() const override;

    const std::map<std::string, PrefValue, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, PrefValue, std::less<>> values_;
};

} // namespace oskel
