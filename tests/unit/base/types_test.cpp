#include "corvel/types.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

using namespace options;

struct LimitCase {
  FeatureOptions options;
  Module studio;
  uint32_t w, h;
  std::optional<ErrorCode> code;  // none: allowed
  std::string message;
};

TEST(OutputLimits, Table) {
  const std::string video_up = "Upscale supports up to 1080p video; Denoise works up to 4K.";
  const std::string video_big = "Too large to upscale — the result would exceed 3840×2160 px.";
  const std::string image_big = "Too large to upscale — the result would exceed 16384 px or 200 MP.";
  const std::vector<LimitCase> cases = {
      {Upscale{Scale::Two}, Module::Video, 1920, 1080, {}, ""},
      {Upscale{Scale::Two}, Module::Video, 1080, 1920, {}, ""},
      {Upscale{Scale::Two}, Module::Video, 1921, 1080, ErrorCode::UnsupportedVideo, video_up},
      {Upscale{Scale::Two}, Module::Video, 1920, 1081, ErrorCode::UnsupportedVideo, video_up},
      {Upscale{Scale::Four}, Module::Video, 960, 540, {}, ""},
      {Upscale{Scale::Four}, Module::Video, 961, 540, ErrorCode::TooLarge, video_big},
      {Denoise{}, Module::Video, 3840, 2160, {}, ""},
      {Upscale{Scale::Four}, Module::Image, 4096, 4096, ErrorCode::TooLarge, image_big},
      {Upscale{Scale::Four}, Module::Image, 3535, 3535, {}, ""},
      {Upscale{Scale::Four}, Module::Image, 3536, 3536, ErrorCode::TooLarge, image_big},
      {Upscale{Scale::Two}, Module::Image, 8192, 100, {}, ""},
      {Upscale{Scale::Two}, Module::Image, 8193, 100, ErrorCode::TooLarge, image_big},
      // 32-bit products would wrap here: the checks are done in 64 bits.
      {Upscale{Scale::Four}, Module::Image, 0x40000000u, 1, ErrorCode::TooLarge, image_big},
      {Upscale{Scale::Four}, Module::Image, 0xFFFFFFFFu, 0xFFFFFFFFu, ErrorCode::TooLarge, image_big},
      {Upscale{Scale::Two}, Module::Video, 0x80000000u, 1, ErrorCode::UnsupportedVideo, video_up},
      {Sharpen{}, Module::Audio, 1, 1, ErrorCode::TooLarge, "Unsupported for Audio Studio."},
      {Deblur{}, Module::Audio, 1, 1, ErrorCode::TooLarge, "Unsupported for Audio Studio."},
      {Upscale{}, Module::Audio, 1, 1, ErrorCode::TooLarge, "Unsupported for Audio Studio."},
      {Denoise{}, Module::Audio, 1, 1, {}, ""},
      {Trim{}, Module::Audio, 1, 1, {}, ""},
      {Sharpen{}, Module::Image, 100000, 100000, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = FeatureOptions::validate_output(c.options, c.studio, c.w, c.h);
    SCOPED_TRACE(c.options.debug() + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    if (!c.code) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, *c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().action, "Choose another file");
    EXPECT_FALSE(r.error().detail);
  }
}

TEST(FeatureOptionsRules, ProcessingMatches) {
  EXPECT_TRUE(FeatureOptions::processing_matches(Vocals{VocalsExport::Music}, Vocals{VocalsExport::Vocals}));
  EXPECT_FALSE(FeatureOptions(Vocals{VocalsExport::Music}) == FeatureOptions(Vocals{VocalsExport::Vocals}));
  EXPECT_FALSE(FeatureOptions::processing_matches(Upscale{Scale::Two}, Upscale{Scale::Four}));
  EXPECT_FALSE(FeatureOptions::processing_matches(Trim{TrimMinPause::Half, SilenceLevel::High},
                                                  Trim{TrimMinPause::One, SilenceLevel::High}));
  EXPECT_TRUE(FeatureOptions::processing_matches(Dereverb{}, Dereverb{}));
  EXPECT_FALSE(FeatureOptions::processing_matches(Denoise{Strength::Light}, Sharpen{Strength::Light}));
}

TEST(FeatureOptionsRules, JsonFormRoundTrips) {
  const std::vector<std::pair<FeatureOptions, std::string>> cases = {
      {Trim{TrimMinPause::Half, SilenceLevel::High},
       R"({"feature":"trim","minPause":"0.5","silence":"high"})"},
      {Dereverb{}, R"({"feature":"dereverb"})"},
      {Vocals{VocalsExport::Music}, R"({"feature":"vocals","export":"music"})"},
      {Upscale{Scale::Four}, R"({"feature":"upscale","scale":"4"})"},
      {Denoise{Strength::Light}, R"({"feature":"denoise","strength":"light"})"},
      {Sharpen{Strength::Full}, R"({"feature":"sharpen","strength":"full"})"},
      {Deblur{Strength::Medium}, R"({"feature":"deblur","strength":"medium"})"},
  };
  for (const auto& [opts, json] : cases) {
    EXPECT_EQ(dump_json(opts.to_json()), json);
    auto back = FeatureOptions::from_json(nlohmann::ordered_json::parse(json));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, opts);
  }
  EXPECT_FALSE(
      FeatureOptions::from_json(nlohmann::ordered_json::parse(R"({"feature":"upscale","scale":2})")));
  EXPECT_FALSE(
      FeatureOptions::from_json(nlohmann::ordered_json::parse(R"({"feature":"Upscale","scale":"2"})")));
  EXPECT_FALSE(FeatureOptions::from_json(nlohmann::ordered_json::parse(R"({"feature":"denoise"})")));
}

TEST(FeatureOptionsRules, VocalsExportReaderAndDebugForms) {
  EXPECT_EQ(parse_vocals_export("music"), VocalsExport::Music);
  auto bad = parse_vocals_export("Music");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Music"), std::string::npos);
  EXPECT_NE(bad.error().find("vocals"), std::string::npos);
  EXPECT_EQ(FeatureOptions(Trim{TrimMinPause::Half, SilenceLevel::Low}).debug(),
            "Trim { min_pause: Half, silence: Low }");
  EXPECT_EQ(FeatureOptions(Dereverb{}).debug(), "Dereverb");
  EXPECT_EQ(FeatureOptions(Upscale{Scale::Two}).debug(), "Upscale { scale: Two }");
}

}  // namespace
}  // namespace corvel
