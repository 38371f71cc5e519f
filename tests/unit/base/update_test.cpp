#include "corvel/update.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "support/hostile_input.h"
#include "support/loopback_server.h"

namespace corvel::update {
namespace {

using test::LoopbackServer;

TEST(NumericVersion, ReadsThreeDecimalNumbersOnly) {
  EXPECT_EQ(numeric_version("0.9.2"), (Version{0, 9, 2}));
  EXPECT_EQ(numeric_version("007.010.0"), (Version{7, 10, 0}));
  EXPECT_EQ(numeric_version("18446744073709551615.0.1"), (Version{UINT64_MAX, 0, 1}));
  for (const char* refused : {"+1.0.0", " 1.0.0", "1.0.0 ", "-1.0.0", "1..0", "1.0", "1.0.0.0", ".1.0",
                              "1.0.", "", "1.0.0-beta", "a.b.c", "1.0x.0", "18446744073709551616.0.0"}) {
    EXPECT_EQ(numeric_version(refused), std::nullopt) << '"' << refused << '"';
  }
}

TEST(AllowedSiteUrl, HttpsOnTheSiteDomainOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://corvel.studio/download", true},
      {"https://CORVEL.Studio", true},
      {"https://www.corvel.studio:443/mac?from=app#latest", true},
      {"https://a.b.corvel.studio/", true},
      {"http://corvel.studio/download", false},
      {"https://corvel.studio:8443/download", false},
      {"https://user@corvel.studio/", false},
      {"https://:secret@corvel.studio/", false},
      {"https://evilcorvel.studio/", false},
      {"https://corvel.studio.evil.example/", false},
      {"corvel.studio/download", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(allowed_site_url(url, "corvel.studio"), allowed) << url;
  // The one-argument form uses the build's domain.
  EXPECT_TRUE(allowed_site_url("https://" + std::string(site_domain()) + "/download"));
  EXPECT_FALSE(allowed_site_url("https://" + std::string(site_domain()) + ".evil.example/"));
}

TEST(AllowedSiteUrl, LinksAreKeptInTheParsersFormAndControlsRefused) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://corvel.studio\\@evil.com/", "https://corvel.studio/@evil.com/"},
      {"https://CORVEL.studio:443/mac", "https://corvel.studio/mac"},
      {"https://corvel.studio/a b", "https://corvel.studio/a%20b"},
      {"https://corvel.studio/\tdownload", std::nullopt},
      {"https://corvel.studio/down\nload", std::nullopt},
      {" https://corvel.studio/ ", "https://corvel.studio/"},  // spaces are not controls
      {std::string("https://corvel.studio/\0", 23), std::nullopt},
      {"https://corvel.studio/\x7f", std::nullopt},
  };
  for (const auto& [url, stored] : cases) EXPECT_EQ(site_link(url, "corvel.studio"), stored) << url;

