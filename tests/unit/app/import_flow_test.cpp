// Opening files through the commands as the page does: the image road from import to retry, the
// replace questions answered by id, and the interface never left showing a file the engine replaced.
#include <gtest/gtest.h>

#include "support/command_session.h"
#include "support/png_file.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using app::Json;
using test::chosen_file;
using test::CommandSession;

fs::path png(const CommandSession& s, const std::string& name, uint32_t w = 96, uint32_t h = 64) {
  const fs::path path = s.root() / name;
  test::write_png(path, test::gradient_rgb(w, h), std::nullopt, w, h);
  return path;
}

struct ImageStudio : ::testing::Test {
  CommandSession s{test::make_app()};

  // Opens the picture and makes a preview that is not exported.
  void open_with_preview(const fs::path& path) {
    ASSERT_EQ(s.call("request_import", chosen_file("image", path)).value["status"], "imported");
    ASSERT_TRUE(s.call("generate_preview", {{"module", "image"}}).value["accepted"]);
    s.wait_event("job-finished");
    s.wait_event("workspace-changed");  // the job's last event
  }
  Json export_png(const std::string& name) {
    auto started = s.call("export_file", {{"module", "image"},
                                          {"format", "png"},
                                          {"name", name},
                                          {"folder", (s.root() / "exports").string()},
                                          {"whiteBackground", false}});
    EXPECT_TRUE(started.ok && started.value["accepted"]) << started.value;
    const Json finished = s.wait_event("job-finished");
    s.wait_event("workspace-changed");
    return finished;
  }
};

TEST_F(ImageStudio, ImportPreviewExportHistoryAndRetry) {
  const fs::path photo = png(s, "photo.png");
  s.mark();
  auto opened = s.call("request_import", chosen_file("image", photo));
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value["status"], "imported");
  EXPECT_EQ(opened.value["workspace"]["file"]["name"], "photo.png");
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"workspace-changed", "answer"}));

  ASSERT_TRUE(s.call("generate_preview", {{"module", "image"}}).value["accepted"]);
  EXPECT_EQ(s.wait_event("job-finished")["preview"]["options"]["feature"], "upscale");
  s.wait_event("workspace-changed");

  s.mark();
  const Json finished = export_png("photo_up");
  const fs::path exported = finished["export"]["exportPath"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(exported));
  const auto order = s.since_mark();
  const auto at = [&](std::string_view name) { return std::ranges::find(order, name) - order.begin(); };
  EXPECT_LT(at("history-changed"), at("job-finished"));
  EXPECT_LT(at("job-finished"), at("workspace-changed"));

  auto listed = s.call("list_history", {{"module", "image"}});
  ASSERT_EQ(listed.value["entries"].size(), 1u);
  const std::string id = listed.value["entries"][0]["id"];

  // The export left nothing unsaved: the retry opens the original at once, beside its export.
  s.mark();
  auto retried = s.call("retry_history", {{"id", id}});
  ASSERT_TRUE(retried.ok) << retried.value;
  EXPECT_EQ(retried.value["status"], "imported");
  EXPECT_FALSE(retried.value["workspace"]["exportCompare"].is_null());
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"settings-changed", "workspace-changed", "answer"}));

  // A missing original is the history's error, and nothing is opened.
  fs::remove(photo);
  auto gone = s.call("retry_history", {{"id", id}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["code"], "E_CORRUPT_FILE");
}

