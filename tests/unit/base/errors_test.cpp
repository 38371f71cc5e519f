#include "corvel/errors.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

struct CodeCase {
  ErrorCode code;
  std::string json;
};

// Exact bytes of the error record for every code: the interface matches on these names and texts.
TEST(ErrorRecord, JsonBytesPerCode) {
  const std::vector<CodeCase> cases = {
      {ErrorCode::UnsupportedFormat,
       R"({"code":"E_UNSUPPORTED_FORMAT","message":"This file type isn't supported. Use JPEG, PNG or WebP.","action":"Choose another file"})"},
      {ErrorCode::CorruptFile,
       R"({"code":"E_CORRUPT_FILE","message":"This file can't be read. It may be damaged.","action":"Choose another file"})"},
      {ErrorCode::TooLarge,
       R"({"code":"E_TOO_LARGE","message":"This image is larger than 16384 px or 100 MP.","action":"Choose another file"})"},
      {ErrorCode::UnsupportedVideo,
       R"({"code":"E_UNSUPPORTED_VIDEO","message":"This video is not supported.","action":"Choose another file"})"},
      {ErrorCode::UnsupportedAudio,
       R"({"code":"E_UNSUPPORTED_AUDIO","message":"This recording is not supported.","action":"Choose another file"})"},
      {ErrorCode::GpuUnsupported,
       R"({"code":"E_GPU_UNSUPPORTED","message":"No supported GPU found. Corvel Studio needs an NVIDIA GPU with 4 GB or more (Windows) or an Apple Silicon Mac.","action":null})"},
      {ErrorCode::GpuMemory,
       R"({"code":"E_GPU_MEMORY","message":"Your GPU ran out of memory. Close other apps that use the GPU and try again.","action":"Try again"})"},
      {ErrorCode::ModelMissing,
       R"({"code":"E_MODEL_MISSING","message":"This feature needs a one-time download (size unavailable).","action":"Download model"})"},
      {ErrorCode::ModelCorrupt,
       R"({"code":"E_MODEL_CORRUPT","message":"The AI model file was damaged and has been removed.","action":"Download again"})"},
      {ErrorCode::InferenceFailed,
       R"({"code":"E_INFERENCE_FAILED","message":"AI processing failed. Your file wasn't changed.","action":"Try again"})"},
      {ErrorCode::EncodeFailed,
       R"({"code":"E_ENCODE_FAILED","message":"The file couldn't be saved. Your source file wasn't changed.","action":"Try again"})"},
      {ErrorCode::DiskFull,
       R"({"code":"E_DISK_FULL","message":"Not enough free space in this folder.","action":"Choose another folder"})"},
      {ErrorCode::WriteDenied,
       R"({"code":"E_WRITE_DENIED","message":"Corvel Studio can't write to this folder.","action":"Choose another folder"})"},
      {ErrorCode::Network,
       R"({"code":"E_NETWORK","message":"Can't reach Corvel Studio. Check your connection.","action":"Try again"})"},
      {ErrorCode::UpdateRequired,
       R"({"code":"E_UPDATE_REQUIRED","message":"Update Corvel Studio to keep using it.","action":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppError::make(c.code).to_json_string(), c.json) << error_code_debug(c.code);
  }
}

TEST(ErrorRecord, InternalErrorsCarryTheirOwnId) {
  const AppError a = AppError::internal("x");
  const AppError b = AppError::internal("x");
  EXPECT_NE(a.message, b.message);
  const std::string prefix = "Something went wrong (code E_INTERNAL-";
  ASSERT_EQ(a.message.rfind(prefix, 0), 0u);
  const std::string id = a.message.substr(prefix.size(), 36);
  EXPECT_TRUE(is_uuid(id)) << id;
  EXPECT_EQ(a.message.substr(prefix.size() + 36), "). Your file wasn't changed.");
  EXPECT_EQ(a.detail, "x");
  EXPECT_EQ(a.action, "Open logs folder");
  const auto j = a.to_json();
  EXPECT_EQ(j["detail"], "x");
  EXPECT_EQ(j.begin().key(), "code");
  EXPECT_EQ(std::prev(j.end()).key(), "detail");
}

TEST(ErrorRecord, NamedConstructorsKeepCodeAndAction) {
  const AppError image = AppError::unsupported_format(false);
  const AppError video = AppError::unsupported_format(true);
  EXPECT_EQ(image.message, "This file type isn't supported. Use JPEG, PNG or WebP.");
  EXPECT_EQ(video.message, "This file type isn't supported. Use MP4 or MOV.");
  EXPECT_EQ(video.code, ErrorCode::UnsupportedFormat);
  EXPECT_EQ(video.action, "Choose another file");

  const AppError frame = AppError::unsupported_video("This frame is outside the video.");
  EXPECT_EQ(
      frame.to_json_string(),
      R"({"code":"E_UNSUPPORTED_VIDEO","message":"This frame is outside the video.","action":"Choose another file"})");
  EXPECT_EQ(AppError::unsupported_audio("m").code, ErrorCode::UnsupportedAudio);
}

TEST(ErrorRecord, DisplayAndDebugForms) {
  AppError e = AppError::make(ErrorCode::DiskFull);
  e.message = "replaced";
  EXPECT_EQ(e.what(), "replaced");
  EXPECT_EQ(
      e.debug(),
      R"(AppError { code: DiskFull, message: "replaced", action: Some("Choose another folder"), detail: None })");
}

TEST(ErrorRecord, InvalidUtf8DetailNeverBreaksTheCommandError) {
  AppError e = AppError::internal(std::string("bad \xff byte"));
  const auto value = std::move(e).into_command_error();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["detail"], "bad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace corvel