  // What a reply offers and what a kept record opens are both the parser's form.
  const std::string site = "https://" + std::string(site_domain());
  const CheckOutcome out = forced_update_from_response(
      {{"version", "1.2.0"}, {"force_version", "1.0.0"}, {"url_macos", site + "\\@evil.com/"}},
      kRunningVersion, Platform::MacOS);
  ASSERT_TRUE(out.forced);
  EXPECT_EQ(out.forced->url, site + "/@evil.com/");
  const auto launched =
      launch_forced_update(ForcedUpdateRecord{"1.0.0", "1.2.0", site + "\\@evil.com/"}, kRunningVersion);
  ASSERT_TRUE(launched.update);
  EXPECT_EQ(launched.update->url, site + "/@evil.com/");
}

struct ReplyCase {
  std::string name;
  nlohmann::ordered_json reply;
  std::string info;                          // UpdateInfo as compact JSON
  std::optional<ForcedUpdateRecord> forced;  // the answer's record
};

TEST(UpdateReply, DecidesForcedAndAvailable) {
  const std::string link = "https://" + std::string(site_domain()) + "/download";
  const std::string l = "\"" + link + "\"";
  auto info = [](std::string rest) { return R"({"currentVersion":"0.9.2",)" + rest + "}"; };
  const std::string nothing =
      info(R"("available":false,"version":null,"downloadUrl":null,"required":false,"requiredVersion":null)");
  const std::vector<ReplyCase> cases = {
      {"forced",
       {{"force_version", "1.0.0"}, {"version", "1.2.0"}, {"url_macos", link}},
       info(
           R"("available":false,"version":null,"downloadUrl":null,"required":true,"requiredVersion":"1.0.0")"),
       ForcedUpdateRecord{"1.0.0", "1.2.0", link}},
      {"forced-equal",
       {{"force_version", "0.9.2"}, {"version", "1.0.0"}, {"url_macos", link}},
       info(R"("available":true,"version":"1.0.0","downloadUrl":)" + l +
            R"(,"required":false,"requiredVersion":null)"),
       std::nullopt},
      {"forced-zero",
       {{"force_version", "0.0.0"}, {"version", "1.0.0"}, {"url_macos", link}},
       info(R"("available":true,"version":"1.0.0","downloadUrl":)" + l +
            R"(,"required":false,"requiredVersion":null)"),
       std::nullopt},
      {"link-not-allowed",
       {{"force_version", "1.0.0"}, {"version", "1.2.0"}, {"url_macos", "https://evil.example/"}},
       nothing,
       std::nullopt},
      {"same", {{"version", "0.9.2"}, {"url_macos", link}}, nothing, std::nullopt},
      {"zero", {{"version", "0.0.0"}, {"url_macos", link}}, nothing, std::nullopt},
      {"two-parts", {{"version", "1.0"}, {"url_macos", link}}, nothing, std::nullopt},
      {"suffix", {{"version", "1.0.0-beta"}, {"url_macos", link}}, nothing, std::nullopt},
      {"numbers-not-text",
       {{"version", "0.10.0"}, {"url_macos", link}},
       info(R"("available":true,"version":"0.10.0","downloadUrl":)" + l +
            R"(,"required":false,"requiredVersion":null)"),
       std::nullopt},
      {"version-is-number", {{"version", 1}, {"url_macos", link}}, nothing, std::nullopt},
      {"windows-key-only", {{"version", "1.0.0"}, {"url_windows", link}}, nothing, std::nullopt},
      {"not-an-object", nlohmann::ordered_json::array({"1.0.0", "1.0.0", link}), nothing, std::nullopt},
  };
  for (const auto& c : cases) {
    const CheckOutcome out = forced_update_from_response(c.reply, kRunningVersion, Platform::MacOS);
    EXPECT_TRUE(out.answered) << c.name;
    EXPECT_EQ(dump_json(out.info.to_json()), c.info) << c.name;
    EXPECT_EQ(out.forced, c.forced) << c.name;
  }
  // Windows reads its own key.
  const auto windows = forced_update_from_response({{"version", "1.0.0"}, {"url_windows", link}},
                                                   kRunningVersion, Platform::Windows);
  EXPECT_TRUE(windows.info.available);
}

TEST(UpdateCheck, AsksTheServiceAndDropsUnusableReplies) {
  const std::string link = "https://" + std::string(site_domain()) + "/download";
  LoopbackServer server;
  std::mutex mutex;
  int status = 200;
  std::string body;
  auto answer = [&](int s, std::string b) {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
  };
  server.routes().Get("/api/v1/latest", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.status = status;
    res.set_content(body, "application/json");
  });
  server.start();
  const std::string base = server.origin() + "/api";
  const http::HttpClient api = http::HttpClient::default_client().for_api(base);

  answer(
      200,
      nlohmann::ordered_json{{"version", "1.2.0"}, {"force_version", "1.0.0"}, {"url_macos", link}}.dump());
  const CheckOutcome forced = check_silent(api, base, kRunningVersion, Platform::MacOS);
  EXPECT_TRUE(forced.answered);
  EXPECT_EQ(forced.forced, (ForcedUpdateRecord{"1.0.0", "1.2.0", link}));

