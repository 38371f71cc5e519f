// The request records the interface sends under "request": their keys, which are required, and what
// an absent optional value means. Every reader follows the rules of corvel/app/contract.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvel/app/contract.h"

namespace corvel::contract {

// check_file reads this record and runs on a background thread with the shared media failure text.
struct CheckFileRequest {
  Module module = Module::Image;
  std::string path;
  static Read<CheckFileRequest> read(const Json& value);
};

struct ImportRequest {
  Module module = Module::Image;
  ImportOrigin origin = ImportOrigin::WorkspacePicker;
  std::optional<std::string> path;
  static Read<ImportRequest> read(const Json& value);
};

struct ResolveImportRequest {
  std::string request_id;
  bool replace = false;
  static Read<ResolveImportRequest> read(const Json& value);
};

// open_history reveals the exported file in its folder when target is Folder, and opens the file
// itself for any other target.
struct HistoryOpenRequest {
  std::string id;
  HistoryTarget target = HistoryTarget::File;
  static Read<HistoryOpenRequest> read(const Json& value);
};

struct SetFeatureRequest {
  Module module = Module::Image;
  FeatureOptions options;
  static Read<SetFeatureRequest> read(const Json& value);
};

struct PreviewRequest {
  Module module = Module::Image;
  std::optional<uint64_t> frame_index;  // read by the video studio only
  static Read<PreviewRequest> read(const Json& value);
};

struct FrameRequest {
  std::string file_id;
  uint64_t frame_index = 0;
  static Read<FrameRequest> read(const Json& value);
};

struct ExportRequest {
  Module module = Module::Image;
  ExportFormat format = ExportFormat::Png;
  std::optional<uint16_t> quality;
  std::string name;
  std::string folder;
  bool white_background = false;
  static Read<ExportRequest> read(const Json& value);
};

struct AudioPeaksRequest {
  std::string file_id;
  std::string lane;
  double start_sec = 0.0;
  double end_sec = 0.0;
  uint32_t buckets = 0;
  static Read<AudioPeaksRequest> read(const Json& value);
};

struct SetTrimPauseRequest {
  std::string pause_id;
  bool kept = false;
  static Read<SetTrimPauseRequest> read(const Json& value);
};

// Shared by pick_file, get_features, get_export_defaults and list_history, which each need only
// the studio.
struct ModuleRequest {
  Module module = Module::Image;
  static Read<ModuleRequest> read(const Json& value);
};

// Shared by remove_history and retry_history; remove_history hands id to the history store, and
// the store's answer names the studio whose history changed.
struct IdRequest {
  std::string id;
  static Read<IdRequest> read(const Json& value);
};

struct FileIdRequest {
  std::string file_id;
  static Read<FileIdRequest> read(const Json& value);
};

struct JobIdRequest {
  std::string job_id;
  static Read<JobIdRequest> read(const Json& value);
};

// download_model turns model_id into its text with contract::to_string and starts a download of
// that one id.
struct ModelRequest {
  ModelId model_id = ModelId::Denoise;
  static Read<ModelRequest> read(const Json& value);
};

// open_url passes url to update::site_link; a link that site_link refuses ends in the internal
// error "Unsupported URL." and nothing is opened.
struct UrlRequest {
  std::string url;
  static Read<UrlRequest> read(const Json& value);
};

// Read for request_quit, which runs in the background with the quit failure text.
struct QuitRequest {
  bool confirmed = false;
  static Read<QuitRequest> read(const Json& value);
};

}  // namespace corvel::contract
