#include "corvel/config.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvel {
namespace {

using Vars = std::map<std::string, std::string>;

struct EnvCase {
  std::string name;
  Vars vars;
  std::optional<std::string> refused;  // the variable named by the error, if any
  std::function<void(const Config&)> check = [](const Config&) {};
};

TEST(ConfigFromEnv, Table) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::vector<EnvCase> cases = {
      {"nothing set gives the defaults",
       {},
       {},
       [](const Config& c) {
         EXPECT_FALSE(c.cpu_only);
         EXPECT_EQ(c.models_dir, std::nullopt);
         EXPECT_EQ(c.h264_encoder, std::nullopt);
         EXPECT_EQ(c.models_base, config::default_models_base());
         EXPECT_EQ(c.api_base, config::default_api_base());
       }},
      {"cpu", {{"CORVEL_EP", "cpu"}}, {}, [](const Config& c) { EXPECT_TRUE(c.cpu_only); }},
      {"blank ep is unset", {{"CORVEL_EP", " \t"}}, {}, [](const Config& c) { EXPECT_FALSE(c.cpu_only); }},
      {"unicode blank ep is unset",
       {{"CORVEL_EP", nbsp + ideographic}},
       {},
       [](const Config& c) { EXPECT_FALSE(c.cpu_only); }},
      {"empty ep is unset", {{"CORVEL_EP", ""}}, {}, [](const Config& c) { EXPECT_FALSE(c.cpu_only); }},
      {"ep not utf-8 is unset",
       {{"CORVEL_EP", "cpu\xFF"}},
       {},
       [](const Config& c) { EXPECT_FALSE(c.cpu_only); }},
      {"ep leading space", {{"CORVEL_EP", " cpu"}}, "CORVEL_EP"},
      {"ep trailing space", {{"CORVEL_EP", "cpu "}}, "CORVEL_EP"},
      {"ep upper case", {{"CORVEL_EP", "CPU"}}, "CORVEL_EP"},
      {"ep mixed case", {{"CORVEL_EP", "Cpu"}}, "CORVEL_EP"},
      {"ep other", {{"CORVEL_EP", "coreml"}}, "CORVEL_EP"},
      {"models dir keeps spaces",
       {{"CORVEL_MODELS_DIR", " /data/models "}},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.models_dir, std::optional<std::string>(" /data/models "));
         EXPECT_EQ(c.models_directory("/home/u/data"), std::filesystem::path(" /data/models "));
       }},
      {"blank models dir is unset",
       {{"CORVEL_MODELS_DIR", "  "}},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.models_dir, std::nullopt);
         EXPECT_EQ(c.models_directory("/home/u/data"), std::filesystem::path("/home/u/data/models"));
       }},
      {"models base as typed minus trailing slashes",
       {{"CORVEL_MODELS_BASE", "  HTTP://Mirror.Example:8080/Models//  "}},
       {},
       [](const Config& c) { EXPECT_EQ(c.models_base, "HTTP://Mirror.Example:8080/Models"); }},
      {"models base with default port kept as typed",
       {{"CORVEL_MODELS_BASE", "https://m.example:443/"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.models_base, "https://m.example:443"); }},
      {"models base lone question mark",
       {{"CORVEL_MODELS_BASE", "https://m.example/x?"}},
       "CORVEL_MODELS_BASE"},
      {"models base query", {{"CORVEL_MODELS_BASE", "https://m.example/?a=1"}}, "CORVEL_MODELS_BASE"},
      {"models base empty fragment", {{"CORVEL_MODELS_BASE", "https://m.example/#"}}, "CORVEL_MODELS_BASE"},
      {"models base user", {{"CORVEL_MODELS_BASE", "https://me@m.example/"}}, "CORVEL_MODELS_BASE"},
      {"models base password", {{"CORVEL_MODELS_BASE", "https://:pw@m.example/"}}, "CORVEL_MODELS_BASE"},
      {"models base ftp", {{"CORVEL_MODELS_BASE", "ftp://m.example/"}}, "CORVEL_MODELS_BASE"},
      {"models base not a url", {{"CORVEL_MODELS_BASE", "m.example"}}, "CORVEL_MODELS_BASE"},
      {"models base no host", {{"CORVEL_MODELS_BASE", "https://"}}, "CORVEL_MODELS_BASE"},
      {"models base non-ascii host",
       {{"CORVEL_MODELS_BASE", "https://m\xC3\xBC.example/"}},
       "CORVEL_MODELS_BASE"},
      {"api base normalised",
       {{"CORVEL_API_BASE", "\xE2\x80\x83HTTPS://API.Example.COM:443/V1/\n"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.api_base, "https://api.example.com/V1"); }},
      {"api base localhost",
       {{"CORVEL_API_BASE", "http://localhost:8080/"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.api_base, "http://127.0.0.1:8080"); }},
      {"api base upper-case localhost",
       {{"CORVEL_API_BASE", "http://LOCALHOST"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.api_base, "http://127.0.0.1"); }},
      {"api base port kept",
       {{"CORVEL_API_BASE", "https://api.example:8443"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.api_base, "https://api.example:8443"); }},
      {"api base query", {{"CORVEL_API_BASE", "https://api.example/?"}}, "CORVEL_API_BASE"},
      {"api base user", {{"CORVEL_API_BASE", "https://u:p@api.example/"}}, "CORVEL_API_BASE"},
      {"api base bad port", {{"CORVEL_API_BASE", "https://api.example:99999/"}}, "CORVEL_API_BASE"},
      {"encoder",
       {{"CORVEL_H264_ENCODER", "h264_videotoolbox"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.h264_encoder, std::optional<std::string>("h264_videotoolbox")); }},
      {"encoder trailing space", {{"CORVEL_H264_ENCODER", "libx264 "}}, "CORVEL_H264_ENCODER"},
      {"encoder hyphen", {{"CORVEL_H264_ENCODER", "h264-nvenc"}}, "CORVEL_H264_ENCODER"},
      {"encoder non-ascii letter", {{"CORVEL_H264_ENCODER", "h\xC3\xA9vc"}}, "CORVEL_H264_ENCODER"},
      // The first invalid variable in the fixed order is named; later ones are not examined.
      {"ep before everything",
       {{"CORVEL_EP", "gpu"},
        {"CORVEL_MODELS_BASE", "x"},
        {"CORVEL_API_BASE", "y"},
        {"CORVEL_H264_ENCODER", "-"}},
       "CORVEL_EP"},
      {"models base before api base",
       {{"CORVEL_MODELS_BASE", "x"}, {"CORVEL_API_BASE", "y"}, {"CORVEL_H264_ENCODER", "-"}},
       "CORVEL_MODELS_BASE"},
      {"api base before encoder",
       {{"CORVEL_API_BASE", "y"}, {"CORVEL_H264_ENCODER", "-"}},
       "CORVEL_API_BASE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Config::from_vars(c.vars);
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().variable, *c.refused);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().what();
      c.check(*result);
    }
  }
}