  const std::string no_answer =
      R"({"currentVersion":"0.9.2","available":false,"version":null,"downloadUrl":null,"required":false,"requiredVersion":null})";
  answer(404, R"({"version":"9.9.9"})");
  const CheckOutcome not_found = check_silent(api, base, kRunningVersion, Platform::MacOS);
  EXPECT_FALSE(not_found.answered);
  EXPECT_EQ(dump_json(not_found.info.to_json()), no_answer);

  answer(200, "<html>maintenance</html>");
  EXPECT_FALSE(check_silent(api, base, kRunningVersion, Platform::MacOS).answered);
  // A reply from another origin than the client's is never asked for.
  EXPECT_FALSE(check_silent(http::HttpClient::default_client().for_api("https://api.corvel.studio"), base,
                            kRunningVersion, Platform::MacOS)
                   .answered);
}

// The start-up check runs on a thread with a small stack, where a reply nested a few thousand levels
// deep used to end the program. It reads as no answer.
TEST(UpdateCheck, DeeplyNestedReplyOnASmallStackIsNoAnswer) {
  LoopbackServer server;
  const std::string link = "https://" + std::string(site_domain()) + "/download";
  const std::string deep =
      R"({"version":"1.2.0","url_macos":")" + link + R"(","x":)" + test::nested_arrays(100'000) + "}";
  const std::string shallow =
      R"({"version":"1.2.0","url_macos":")" + link + R"(","x":)" + test::nested_arrays(40) + "}";
  server.routes().Get("/api/v1/latest", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_param("shallow") ? shallow : deep, "application/json");
  });
  server.start();
  const std::string base = server.origin() + "/api";
  const http::HttpClient api = http::HttpClient::default_client().for_api(base);

  struct Outcome {
    bool deep_answered = true;
    bool shallow_available = false;
  } outcome;
  const auto check = [&] {
    outcome.deep_answered = check_silent(api, base, kRunningVersion, Platform::MacOS).answered;
    const auto reply = api.json("GET", base + "/v1/latest?shallow=1");
    outcome.shallow_available =
        reply && forced_update_from_response(reply->value, kRunningVersion, Platform::MacOS).info.available;
  };
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  auto* body = +[](void* arg) -> void* {
    (*static_cast<decltype(check)*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, body, const_cast<void*>(static_cast<const void*>(&check))), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
  EXPECT_FALSE(outcome.deep_answered);
  EXPECT_TRUE(outcome.shallow_available);
}

TEST(LaunchForcedUpdate, KeepsOnlyARecordThatStillApplies) {
  const std::string link = "https://corvel.studio/download";
  EXPECT_EQ(launch_forced_update(std::nullopt, "0.9.2").update, std::nullopt);
  EXPECT_FALSE(launch_forced_update(std::nullopt, "0.9.2").drop_record);

  const auto still = launch_forced_update(ForcedUpdateRecord{"1.0.0", "1.1.0", link}, "0.9.2");
  EXPECT_EQ(still.update, (UpdateRequired{"0.9.2", "1.0.0", "1.1.0", link}));
  EXPECT_FALSE(still.drop_record);
  EXPECT_EQ(
      dump_json(still.update->to_json()),
      R"({"installed":"0.9.2","required":"1.0.0","download":"1.1.0","url":"https://corvel.studio/download"})");

  for (const auto& [required, running] : std::vector<std::pair<std::string, std::string>>{
           {"0.9.2", "0.9.2"}, {"0.9.1", "0.9.2"}, {"0.0.0", "0.9.2"}, {"1.0", "0.9.2"}, {"1.0.0", "dev"}}) {
    const auto dropped = launch_forced_update(ForcedUpdateRecord{required, "1.1.0", link}, running);
    EXPECT_EQ(dropped.update, std::nullopt) << required << " running " << running;
    EXPECT_TRUE(dropped.drop_record) << required << " running " << running;
  }
}

UpdateRequired required(std::string version) {
  return UpdateRequired{"0.9.2", std::move(version), "2.0.0", "https://corvel.studio/download"};
}

TEST(UpdateGate, OpenGateAllowsJobs) {
  const UpdateGate gate;
  EXPECT_FALSE(gate.blocks_jobs());
  EXPECT_TRUE(gate.ensure_jobs_allowed());
  EXPECT_EQ(gate.active(), std::nullopt);
  // Created with the stored update, it blocks from the start.
  const UpdateGate stored(required("1.0.0"));
  EXPECT_TRUE(stored.blocks_jobs());
  EXPECT_EQ(stored.active(), required("1.0.0"));
}

TEST(UpdateGate, PendingBlocksAtOnceAndActivatesOnceAtJobEnd) {
  UpdateGate gate;
  const UpdateGate handle = gate;  // copies share the state
  EXPECT_EQ(gate.apply(required("1.0.0"), true), std::nullopt);
  EXPECT_TRUE(handle.blocks_jobs());
  EXPECT_EQ(handle.active(), std::nullopt);
  const auto refused = handle.ensure_jobs_allowed();
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().to_json_string(),
      R"({"code":"E_UPDATE_REQUIRED","message":"Update Corvel Studio to keep using it.","action":null})");

  EXPECT_EQ(gate.on_job_terminal(), required("1.0.0"));
  EXPECT_EQ(gate.on_job_terminal(), std::nullopt);
  EXPECT_EQ(handle.active(), required("1.0.0"));
  EXPECT_TRUE(handle.blocks_jobs());
}

