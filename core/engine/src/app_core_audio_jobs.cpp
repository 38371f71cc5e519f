// The Audio studio's road: opening a recording, choosing a feature and the pauses to keep, the waveform
// lanes, the export dialog's defaults, the preview and the export as background jobs, and the retry of
// an audio history entry. The whole recording is processed in memory; what a preview keeps lies in
// working files, so that an export reads it back instead of running the model again.
#include <algorithm>
#include <chrono>

#include "corvel/app_core.h"
#include "corvel/audio_export.h"
#include "corvel/audio_peaks.h"
#include "job_start.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using workspace::OpenAudio;

uint64_t job_total(const OpenAudio& open) {
  return std::max<uint64_t>(open.pcm.frames * open.pcm.channels, 1);
}

JobSpec audio_job(const OpenAudio& open, const FeatureOptions& options, JobType type) {
  return JobSpec{job_total(open), options.feature(), ProgressUnit::Samples, Module::Audio, type};
}

// Every audio job leaves no model loaded, whatever its outcome: a recording's models are large and the
// next job of this studio may need another family.
class UnloadModelsAtEnd {
 public:
  explicit UnloadModelsAtEnd(inference::InferenceEngine& engine) : engine_(engine) {}
  UnloadModelsAtEnd(const UnloadModelsAtEnd&) = delete;
  UnloadModelsAtEnd& operator=(const UnloadModelsAtEnd&) = delete;
  ~UnloadModelsAtEnd() { engine_.drop_sessions(); }

 private:
  inference::InferenceEngine& engine_;
};

// The pipelines report samples done; the job publishes them. Its answer is not needed there: the
// pipelines watch the job's cancel flag themselves.
audio::SampleProgress sample_progress(const JobContext& ctx, uint64_t total) {
  return [&ctx, total](uint64_t done) { (void)ctx.boundary(std::min(done, total)); };
}

// The loading phase and the model file of a model feature; a missing model fails the job.
JobResult<fs::path> model_file(const AppCore& core, const JobContext& ctx, std::string_view model_id) {
  if (auto phase = ctx.set_phase(JobPhase::LoadingModel); !phase) return std::unexpected(phase.error());
  auto path = core.manifest.require_downloaded(core.models_dir, model_id);
  if (!path) return job_failed(path.error());
  return *path;
}

// Denoise (the source's layout) or echo removal (mono) of the whole recording.
JobResult<std::vector<float>> run_voice_model(AppCore& core, const JobContext& ctx, const OpenAudio& open,
                                              const FeatureOptions& options) {
  const auto* denoise = options.get<options::Denoise>();
  auto model = model_file(core, ctx, workspace::audio_model_id(options));
  if (!model) return std::unexpected(model.error());
  if (auto phase = ctx.set_phase(JobPhase::Processing); !phase) return std::unexpected(phase.error());
  const audio::PcmAsset& pcm = open.pcm;
  const audio::SampleProgress progress = sample_progress(ctx, job_total(open));
  if (denoise) {
    return audio::denoise_pcm(core.audio_tools, *core.inference, *model, pcm.pcm, pcm.sample_rate,
                              pcm.channels, denoise->strength, ctx.cancel, progress);
  }
  return audio::dereverb_pcm(core.audio_tools, *core.inference, *model, pcm.pcm, pcm.sample_rate,
                             pcm.channels, ctx.cancel, progress);
}

// The separation of the whole recording into its two stems.
JobResult<audio::SeparatedAudio> separate(AppCore& core, const JobContext& ctx, const OpenAudio& open) {
  auto model = model_file(core, ctx, "vocals-audio");
  if (!model) return std::unexpected(model.error());
  if (audio::is_cancelled(ctx.cancel)) return job_cancelled();
  // Loaded here, so that the loading phase covers the model's load.
  auto loaded = core.inference->with_demucs_session(*model, [](Ort::Session&) -> Result<> { return {}; });
  if (!loaded) {
    if (audio::is_cancelled(ctx.cancel)) return job_cancelled();
    return job_failed(loaded.error());
  }
  if (auto phase = ctx.set_phase(JobPhase::Processing); !phase) return std::unexpected(phase.error());
  const audio::PcmAsset& pcm = open.pcm;
  return audio::vocals_pcm(core.audio_tools, *core.inference, *model, pcm.pcm, pcm.sample_rate, pcm.channels,
                           ctx.cancel, sample_progress(ctx, job_total(open)));
}

