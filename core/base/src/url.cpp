/*
 * Parses http and https address text into a Url. The scheme is lowered, credentials are optional,
 * the host is normalised, and a port is kept only when it is not the scheme's default. Dot
 * segments in the path are resolved, and the path, query and fragment are percent-encoded;
 * serialize joins these parts back into one string. parse trims whitespace, reads the scheme, and
 * splits the authority into credentials, host and port before it splits off the fragment, query
 * and path. parse_host sends bracketed text through parse_ipv6 and serialize_ipv6, refuses
 * international names, and turns a host that ends in a number into dotted IPv4.
 */
#include "corvel/url.h"

#include <array>
#include <string>
#include <vector>

namespace corvel::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only for bytes that is_hex accepts; both 'F' and 'f' give 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Which bytes each part of the address writes as %XX. Every set also holds the C0 controls and every
// byte above '~' (non-ASCII text is written as its UTF-8 bytes).
enum class EncodeSet { Fragment, Query, Path, Userinfo };

// A space is encoded in every set. '?' is encoded in Path and Userinfo but kept in a query, '@' is
// encoded only in Userinfo, and '%' is in no set.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::Fragment:
      return in(" \"<>`");
    case EncodeSet::Query:
      // http and https also encode the apostrophe in queries.
      return in(" \"#<>'");
    case EncodeSet::Path:
      return in(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

// Each byte that needs encoding becomes % plus two upper-case hex digits: a space gives %20 and
// the byte 0xC3 gives %C3. An existing %41 passes through unchanged.
std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Only a % followed by two hex digits is decoded; for example %41 becomes A. Text such as %4G, or
// a % too near the end, is copied as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One dotted part of an IPv4 address: decimal, octal with a leading "0", or hex with "0x".
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // An empty part, such as the one between two dots, is not a number. A bare "0x" reads as 0
  // because no digits remain.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (const char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: anything this large fails later
  }
  return value;
}

// Always answers at least one part. An empty text gives one empty part, and "a." gives "a" and "".
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A host whose last label is a number is read as an IPv4 address, and must then be a valid one.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is ignored, so "10.0.0.1." still ends in 1.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // A label of digits only counts even if it is not a valid number, so "09" counts here and then
  // fails in parse_ipv4. A label such as "1a" does not count, and the host stays a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  // This check also refuses a part that ipv4_number saturated at 2^32, since the highest limit is
  // 2^32.
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Reads eight 16-bit pieces of up to four hex digits each. At most one "::" stands for a run of
// zero pieces, and compress records the piece index where it appears.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> pieces{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t i = 0;
  auto at = [&](size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
  // A leading colon must be part of "::", so ":1" is refused.
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[i] == ':') {
      // A second "::" is refused, and so is ":::".
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // A fifth hex digit stops this loop at a byte that is neither ':' nor the end, and that byte
    // is refused below.
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + hex_value(in[i]);
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return std::nullopt;
      // The digits already read are read again as the first decimal octet. The tail needs two free
      // pieces, which is why piece may be at most 6.
      i -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < in.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          const int digit = in[i] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = digit;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + digit;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        pieces[piece] = static_cast<uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A colon at the very end, as in "1:", is refused.
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    pieces[piece++] = static_cast<uint16_t>(value);
  }
  // The pieces written after "::" move to the end, leaving zeros in the gap. For "1::2", piece 0
  // gets 1, compress is 2, and piece 2 gets 2; the swap moves that 2 to piece 7, giving
  // 1,0,0,0,0,0,0,2.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return pieces;
}

// Pieces are written in lower-case hex without leading zeros. 1,0,0,0,0,0,0,2 gives "[1::2]" and
// all zeros give "[::]". A lone zero piece is written as 0 because best_len starts at 1.
std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // At the start the run needs both colons; anywhere else, the piece before it has already
      // written one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    uint16_t v = pieces[i];
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Answers a bracketed IPv6 address in serialize_ipv6 form, a dotted IPv4 address, or a lower-case
// ASCII name; anything else gets none.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  // Decoding comes first, so an encoded %2F or %40 is refused just like / or @. %41 becomes a.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // International host names are refused rather than converted: the program only talks to its own
    // servers, whose names are plain ASCII.
    if (u >= 0x80) return std::nullopt;
    if (u <= 0x20 || u == 0x7F) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
    c = lower(c);
  }
  // A label in the "xn--" form is an international name in disguise; checking it needs the Unicode
  // tables of international names, so it is refused like the name itself.
  for (const auto label : split(domain, '.')) {
    if (label.starts_with("xn--")) return std::nullopt;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// A dot may also be written as %2e in either case, so ".%2E" counts as a double dot.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (const char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path after the host, with "." and ".." segments resolved; backslashes count as slashes.
std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  // Only one leading slash is dropped, so "//a" keeps an empty first segment and stays "//a".
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    const size_t end = input.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = input.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot(segment)) {
      // A ".." at the root is dropped instead of refused, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A trailing . or .. adds an empty last segment, so "/a/b/.." gives "/a/" with its final
      // slash.
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) {
    path += '/';
    path += s;
  }
  return path;
}

}  // namespace

std::string Url::serialize() const {
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (port) out += ':' + std::to_string(*port);
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view text) {
  // Leading and trailing control characters and spaces are ignored, tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  Url url;
  // The scheme starts with a letter and may contain letters, digits, +, - and ., read in any case.
  // Only http and https are accepted.
  if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  for (const char c : rest.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += lower(c);
  }
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  rest.remove_prefix(colon + 1);

  // http and https always have an authority: any run of slashes (either way) leads to it.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  // The last @ splits off the credentials. In "a@b@host" the user part is a@b, which is stored as
  // a%40b.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    // The first colon separates the user from the password. Any later colons stay in the password
    // as %3A.
    const size_t split_at = credentials.find(':');
    url.username = percent_encode(credentials.substr(0, split_at), EncodeSet::Userinfo);
    if (split_at != std::string_view::npos) {
      url.password = percent_encode(credentials.substr(split_at + 1), EncodeSet::Userinfo);
    }
    authority.remove_prefix(at + 1);
  }

  // The port's colon is the first one outside brackets.
  size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  auto host = parse_host(host_text);
  if (!host || host->empty()) return std::nullopt;
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_colon + 1);
    // An empty port, as in "host:", is ignored.
    if (!port_text.empty()) {
      uint32_t port = 0;
      for (const char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
        if (port > 65535) return std::nullopt;
      }
      const uint32_t default_port = url.scheme == "https" ? 443 : 80;
      // An https address with :443 or an http address with :80 keeps no port, while :8443 is kept.
      if (port != default_port) url.port = static_cast<uint16_t>(port);
    }
  }

  // The fragment is cut off before the query, so a ? after # belongs to the fragment.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), EncodeSet::Query);
    rest = rest.substr(0, question);
  }
  url.path = parse_path(rest);
  return url;
}

}  // namespace corvel::url
