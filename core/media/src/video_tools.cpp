// The Video studio's ffmpeg runs: the one-time encoder test, single frames as display pictures, and the
// export that runs the frame stream between a decoding and an encoding process and publishes the file.
#include <fcntl.h>
#include <unistd.h>

#include "corvel/ffmpeg.h"
#include "corvel/video_export.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

bool is_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

AppError encode_failed() { return AppError::make(ErrorCode::EncodeFailed); }

}  // namespace

// ---- Encoder test ------------------------------------------------------------------------------------

JobResult<std::string> VideoTools::encoder_cancellable(const CancelFlag& cancel) const {
  if (is_set(cancel)) return job_cancelled();
  // Held for the whole run: a second export waits for the running test and shares its result.
  std::lock_guard lock(encoder_lock);
  if (encoder) {
    if (*encoder) return **encoder;
    return job_failed(encoder->error());
  }
  const std::string name = h264_encoder.value_or(std::string(video::kDefaultH264Encoder));
  auto run =
      ffmpeg::capture_run(video::encoder_test_command(ffmpeg, name), {}, {}, cancel, encoder_test_limit);
  // A cancelled test says nothing about the encoder: the next export tests again.
  if (is_set(cancel)) return job_cancelled();
  // Nor does one that ran out of time on a busy machine: this export fails, the next tests again.
  if (run.timed_out) return job_failed(encode_failed());
  encoder = run.output ? Result<std::string>(name) : Result<std::string>(fail(encode_failed()));
  if (*encoder) return **encoder;
  return job_failed(encoder->error());
}

// ---- Frames ------------------------------------------------------------------------------------------

JobResult<fs::path> VideoTools::extract_frame_cancellable(const VideoInfo& info, uint64_t index,
                                                          const fs::path& folder,
                                                          const CancelFlag& cancel) const {
  if (index >= info.frames)
    return job_failed(AppError::unsupported_video("This frame is outside the video."));
  const fs::path out = folder / (new_uuid() + "-frame.png");
  auto bytes =
      ffmpeg::capture_cancellable(video::frame_extract_command(ffmpeg, info, index), info.path, out, cancel);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != size_t{info.width} * info.height * 3)
    return job_failed(AppError::make(ErrorCode::CorruptFile));
  if (is_set(cancel)) return job_cancelled();
  if (auto written = image::write_display_png(out, *bytes, std::nullopt, info.width, info.height); !written) {
    ::unlink(out.c_str());
    return job_failed(written.error());
  }
  return out;
}

Result<fs::path> VideoTools::extract_frame(const VideoInfo& info, uint64_t index,
                                           const fs::path& folder) const {
  auto frame = extract_frame_cancellable(info, index, folder, std::make_shared<std::atomic<bool>>(false));
  if (frame) return *frame;
  if (frame.error().is_cancelled()) return fail(AppError::make(ErrorCode::CorruptFile));
  return fail(*frame.error().error);
}

namespace video {

// ---- Export ------------------------------------------------------------------------------------------

PartialOutput::~PartialOutput() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<PartialOutput> PartialOutput::create(fs::path path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(AppError::make(ErrorCode::WriteDenied));
  ::close(fd);
  return PartialOutput(std::move(path));
}

JobResult<fs::path> export_video(const VideoInfo& info, const FeatureOptions& options,
                                 const CancelFlag& cancel, ffmpeg::Process& decoder, ffmpeg::Process& encoder,
                                 fs::path& final_path, const fs::path& partial, const FrameEnhancer& enhance,
                                 const FrameProgress& progress) {
  const ExportSize size = export_size(info, options);
  const FrameGeometry geometry{info.width, info.height, size.width, size.height};
  auto frames = stream_frames(geometry, decoder.take_stdout(), encoder.take_stdin(), *cancel, enhance,
                              progress, [&decoder] { decoder.kill(); });
  if (!frames) return std::unexpected(frames.error());

  auto decoded = decoder.wait(cancel);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->success()) return job_failed(encode_failed());
  auto encoded = encoder.wait(cancel);
  if (!encoded) return std::unexpected(encoded.error());
  if (!encoded->success() || *frames == 0) return job_failed(encode_failed());

  if (is_set(cancel)) return job_cancelled();
  if (auto synced = ffmpeg::sync_output(partial); !synced) return job_failed(synced.error());
  if (auto published = image::commit_export_partial(partial, final_path); !published)
    return job_failed(published.error());
  return final_path;
}

JobResult<fs::path> run_export(const fs::path& ffmpeg_path, const VideoInfo& info,
                               const FeatureOptions& options, std::string_view encoder_name,
                               fs::path& final_path, const fs::path& partial, const CancelFlag& cancel,
                               const FrameEnhancer& enhance, const FrameProgress& progress) {
  // The encoder first: it is waiting for frames by the time the decoder produces them.
  auto encoder = ffmpeg::Process::spawn(
      export_encode_command(ffmpeg_path, info, options, encoder_name, partial), cancel);
  if (!encoder) return job_failed(encoder.error());
  auto decoder = ffmpeg::Process::spawn(export_decode_command(ffmpeg_path, info), cancel);
  if (!decoder) return job_failed(decoder.error());
  decoder->take_stdin();  // dropped at once: the decoder reads nothing from the program

  auto published =
      export_video(info, options, cancel, *decoder, *encoder, final_path, partial, enhance, progress);
  if (published) return published;
  if (is_set(cancel)) return job_cancelled();
  decoder->failure_log(info.path, partial);
  encoder->failure_log(info.path, partial);
  return published;
}

}  // namespace video
}  // namespace corvel
