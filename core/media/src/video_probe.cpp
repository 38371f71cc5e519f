/*
 * Turns an ffprobe JSON report into a VideoInfo and refuses any source outside what the studio
 * handles. VideoTools::probe checks the extension, resolves the path and requires a regular file,
 * runs ffprobe through probe_command, and passes the captured report to parse_probe. parse_probe
 * picks the first video stream that is not cover art, then checks container, codec, pixel format,
 * field order, pixel aspect, size, frame rate and duration in that order, returning the first
 * failing check's error before filling VideoInfo. The lookup helpers give a shared null for absent
 * keys, so chained lookups never throw, and audio::number reads values that ffprobe may write as
 * either numbers or strings.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "corvel/text.h"
#include "corvel/video.h"

namespace corvel {
namespace {

using Json = nlohmann::json;

// Returns a reference to a static null for a non-object or a missing key, so chains such as
// at(at(s, "disposition"), "attached_pic") on absent data yield null instead of throwing.
const Json& at(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The view points into the JSON's own string, so it is valid only while that JSON lives; any
// non-string gives an empty view.
std::string_view string_or_empty(const Json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view{};
}

// A JSON non-negative integer that fits in 32 bits.
std::optional<uint32_t> u32(const Json& value) {
  // Only unsigned JSON integers pass: negative numbers, floats and strings give nullopt, as does
  // 4294967296, which is one past the 32-bit range.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto v = value.get<uint64_t>();
  if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The whole text must be a decimal number that fits in 32 bits: "30000" passes, while "", "30000x"
// and "5000000000" give nullopt.
std::optional<uint32_t> decimal_u32(std::string_view text) {
  uint32_t v = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

AppError corrupt() { return AppError::make(ErrorCode::CorruptFile); }

AppError not_mp4_or_mov() {
  return AppError::unsupported_video("This video is not an MP4 or MOV container.");
}

// Folds only ASCII letters, so bytes of multi-byte UTF-8 sequences pass through unchanged,
// whatever the locale.
std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Drops the leading dot and lowercases, so "Clip.MOV" gives "mov", and a path without an extension
// gives "".
std::string extension_of(const std::filesystem::path& path) {
  auto ext = text::utf8_lossy(path.extension().native());
  if (!ext.empty()) ext.erase(0, 1);
  return ascii_lower(std::move(ext));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// A text field that passes when it is not a string, is empty, or is one of `allowed`.
bool passes(const Json& value, std::initializer_list<std::string_view> allowed) {
  // A missing field reads as null and so passes; only a present, non-empty string outside
  // `allowed` fails.
  if (!value.is_string()) return true;
  const auto text = string_or_empty(value);
  return text.empty() || one_of(text, allowed);
}

// Upper-cases the first audio track's codec name and adds its channel layout, for example "AAC
// stereo" or "AC3 6 channels".
std::string audio_description(const std::vector<const Json*>& audio, uint32_t channels) {
  if (audio.empty()) return "None";
  std::string out = ascii_upper(string_or_empty(at(*audio.front(), "codec_name")));
  if (channels == 1) return out + " mono";
  if (channels == 2) return out + " stereo";
  return out + " " + std::to_string(channels) + " channels";
}

// Degrees of rotation from the display matrix, else the legacy "rotate" tag.
std::optional<double> rotation(const Json& stream) {
  // The first side-data entry with a readable rotation wins; the tag is read only when no entry
  // has one, and either may be a number or a numeric string.
  const Json& side_data = at(stream, "side_data_list");
  if (side_data.is_array()) {
    for (const auto& entry : side_data) {
      if (auto r = audio::number(at(entry, "rotation"))) return r;
    }
  }
  return audio::number(at(at(stream, "tags"), "rotate"));
}

}  // namespace

namespace video {

// Requests streams and format as JSON, and hands kProbeFormats to the input so that ffprobe opens
// only the listed container formats.
ffmpeg::Command probe_command(const std::filesystem::path& ffprobe, const std::filesystem::path& path) {
  auto c = ffmpeg::command(ffprobe);
  c.args_add({"-show_streams", "-show_format", "-of", "json"});
  return c.input(path, kProbeFormats);
}

Result<VideoInfo> parse_probe(const std::filesystem::path& path, std::span<const uint8_t> report) {
  // With exceptions off, malformed JSON yields a discarded value, which is reported as a corrupt
  // file.
  const Json root = Json::parse(report.begin(), report.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return fail(corrupt());
  const Json& streams = at(root, "streams");
  if (!streams.is_array() || streams.empty()) return fail(corrupt());

  const Json* video = nullptr;
  for (const auto& s : streams) {
    const Json& pic = at(at(s, "disposition"), "attached_pic");
    // A stream flagged attached_pic is embedded cover art; skipping it keeps a thumbnail from
    // being taken as the video.
    const bool cover = pic.is_number_unsigned() && pic.get<uint64_t>() == 1;
    if (string_or_empty(at(s, "codec_type")) == "video" && at(s, "codec_type").is_string() && !cover) {
      video = &s;
      break;
    }
  }
  if (video == nullptr) return fail(corrupt());
  const Json& v = *video;
  const Json& format = at(root, "format");

  bool container_ok = false;
  std::string_view names = string_or_empty(at(format, "format_name"));
  // format_name is a comma-separated list such as "mov,mp4,m4a,3gp,3g2,mj2"; the source is
  // accepted if any piece equals "mov" or "mp4". The <= bound lets an empty name run once with an
  // empty piece, which fails.
  for (size_t start = 0; start <= names.size();) {
    const auto comma = names.find(',', start);
    const auto piece =
        names.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    container_ok = container_ok || piece == "mov" || piece == "mp4";
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!container_ok) return fail(not_mp4_or_mov());

  const auto codec = string_or_empty(at(v, "codec_name"));
  if (!one_of(codec, {"h264", "hevc"})) {
    return fail(AppError::unsupported_video("This video uses an unsupported codec. Use H.264 or HEVC."));
  }

  // Tone mapping is for PQ and HLG sources only: 10- and 12-bit SDR video (BT.709 or untagged) is
  // shown and exported as it is, not darkened by a transfer it does not have.
  const bool hdr = one_of(string_or_empty(at(v, "color_transfer")), {"smpte2084", "arib-std-b67"});

  // All four accepted pixel formats use 4:2:0 chroma; any other format, or a missing one, is
  // refused.
  if (!one_of(string_or_empty(at(v, "pix_fmt")), {"yuv420p", "yuvj420p", "yuv420p10le", "yuv420p12le"})) {
    return fail(AppError::unsupported_video(
        "This video uses unsupported chroma sampling. Corvel Studio supports 8-bit 4:2:0 video."));
  }
  // A missing field_order passes; only a present value other than "progressive" or "unknown"
  // refuses the video as interlaced.
  if (!passes(at(v, "field_order"), {"progressive", "unknown"})) {
    return fail(
        AppError::unsupported_video("This video is interlaced. Corvel Studio supports progressive video."));
  }
  // "N/A" and "0:1" are the unspecified aspect values and pass along with "1:1"; any other ratio
  // is refused.
  if (!passes(at(v, "sample_aspect_ratio"), {"N/A", "0:1", "1:1"})) {
    return fail(AppError::unsupported_video("This video uses non-square pixels."));
  }

  auto width = u32(at(v, "width"));
  auto height = u32(at(v, "height"));
  if (!width || !height || *width == 0 || *height == 0) return fail(corrupt());
  if (auto r = rotation(v)) {
    // For example, -90 and 270 both give 90 after the modulo, so width and height are swapped to
    // describe the displayed picture; 180 leaves them unchanged.
    const double turns = std::round(std::fabs(*r));  // halves away from zero
    if (std::fmod(turns, 180.0) == 90.0) std::swap(width, height);
  }
  // The long side and the short side are checked separately, so portrait and landscape sources of
  // the same size are treated alike.
  if (std::max(*width, *height) > kMaxLongSide || std::min(*width, *height) > kMaxShortSide) {
    return fail(AppError::unsupported_video("This video is " + std::to_string(*width) + " × " +
                                            std::to_string(*height) + ". Corvel Studio supports up to " +
                                            std::to_string(kMaxLongSide) + " × " +
                                            std::to_string(kMaxShortSide) + " (4K)."));
  }

  // avg_frame_rate is a fraction such as "30000/1001", giving about 29.97 fps; "0/0" or text
  // without a slash is reported as corrupt.
  const auto rate = string_or_empty(at(v, "avg_frame_rate"));
  const auto slash = rate.find('/');
  if (slash == std::string_view::npos) return fail(corrupt());
  const auto num = decimal_u32(rate.substr(0, slash));
  const auto den = decimal_u32(rate.substr(slash + 1));
  if (!num || !den || *num == 0 || *den == 0) return fail(corrupt());
  const double fps = static_cast<double>(*num) / static_cast<double>(*den);
  if (fps > kMaxFps) return fail(AppError::unsupported_video("This video's frame rate exceeds 60 fps."));

  // The stream's own duration takes precedence, and the container's duration is the fallback.
  auto duration = audio::number(at(v, "duration"));
  if (!duration) duration = audio::number(at(format, "duration"));
  if (!duration || *duration <= 0) return fail(corrupt());
  if (*duration > kMaxDurationSeconds)
    return fail(AppError::unsupported_video("This video is longer than 30 minutes."));

  const auto audio = audio::audio_streams(streams);
  uint32_t subtitles = 0;
  for (const auto& s : streams)
    subtitles += at(s, "codec_type").is_string() && string_or_empty(at(s, "codec_type")) == "subtitle";

  VideoInfo info;
  info.path = path;
  info.name = path.has_filename() ? text::utf8_lossy(path.filename().native()) : std::string();
  info.extension = extension_of(path);
  info.codec = std::string(codec);
  info.audio_streams = static_cast<uint32_t>(audio.size());
  info.subtitle_streams = subtitles;
  // A first audio track without a readable channel count gives 0, which audio_description writes
  // as "0 channels".
  info.audio_channels = audio.empty() ? 0 : u32(at(*audio.front(), "channels")).value_or(0);
  info.audio = audio_description(audio, info.audio_channels);
  // The notice is set when there is anything beyond one video and one audio track: a second audio
  // track, any subtitle track, or any other extra stream.
  if (audio.size() >= 2 || subtitles > 0 || streams.size() > audio.size() + 1)
    info.tracks_notice = kTracksNotice;
  info.hdr = hdr;
  if (hdr) info.hdr_notice = kHdrNotice;
  std::error_code ec;
  const auto length = std::filesystem::file_size(path, ec);
  // If the file size cannot be read, size becomes 0 instead of failing the probe.
  info.size = ec ? 0 : length;
  info.duration = *duration;
  // Rounds fps × duration, with a minimum of 1: 30000/1001 fps over 10.01 s gives 300 frames.
  info.frames = std::max<uint64_t>(static_cast<uint64_t>(std::round(fps * *duration)), 1);
  info.video_start = audio::number(at(v, "start_time")).value_or(0.0);
  info.format_start = audio::number(at(format, "start_time")).value_or(0.0);
  info.width = *width;
  info.height = *height;
  info.fps_num = *num;
  info.fps_den = *den;
  info.stream_index = u32(at(v, "index")).value_or(0);
  return info;
}

}  // namespace video

Result<VideoInfo> VideoTools::probe(const std::filesystem::path& path) const {
  // The extension is checked before the file is touched, so any other name fails without a probe.
  if (!one_of(extension_of(path), {"mp4", "mov"})) return fail(AppError::unsupported_format(/*video=*/true));
  std::error_code ec;
  // Resolving the path follows symlinks, so the regular-file test and ffprobe see the real file,
  // and a missing path fails here.
  const auto canonical = std::filesystem::canonical(path, ec);
  // A pipe or device under a video's name would hold ffprobe until its time limit.
  if (ec || !std::filesystem::is_regular_file(canonical, ec)) return fail(corrupt());
  auto report = ffmpeg::capture_probe(video::probe_command(ffprobe, canonical), canonical);
  // A container other than MP4 or MOV is refused by ffprobe's own whitelist before it reads more.
  if (!report)
    return fail(report.error() == ffmpeg::ProbeFailure::FormatRefused ? not_mp4_or_mov() : corrupt());
  return video::parse_probe(canonical, *report);
}

namespace audio {

// Accepts JSON numbers and numeric strings such as "12.5" or "+3"; the whole string must parse,
// and infinities or NaN give nullopt.
std::optional<double> number(const nlohmann::json& value) {
  double v = 0;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    // The standard syntax allows one leading plus sign, which from_chars does not take.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Returns pointers into `streams` in their original order; they are valid only while that JSON
// lives.
std::vector<const nlohmann::json*> audio_streams(const nlohmann::json& streams) {
  std::vector<const nlohmann::json*> out;
  if (!streams.is_array()) return out;
  for (const auto& s : streams) {
    const Json& type = at(s, "codec_type");
    if (type.is_string() && string_or_empty(type) == "audio") out.push_back(&s);
  }
  return out;
}

}  // namespace audio
}  // namespace corvel