JobResult<std::vector<audio::TrimPause>> detect_pauses(const JobContext& ctx, const OpenAudio& open,
                                                       const options::Trim& trim) {
  return audio::detect_trim_pauses_cancellable(open.pcm.pcm, open.pcm.channels, open.pcm.sample_rate,
                                               trim.min_pause, trim.silence, ctx.cancel);
}

std::string now_text() { return history::created_at_text(std::chrono::system_clock::now()); }

// A model result kept as the preview's working files: raw PCM, peaks with their picture, playback WAV.
JobResult<audio::ProcessedAudio> keep_processed(const AppCore& core, const JobContext& ctx,
                                                std::vector<float> samples, uint32_t sample_rate,
                                                uint32_t channels, const FeatureOptions& options) {
  auto created = audio::WorkingFolder::create(core.paths.temp(), "audio-preview-");
  if (!created) return job_failed(AppError::make(ErrorCode::WriteDenied));
  // Every failure below drops the only handle, and the folder goes with what it holds.
  auto dir = std::make_shared<const audio::WorkingFolder>(std::move(*created));
  const fs::path pcm = *dir / "processed.pcm";
  if (auto written = audio::write_pcm_f32_cancellable(pcm, samples, ctx.cancel); !written)
    return std::unexpected(written.error());
  std::vector<float>().swap(samples);  // the result lives on in its file only
  auto peaks = audio::build_peaks_file_cancellable(pcm, channels, dir->path(), "processed", ctx.cancel);
  if (!peaks) return std::unexpected(peaks.error());
  const fs::path wav = *dir / "processed.wav";
  if (auto played = audio::write_playback_wav_cancellable(core.audio_tools.ffmpeg, pcm, sample_rate, channels,
                                                          wav, ctx.cancel);
      !played) {
    return std::unexpected(played.error());
  }
  return audio::ProcessedAudio{new_uuid(),   now_text(),     pcm,    *peaks, wav, {},
                               std::nullopt, std::move(dir), options};
}

}  // namespace

// ---- Audio workspace ---------------------------------------------------------------------------------

Result<OpenAudio> AppCore::import_audio(const fs::path& path) const {
  auto info = audio_tools.probe(path);
  if (!info) return fail(info.error());
  auto pcm = audio_tools.import_pcm(*info, paths.temp());
  if (!pcm) return fail(pcm.error());
  auto decoded = audio::with_decoded_length(std::move(*info), pcm->frames);
  return OpenAudio{new_uuid(), std::move(decoded), std::move(*pcm), path};
}

// The replaced records are let go after the lock is released: the last holder of a working folder
// deletes it, and a long recording's files are not deleted while the studio waits on its lock.
void AppCore::replace_audio(OpenAudio recording, const FeatureOptions& options) {
  workspace::AudioWorkspace replaced;
  auto ws = audio.lock();
  replaced = std::move(*ws);
  workspace::replace_audio(*ws, std::move(recording), options);
}

void AppCore::clear_audio() {
  workspace::AudioWorkspace replaced;
  auto ws = audio.lock();
  replaced = std::move(*ws);
  workspace::clear_audio(*ws);
}

std::vector<workspace::AudioFeature> AppCore::audio_features() {
  double duration = 0.0;
  {
    auto ws = audio.lock();
    if (ws->file) duration = ws->file->info.duration;
  }
  return workspace::audio_features(duration, manifest, models_dir);
}

void AppCore::set_audio_feature(const FeatureOptions& options) {
  workspace::set_audio_feature(*audio.lock(), options);
}

Result<> AppCore::set_trim_pause_kept(std::string_view pause_id, bool kept) {
  return workspace::set_trim_pause_kept(*audio.lock(), pause_id, kept);
}

