// The one reader of JSON that comes from outside the program (state files, manifests, service replies):
// exactly one JSON value, no byte-order mark or NUL byte, no key given twice, nesting and object sizes
// bounded before anything is built, and typed getters that say what was wrong instead of throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvel::json {

using Json = nlohmann::ordered_json;

// Our records are a few levels deep; deeper documents are refused before the JSON library, which
// copies nested values recursively, could run out of stack on them.
inline constexpr size_t kMaxDepth = 64;
// Our records have a few dozen keys at most; the library looks keys up one by one, so an object of
// hundreds of thousands of keys would take minutes to read.
inline constexpr size_t kMaxMembers = 10'000;

enum class ReadFault {
  NotJson,    // not exactly one JSON value, a byte-order mark or a NUL byte
  Duplicate,  // a key given twice in one object
  TooDeep,    // nested deeper than kMaxDepth
  TooLarge,   // an object with more than kMaxMembers keys
};

struct ReadError {
  ReadFault fault;
  std::string key;     // the repeated key (Duplicate)
  std::string detail;  // the JSON library's description of a syntax error (NotJson)
};

// Where an object lies in the document: the keys that lead to it from the top, an array element
// being std::nullopt.
using Place = std::span<const std::optional<std::string>>;
// Decides which objects may not repeat a key; none given: every object.
using DuplicateRule = std::function<bool(Place)>;

std::expected<Json, ReadError> parse_strict(std::string_view text, const DuplicateRule& checked = {});

// ---- Typed getters ----

struct FieldError {
  enum Kind { Missing, WrongType, OutOfRange } kind;
  std::string key;
  std::string_view expected;   // "a string", "a boolean", "an unsigned integer"
  std::string_view type_name;  // of the value found (WrongType)
  // "missing field `k`", "invalid type for `k`, expected a string", "invalid value for `k`, out of range"
  std::string message() const;
};

template <typename T>
using Field = std::expected<T, FieldError>;

// The value of `key` in `object`, or none.
const Json* find(const Json& object, std::string_view key);
Field<const Json*> required(const Json& object, std::string_view key);

// `key` names the value in errors.
Field<std::string> as_string(const Json& value, std::string_view key);
Field<bool> as_bool(const Json& value, std::string_view key);
// An integer written without sign, fraction or exponent, at most `max`.
Field<uint64_t> as_unsigned(const Json& value, std::string_view key, uint64_t max);

// `required` and the typed getter in one.
Field<std::string> string_field(const Json& object, std::string_view key);
Field<bool> bool_field(const Json& object, std::string_view key);
Field<uint64_t> unsigned_field(const Json& object, std::string_view key, uint64_t max);

}  // namespace corvel::json
