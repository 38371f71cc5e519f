// The application's four folders. Every module takes its folders from this record: settings, history
// and models in `data`; the compiled-model cache in `cache`; the log in `logs`; working files in `temp`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvel {

// Success, or the operating-system error of the first step that failed.
using IoResult = std::expected<void, std::error_code>;

class AppPaths {
 public:
  // `temp` is always "temp" inside `cache`. Touches no file.
  AppPaths(std::filesystem::path data, std::filesystem::path cache, std::filesystem::path logs);

  // The per-user folders the platform names for this program. Fails (with a message) when the user
  // has no home folder.
  static std::expected<AppPaths, std::string> from_platform();

  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& cache() const { return cache_; }
  const std::filesystem::path& logs() const { return logs_; }
  const std::filesystem::path& temp() const { return temp_; }

  // Creates data, cache and logs (with missing parents), then empties the temp folder.
  IoResult initialize() const;

  // Makes `temp` an existing, empty folder. Symbolic links are removed as links and never followed,
  // so nothing outside the temp folder is ever deleted.
  IoResult clear_temp() const;

  // "settings.json" in the data folder.
  std::filesystem::path settings() const;

  bool operator==(const AppPaths&) const = default;

 private:
  std::filesystem::path data_;
  std::filesystem::path cache_;
  std::filesystem::path logs_;
  std::filesystem::path temp_;
};

}  // namespace corvel