TEST(ConfigFromEnv, ErrorForms) {
  const ConfigError e{"CORVEL_API_BASE"};
  EXPECT_EQ(e.what(), "Invalid CORVEL_API_BASE configuration");
  EXPECT_EQ(e.debug(), "ConfigError(CORVEL_API_BASE)");
}

TEST(ConfigFromEnv, DefaultsPassTheirOwnChecks) {
  const auto api = config::canonical_http_origin(config::default_api_base());
  ASSERT_TRUE(api);
  EXPECT_EQ(*api, config::default_api_base());
  const auto c = Config::from_vars({{"CORVEL_MODELS_BASE", std::string(config::default_models_base())}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->models_base, config::default_models_base());
}

TEST(ConfigFromEnv, ReadsTheProcessEnvironment) {
  ::setenv("CORVEL_H264_ENCODER", "bad name", 1);
  const auto refused = Config::from_env();
  ::unsetenv("CORVEL_H264_ENCODER");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variable, "CORVEL_H264_ENCODER");
}

TEST(CanonicalHttpOrigin, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://localhost:8080/", "http://127.0.0.1:8080"},
      {"https://Api.Example.com", "https://api.example.com"},
      {"https://api.example.com:443//", "https://api.example.com"},
      {"http://api.example.com:80/base/", "http://api.example.com/base"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://localhost.example/", "http://localhost.example"},
      {"not a url", std::nullopt},
      {"mailto:a@b", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    const auto got = config::canonical_http_origin(input);
    if (expected) {
      ASSERT_TRUE(got) << input;
      EXPECT_EQ(*got, *expected) << input;
    } else {
      ASSERT_FALSE(got) << input;
      EXPECT_EQ(got.error().variable, "CORVEL_API_BASE");
    }
  }
}

}  // namespace
}  // namespace corvel