Result<std::vector<float>> AppCore::audio_peaks(std::string_view file_id, std::string_view lane,
                                                uint32_t buckets, double start, double end) {
  Result<workspace::PeaksSource> source = workspace::audio_lane(*audio.lock(), file_id, lane);
  if (!source) return fail(source.error());
  return audio::peaks_for_range(source->peaks, buckets, source->sample_rate, start, end, source->duration);
}

Result<> AppCore::validate_audio_job() {
  FeatureOptions options;
  {
    auto ws = audio.lock();
    if (!ws->file) return fail(AppError::internal("no audio"));
    options = ws->options;
  }
  if (auto allowed = FeatureOptions::validate_output(options, Module::Audio, 0, 0); !allowed)
    return fail(allowed.error());
  if (options.get<options::Trim>()) return {};
  if (auto model = manifest.require_downloaded(models_dir, workspace::audio_model_id(options)); !model)
    return fail(model.error());
  return {};
}

Result<workspace::AudioExportDefaults> AppCore::audio_export_defaults(
    const Settings& settings, const std::optional<fs::path>& folder_override) {
  workspace::AudioExportDefaults out;
  {
    auto ws = audio.lock();
    if (!ws->file) return fail(AppError::internal("no file"));
    const audio::AudioInfo& info = ws->file->info;
    out.name = audio::default_export_name(workspace::export_stem(info.path), ws->options);
    out.duration_ms = workspace::audio_export_duration_ms(*ws);
    out.format = workspace::export_format_for(info.container);
    out.bitrate_kbps = workspace::kDefaultAudioBitrate;
    out.estimated_bytes =
        workspace::estimated_audio_bytes(info, out.format, out.bitrate_kbps, out.duration_ms);
  }
  // Probing the folders touches the disk: done after the lock is released.
  out.folder = resolve_export_folder(Module::Audio, settings, folder_override);
  return out;
}

// ---- Audio jobs --------------------------------------------------------------------------------------

Result<std::optional<JobProgress>> AppCore::start_audio_preview(const std::shared_ptr<AppCore>& core,
                                                                JobRunner& runner, JobEventSink sink) {
  if (auto allowed = core->update_gate.ensure_jobs_allowed(); !allowed) return fail(allowed.error());
  if (auto valid = core->validate_audio_job(); !valid) return fail(valid.error());
  OpenAudio open;
  FeatureOptions options;
  {
    auto ws = core->audio.lock();
    if (!ws->file) return fail(AppError::internal("no file"));
    open = *ws->file;
    options = ws->options;
  }
  const JobSpec job = audio_job(open, options, JobType::Preview);
  const std::string id = open.id;
  auto start = started(runner.start(
      job, std::move(sink),
      [core, open = std::move(open), options](JobContext& ctx) {
        return core->run_audio_preview(ctx, open, options);
      },
      [core] { core->inference->drop_sessions(); }));
  if (start && *start) {
    // Taken under the lock and let go after it: the comparison's working files go here.
    auto dropped = workspace::take_audio_export_compare(*core->audio.lock(), id, options);
  }
  return start;
}

