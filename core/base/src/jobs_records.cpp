/*
 * Maps the job and media enumerations to fixed strings and writes a progress snapshot as JSON.
 * name_of indexes a table by the enumerator's integer value, so each table's order must match its
 * enum. Its at() throws std::out_of_range for a value past the end of the table. parse_module and
 * parse_feature hand the same lowercase tables to detail::parse_named to read names back.
 */
#include "corvel/jobs_records.h"

#include <array>

#include "corvel/named_values.h"

namespace corvel {
namespace {

template <typename E, size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  return names.at(static_cast<size_t>(v));
}

// The lowercase tables are the JSON form, used both for output and for parsing; the capitalized
// tables serve only debug_name.
constexpr std::array<std::string_view, 3> kModules{"image", "video", "audio"};
constexpr std::array<std::string_view, 3> kModuleDebug{"Image", "Video", "Audio"};
constexpr std::array<std::string_view, 7> kFeatures{"upscale", "denoise",  "sharpen", "deblur",
                                                    "trim",    "dereverb", "vocals"};
constexpr std::array<std::string_view, 7> kFeatureDebug{"Upscale", "Denoise",  "Sharpen", "Deblur",
                                                        "Trim",    "Dereverb", "Vocals"};

}  // namespace

std::string_view to_string(Module v) { return name_of(v, kModules); }
std::string_view to_string(Feature v) { return name_of(v, kFeatures); }
std::string_view to_string(JobType v) {
  // The array is a temporary, but its views refer to string literals with static storage, so the
  // returned view stays valid.
  return name_of(v, std::array<std::string_view, 3>{"preview", "export", "download"});
}
std::string_view to_string(JobPhase v) {
  return name_of(v, std::array<std::string_view, 3>{"loadingModel", "processing", "encoding"});
}
std::string_view to_string(JobState v) {
  return name_of(v, std::array<std::string_view, 4>{"running", "completed", "failed", "cancelled"});
}
std::string_view to_string(ProgressUnit v) {
  return name_of(v, std::array<std::string_view, 5>{"tiles", "frames", "bytes", "seconds", "samples"});
}
std::string_view debug_name(Module v) { return name_of(v, kModuleDebug); }
std::string_view debug_name(Feature v) { return name_of(v, kFeatureDebug); }

std::expected<Module, std::string> parse_module(const nlohmann::ordered_json& value) {
  return detail::parse_named<Module>(value, kModules);
}
std::expected<Feature, std::string> parse_feature(const nlohmann::ordered_json& value) {
  return detail::parse_named<Feature>(value, kFeatures);
}

// Optional fields are written as null rather than left out; only phase is omitted when unset. With
// ordered_json the keys come out in the order they are assigned here. For example, bytesReceived
// is a number for byte jobs and null for all others.
nlohmann::ordered_json JobProgress::to_json() const {
  using J = nlohmann::ordered_json;
  auto opt_str = [](const auto& v) { return v ? J(std::string(to_string(*v))) : J(nullptr); };
  auto opt_num = [](const auto& v) { return v ? J(*v) : J(nullptr); };
  J j;
  j["jobId"] = job_id;
  if (phase) j["phase"] = std::string(to_string(*phase));
  j["type"] = std::string(to_string(type));
  j["module"] = opt_str(module);
  j["feature"] = opt_str(feature);
  j["state"] = std::string(to_string(state));
  j["percent"] = percent;
  j["doneUnits"] = done_units;
  j["totalUnits"] = total_units;
  j["unit"] = std::string(to_string(unit));
  j["etaSeconds"] = opt_num(eta_seconds);
  j["bytesReceived"] = opt_num(bytes_received);
  j["bytesTotal"] = opt_num(bytes_total);
  return j;
}

std::string JobProgress::to_json_string() const { return dump_json(to_json()); }

}  // namespace corvel
