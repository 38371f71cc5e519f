/*
 * UTF-8 helpers built on one strict decoder. decode refuses overlong forms, surrogates, values
 * past U+10FFFF and sequences cut short; is_utf8 and trim_unicode_space walk text with it.
 * utf8_lossy copies each valid sequence and writes one U+FFFD for each maximal invalid prefix that
 * invalid_length measures. rfc3339_utc formats a time point in UTC with the shortest exact
 * fraction of a second.
 */
#include "corvel/text.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace corvel::text {
namespace {

// Decodes one UTF-8 sequence at `at`; returns the character and its length, or none when ill-formed.
struct Decoded {
  char32_t c;
  size_t length;
};

// Requires at < s.size(). Example: bytes C3 A9 give (0x03 << 6) | 0x29 = U+00E9, length 2. Lead
// bytes C0, C1 and F5 and above are refused at once.
std::optional<Decoded> decode(std::string_view s, size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t length;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the input is ill-formed.
  if (at + length > s.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return Decoded{c, length};
}

// Length of the longest prefix of an ill-formed sequence that could still start a valid one, at least 1:
// one U+FFFD replaces each maximal such prefix.
size_t invalid_length(std::string_view s, size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  size_t expected;
  unsigned char lo = 0x80, hi = 0xBF;
  // lo and hi narrow the second byte for E0, ED, F0 and F4 to what decode accepts. For example, E0
  // 80 measures 1, and the lone 80 after it is measured again, giving two replacements. E2 82 at
  // the end of the input measures 2, giving one.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    expected = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    expected = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    expected = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  while (n < expected && at + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[at + n]);
    if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) break;
    ++n;
  }
  return n;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto d = decode(bytes, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (const auto d = decode(bytes, i)) {
      out.append(bytes.substr(i, d->length));
      i += d->length;
    } else {
      // One replacement character for the whole prefix, then the scan continues after it.
      out += "\xEF\xBF\xBD";
      i += invalid_length(bytes, i);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns a view into the input, so the input must outlive the result. An ill-formed sequence at
// either end stops the trimming there.
std::string_view trim_unicode_space(std::string_view utf8) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    const auto d = decode(utf8, begin);
    if (!d || !is_unicode_space(d->c)) break;
    begin += d->length;
  }
  // Walk back to the start of each trailing character (continuation bytes are 10xxxxxx).
  size_t end = utf8.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    const auto d = decode(utf8, start);
    if (!d || start + d->length != end || !is_unicode_space(d->c)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // Times before the epoch give a negative remainder; borrowing one second keeps nanos in [0,
  // 10^9). For example, -1.5 s becomes -2 s plus 500000000 ns, which formats as 23:59:58.500 on
  // the day before.
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(base);
  if (nanos != 0) {
    // Milli-, micro- or nanoseconds, whichever is the shortest exact form, zero-padded.
    const auto fraction = [&out](int64_t value, size_t width) {
      const std::string digits = std::to_string(value);  // 0 <= value < 10^width
      out += '.';
      out.append(width - digits.size(), '0');
      out += digits;
    };
    // For example, 250000000 ns is written as ".250", 1000 ns as ".000001", and 1 ns as
    // ".000000001".
    if (nanos % 1'000'000 == 0) {
      fraction(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      fraction(nanos / 1'000, 6);
    } else {
      fraction(nanos, 9);
    }
  }
  // The offset is always written as "+00:00", never as "Z".
  out += "+00:00";
  return out;
}

}  // namespace corvel::text
