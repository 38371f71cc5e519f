// Model archives: the speech denoiser and dereverb models arrive as ustar archives holding several
// files. The archive is read whole into memory and its members are taken out as views of those bytes;
// nothing is written to disk, no link is followed and no permission applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "corvel/errors.h"

namespace corvel::audio {

// One archive member: its 100-byte header name (invalid UTF-8 replaced by U+FFFD) and exactly its
// data bytes, a view into the archive the caller keeps alive.
struct TarMember {
  std::string name;
  std::span<const std::byte> data;
};

// The members in archive order (names are not made unique). Reading stops at the first all-zero block
// or when fewer than 512 bytes remain; pax extended-header records are skipped. Errors (internal):
// "bad tar size", "truncated model tar".
Result<std::vector<TarMember>> tar_members(std::span<const std::byte> archive);

// The size field (12 octal digits at offset 124, ended by NUL and/or spaces) of a 512-byte header block.
// Internal error "bad tar size" for anything else.
Result<uint64_t> read_tar_size(std::span<const std::byte, 512> header);

// The speech denoiser's model set, owned (copied out of the archive bytes).
struct Dfn3Artifact {
  std::string config;  // "config.ini" as UTF-8; empty when the archive has none
  std::vector<std::byte> encoder;
  std::vector<std::byte> erb_decoder;
  std::vector<std::byte> df_decoder;
};

// Picks "enc.onnx", "erb_dec.onnx", "df_dec.onnx" and "config.ini" by exact name (a later member
// replaces an earlier one). An absent or empty model member: internal error "dfn3 tar missing onnx members".
Result<Dfn3Artifact> parse_dfn3_tar(std::span<const std::byte> archive);

// Archives larger than this are refused before anything is allocated (the largest real one is about
// 500 MB).
inline constexpr uint64_t kMaxModelArchiveBytes = uint64_t{2} << 30;

// Reads a model archive whole. Only a regular file is read (a pipe or device is refused without
// waiting on it). A failure is an internal error whose detail is the system's error text.
Result<std::vector<std::byte>> read_model_archive(const std::filesystem::path& path);

}  // namespace corvel::audio
