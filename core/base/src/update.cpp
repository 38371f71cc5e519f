/*
 * Decides from the reply to the /v1/latest request whether the running build is left alone,
 * offered a newer build, or made to update, and keeps that decision in a gate that stops new jobs.
 * check_silent fetches the reply for forced_update_from_response, which compares versions through
 * numeric_version and accepts a download link only through site_link. A forced outcome carries a
 * ForcedUpdateRecord, which launch_forced_update rechecks at a later launch to build the
 * UpdateRequired payload. UpdateGate holds that payload as active, or as pending while a job runs,
 * under one mutex.
 */
#include "corvel/update.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "corvel/url.h"

#ifndef CORVEL_SITE_DOMAIN
#error "CORVEL_SITE_DOMAIN must name the service's site domain"
#endif

namespace corvel::update {
namespace {

constexpr uint64_t kCheckTimeoutSeconds = 10;
// older_than treats a parsed version equal to this as no version at all.
constexpr Version kZero{0, 0, 0};

// An absent value is written as JSON null instead of being left out, so to_json always writes
// every key.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A key that is missing or not a string reads as the empty text.
std::string string_key(const nlohmann::ordered_json& reply, const char* key) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `running` is older than `target`, both being real versions (target not 0.0.0).
bool older_than(std::string_view running, std::string_view target) {
  // If either text fails to parse, the answer is false, so an unreadable version never triggers an
  // offer or a forced update.
  const auto t = numeric_version(target);
  const auto r = numeric_version(running);
  return t && *t != kZero && r && *r < *t;
}

}  // namespace

std::optional<Version> numeric_version(std::string_view text) {
  Version out{};
  size_t index = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // This check comes before the write, so an extra part cannot run past the array. It also
    // refuses an empty part, such as the one after a trailing dot.
    if (index == out.size() || part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // A number too large for the element type sets ec, and the text is refused.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[index]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (index != out.size()) return std::nullopt;
  return out;
}

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json j;
  j["currentVersion"] = current_version;
  j["available"] = available;
  j["version"] = text_or_null(version);
  j["downloadUrl"] = text_or_null(download_url);
  j["required"] = required;
  j["requiredVersion"] = text_or_null(required_version);
  return j;
}

nlohmann::ordered_json UpdateRequired::to_json() const {
  nlohmann::ordered_json j;
  j["installed"] = installed;
  j["required"] = required;
  j["download"] = download;
  j["url"] = url;
  return j;
}

std::string_view site_domain() { return CORVEL_SITE_DOMAIN; }

bool allowed_site_url(std::string_view text) { return site_link(text).has_value(); }

bool allowed_site_url(std::string_view text, std::string_view domain) {
  return site_link(text, domain).has_value();
}

std::optional<std::string> site_link(std::string_view text) { return site_link(text, site_domain()); }

std::optional<std::string> site_link(std::string_view text, std::string_view domain) {
  // The parser would quietly drop tabs, line breaks and outer controls; a link holding any is refused.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
      })) {
    return std::nullopt;
  }
  const auto u = url::parse(text);
  // The parser drops a port equal to the scheme's default, so an explicit 443 counts as none.
  if (!u || u->scheme != "https" || u->has_credentials() || u->port || domain.empty()) return std::nullopt;
  // Only the domain needs lowering, because url::parse already answers hosts in lower case.
  std::string lower(domain);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view host = u->host;
  // With domain example.com, cdn.example.com passes but badexample.com fails, because the byte
  // before the match is b, not a dot.
  const bool on_site = host == lower || (host.size() > lower.size() && host.ends_with(lower) &&
                                         host[host.size() - lower.size() - 1] == '.');
  if (!on_site) return std::nullopt;
  return u->serialize();
}

CheckOutcome check_silent(const http::HttpClient& api, std::string_view api_base, std::string_view running,
                          Platform platform) {
  const http::HttpClient client = api.with_timeouts(kCheckTimeoutSeconds);
  const auto reply = client.json("GET", std::string(api_base) + "/v1/latest");
  // A failed request or any status other than 200 leaves answered at its default.
  // forced_update_from_response sets answered to true.
  if (!reply || reply->status != 200) {
    CheckOutcome none;
    none.info.current_version = std::string(running);
    return none;
  }
  return forced_update_from_response(reply->value, running, platform);
}

