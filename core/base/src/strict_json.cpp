/*
 * Parses JSON text in two passes: a Checker walks the parse events first and refuses a leading
 * byte-order mark or NUL byte, syntax errors, nesting deeper than kMaxDepth, objects with more
 * than kMaxMembers members, and repeated keys in the objects the DuplicateRule selects. Only after
 * that pass succeeds is the text parsed again into a Json value. The field helpers then read
 * members of such a value and turn absent keys, wrong types and out-of-range numbers into
 * FieldError values. required feeds the typed as_* checks, and each *_field function chains the
 * two.
 */
#include "corvel/strict_json.h"

#include <algorithm>
#include <set>
#include <vector>

namespace corvel::json {
namespace {

// Walks the document once without building it, checking every rule; the library's event reader
// keeps its own stack on the heap, so no depth reaches our stack.
class Checker : public nlohmann::json_sax<Json> {
 public:
  // The rule is held by reference, so it must outlive the Checker; parse_strict keeps both on the
  // same call frame.
  explicit Checker(const DuplicateRule& checked) : checked_(checked) {}

  // Every scalar ends the member it is the value of, so value() drops that member's key from the
  // path.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }

  // Depth is checked before the frame is pushed, so frames_ never grows past kMaxDepth. The rule
  // is called with a Place built from the path of keys and array markers leading here. An empty
  // rule checks every object.
  bool start_object(std::size_t) override {
    if (!open()) return false;
    const bool checked = !checked_ || checked_(Place(places_));
    frames_.push_back(Frame{true, checked, 0, {}});
    return true;
  }
  // Members are counted before the duplicate test, so the member after kMaxMembers fails as
  // TooLarge even when its key repeats. A Duplicate error carries the repeated key, and the key
  // stays on the path until its value ends.
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    if (++frame.members > kMaxMembers) return refuse(ReadFault::TooLarge);
    if (frame.checked && !frame.keys.insert(key).second) {
      error_ = ReadError{ReadFault::Duplicate, key, {}};
      return false;
    }
    places_.emplace_back(key);
    return true;
  }
  bool end_object() override { return close(); }
  // Array frames never collect keys, and a nullopt place stands for any element, so the path holds
  // no index.
  bool start_array(std::size_t) override {
    if (!open()) return false;
    frames_.push_back(Frame{false, false, 0, {}});
    places_.emplace_back(std::nullopt);
    return true;
  }
  // The array's own place is popped first; close() then pops the frame and, when the array was a
  // member value, the key that led to it.
  bool end_array() override {
    places_.pop_back();
    return close();
  }
  // The library's message is kept as the detail; returning false stops the walk.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = ReadError{ReadFault::NotJson, {}, e.what()};
    return false;
  }

  const std::optional<ReadError>& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    bool checked;
    size_t members;
    std::set<std::string> keys;
  };

  bool refuse(ReadFault fault) {
    error_ = ReadError{fault, {}, {}};
    return false;
  }
  // refuse records TooDeep and returns false, so the || yields false exactly when the depth limit
  // is reached.
  bool open() { return frames_.size() < kMaxDepth || refuse(ReadFault::TooDeep); }
  bool close() {
    frames_.pop_back();
    return value();
  }
  // A value ends the member it belongs to: the key leading to it is no longer the place.
  bool value() {
    // At the top level, or inside an array, there is no key to drop.
    if (!frames_.empty() && frames_.back().object) places_.pop_back();
    return true;
  }

  const DuplicateRule& checked_;
  std::vector<Frame> frames_;
  // One entry for each open object member or array; the last entry names where the next value
  // goes.
  std::vector<std::optional<std::string>> places_;
  std::optional<ReadError> error_;
};

// The type of the value found is recorded to show what was there instead; it is empty when no
// value is given.
std::unexpected<FieldError> field_error(FieldError::Kind kind, std::string_view key,
                                        std::string_view expected, const Json* found = nullptr) {
  return std::unexpected(
      FieldError{kind, std::string(key), expected, found ? std::string_view(found->type_name()) : ""});
}

}  // namespace

std::expected<Json, ReadError> parse_strict(std::string_view text, const DuplicateRule& checked) {
  // The library would skip a byte-order mark without a word and stop at a NUL byte in some inputs.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return std::unexpected(ReadError{ReadFault::NotJson, {}, "byte-order mark or NUL byte"});
  }
  Checker checker(checked);
  // With strict set, content after the first complete value is a parse error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  // The Checker's own error is more specific than the library's false result, so it is returned
  // first.
  if (checker.error()) return std::unexpected(*checker.error());
  if (!ok) return std::unexpected(ReadError{ReadFault::NotJson, {}, "not a JSON value"});
  // This pass builds the value. If it still fails, the result is NotJson.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(ReadError{ReadFault::NotJson, {}, "not a JSON value"});
  return value;
}

std::string FieldError::message() const {
  switch (kind) {
    case Missing:
      return "missing field `" + key + "`";
    case WrongType:
      return "invalid type for `" + key + "`, expected " + std::string(expected);
    case OutOfRange:
      // OutOfRange falls through to the shared message below, which also covers any kind outside
      // the enum.
      break;
  }
  return "invalid value for `" + key + "`, out of range";
}

// Returns null both for a non-object and for an absent key, so required reports Missing in both
// cases. The pointer is valid only while the object is left unchanged.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Field<const Json*> required(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (!value) return field_error(FieldError::Missing, key, {});
  return value;
}

Field<std::string> as_string(const Json& value, std::string_view key) {
  if (!value.is_string()) return field_error(FieldError::WrongType, key, "a string", &value);
  return value.get<std::string>();
}

Field<bool> as_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return field_error(FieldError::WrongType, key, "a boolean", &value);
  return value.get<bool>();
}

Field<uint64_t> as_unsigned(const Json& value, std::string_view key, uint64_t max) {
  // The reader stores every integer without a sign as unsigned: negatives and fractions are refused.
  if (!value.is_number_unsigned())
    return field_error(FieldError::WrongType, key, "an unsigned integer", &value);
  const uint64_t n = value.get<uint64_t>();
  // max is inclusive: with a max of 100, the value 100 passes and 101 is OutOfRange.
  if (n > max) return field_error(FieldError::OutOfRange, key, {});
  return n;
}

// Absence is reported before type, so a member present as null gives WrongType and not Missing.
Field<std::string> string_field(const Json& object, std::string_view key) {
  const auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  return as_string(**value, key);
}

Field<bool> bool_field(const Json& object, std::string_view key) {
  const auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  return as_bool(**value, key);
}

Field<uint64_t> unsigned_field(const Json& object, std::string_view key, uint64_t max) {
  const auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  return as_unsigned(**value, key, max);
}

}  // namespace corvel::json
