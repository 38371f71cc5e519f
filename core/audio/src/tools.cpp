#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "corvel/audio_peaks.h"
#include "corvel/audio_tools.h"
#include "corvel/file_io.h"
#include "corvel/platform/free_space.h"
#include "image_fs.h"

namespace corvel::audio {
namespace {

constexpr std::string_view kResampleFilterTail = ":filter_size=64:phase_shift=10:linear_interp=0";

constexpr size_t kDecodeReadBlock = size_t{1} << 20;
// Room beyond the playback copy's samples and the peaks file: the copy's header and the waveform
// picture, a 320 × 120 JPEG.
constexpr uint64_t kHeaderAndPictureSlack = uint64_t{1} << 20;

std::string channel_arg(uint32_t channels) { return channels > 2 ? "2" : std::to_string(channels); }

// Seconds as ffmpeg reads them, in the fewest digits that give the same number back.
std::string seconds_arg(double seconds) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(seconds);
}

// A failure to write the decoded sound: a full disk (or a used-up quota) is `full_disk`, any other
// E_WRITE_DENIED.
AppError pcm_write_failure(int error, const AppError& full_disk) {
  return error == ENOSPC || error == EDQUOT ? full_disk : AppError::make(ErrorCode::WriteDenied);
}

// Runs one ffmpeg child to its end, as `run_audio_ffmpeg` does; `drain`, when given, is handed the
// child's standard output first. A drain's failure ends the run: dropping the process kills the child.
using OutputDrain = std::function<JobResult<>(UniqueFd out)>;
JobResult<> run_ffmpeg_child(const ffmpeg::Command& command, const std::filesystem::path& input,
                             const std::filesystem::path& output, const CancelFlag& cancel,
                             const OutputDrain& drain) {
  if (is_cancelled(cancel)) return job_cancelled();
  auto process = ffmpeg::Process::spawn(command, cancel);
  if (!process) return job_failed(process.error());
  // The error output is kept by the process's own reader.
  process->take_stdin().close();
  if (drain) {
    if (auto drained = drain(process->take_stdout()); !drained) return drained;
  } else {
    process->take_stdout().close();
  }
  auto status = process->wait(cancel);
  if (!status) return std::unexpected(status.error());
  if (is_cancelled(cancel)) return job_cancelled();
  if (!status->success()) {
    process->failure_log(input, output);
    return job_failed(AppError::make(ErrorCode::EncodeFailed));
  }
  return {};
}

// Runs the decode and writes what it gives to `pcm` (created here, exclusively). ffmpeg writes to our
// end of a pipe rather than to the file, so that a full disk is seen as such, and so that even a
// recording whose timestamps fool "-t" writes no more than `max_bytes` and one read block. A disk that
// fills up is answered with `full_disk`.
JobResult<> decode_to_file(const ffmpeg::Command& command, const AudioInfo& info,
                           const std::filesystem::path& pcm, uint64_t max_bytes, const AppError& full_disk,
                           const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return job_cancelled();
  UniqueFd file(file_io::ops().open(pcm.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!file) return job_failed(pcm_write_failure(errno, full_disk));
  const auto copy_out = [&](UniqueFd out) -> JobResult<> {
    std::vector<char> block(kDecodeReadBlock);
    uint64_t written = 0;
    for (;;) {
      // A cancel kills the child, and the pipe then ends.
      const auto got = file_io::read_up_to(out.get(), block);
      if (!got || *got == 0) return {};
      if (const auto error = file_io::write_all(file.get(), {block.data(), *got}))
        return job_failed(pcm_write_failure(error.value(), full_disk));
      written += *got;
      if (written > max_bytes) return job_failed(too_long_recording());
    }
  };
  if (auto ran = run_ffmpeg_child(command, info.path, pcm, cancel, copy_out); !ran) return ran;
  if (file.close() != 0) return job_failed(pcm_write_failure(errno, full_disk));
  return {};
}

}  // namespace

AppError no_room_to_open() {
  AppError e = AppError::make(ErrorCode::DiskFull);
  e.message = "There isn't enough free space to open this recording.";
  e.action = "Choose another file";
  return e;
}

AudioTools AudioTools::sidecar() {
  return AudioTools{ffmpeg::sidecar(ffmpeg::Tool::Ffmpeg), ffmpeg::sidecar(ffmpeg::Tool::Ffprobe)};
}

ffmpeg::Command probe_command(const std::filesystem::path& ffprobe, const std::filesystem::path& path) {
  auto c = ffmpeg::command(ffprobe);
  c.args_add({"-show_streams", "-show_format", "-of", "json"});
  return c.input(path, kRecordingFormats);
}

ffmpeg::Command decode_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& recording,
                               uint32_t channels, double max_seconds) {
  auto c = ffmpeg::command(ffmpeg);
  c.input(recording, kRecordingFormats);
  c.args_add({"-vn", "-sn", "-map", "0:a:0", "-ac", channel_arg(channels), "-t",
              seconds_arg(max_seconds + kDecodeOverrunSeconds), "-f", "f32le", "pipe:1"});
  return c;
}

