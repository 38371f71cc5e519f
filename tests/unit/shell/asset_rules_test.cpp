#include "corvel/shell/asset_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "corvel/shell/app_config.h"
#include "support/temp_dir.h"

namespace corvel::shell {
namespace {

namespace fs = std::filesystem;

TEST(ByteRanges, AnswerEachHeaderAsHttpSays) {
  struct Case {
    std::string_view header;
    uint64_t size;
    RangeAnswer answer;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, ByteRange{0, 99}},
      {"bytes=500-", 1000, ByteRange{500, 999}},
      {"bytes=900-5000", 1000, ByteRange{900, 999}},  // clipped to the file
      {"bytes=-100", 1000, ByteRange{900, 999}},      // the last 100 bytes
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {" bytes=0-0 ", 1000, ByteRange{0, 0}},
      {"bytes=1000-", 1000, Unsatisfiable{}},  // starts past the end
      {"bytes=0-", 0, Unsatisfiable{}},        // an empty file has no bytes to give
      {"bytes=-0", 1000, Unsatisfiable{}},
      {"bytes=0-1,5-9", 1000, WholeFile{}},  // several ranges: the whole file
      {"items=0-9", 1000, WholeFile{}},
      {"bytes=9-0", 1000, WholeFile{}},
      {"bytes=a-9", 1000, WholeFile{}},
      {"bytes=99999999999999999999999-", 1000, WholeFile{}},
      {"", 1000, WholeFile{}},
  };
  for (const auto& c : cases) {
    const RangeAnswer answer = parse_range(c.header, c.size);
    // index() compares which answer was chosen. Only ByteRange cases also compare the bounds.
    EXPECT_EQ(answer.index(), c.answer.index()) << c.header;
    if (const auto* range = std::get_if<ByteRange>(&c.answer)) {
      EXPECT_EQ(std::get<ByteRange>(answer), *range) << c.header;
    }
  }
  // Bounds are inclusive: 500-999 is 500 bytes of 1000.
  EXPECT_EQ(content_range(ByteRange{500, 999}, 1000), "bytes 500-999/1000");
}

TEST(InterfaceFiles, RequestPathsNameTableKeys) {
  EXPECT_EQ(app_file_key("/"), "/index.html");
  // The query and fragment are dropped, and a path without a leading slash gives no key.
  EXPECT_EQ(app_file_key("/assets/index-0BIA_cL1.js?v=2#x"), "/assets/index-0BIA_cL1.js");
  EXPECT_EQ(app_file_key("assets/x.js"), std::nullopt);
  // The extension is matched without regard to case. In the last check, a dot in a folder name is
  // not taken as an extension.
  EXPECT_EQ(media_type_for("/assets/index.JS"), "text/javascript");
  EXPECT_EQ(media_type_for("/a/geist.woff2"), "font/woff2");
  EXPECT_EQ(media_type_for("/clip.mp4"), "video/mp4");
  EXPECT_EQ(media_type_for("/folder.d/noextension"), "application/octet-stream");
}

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp-other and Pictures lie outside both asset folders. link-out.mp4 sits inside cache/temp
    // but points into Pictures.
    fs::create_directories(root_ / "cache" / "temp" / "job");
    fs::create_directories(root_ / "data" / "history" / "thumbs");
    fs::create_directories(root_ / "cache" / "temp-other");
    fs::create_directories(root_ / "Pictures");
    for (const auto* name : {"cache/temp/job/display.png", "data/history/thumbs/t.webp",
                             "cache/temp-other/x.png", "Pictures/holiday.mp4", "Pictures/other.mp4"})
      test::write_file(root_ / name, "bytes");
    fs::create_symlink(root_ / "Pictures" / "holiday.mp4", root_ / "cache" / "temp" / "link-out.mp4");
  }

  app::AssetScope scope() const {
    return app::AssetScope(fixed_asset_folders(root_ / "cache" / "temp", root_ / "data"));
  }

  test::TempDir dir_;
  // Canonical, so paths compare equal to resolve()'s results even if the temp folder sits behind a
  // symlink. dir_ is declared first, so it exists before this runs.
  fs::path root_ = fs::canonical(dir_.path());
};