JobResult<> AppCore::run_audio_preview(JobContext& ctx, const OpenAudio& open,
                                       const FeatureOptions& options) {
  UnloadModelsAtEnd unload(*inference);
  auto dropped = workspace::take_audio_export_compare(*audio.lock(), open.id, options);
  dropped.reset();  // after the lock: its working files go now
  const uint64_t total = job_total(open);
  const audio::PcmAsset& pcm = open.pcm;

  audio::ProcessedAudio result;
  std::vector<audio::TrimPause> pauses;
  if (const auto* trim = options.get<options::Trim>()) {
    auto detected = detect_pauses(ctx, open, *trim);
    if (!detected) return std::unexpected(detected.error());
    if (auto reported = ctx.boundary(total); !reported) return reported;
    // The pauses are all the result is: it plays and draws the source's own files.
    result = audio::ProcessedAudio{new_uuid(), now_text(),   pcm.pcm, pcm.peaks, pcm.wav,
                                   *detected,  std::nullopt, pcm.dir, options};
    pauses = std::move(*detected);
  } else if (options.get<options::Denoise>() || options.get<options::Dereverb>()) {
    auto samples = run_voice_model(*this, ctx, open, options);
    if (!samples) return std::unexpected(samples.error());
    const uint32_t channels = options.get<options::Dereverb>() ? 1 : pcm.channels;
    auto kept = keep_processed(*this, ctx, std::move(*samples), pcm.sample_rate, channels, options);
    if (!kept) return std::unexpected(kept.error());
    if (auto reported = ctx.boundary(total); !reported) return reported;
    result = std::move(*kept);
  } else if (options.get<options::Vocals>()) {
    auto separated = separate(*this, ctx, open);
    if (!separated) return std::unexpected(separated.error());
    auto cached = audio::cache_vocals(audio_tools, *separated, pcm.sample_rate, pcm.channels, options,
                                      paths.temp(), ctx.cancel);
    if (!cached) return std::unexpected(cached.error());
    if (auto reported = ctx.boundary(total); !reported) return reported;
    result = std::move(*cached);
  } else {
    return job_failed(AppError::internal("unsupported audio feature"));
  }

  // Made for a recording that is no longer open, or for other options: dropped, and the job still
  // completes. A dropped or replaced result's folder goes after the lock is released.
  std::shared_ptr<const audio::WorkingFolder> replaced;
  auto ws = audio.lock();
  if (ws->processed) replaced = ws->processed->dir;
  workspace::store_audio_preview(*ws, open.id, options, std::move(result), std::move(pauses));
  return {};
}

Result<std::optional<JobProgress>> AppCore::start_audio_export(const std::shared_ptr<AppCore>& core,
                                                               JobRunner& runner, JobEventSink sink,
                                                               AudioExportFormat format,
                                                               uint32_t bitrate_kbps, std::string name,
                                                               fs::path folder) {
  if (auto allowed = core->update_gate.ensure_jobs_allowed(); !allowed) return fail(allowed.error());
  if (auto valid = core->validate_audio_job(); !valid) return fail(valid.error());
  OpenAudio open;
  FeatureOptions options;
  std::optional<workspace::AudioReuse> reuse;
  {
    auto ws = core->audio.lock();
    if (!ws->file) return fail(AppError::internal("no file"));
    reuse = workspace::reusable_audio_preview(*ws);
    open = *ws->file;
    options = ws->options;
  }
  // A name that is not one file name inside the folder costs no model run.
  if (auto named = image::check_export_name(name); !named) return fail(named.error());
  if (auto space = audio::preflight_export_space(open.info, format, bitrate_kbps, folder, core->paths.temp(),
                                                 core->free_space_);
      !space) {
    return fail(space.error());
  }
  const JobSpec job = audio_job(open, options, JobType::Export);
  AudioExportRequest request{format, bitrate_kbps, std::move(name), std::move(folder)};
  return started(runner.start(
      job, std::move(sink),
      [core, open = std::move(open), options, reuse = std::move(reuse), request = std::move(request)](
          JobContext& ctx) { return core->run_audio_export(ctx, open, options, reuse, request); },
      // The partial export file is removed by the export's own guard whatever the outcome.
      [core] { core->inference->drop_sessions(); }));
}

