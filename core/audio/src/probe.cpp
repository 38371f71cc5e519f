#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvel/audio_probe.h"
#include "corvel/text.h"
#include "corvel/video.h"

namespace corvel::audio {
namespace {

using Json = nlohmann::json;

constexpr int kMaxDepth = 64;

AppError corrupt() { return AppError::make(ErrorCode::CorruptFile); }

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string_view string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::optional<double> number_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? number(*v) : std::nullopt;
}

// Rounded to the nearest integer (halves away from zero) into 32 bits: negative values become 0,
// values beyond the range saturate.
uint32_t saturating_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

bool has_token(std::string_view list, std::string_view token) {
  while (true) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == token) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::optional<AudioFormat> container_of(std::string_view format_name, const std::optional<std::string>& ext) {
  const auto is = [&](std::string_view e) { return ext && *ext == e; };
  if (has_token(format_name, "wav") || is("wav")) return AudioFormat::Wav;
  if (has_token(format_name, "flac") || is("flac")) return AudioFormat::Flac;
  if (has_token(format_name, "mp3") || is("mp3")) return AudioFormat::Mp3;
  if (has_token(format_name, "mov") || has_token(format_name, "mp4") || has_token(format_name, "m4a") ||
      is("m4a")) {
    return AudioFormat::M4a;
  }
  return std::nullopt;
}

// Whether the file states its length in its own header rather than leaving ffprobe to estimate it from
// the bit rate, or to give none. Told by the demuxer that read the file (a token of "format_name", not
// the file's name) and by the stream's own count in its time base ("duration_ts"):
// - "wav" with PCM samples: the data chunk's size, or the bytes up to the file's end when a recorder
//   left the size open, is a count of whole frames;
// - "flac" with a count: STREAMINFO's total samples (a FLAC written to a pipe leaves them 0, unknown,
//   and ffprobe then gives no length at all);
// - "mov"/"mp4"/"m4a" with a count: the track's sample table.
// An MP3's figure never counts as stated: ffprobe's report does not tell the frame count of a
// Xing/Info/VBRI header from an estimate from the first frames' bit rate. Nor does any other figure
// (ADTS, compressed sound inside a WAV, other demuxers): ffprobe may have estimated it.
bool length_stated(std::string_view format_name, const Json& stream) {
  const auto count = number_member(stream, "duration_ts");
  if (!count || !(*count > 0.0)) return false;
  if (has_token(format_name, "wav")) return string_member(stream, "codec_name").starts_with("pcm_");
  return has_token(format_name, "flac") || has_token(format_name, "mov") || has_token(format_name, "mp4") ||
         has_token(format_name, "m4a");
}

// ffprobe's report is at most a few levels deep; anything nested deeper is not one.
std::optional<Json> parse_report(std::string_view bytes) {
  bool too_deep = false;
  const Json::parser_callback_t limit = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json root = Json::parse(bytes.begin(), bytes.end(), limit, /*allow_exceptions=*/false);
  if (root.is_discarded() || too_deep) return std::nullopt;
  return root;
}

}  // namespace

AppError unsupported_recording() {
  AppError e = AppError::make(ErrorCode::UnsupportedFormat);
  e.message = "This file type isn't supported. Use WAV, MP3, M4A or FLAC.";
  return e;
}

AppError too_long_recording() {
  return AppError::unsupported_audio("This recording is longer than 2 hours.");
}

Result<uint64_t> decoded_frames_kept(uint64_t frames, const AudioInfo& info, double limit_seconds) {
  // Compared as frames, so exactly the limit passes at every rate.
  const double limit = limit_seconds * info.sample_rate;
  if (static_cast<double>(frames) <= limit) return frames;
  const double padded =
      std::round(info.duration * info.sample_rate) + static_cast<double>(kCodecPaddingFrames);
  if (!info.length_stated || info.duration > limit_seconds || static_cast<double>(frames) > padded)
    return fail(too_long_recording());
  return static_cast<uint64_t>(std::floor(limit));
}