TEST_F(ImageStudio, QuestionsAreAnsweredByIdOnceEach) {
  open_with_preview(png(s, "first.png"));
  const fs::path missing = s.root() / "not-there.png";

  // The chosen picture is not looked at before the answer: a missing file still gets its question.
  auto q1 = s.call("request_import", chosen_file("image", missing));
  auto q2 = s.call("request_import", chosen_file("image", png(s, "second.png")));
  ASSERT_EQ(q1.value["status"], "confirmationRequired");
  const Json& c2 = q2.value["confirmation"];
  EXPECT_EQ(c2["kind"], "replaceWithFile");
  EXPECT_EQ(c2["fileName"], "second.png");
  EXPECT_EQ(c2["message"], "Replace the current file with second.png? The preview will be discarded.");

  auto refused =
      s.call("resolve_import", {{"requestId", q1.value["confirmation"]["requestId"]}, {"replace", true}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "E_CORRUPT_FILE") << refused.value;

  // The other question is still answerable; once answered, its id is spent.
  auto kept = s.call("resolve_import", {{"requestId", c2["requestId"]}, {"replace", false}});
  EXPECT_EQ(kept.value["status"], "cancelled");
  EXPECT_EQ(kept.value["workspace"]["file"]["name"], "first.png");
  s.mark();
  auto again = s.call("resolve_import", {{"requestId", c2["requestId"]}, {"replace", true}});
  EXPECT_EQ(again.value["status"], "cancelled");
  EXPECT_EQ(again.value["workspace"]["file"]["name"], "first.png");
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"answer"}));
  EXPECT_TRUE(s.state().core->pending_imports.lock()->empty());

  // The picker with an unsaved preview asks to go home first.
  auto home_q = s.call("request_import", {{"module", "image"}, {"origin", "workspacePicker"}});
  EXPECT_EQ(home_q.value["confirmation"]["kind"], "discardToHome");
  EXPECT_EQ(
      home_q.value["confirmation"]["message"],
      "Replace the current file? The preview will be discarded. You can then drop or import a new image.");
  auto home =
      s.call("resolve_import", {{"requestId", home_q.value["confirmation"]["requestId"]}, {"replace", true}});
  EXPECT_EQ(home.value["status"], "home");
  EXPECT_TRUE(home.value["workspace"]["file"].is_null());
  EXPECT_EQ(s.call("request_import", {{"module", "image"}, {"origin", "workspacePicker"}}).value["status"],
            "pickFile");
  EXPECT_EQ(s.call("request_import", {{"module", "image"}, {"origin", "chosenFile"}}).detail(),
            "missing path");
}

TEST_F(ImageStudio, WrongStudioAndUnknownExtensionsForTheAudioStudio) {
  auto image_for_audio = s.call("request_import", chosen_file("audio", png(s, "photo.jpg")));
  EXPECT_EQ(image_for_audio.detail(), "wrongStudio:image");
  auto video_for_audio =
      s.call("check_file", {{"module", "audio"}, {"path", (s.root() / "clip.MOV").string()}});
  EXPECT_EQ(video_for_audio.detail(), "wrongStudio:video");
  // An unknown extension goes to the studio's own import, which judges the content.
  auto unknown = s.call("request_import", chosen_file("audio", png(s, "notes.xyz")));
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.detail().rfind("wrongStudio", 0), 0u) << unknown.value;
  EXPECT_TRUE(s.state().core->audio.lock()->file == std::nullopt);
}

// A confirmed retry that replaced the file and then could not prepare the comparison: the page hears
// about the new file before the error, so it never shows the old one while the engine works on the new.
TEST_F(ImageStudio, FailedConfirmedRetryAnnouncesTheReplacedFileBeforeItsError) {
  ASSERT_EQ(s.call("request_import", chosen_file("image", png(s, "photo.png"))).value["status"], "imported");
  const Json finished = export_png("photo_up");
  test::write_file(fs::path(finished["export"]["exportPath"].get<std::string>()),
                   std::string_view("garbage"));
  open_with_preview(png(s, "other.png"));

  auto asked = s.call("retry_history", {{"id", finished["export"]["id"]}});
  ASSERT_EQ(asked.value["status"], "confirmationRequired") << asked.value;
  s.mark();
  auto failed =
      s.call("resolve_import", {{"requestId", asked.value["confirmation"]["requestId"]}, {"replace", true}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(s.state().core->image.lock()->file->source->name, "photo.png");
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"workspace-changed", "answer"}));
}

TEST_F(ImageStudio, FailedDirectRetryAnnouncesTheReplacedFileBeforeItsError) {
  const fs::path photo = png(s, "photo.png");
  ASSERT_EQ(s.call("request_import", chosen_file("image", photo)).value["status"], "imported");
  const Json finished = export_png("photo_up");
  test::write_file(fs::path(finished["export"]["exportPath"].get<std::string>()),
                   std::string_view("garbage"));
  ASSERT_EQ(s.call("request_import", chosen_file("image", png(s, "other.png"))).value["status"], "imported");

  s.mark();
  auto failed = s.call("retry_history", {{"id", finished["export"]["id"]}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(s.state().core->image.lock()->file->source->name, "photo.png");
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"settings-changed", "workspace-changed", "answer"}));
}

}  // namespace
}  // namespace corvel