CheckOutcome forced_update_from_response(const nlohmann::ordered_json& reply, std::string_view running,
                                         Platform platform) {
  const std::string latest = string_key(reply, "version");
  const std::string required = string_key(reply, "force_version");
  const std::optional<std::string> checked_link =
      site_link(string_key(reply, platform == Platform::Windows ? "url_windows" : "url_macos"));
  const bool link_ok = checked_link.has_value();
  const std::string link = checked_link.value_or("");
  // Forced wins over the offer, so at most one of required and available is set. Take running
  // 1.2.0, force_version 1.3.0 and version 1.4.0 with a valid link: the result is forced, with a
  // record of 1.3.0, 1.4.0 and the link. If force_version is 1.0.0 instead, the result is only an
  // offer of 1.4.0.
  const bool forced = link_ok && older_than(running, required);
  const bool available = !forced && link_ok && older_than(running, latest);

  CheckOutcome out;
  out.answered = true;
  out.info.current_version = std::string(running);
  out.info.available = available;
  if (available) {
    out.info.version = latest;
    out.info.download_url = link;
  }
  out.info.required = forced;
  if (forced) {
    out.info.required_version = required;
    out.forced = ForcedUpdateRecord{required, latest, link};
  }
  return out;
}

// A record whose required version the build has reached gives no payload and a flag of true. An
// unreadable version on either side counts as reached.
LaunchForcedUpdate launch_forced_update(std::optional<ForcedUpdateRecord> stored, std::string_view running) {
  if (!stored) return {};
  if (!older_than(running, stored->required_version)) return {std::nullopt, true};
  return {update_required_payload(running, *stored), false};
}

UpdateRequired update_required_payload(std::string_view running, const ForcedUpdateRecord& record) {
  // A record kept by an earlier version holds the link as it was received: it is opened only in the
  // normalised form, and not at all once it no longer passes the check.
  return UpdateRequired{std::string(running), record.required_version, record.latest_version,
                        site_link(record.url).value_or("")};
}

// The state sits behind the shared pointer state_, so every holder of that pointer works on one
// active/pending pair. The mutex is mutable so that const readers can lock it.
struct UpdateGate::State {
  mutable std::mutex mutex;
  std::optional<UpdateRequired> active;
  std::optional<UpdateRequired> pending;
};

UpdateGate::UpdateGate(std::optional<UpdateRequired> active) : state_(std::make_shared<State>()) {
  state_->active = std::move(active);
}

// While a job runs, the update waits as pending, replacing any earlier pending update, and nothing
// is returned. Otherwise it becomes active at once, any pending update is dropped, and it is
// returned.
std::optional<UpdateRequired> UpdateGate::apply(UpdateRequired update, bool job_running) {
  std::lock_guard lock(state_->mutex);
  if (job_running) {
    state_->pending = std::move(update);
    return std::nullopt;
  }
  state_->pending.reset();
  state_->active = update;
  return update;
}

std::optional<UpdateRequired> UpdateGate::apply_with_job_recheck(
    UpdateRequired update, bool job_running, const std::function<bool()>& job_active_now) {
  if (auto now = apply(std::move(update), job_running)) return now;
  // The job may have ended between the caller's look at the runner and the update going pending;
  // its end has then already passed the gate and would never promote it.
  if (!job_active_now()) return on_job_terminal();
  return std::nullopt;
}

// When nothing is pending, the active update is left as it was.
std::optional<UpdateRequired> UpdateGate::on_job_terminal() {
  std::lock_guard lock(state_->mutex);
  if (!state_->pending) return std::nullopt;
  std::optional<UpdateRequired> promoted = std::exchange(state_->pending, std::nullopt);
  state_->active = promoted;
  return promoted;
}

// A pending update blocks too, so no job can start between the current job's end and the promotion
// of the update.
bool UpdateGate::blocks_jobs() const {
  std::lock_guard lock(state_->mutex);
  return state_->active.has_value() || state_->pending.has_value();
}

Result<void> UpdateGate::ensure_jobs_allowed() const {
  if (blocks_jobs()) return fail(AppError::make(ErrorCode::UpdateRequired));
  return {};
}

std::optional<UpdateRequired> UpdateGate::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

void UpdateGate::clear() {
  std::lock_guard lock(state_->mutex);
  state_->active.reset();
  state_->pending.reset();
}

}  // namespace corvel::update
