/*
 * Answers the web view's requests without touching a window: it maps asset addresses to the
 * still-encoded paths the scope resolves and back, maps interface paths to embedded file keys,
 * picks media types by extension and reduces a Range header to one byte range.
 * `answer_file_request` ties these together: the scope resolves the path, the file is opened and
 * checked, and `parse_range` sets the status, offset and length.
 */
#include "corvel/shell/asset_rules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include "corvel/shell/app_config.h"

namespace corvel::shell {
namespace {

// Rejects empty text, signs, trailing characters and values past uint64_t, which from_chars
// reports as out of range; "12x" gives none.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strips only spaces and tabs.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string_view> asset_request_path(std::string_view uri) {
  if (!uri.starts_with(kAssetPrefix)) return std::nullopt;
  std::string_view rest = uri.substr(kAssetPrefix.size());
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  return rest;
}

std::string asset_uri_for_path(const std::filesystem::path& path) {
  // Every byte outside the unreserved set is encoded, "/" included, as the page's encodeURIComponent.
  static constexpr std::string_view kKeep = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri(kAssetPrefix);
  // Bytes are read unsigned, so each non-ASCII byte is encoded on its own: "/tmp/a b" becomes
  // "%2Ftmp%2Fa%20b".
  for (const unsigned char c : path.native()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

std::optional<std::string> app_file_key(std::string_view request_path) {
  // The query is cut before the root check, so "/?v=2" still maps to "/index.html".
  if (const auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos)
    request_path = request_path.substr(0, cut);
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  if (request_path == "/") return std::string("/index.html");
  return std::string(request_path);
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},   {".webp", "image/webp"},       {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".json", "application/json"}, {".wav", "audio/wav"},
      {".flac", "audio/flac"},   {".mp3", "audio/mpeg"},        {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},     {".mov", "video/quicktime"},   {".ico", "image/x-icon"},
  };
  const auto dot = path.rfind('.');
  // The dot must come after the last slash, so "/a.b/c" has no extension and gets the octet-stream
  // type. A lowercase copy lets ".PNG" match, and only the last suffix counts, so ".tar.gz" is
  // unknown.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string extension(path.substr(dot));
    for (auto& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [suffix, type] : kTypes)
      if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

RangeAnswer parse_range(std::string_view header, uint64_t size) {
  header = trim(header);
  static constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return WholeFile{};
  const std::string_view byte_range = trim(header.substr(kUnit.size()));
  if (byte_range.find(',') != std::string_view::npos) return WholeFile{};
  const auto dash = byte_range.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  const std::string_view first_text = trim(byte_range.substr(0, dash));
  const std::string_view last_text = trim(byte_range.substr(dash + 1));
  // With size 1000, "bytes=-200" gives 800..999 and "bytes=-5000" the whole 0..999; a count of
  // zero or an empty file cannot be served.
  if (first_text.empty()) {
    // The last n bytes.
    const auto count = decimal(last_text);
    if (!count) return WholeFile{};
    if (*count == 0 || size == 0) return Unsatisfiable{};
    return ByteRange{*count >= size ? 0 : size - *count, size - 1};
  }
  const auto first = decimal(first_text);
  if (!first) return WholeFile{};
  std::optional<uint64_t> last;
  if (!last_text.empty()) {
    last = decimal(last_text);
    // An end before the start, as in "bytes=5-3", is treated as malformed rather than
    // unsatisfiable.
    if (!last || *last < *first) return WholeFile{};
  }
  if (*first >= size) return Unsatisfiable{};
  // An end past the file is clamped: with size 1000, "bytes=500-2000" and "bytes=500-" both give
  // 500..999, while "bytes=1000-" is unsatisfiable.
  return ByteRange{*first, last && *last < size ? *last : size - 1};
}

std::string content_range(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(size);
}

FileAnswer answer_file_request(const app::AssetScope& scope, std::optional<std::string_view> requested,
                               const char* range_header) {
  // The default answer is 403 with no descriptor; it is returned for an unresolved path, a failed
  // open or anything but a regular file.
  FileAnswer answer;
  const auto resolved = requested ? scope.resolve(*requested) : std::nullopt;
  if (!resolved) return answer;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then refuses it as not
  // regular.
  platform::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return answer;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  answer.size = static_cast<uint64_t>(info.st_size);
  answer.media_type = media_type_for(resolved->native());
  const RangeAnswer range = range_header ? parse_range(range_header, answer.size) : RangeAnswer{WholeFile{}};
  if (std::holds_alternative<Unsatisfiable>(range)) {
    answer.status = 416;
    // The descriptor is not kept for 416; it closes when fd leaves scope.
    answer.content_range = "bytes */" + std::to_string(answer.size);
    return answer;
  }
  answer.fd = std::move(fd);
  answer.status = 200;
  answer.length = answer.size;
  if (const auto* part = std::get_if<ByteRange>(&range)) {
    answer.status = 206;
    answer.offset = part->first;
    // Both ends are included, so 500..999 sends 500 bytes from offset 500.
    answer.length = part->last - part->first + 1;
    answer.content_range = content_range(*part, answer.size);
  }
  return answer;
}

}  // namespace corvel::shell
