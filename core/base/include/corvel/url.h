// A small parser for the two kinds of address the program handles itself: http and https URLs
// (the service API base, the models base and the download page). It follows the URL standard on
// the points those checks depend on; anything else is refused rather than guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::url {

struct Url {
  std::string scheme;  // "http" or "https", lower-case
  std::string username;
  std::string password;
  std::string host;                     // lower-case ASCII host name, dotted IPv4, or "[v6]"
  std::optional<uint16_t> port;         // none when absent or equal to the scheme's default
  std::string path;                     // always begins with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // scheme "://" [user[:pass]@] host [":" port] path ["?" query] ["#" fragment]
  std::string serialize() const;
};

// Parses an absolute http or https URL. Refuses other schemes, an empty or non-ASCII host and
// malformed ports. The text is used as given: callers trim it first.
std::optional<Url> parse(std::string_view text);

}  // namespace corvel::url