TEST(UpdateGate, StateTable) {
  {  // The later of two pending updates wins.
    UpdateGate gate;
    gate.apply(required("1.0.0"), true);
    gate.apply(required("1.1.0"), true);
    EXPECT_EQ(gate.on_job_terminal(), required("1.1.0"));
    EXPECT_EQ(gate.active(), required("1.1.0"));
  }
  {  // An update with no job running replaces the active one and is returned.
    UpdateGate gate(required("1.0.0"));
    EXPECT_EQ(gate.apply(required("1.1.0"), false), required("1.1.0"));
    EXPECT_EQ(gate.active(), required("1.1.0"));
    // A pending update leaves the active one in force until the job ends.
    gate.apply(required("1.2.0"), true);
    EXPECT_EQ(gate.active(), required("1.1.0"));
    EXPECT_EQ(gate.on_job_terminal(), required("1.2.0"));
  }
  {  // clear() while pending: the job's end promotes nothing.
    UpdateGate gate;
    gate.apply(required("1.0.0"), true);
    gate.clear();
    EXPECT_FALSE(gate.blocks_jobs());
    EXPECT_EQ(gate.on_job_terminal(), std::nullopt);
    EXPECT_FALSE(gate.blocks_jobs());
  }
  {  // The job ended before the update went pending: the recheck promotes it at once.
    UpdateGate gate;
    int asked = 0;
    EXPECT_EQ(gate.apply_with_job_recheck(required("1.0.0"), true, [&] { return ++asked, false; }),
              required("1.0.0"));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(gate.active(), required("1.0.0"));
    // Still running: it waits, and no job start is announced twice.
    EXPECT_EQ(gate.apply_with_job_recheck(required("1.1.0"), true, [] { return true; }), std::nullopt);
    EXPECT_EQ(gate.apply_with_job_recheck(required("1.2.0"), false, [&] { return ++asked, true; }),
              required("1.2.0"));
    EXPECT_EQ(asked, 1);
  }
}

// A job's end on its worker races a check applied on a command thread: whichever comes first, the
// update ends active and is announced exactly once.
TEST(UpdateGateConcurrency, JobEndRacingRequiredUpdateAnnouncesOnce) {
  for (int round = 0; round < 300; ++round) {
    UpdateGate gate;
    std::atomic<bool> job_active{true};
    std::atomic<int> announced{0};
    std::latch go(2);
    std::thread command([&] {
      go.arrive_and_wait();
      // The command saw the job running just before.
      if (gate.apply_with_job_recheck(required("1.0.0"), true, [&] { return job_active.load(); }))
        ++announced;
    });
    std::thread worker([&] {
      go.arrive_and_wait();
      job_active = false;
      if (gate.on_job_terminal()) ++announced;
    });
    command.join();
    worker.join();
    ASSERT_EQ(announced.load(), 1) << "round " << round;
    ASSERT_EQ(gate.active(), required("1.0.0"));
  }
}

}  // namespace
}  // namespace corvel::update
