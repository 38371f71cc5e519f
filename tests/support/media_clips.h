// Small media files made with the build's ffmpeg at test time (media fixtures are never stored).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/ffmpeg.h"

namespace corvel::test {

// Runs the build's ffmpeg with `args` after its quiet head, writing over `output` (the last argument).
// Throws when it fails, so a broken fixture names itself (the tool's words are in the log).
inline void make_media(std::initializer_list<std::string_view> args, const std::filesystem::path& output) {
  auto c = ffmpeg::command(CORVEL_FFMPEG_PATH);
  c.args_add({"-nostdin", "-y"});
  c.args_add(args);
  c.arg(output);
  if (!ffmpeg::capture(c, {}, {})) throw std::runtime_error("ffmpeg could not make " + output.string());
}

// Half a second of test pattern at 10 frames per second: `size` like "64x32", the encoder and pixel
// format, and further output options.
inline void make_video(const std::filesystem::path& output, std::string_view size, std::string_view codec,
                       std::string_view pix_fmt, const std::vector<std::string>& extra = {}) {
  const std::string source = "testsrc=size=" + std::string(size) + ":rate=10";
  auto c = ffmpeg::command(CORVEL_FFMPEG_PATH);
  c.args_add({"-nostdin", "-y", "-f", "lavfi", "-i", source, "-t", "0.5", "-c:v", codec, "-pix_fmt", pix_fmt,
              "-preset", "ultrafast"});
  if (codec == "libx265") c.args_add({"-x265-params", "log-level=error"});
  for (const auto& e : extra) c.arg(e);
  c.arg(output);
  if (!ffmpeg::capture(c, {}, {})) throw std::runtime_error("ffmpeg could not make " + output.string());
}

}  // namespace corvel::test