Result<AudioInfo> parse_probe(const std::filesystem::path& canonical_path, std::string_view ffprobe_output,
                              double limit_seconds) {
  const auto root = parse_report(ffprobe_output);
  if (!root) return fail(corrupt());
  const Json* streams = member(*root, "streams");
  if (!streams || !streams->is_array()) return fail(corrupt());
  for (const Json& s : *streams) {
    if (string_member(s, "codec_type") == "video") return fail(AppError::unsupported_format(/*video=*/true));
  }
  const auto first_audio = std::find_if(streams->begin(), streams->end(), [](const Json& s) {
    return string_member(s, "codec_type") == "audio";
  });
  if (first_audio == streams->end()) return fail(unsupported_recording());
  const Json& a = *first_audio;
  static const Json kNoFormat = Json::object();
  const Json* format_ptr = member(*root, "format");
  const Json& format = format_ptr ? *format_ptr : kNoFormat;

  AudioInfo info;
  const auto container = container_of(string_member(format, "format_name"), lower_extension(canonical_path));
  if (!container) return fail(unsupported_recording());
  info.container = *container;

  const auto rate = number_member(a, "sample_rate");
  if (!rate) return fail(corrupt());
  info.sample_rate = saturating_u32(std::round(*rate));
  // ffprobe names a rate of 0 for a stream it found but could not read (a text file under a FLAC
  // name): that file is damaged, not a recording sampled too slowly.
  if (info.sample_rate == 0) return fail(corrupt());
  if (info.sample_rate < kMinSampleRate) {
    return fail(AppError::unsupported_audio("This recording's sample rate is below 16 kHz."));
  }
  if (info.sample_rate > kMaxSampleRate) {
    return fail(AppError::unsupported_audio("This recording's sample rate is above 96 kHz."));
  }

  const Json* channels = member(a, "channels");
  if (!channels || !channels->is_number_integer()) return fail(corrupt());
  if (channels->is_number_unsigned() ? channels->get<uint64_t>() == 0 : channels->get<int64_t>() <= 0) {
    return fail(corrupt());
  }
  const uint64_t channel_count = channels->is_number_unsigned() ? channels->get<uint64_t>() : 0;
  if (channel_count > kMaxChannels) {
    return fail(AppError::unsupported_audio("This file has more than 8 audio channels."));
  }
  info.channels = static_cast<uint32_t>(channel_count);

  // A container duration that is present wins, even when it is not positive.
  auto duration = number_member(format, "duration");
  if (!duration) duration = number_member(a, "duration");
  info.duration = duration.value_or(0.0);
  // Only a length the file states refuses it here. An estimate can be hours off either way, and a
  // missing one says nothing: the decode, bounded just past the limit, decides both.
  info.length_stated = length_stated(string_member(format, "format_name"), a);
  if (info.length_stated) {
    if (info.duration > limit_seconds) return fail(too_long_recording());
    if (info.duration <= 0.0) return fail(corrupt());
  } else {
    info.duration = std::max(info.duration, 0.0);
  }

  info.is_float = string_member(a, "codec_name").starts_with("pcm_f");

  if (info.container == AudioFormat::Mp3 || info.container == AudioFormat::M4a) {
    info.bits = 16;
  } else {
    const auto usable = [&](std::string_view key) -> std::optional<uint32_t> {
      const auto v = number_member(a, key);
      if (!v || !(*v > 0.0)) return std::nullopt;
      return saturating_u32(std::trunc(*v));
    };
    if (auto bits = usable("bits_per_sample")) {
      info.bits = *bits;
    } else if (auto raw = usable("bits_per_raw_sample")) {
      info.bits = *raw;
    } else {
      info.bits = string_member(a, "sample_fmt").find("32") != std::string_view::npos ? 32 : 16;
    }
  }

  if (info.channels > 2) {
    info.working_channels = 2;
    info.note = "Downmixed from " + std::to_string(info.channels) + " channels.";
  } else {
    info.working_channels = info.channels;
  }

  info.path = canonical_path;
  info.name = text::utf8_lossy(canonical_path.filename().native());
  struct stat st {};
  info.size = ::stat(canonical_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  info.duration_ms = saturating_u32(std::round(info.duration * 1000.0));
  return info;
}

AudioInfo with_decoded_length(AudioInfo info, uint64_t frames) {
  if (info.sample_rate == 0) return info;
  info.duration = static_cast<double>(frames) / info.sample_rate;
  info.duration_ms = saturating_u32(std::round(info.duration * 1000.0));
  return info;
}

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!text::is_utf8(ext)) return std::nullopt;
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return ext;
}

std::optional<Module> classify_path(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "jpg" || *ext == "jpeg" || *ext == "png" || *ext == "webp") return Module::Image;
  if (*ext == "mp4" || *ext == "mov") return Module::Video;
  if (*ext == "wav" || *ext == "mp3" || *ext == "m4a" || *ext == "flac") return Module::Audio;
  return std::nullopt;
}

AppError wrong_studio_error(Module studio) {
  AppError e = AppError::make(ErrorCode::UnsupportedFormat);
  switch (studio) {
    case Module::Image:
      e.message = "This is an image. Open it in Image Studio.";
      e.action = "Open Image Studio";
      e.detail = "wrongStudio:image";
      break;
    case Module::Video:
      e.message = "This is a video. Open it in Video Studio.";
      e.action = "Open Video Studio";
      e.detail = "wrongStudio:video";
      break;
    case Module::Audio:
      e.message = "This is an audio file. Open it in Audio Studio.";
      e.action = "Open Audio Studio";
      e.detail = "wrongStudio:audio";
      break;
  }
  return e;
}

}  // namespace corvel::audio