JobResult<> AppCore::run_audio_export(JobContext& ctx, const OpenAudio& open, const FeatureOptions& options,
                                      const std::optional<workspace::AudioReuse>& reuse,
                                      const AudioExportRequest& request) {
  UnloadModelsAtEnd unload(*inference);
  const uint64_t total = job_total(open);
  const audio::PcmAsset& pcm = open.pcm;
  const uint32_t channels = pcm.channels;
  const bool mono_result = options.get<options::Dereverb>() != nullptr;
  const auto* trim = options.get<options::Trim>();

  JobResult<std::vector<float>> samples;
  if (reuse) {
    if (auto reported = ctx.boundary(0); !reported) return reported;
    const audio::ProcessedAudio& kept = reuse->processed;
    fs::path file = kept.pcm;
    if (const auto* vocals = options.get<options::Vocals>(); vocals && kept.stems) {
      file = vocals->export_stem == VocalsExport::Vocals ? kept.stems->vocals.pcm : kept.stems->music.pcm;
    }
    samples = audio::read_pcm_f32_cancellable(file, mono_result ? 1 : channels, ctx.cancel);
    if (samples && trim) {
      samples = audio::apply_trim_cancellable(std::move(*samples), channels, pcm.sample_rate, reuse->pauses,
                                              ctx.cancel);
    }
  } else if (options.get<options::Denoise>() || options.get<options::Dereverb>()) {
    samples = run_voice_model(*this, ctx, open, options);
  } else if (const auto* vocals = options.get<options::Vocals>()) {
    auto separated = separate(*this, ctx, open);
    if (!separated) return std::unexpected(separated.error());
    auto cached = audio::cache_vocals(audio_tools, *separated, pcm.sample_rate, pcm.channels, options,
                                      paths.temp(), ctx.cancel);
    if (!cached) return std::unexpected(cached.error());
    {
      // Kept for an export of the other stem; a dropped or replaced one goes after the lock is released.
      std::shared_ptr<const audio::WorkingFolder> replaced;
      auto ws = audio.lock();
      if (ws->processed) replaced = ws->processed->dir;
      workspace::store_audio_separation(*ws, open.id, options, std::move(*cached));
    }
    samples = std::move(vocals->export_stem == VocalsExport::Vocals ? separated->vocals : separated->music);
  } else if (trim) {
    // Without a preview every detected pause is cut.
    auto detected = detect_pauses(ctx, open, *trim);
    if (!detected) return std::unexpected(detected.error());
    samples = audio::read_pcm_f32_cancellable(pcm.pcm, channels, ctx.cancel);
    if (samples)
      samples = audio::apply_trim_cancellable(std::move(*samples), channels, pcm.sample_rate, *detected,
                                              ctx.cancel);
  } else {
    return job_failed(AppError::internal("unsupported audio export"));
  }
  if (!samples) return std::unexpected(samples.error());
  if (mono_result) {
    samples = audio::duplicate_mono(*samples, channels, ctx.cancel);
    if (!samples) return std::unexpected(samples.error());
  }

  if (auto phase = ctx.set_phase(JobPhase::Encoding); !phase) return phase;
  if (auto reported = ctx.boundary(total); !reported) return reported;
  auto published =
      audio::export_audio_in_temp(audio_tools, *samples, open.info, request.format, request.bitrate_kbps,
                                  request.folder, request.name, ctx.cancel, paths.temp());
  if (!published) return std::unexpected(published.error());

  const history::ExportRecord record{
      *published,
      open.path,
      std::string(to_string(request.format)),
      workspace::exported_duration_ms(samples->size(), channels, pcm.sample_rate),
      0,
      options,
      Module::Audio};
  // A history that cannot be written fails the job; the published file stays.
  if (auto recorded = history.record_audio(record, *samples, channels); !recorded)
    return job_failed(recorded.error());
  workspace::mark_audio_exported(*audio.lock(), open.id, options);
  return {};
}

// ---- Retry from the history --------------------------------------------------------------------------

Result<> AppCore::apply_audio_retry(const history::HistoryEntry& entry, const FeatureOptions& options) {
  std::optional<std::string> noted_id;
  {
    workspace::AudioWorkspace dropped;  // the dropped result and comparison go after the lock
    auto ws = audio.lock();
    ws->options = options;
    ws->pauses.clear();
    dropped.processed = std::exchange(ws->processed, std::nullopt);
    ws->unsaved_preview = false;
    dropped.export_compare = std::exchange(ws->export_compare, std::nullopt);
    ws->preview_outdated = false;
    if (ws->file) noted_id = ws->file->id;
  }

  // The earlier export is imported without the lock; a change of the workspace meanwhile wins.
  std::optional<workspace::AudioExportCompare> compare;
  const fs::path export_path(entry.export_path);
  std::error_code ec;
  if (fs::is_regular_file(export_path, ec)) {
    auto imported = import_audio(export_path);
    if (!imported) return fail(imported.error());
    compare = workspace::AudioExportCompare{entry.export_name, entry.created_at, std::move(*imported)};
  }
  if (!compare) return {};
  auto ws = audio.lock();
  if (noted_id && ws->file && ws->file->id == *noted_id && ws->options == options) {
    std::swap(ws->export_compare, compare);  // whatever it held goes after the lock
  }
  return {};
}

}  // namespace corvel
