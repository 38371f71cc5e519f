/*
 * Parses incoming JSON request bodies into the app's request records. Each record's read passes
 * read_record its record name, the keys it accepts and a fill callback; read_record opens the
 * fields through RequestFields, then the callback chains take calls with &&. Because && stops at
 * the first false, fields are read left to right and the first refusal ends the chain and becomes
 * the error. Fields read through required must be present, while those read through optional may
 * be left out.
 */
#include "corvel/app/requests.h"

#include <string>

#include "corvel/audio_peaks.h"

namespace corvel::contract {
namespace {

// Moves a read value into its field; on a refusal keeps the reader's words and answers false, so
// the fields of a record read in declared order and the first refusal wins.
template <typename T, typename U>
bool take(Read<T> read, U& field, std::string& refusal) {
  if (!read) {
    refusal = std::move(read.error());
    return false;
  }
  field = std::move(*read);
  return true;
}

// Reads a record: opens its fields, then `fill` reads them into a fresh record.
template <typename R, typename Fill>
Read<R> read_record(const Json& value, std::string_view record, std::initializer_list<std::string_view> keys,
                    Fill&& fill) {
  // RequestFields::open checks the value against the record name and key list; its refusal is
  // returned before any record is built.
  auto fields = RequestFields::open(value, record, keys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The record starts default-constructed and is returned only if every take in fill succeeded, so
  // a refused record never escapes half filled.
  R r;
  std::string refusal;
  // fill reports failure by returning false and leaving the reader's words in refusal, which
  // becomes the error.
  if (!fill(*fields, r, refusal)) return std::unexpected(std::move(refusal));
  return r;
}

// A waveform's bucket count: a u32 no larger than the engine answers for.
Read<uint32_t> read_buckets(const Json& v) {
  // Built once on the first call; the message names the engine's maximum as the bound.
  static const std::string expected = "u32 of at most " + std::to_string(audio::kMaxPeakBuckets);
  // read_unsigned refuses any value above kMaxPeakBuckets with that message, so only bounded
  // counts reach the cast to uint32_t.
  auto n = read_unsigned(v, audio::kMaxPeakBuckets, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<uint32_t>(*n);
}

}  // namespace

Read<CheckFileRequest> CheckFileRequest::read(const Json& v) {
  return read_record<CheckFileRequest>(v, "CheckFileRequest", {"module", "path"},
                                       [](auto& f, auto& r, auto& e) {
                                         // module is read before path, so a request wrong in both
                                         // reports the module.
                                         return take(f.required("module", read_module), r.module, e) &&
                                                take(f.required("path", read_string), r.path, e);
                                       });
}

Read<ImportRequest> ImportRequest::read(const Json& v) {
  return read_record<ImportRequest>(v, "ImportRequest", {"module", "origin", "path"},
                                    [](auto& f, auto& r, auto& e) {
                                      // module and origin must be present, while path may be
                                      // absent.
                                      return take(f.required("module", read_module), r.module, e) &&
                                             take(f.required("origin", read_import_origin), r.origin, e) &&
                                             take(f.optional("path", read_string), r.path, e);
                                    });
}

Read<ResolveImportRequest> ResolveImportRequest::read(const Json& v) {
  return read_record<ResolveImportRequest>(
      v, "ResolveImportRequest", {"requestId", "replace"}, [](auto& f, auto& r, auto& e) {
        return take(f.required("requestId", read_string), r.request_id, e) &&
               take(f.required("replace", read_bool), r.replace, e);
      });
}

Read<HistoryOpenRequest> HistoryOpenRequest::read(const Json& v) {
  return read_record<HistoryOpenRequest>(
      v, "HistoryOpenRequest", {"id", "target"}, [](auto& f, auto& r, auto& e) {
        return take(f.required("id", read_string), r.id, e) &&
               take(f.required("target", read_history_target), r.target, e);
      });
}

Read<SetFeatureRequest> SetFeatureRequest::read(const Json& v) {
  return read_record<SetFeatureRequest>(
      v, "SetFeatureRequest", {"module", "options"}, [](auto& f, auto& r, auto& e) {
        // options is read by FeatureOptions::read, so its own refusal words become this request's
        // error.
        return take(f.required("module", read_module), r.module, e) &&
               take(f.required("options", FeatureOptions::read), r.options, e);
      });
}

Read<PreviewRequest> PreviewRequest::read(const Json& v) {
  return read_record<PreviewRequest>(v, "PreviewRequest", {"module", "frameIndex"},
                                     [](auto& f, auto& r, auto& e) {
                                       // frameIndex may be left out; when present it must read as
                                       // a u64.
                                       return take(f.required("module", read_module), r.module, e) &&
                                              take(f.optional("frameIndex", read_u64), r.frame_index, e);
                                     });
}

Read<FrameRequest> FrameRequest::read(const Json& v) {
  return read_record<FrameRequest>(v, "FrameRequest", {"fileId", "frameIndex"},
                                   [](auto& f, auto& r, auto& e) {
                                     // Unlike PreviewRequest, frameIndex is required here.
                                     return take(f.required("fileId", read_string), r.file_id, e) &&
                                            take(f.required("frameIndex", read_u64), r.frame_index, e);
                                   });
}

Read<ExportRequest> ExportRequest::read(const Json& v) {
  return read_record<ExportRequest>(
      v, "ExportRequest", {"module", "format", "quality", "name", "folder", "whiteBackground"},
      [](auto& f, auto& r, auto& e) {
        // Six keys read in this order; only quality may be absent, and when present it must pass
        // read_u16.
        return take(f.required("module", read_module), r.module, e) &&
               take(f.required("format", read_export_format), r.format, e) &&
               take(f.optional("quality", read_u16), r.quality, e) &&
               take(f.required("name", read_string), r.name, e) &&
               take(f.required("folder", read_string), r.folder, e) &&
               take(f.required("whiteBackground", read_bool), r.white_background, e);
      });
}

Read<AudioPeaksRequest> AudioPeaksRequest::read(const Json& v) {
  return read_record<AudioPeaksRequest>(v, "AudioPeaksRequest",
                                        {"fileId", "lane", "startSec", "endSec", "buckets"},
                                        [](auto& f, auto& r, auto& e) {
                                          // startSec and endSec are each read as plain numbers
                                          // with no check between them here, and buckets is
                                          // bounded by read_buckets.
                                          return take(f.required("fileId", read_string), r.file_id, e) &&
                                                 take(f.required("lane", read_string), r.lane, e) &&
                                                 take(f.required("startSec", read_number), r.start_sec, e) &&
                                                 take(f.required("endSec", read_number), r.end_sec, e) &&
                                                 take(f.required("buckets", read_buckets), r.buckets, e);
                                        });
}

Read<SetTrimPauseRequest> SetTrimPauseRequest::read(const Json& v) {
  return read_record<SetTrimPauseRequest>(v, "SetTrimPauseRequest", {"pauseId", "kept"},
                                          [](auto& f, auto& r, auto& e) {
                                            // Both keys are required, and kept must be a JSON
                                            // boolean.
                                            return take(f.required("pauseId", read_string), r.pause_id, e) &&
                                                   take(f.required("kept", read_bool), r.kept, e);
                                          });
}

Read<ModuleRequest> ModuleRequest::read(const Json& v) {
  // The single-key readers from here on differ only in record name, key and reader; each refuses a
  // value that lacks its one key.
  return read_record<ModuleRequest>(v, "ModuleRequest", {"module"}, [](auto& f, auto& r, auto& e) {
    return take(f.required("module", read_module), r.module, e);
  });
}

Read<IdRequest> IdRequest::read(const Json& v) {
  return read_record<IdRequest>(v, "IdRequest", {"id"}, [](auto& f, auto& r, auto& e) {
    return take(f.required("id", read_string), r.id, e);
  });
}

Read<FileIdRequest> FileIdRequest::read(const Json& v) {
  return read_record<FileIdRequest>(v, "FileIdRequest", {"fileId"}, [](auto& f, auto& r, auto& e) {
    return take(f.required("fileId", read_string), r.file_id, e);
  });
}

Read<JobIdRequest> JobIdRequest::read(const Json& v) {
  return read_record<JobIdRequest>(v, "JobIdRequest", {"jobId"}, [](auto& f, auto& r, auto& e) {
    return take(f.required("jobId", read_string), r.job_id, e);
  });
}

Read<ModelRequest> ModelRequest::read(const Json& v) {
  return read_record<ModelRequest>(v, "ModelRequest", {"modelId"}, [](auto& f, auto& r, auto& e) {
    // modelId goes through read_model_id rather than read_string, so the id must be one
    // read_model_id accepts.
    return take(f.required("modelId", read_model_id), r.model_id, e);
  });
}

Read<UrlRequest> UrlRequest::read(const Json& v) {
  return read_record<UrlRequest>(v, "UrlRequest", {"url"}, [](auto& f, auto& r, auto& e) {
    return take(f.required("url", read_string), r.url, e);
  });
}

Read<QuitRequest> QuitRequest::read(const Json& v) {
  return read_record<QuitRequest>(v, "QuitRequest", {"confirmed"}, [](auto& f, auto& r, auto& e) {
    // confirmed is required, so every quit request states whether the user has agreed.
    return take(f.required("confirmed", read_bool), r.confirmed, e);
  });
}

}  // namespace corvel::contract
