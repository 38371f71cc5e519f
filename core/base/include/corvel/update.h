// Asking the service API for a newer version, deciding what its reply means, and the gate that stops
// new jobs while a required update is in force.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/errors.h"
#include "corvel/http.h"
#include "corvel/settings.h"

namespace corvel::update {

// The product version that is running.
inline constexpr std::string_view kRunningVersion = "0.9.2";

// a.b.c as three numbers, compared in that order.
using Version = std::array<uint64_t, 3>;

// Exactly three dot-separated runs of ASCII digits, each fitting 64 bits; anything else is none.
std::optional<Version> numeric_version(std::string_view text);

// Which download-link key of the service reply applies.
enum class Platform { MacOS, Windows };

// The result of a check as the interface sees it.
struct UpdateInfo {
  std::string current_version;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> download_url;
  bool required = false;
  std::optional<std::string> required_version;

  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateInfo&) const = default;
};

// A required update, held by the gate and sent with "update-required".
struct UpdateRequired {
  std::string installed;
  std::string required;
  std::string download;  // the latest version offered
  std::string url;       // the download page

  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateRequired&) const = default;
};

// A check's outcome. Without an answer the stored record (ForcedUpdateRecord, kept in the settings
// file) and the gate stay as they are; an answer replaces both (a record when an update is required,
// none otherwise).
struct CheckOutcome {
  UpdateInfo info;
  bool answered = false;
  std::optional<ForcedUpdateRecord> forced;
};

// The site domain of download pages (a build setting).
std::string_view site_domain();

// An https URL without credentials or a non-default port, on the site domain or a subdomain of it,
// holding no control character.
bool allowed_site_url(std::string_view text);
bool allowed_site_url(std::string_view text, std::string_view domain);
// An allowed link in the form the URL parser writes it back, which is the form stored and opened: an
// opener that reads the received text by older rules could otherwise reach another host
// ("https://corvel.studio\\@evil.com/" becomes "https://corvel.studio/@evil.com/"). None when refused.
std::optional<std::string> site_link(std::string_view text);
std::optional<std::string> site_link(std::string_view text, std::string_view domain);

// Asks the service (GET <api_base>/v1/latest through the API client, 10 s time-outs). Never fails:
// any failure or a status other than 200 is no answer.
CheckOutcome check_silent(const http::HttpClient& api, std::string_view api_base, std::string_view running,
                          Platform platform);

// What a 200 reply means; always an answer.
CheckOutcome forced_update_from_response(const nlohmann::ordered_json& reply, std::string_view running,
                                         Platform platform);

struct LaunchForcedUpdate {
  std::optional<UpdateRequired> update;  // the update still in force at start-up
  bool drop_record = false;              // the stored record no longer applies: remove it
};
// Tests the stored record against the running version at start-up. The stored link is trusted.
LaunchForcedUpdate launch_forced_update(std::optional<ForcedUpdateRecord> stored, std::string_view running);

UpdateRequired update_required_payload(std::string_view running, const ForcedUpdateRecord& record);

// Blocks new jobs while a required update is active or waits (pending) for the running job to end.
// Copies are handles on one shared state.
class UpdateGate {
 public:
  explicit UpdateGate(std::optional<UpdateRequired> active = std::nullopt);

  // With a job running the update waits as pending (replacing an earlier pending one) and none is
  // returned; otherwise it becomes active at once and is returned.
  std::optional<UpdateRequired> apply(UpdateRequired update, bool job_running);
  // `apply`, then, if the update went pending, asks `job_active_now` (with the gate unlocked) and
  // promotes the update at once when the job has ended meanwhile.
  std::optional<UpdateRequired> apply_with_job_recheck(UpdateRequired update, bool job_running,
                                                       const std::function<bool()>& job_active_now);
  // A job ended: the pending update, if any, becomes active and is returned (exactly once).
  std::optional<UpdateRequired> on_job_terminal();
  bool blocks_jobs() const;
  // E_UPDATE_REQUIRED while an update is active or pending.
  Result<void> ensure_jobs_allowed() const;
  // The update in force; a pending one is not reported.
  std::optional<UpdateRequired> active() const;
  // A check answered that no update is required.
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvel::update
