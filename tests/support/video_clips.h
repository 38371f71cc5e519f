// Small video clips made with ffmpeg at test time: real files for the Video studio's tests and
// benchmarks, a few frames at a small size, each built by one argument list.
// Header-only, so the benchmarks can use it too.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvel/ffmpeg.h"

namespace corvel::test {

struct ClipSettings {
  uint32_t width = 64;
  uint32_t height = 48;
  std::string rate = "30";  // frames per second, "30000/1001" allowed
  double seconds = 1.0;
  uint32_t audio_channels = 2;  // 0: no audio track
  std::string pix_fmt = "yuv420p";
  std::string video_source = "testsrc2";  // a lavfi source taking s, r and d
  int keyframe_interval = 12;
};

inline bool run_ffmpeg(const std::vector<std::string>& args) {
  ffmpeg::Command command = ffmpeg::command(CORVEL_FFMPEG_PATH);
  for (const auto& arg : args) command.arg(std::string_view(arg));
  if (ffmpeg::capture(command, {}, {})) return true;
  std::string line = "ffmpeg failed:";
  for (const auto& arg : args) line += " " + arg;
  std::fprintf(stderr, "%s\n", line.c_str());
  return false;
}

// An MP4 (or MOV, by the extension) with H.264 video whose frames all differ, and a sine tone.
inline bool make_clip(const std::filesystem::path& path, const ClipSettings& settings) {
  const std::string size = std::to_string(settings.width) + "x" + std::to_string(settings.height);
  const std::string seconds = std::to_string(settings.seconds);
  // A source with options of its own takes the size after them.
  const std::string joiner = settings.video_source.find('=') == std::string::npos ? "=" : ":";
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      settings.video_source + joiner + "s=" + size + ":r=" + settings.rate + ":d=" + seconds};
  if (settings.audio_channels > 0) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + seconds, "-map", "0:v", "-map",
                             "1:a", "-ac", std::to_string(settings.audio_channels), "-c:a", "aac"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", settings.pix_fmt, "-g",
                           std::to_string(settings.keyframe_interval), "-color_trc", "bt709",
                           "-color_primaries", "bt709", "-colorspace", "bt709", "-y", path.string()});
  return run_ffmpeg(args);
}

// 60 black frames at 30 fps (64 x 48) whose video stream starts 0.5 s after the container, with 2.5 s
// of silence around two 1 kHz beeps: frame 30 is white and the first beep starts with it, at 1.5 s;
// the second lies in the video's last half second, from 2.1 s to 2.4 s (frames 48 to 57).
inline bool make_late_start_clip(const std::filesystem::path& path) {
  const std::filesystem::path video = path.parent_path() / ("video-only-" + path.filename().string());
  const bool made =
      run_ffmpeg({"-f", "lavfi", "-i",
                  "color=c=black:s=64x48:r=30:d=2,format=yuv420p,"
                  "drawbox=x=0:y=0:w=64:h=48:color=white:t=fill:enable='eq(n,30)'",
                  "-c:v", "libx264", "-g", "10", "-y", video.string()}) &&
      run_ffmpeg({"-itsoffset", "0.5", "-i", video.string(), "-f", "lavfi", "-i",
                  "aevalsrc='if(between(t,1.5,1.6)+between(t,2.1,2.4),sin(2*PI*1000*t),0)':s=48000:d=2.5",
                  "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-y", path.string()});
  std::error_code ec;
  std::filesystem::remove(video, ec);
  return made;
}

// The clip with a rotation of 90 degrees in its display matrix (the stored frames lie on their side).
inline bool make_rotated_copy(const std::filesystem::path& source, const std::filesystem::path& path) {
  return run_ffmpeg(
      {"-i", source.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", "-y", path.string()});
}

}  // namespace corvel::test
