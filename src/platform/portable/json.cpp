#include "platform/json.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

namespace tolvek {

namespace {

using NJson = nlohmann::json;

// Builds our value straight from the parser's events, so nothing deeper than
// the limit is ever built and a nesting bomb stops at its first excess bracket.
class ValueBuilder final : public nlohmann::json_sax<NJson> {
public:
    explicit ValueBuilder(std::string_view text) : text_(text) {}

    JsonValue root;
    std::string error;

    bool null() override { return put(JsonValue()); }
    bool boolean(bool value) override { return put(JsonValue(value)); }
    bool number_integer(number_integer_t value) override {
        return put(JsonValue(static_cast<std::int64_t>(value)));
    }
    bool number_unsigned(number_unsigned_t value) override {
        // Stored signed whenever it fits, so that equal numbers compare equal
        // however they were made.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return put(JsonValue(static_cast<std::int64_t>(value)));
        }
        return put(JsonValue(static_cast<std::uint64_t>(value)));
    }
    bool number_float(number_float_t value, const string_t&) override {
        return put(JsonValue(static_cast<double>(value)));
    }
    bool string(string_t& value) override { return put(JsonValue(std::move(value))); }
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(JsonValue::object()); }
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonValue(JsonValue::Array{})); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& failure) override {
        error = at_byte(position) + describe(failure.what(), last_token);
        return false;
    }

private:
    static std::string at_byte(std::size_t position) {
        return "at byte " + std::to_string(position) + ": ";
    }

    // The library's text without its id, line and column (we give the byte)
    // and without the echo of the input, which may be invalid UTF-8.
    static std::string describe(std::string text, const std::string& last_token) {
        if (text.rfind("[json.exception.", 0) == 0) {
            auto end = text.find("] ");
            if (end != std::string::npos) text.erase(0, end + 2);
        }
        if (text.rfind("parse error at line ", 0) == 0) {
            auto end = text.find(": ");
            if (end != std::string::npos) text.erase(0, end + 2);
        }
        const std::string echo = "; last read: '" + last_token + "'";
        auto echoed = text.find(echo);
        if (echoed != std::string::npos) text.erase(echoed, echo.size());
        return text;
    }

    // Where the bracket that went past the limit stands. The parser accepted
    // every byte before it, so the strings in that prefix are well formed.
    std::size_t excess_bracket_position() const {
        std::size_t depth = 0;
        bool in_string = false;
        bool escaped = false;
        for (std::size_t i = 0; i < text_.size(); ++i) {
            char c = text_[i];
            if (in_string) {
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                if (++depth > JSON_NESTING_LIMIT) return i + 1;
            } else if (c == ']' || c == '}') {
                --depth;
            }
        }
        return text_.size();
    }

    // Places a finished value under the open container (or as the root) and
    // gives where it now lives.
    JsonValue* place(JsonValue value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        JsonValue* top = stack_.back();
        if (auto* array = top->as_array()) {
            array->push_back(std::move(value));
            return &array->back();
        }
        auto [entry, inserted] =
            top->as_object()->insert_or_assign(std::move(key_), std::move(value));
        return &entry->second;
    }

    bool put(JsonValue value) {
        place(std::move(value));
        return true;
    }

    // A container's parent is not touched while the container is open, so the
    // pointers on the stack stay valid.
    bool open(JsonValue container) {
        if (stack_.size() >= JSON_NESTING_LIMIT) {
            error = at_byte(excess_bracket_position()) + "nesting deeper than " +
                    std::to_string(JSON_NESTING_LIMIT) + " levels";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    std::vector<JsonValue*> stack_;
    std::string key_;
};

NJson to_library_value(const JsonValue& value) {
    return value.visit([](const auto& data) -> NJson {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            return nullptr;
        } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
            NJson array = NJson::array();
            for (const auto& item : data) array.push_back(to_library_value(item));
            return array;
        } else if constexpr (std::is_same_v<T, JsonValue::Object>) {
            NJson object = NJson::object();
            for (const auto& [key, item] : data) object.emplace(key, to_library_value(item));
            return object;
        } else {
            return NJson(data);
        }
    });
}

}  // namespace

bool JsonValue::is_number() const {
    return std::holds_alternative<std::int64_t>(data_) ||
           std::holds_alternative<std::uint64_t>(data_) || std::holds_alternative<double>(data_);
}

std::optional<double> JsonValue::as_double() const {
    if (auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    if (auto* d = std::get_if<double>(&data_)) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_int64() const {
    if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&data_)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(*u);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::as_uint64() const {
    if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
    if (auto* i = std::get_if<std::int64_t>(&data_)) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

Result<JsonValue, JsonError> parse_json(std::string_view text) {
    try {
        ValueBuilder builder(text);
        // Strict: after the value only whitespace may follow.
        bool parsed = NJson::sax_parse(text.begin(), text.end(), &builder,
                                       NJson::input_format_t::json, true, false);
        if (!parsed) {
            if (builder.error.empty()) builder.error = "invalid JSON";
            return fail(JsonError{std::move(builder.error)});
        }
        // The library takes a NUL byte for the end of the input and would let
        // anything after it pass; a raw NUL is never valid JSON.
        auto nul = text.find('\0');
        if (nul != std::string_view::npos) {
            return fail(JsonError{"at byte " + std::to_string(nul + 1) + ": unexpected NUL byte"});
        }
        return std::move(builder.root);
    } catch (const std::exception& failure) {
        return fail(JsonError{failure.what()});
    } catch (...) {
        return fail(JsonError{"invalid JSON"});
    }
}

const JsonValue* get_json_member(const JsonValue& value, std::string_view key) {
    const auto* object = value.as_object();
    if (!object) return nullptr;
    auto found = object->find(std::string(key));
    return found == object->end() ? nullptr : &found->second;
}

void insert_json_member(JsonValue& object, std::string key, JsonValue member) {
    if (auto* members = object.as_object()) {
        members->insert_or_assign(std::move(key), std::move(member));
    }
}

JsonValue make_json_string_array(const std::vector<std::string>& texts) {
    JsonValue::Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return JsonValue(std::move(array));
}

std::string write_json_text(const JsonValue& value) {
    // Compact, UTF-8 kept as is, invalid sequences replaced by U+FFFD, doubles
    // in their shortest round-trip form and non-finite ones as null.
    return to_library_value(value).dump(-1, ' ', false, NJson::error_handler_t::replace);
}

std::string format_json_error(const JsonError& error) { return error.message; }

}  // namespace tolvek