TEST_F(AssetScopeTest, PageAddressesNameTheirFileWhateverItsName) {
  const app::AssetScope assets = scope();
  // Spaces, non-ASCII, %, #, ?, a newline, quotes and an escaped "../" must all survive encoding.
  // The last name must resolve to a file literally named that.
  for (const std::string_view name : {"a.png", "My Pictures été 100%.jpg", "#hash?.wav", "b\nc.mp4",
                                      "'quote'(1)~*!.webp", "%2F..%2F..%2Fx.png"}) {
    const fs::path path = root_ / "cache/temp/job" / name;
    test::write_file(path, "bytes");
    const std::string uri = asset_uri_for_path(path);
    EXPECT_TRUE(uri.starts_with("asset://localhost/")) << uri;
    EXPECT_EQ(asset_request_path(uri + "?t=1#f"), asset_request_path(uri))
        << "a query is not part of the path";
    EXPECT_EQ(assets.resolve(*asset_request_path(uri)), path) << uri;
  }
  // Addresses of another host or scheme name nothing; malformed escapes, NUL bytes and relative or
  // outside paths are refused by the scope.
  for (const std::string_view uri :
       {"asset://evil/%2Fetc%2Fpasswd", "file:///etc/passwd", "corvel://localhost/%2Fetc"})
    EXPECT_EQ(asset_request_path(uri), std::nullopt) << uri;
  const std::string inside = asset_uri_for_path(root_ / "cache/temp/job/a.png");
  // An empty path, a relative path, a cut-off escape, bad hex, an escaped NUL and a file in
  // Pictures each give 403.
  for (const std::string& uri :
       {std::string("asset://localhost/"), std::string("asset://localhost/relative%2Fa.png"), inside + "%2",
        inside + "%zz", inside + "%00", asset_uri_for_path(root_ / "Pictures/holiday.mp4")})
    EXPECT_EQ(answer_file_request(assets, asset_request_path(uri), nullptr).status, 403) << uri;
}

TEST_F(AssetScopeTest, FileRequestsAreAnsweredWithoutWaitingOnPipes) {
  const app::AssetScope assets = scope();
  test::write_file(root_ / "cache/temp/job/clip.mp4", std::string(1000, 'v'));
  // Opening a FIFO for reading blocks until a writer appears.
  ASSERT_EQ(::mkfifo((root_ / "cache/temp/job/pipe.mp4").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    const char* range;
    int status;
    uint64_t offset;
    uint64_t length;
    std::string_view content_range;
  };
  const Case cases[] = {
      {root_ / "cache/temp/job/clip.mp4", nullptr, 200, 0, 1000, ""},
      {root_ / "cache/temp/job/clip.mp4", "bytes=100-", 206, 100, 900, "bytes 100-999/1000"},
      {root_ / "cache/temp/job/clip.mp4", "bytes=1000-", 416, 0, 0, "bytes */1000"},
      {root_ / "cache/temp/job/pipe.mp4", nullptr, 403, 0, 0, ""},  // a pipe would block the window
      {root_ / "cache/temp/job", nullptr, 403, 0, 0, ""},
      {root_ / "Pictures/holiday.mp4", nullptr, 403, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string uri = asset_uri_for_path(c.path);
    const FileAnswer answer = answer_file_request(assets, asset_request_path(uri), c.range);
    EXPECT_EQ(answer.status, c.status) << c.path;
    // A descriptor is open only for 200 and 206.
    EXPECT_EQ(static_cast<bool>(answer.fd), c.status == 200 || c.status == 206) << c.path;
    EXPECT_EQ(answer.offset, c.offset) << c.path;
    EXPECT_EQ(answer.length, c.length) << c.path;
    EXPECT_EQ(answer.content_range, c.content_range) << c.path;
  }
  // A missing request path is refused as well.
  EXPECT_EQ(answer_file_request(assets, std::nullopt, nullptr).status, 403);
}

TEST(ContentSecurityPolicy, DirectivesInTheirFixedOrder) {
  EXPECT_EQ(content_security_policy(kAssetHttpOrigin),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: http://asset.localhost data: blob:; "
            "media-src 'self' asset: http://asset.localhost blob:; connect-src ipc: http://ipc.localhost; "
            "object-src 'none'; base-uri 'self'");
  const AppConfig config = app_config(false);
  EXPECT_EQ(config.start_url, "corvel://localhost/index.html");
  EXPECT_EQ(config.window.min_width, 1100);
  EXPECT_EQ(config.window.min_height, 700);
}

}  // namespace
}  // namespace corvel::shell
