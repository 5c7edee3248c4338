#pragma once

// The JSON library: one value parsed from text (only whitespace may follow it,
// nesting is bounded so a hostile answer cannot exhaust the stack), member
// access, and compact writing with object keys in byte order.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace tolvek {

struct JsonError {
    std::string message;
};

// Deeper input than this is refused.
inline constexpr std::size_t JSON_NESTING_LIMIT = 128;

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;  // byte order of keys

    JsonValue() = default;  // null
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : data_(value) {}
    JsonValue(std::int64_t value) : data_(value) {}
    JsonValue(int value) : data_(static_cast<std::int64_t>(value)) {}
    JsonValue(std::uint64_t value) : data_(value) {}
    JsonValue(double value) : data_(value) {}
    JsonValue(std::string value) : data_(std::move(value)) {}
    JsonValue(const char* value) : data_(std::string(value)) {}
    JsonValue(Array value) : data_(std::move(value)) {}
    JsonValue(Object value) : data_(std::move(value)) {}

    static JsonValue object() { return JsonValue(Object{}); }

    bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
    bool is_bool() const { return std::holds_alternative<bool>(data_); }
    bool is_number() const;
    bool is_string() const { return std::holds_alternative<std::string>(data_); }
    bool is_array() const { return std::holds_alternative<Array>(data_); }
    bool is_object() const { return std::holds_alternative<Object>(data_); }

    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    Array* as_array() { return std::get_if<Array>(&data_); }
    const Object* as_object() const { return std::get_if<Object>(&data_); }
    Object* as_object() { return std::get_if<Object>(&data_); }
    // Any number, integers converted.
    std::optional<double> as_double() const;
    // An integer that fits; nothing for a number written with a fraction or exponent.
    std::optional<std::int64_t> as_int64() const;
    std::optional<std::uint64_t> as_uint64() const;

    // Calls the visitor with the stored alternative (std::monostate for null).
    template <class Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return std::visit(std::forward<Visitor>(visitor), data_);
    }

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        data_;
};

Result<JsonValue, JsonError> parse_json(std::string_view text);
// The member of an object, or nothing (also when the value is not an object).
const JsonValue* get_json_member(const JsonValue& value, std::string_view key);
// Inserts or replaces a member; the value must be an object (else nothing happens).
void insert_json_member(JsonValue& object, std::string key, JsonValue member);
JsonValue make_json_string_array(const std::vector<std::string>& texts);
// Compact text: no spaces or line breaks, keys in byte order. Invalid UTF-8 in
// a string is written with U+FFFD in its place rather than failing.
std::string write_json_text(const JsonValue& value);
std::string format_json_error(const JsonError& error);

}  // namespace tolvek
