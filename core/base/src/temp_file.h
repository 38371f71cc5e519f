// Exclusively created scratch files named ".tmp" and 6 random letters or digits, used where the program
// writes beside the user's files (state files, the export-folder writability probe).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "corvel/file_io.h"

namespace corvel {

struct CreatedTemp {
  UniqueFd fd;  // open for writing
  std::filesystem::path path;
};

// `count` random characters from [A-Za-z0-9].
std::string random_letters(size_t count);

// ".tmp" followed by 6 random characters from [A-Za-z0-9].
std::string random_temp_name();
// A name `random_temp_name` could have made.
bool is_temp_name(std::string_view name);

// Creates a new file in `folder` (mode 0600), trying another name when one exists.
std::expected<CreatedTemp, std::error_code> create_temp_in(const std::filesystem::path& folder);

// Creates a new folder in `folder` named `prefix` and 6 random characters (mode 0777 before the
// umask), trying another name when one exists.
std::expected<std::filesystem::path, std::error_code> create_temp_folder_in(
    const std::filesystem::path& folder, std::string_view prefix);

}  // namespace corvel