Result<AudioInfo> AudioTools::probe(const std::filesystem::path& path) const {
  const auto damaged = [] { return fail(AppError::make(ErrorCode::CorruptFile)); };
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return damaged();
  // Opened here first: a file the user may not read is told apart from one ffprobe cannot make sense
  // of only by this, and a pipe or a device under a recording's name would hold ffprobe until its
  // time limit.
  if (!file_io::open_regular_file(canonical, std::numeric_limits<uint64_t>::max())) return damaged();
  auto report = ffmpeg::capture_probe(probe_command(ffprobe, canonical), canonical);
  if (!report) {
    // A container outside the recording demuxers is refused by ffprobe itself, before it reads more.
    return report.error() == ffmpeg::ProbeFailure::FormatRefused ? fail(unsupported_recording()) : damaged();
  }
  return parse_probe(canonical, {reinterpret_cast<const char*>(report->data()), report->size()},
                     max_duration_seconds);
}

JobResult<PcmAsset> AudioTools::import_pcm_cancellable(const AudioInfo& info,
                                                       const std::filesystem::path& temp_folder,
                                                       const CancelFlag& cancel) const {
  auto folder = WorkingFolder::create(temp_folder, "audio-import-");
  if (!folder) return job_failed(folder.error());
  const uint32_t channels = info.working_channels > 2 ? 2 : info.working_channels;
  const std::string stem = new_uuid() + "-source";
  PcmAsset asset;
  asset.pcm = *folder / (stem + ".pcm");
  asset.wav = *folder / (stem + ".wav");
  asset.sample_rate = info.sample_rate;
  asset.channels = channels;

  const uint64_t frame_bytes = 4 * uint64_t{channels == 0 ? 1 : channels};
  const uint64_t max_bytes =
      static_cast<uint64_t>(std::ceil((max_duration_seconds + kDecodeOverrunSeconds) * info.sample_rate)) *
      frame_bytes;
  // The disk may fill before the decode reaches the limit. When the probe's figure (an estimate: it
  // refused a stated length past the limit) already says the recording is longer, that is what the user
  // is told: freeing room would only lead to the same refusal after the whole decode.
  const AppError full_disk = info.duration > max_duration_seconds ? too_long_recording() : no_room_to_open();
  if (auto decoded = decode_to_file(decode_command(ffmpeg, info.path, channels, max_duration_seconds), info,
                                    asset.pcm, max_bytes, full_disk, cancel);
      !decoded) {
    return std::unexpected(decoded.error());
  }
  struct stat st {};
  if (::stat(asset.pcm.c_str(), &st) != 0) return job_failed(AppError::make(ErrorCode::CorruptFile));
  const uint64_t decoded_frames = static_cast<uint64_t>(st.st_size) / frame_bytes;
  // A file cut right after its header decodes to nothing, whatever length the header promises.
  if (decoded_frames == 0) return job_failed(AppError::make(ErrorCode::CorruptFile));
  // Nor does a header's length bound the sound: checked again before any more work is done on it.
  auto kept = decoded_frames_kept(decoded_frames, info, max_duration_seconds);
  if (!kept) return job_failed(std::move(kept.error()));
  asset.frames = *kept;
  // Padding past the limit is cut from the working file itself: the playback copy, the peaks and every
  // job then read exactly the sound the recording keeps.
  if (asset.frames < decoded_frames &&
      ::truncate(asset.pcm.c_str(), static_cast<off_t>(asset.frames * frame_bytes)) != 0)
    return job_failed(AppError::make(ErrorCode::WriteDenied));
  // The playback copy (16-bit samples and a short header), the peaks file and its picture need room
  // beside the PCM. A disk without it is told now in the words of opening a file: ffmpeg's failure to
  // write the copy would only say that something failed. An unreadable volume is left to the writes
  // themselves.
  const uint64_t copy_bytes =
      asset.frames * channels * 2 + max_peaks_file_bytes(asset.frames) + kHeaderAndPictureSlack;
  const auto room = free_space ? free_space(folder->path()) : platform::free_space(folder->path());
  if (room && *room < copy_bytes) return job_failed(no_room_to_open());
  // The playback copy and the peaks only read the decoded file, so the peaks are built while ffmpeg
  // writes the copy. A failure of the copy is reported before one of the peaks, as if run in turn.
  std::optional<JobResult<std::filesystem::path>> peaks;
  std::exception_ptr peaks_fault;
  JobResult<> wav;
  {
    std::jthread builder([&] {
      try {
        peaks = build_peaks_file_cancellable(asset.pcm, channels, folder->path(), stem, cancel);
      } catch (...) {
        peaks_fault = std::current_exception();
      }
    });
    wav = write_playback_wav_cancellable(ffmpeg, asset.pcm, info.sample_rate, channels, asset.wav, cancel);
  }
  if (!wav) return std::unexpected(wav.error());
  if (peaks_fault) std::rethrow_exception(peaks_fault);
  if (!*peaks) return std::unexpected(peaks->error());
  asset.peaks = std::move(**peaks);
  asset.dir = std::make_shared<const WorkingFolder>(std::move(*folder));
  return asset;
}

Result<PcmAsset> AudioTools::import_pcm(const AudioInfo& info,
                                        const std::filesystem::path& temp_folder) const {
  auto asset = import_pcm_cancellable(info, temp_folder, std::make_shared<std::atomic<bool>>(false));
  if (asset) return std::move(*asset);
  if (asset.error().is_cancelled()) return fail(AppError::internal("cancelled"));
  return fail(*asset.error().error);
}

JobResult<> run_audio_ffmpeg(const ffmpeg::Command& command, const std::filesystem::path& input,
                             const std::filesystem::path& output, const CancelFlag& cancel) {
  return run_ffmpeg_child(command, input, output, cancel, {});
}

JobResult<> write_playback_wav_cancellable(const std::filesystem::path& ffmpeg,
                                           const std::filesystem::path& pcm_path, uint32_t sample_rate,
                                           uint32_t channels, const std::filesystem::path& wav_path,
                                           const CancelFlag& cancel) {
  UniqueFd placeholder(image::fs::ops().open(wav_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!placeholder) return job_failed(AppError::make(ErrorCode::WriteDenied));
  placeholder.close();
  OwnedFile guard(wav_path);
  auto c = ffmpeg::command(ffmpeg);
  c.args_add({"-f", "f32le", "-ac", std::to_string(channels), "-ar", std::to_string(sample_rate)});
  c.input(pcm_path);
  c.args_add({"-c:a", "pcm_s16le", "-y"}).arg(wav_path);  // "-y": the placeholder made above
  if (auto ran = run_audio_ffmpeg(c, pcm_path, wav_path, cancel); !ran) return ran;
  guard.keep();
  return {};
}

JobResult<std::vector<float>> resample_channel(const std::filesystem::path& ffmpeg,
                                               std::span<const float> mono, uint32_t source_rate,
                                               uint32_t target_rate, const CancelFlag& cancel,
                                               const std::filesystem::path& base_folder) {
  if (source_rate == target_rate) return copy_pcm_cancellable(mono, cancel);
  if (is_cancelled(cancel)) return job_cancelled();
  auto folder = WorkingFolder::create(base_folder, "audio-resample-");
  if (!folder) return job_failed(folder.error());
  const auto in = *folder / "in.pcm";
  const auto out = *folder / "out.pcm";
  if (auto written = write_pcm_f32_cancellable(in, mono, cancel); !written)
    return std::unexpected(written.error());
  auto c = ffmpeg::command(ffmpeg);
  c.args_add({"-f", "f32le", "-ac", "1", "-ar", std::to_string(source_rate)});
  c.input(in);
  c.args_add({"-af", "aresample=" + std::to_string(target_rate) + std::string(kResampleFilterTail), "-f",
              "f32le", "-ac", "1", "-n"});
  c.arg(out);
  if (auto ran = run_audio_ffmpeg(c, in, out, cancel); !ran) return std::unexpected(ran.error());
  return read_pcm_f32_cancellable(out, 1, cancel);
}

}  // namespace corvel::audio
