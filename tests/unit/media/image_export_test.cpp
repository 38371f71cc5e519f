/*
 * Tests how export names are chosen and how a finished export is published under them.
 * reserve_export_paths picks a free final name and its partial name in the chosen folder, and
 * next_available_final_path gives the next numbered candidate. commit_export_partial publishes the
 * partial file under the final name without replacing a file already there, and updates the name
 * through its reference argument if the name was taken meanwhile. map_commit_io turns system
 * errors into ErrorCodes, and FsFaults installed through file_io::ScopedOps injects link, unlink
 * and rename errors and counts renames.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "corvel/export_names.h"
#include "corvel/image.h"
#include "support/fs_faults.h"
#include "support/image_files.h"

namespace corvel::image {
namespace {

using namespace corvel::options;
using test::Bytes;
using test::FsFaults;
using test::TempDir;

void touch(const std::filesystem::path& path, std::string_view content = "x") {
  // Creates or replaces the file with the given content, a single x by default.
  test::write_file(path, Bytes(content.begin(), content.end()));
}

std::string text_of(const std::filesystem::path& path) {
  const Bytes b = test::read_file<Bytes>(path);
  return {b.begin(), b.end()};
}

TEST(ExportNames, DefaultNamesOfAllStudios) {
  struct Case {
    FeatureOptions options;
    std::string image, audio;
  };
  const std::vector<Case> cases = {
      {Upscale{Scale::Two}, "cat_upscale-2x", "cat_export"},
      {Upscale{Scale::Four}, "cat_upscale-4x", "cat_export"},
      {Denoise{Strength::Light}, "cat_denoise-light", "cat_denoise-light"},
      {Denoise{Strength::Medium}, "cat_denoise-medium", "cat_denoise-medium"},
      {Denoise{Strength::Full}, "cat_denoise", "cat_denoise"},
      {Sharpen{Strength::Light}, "cat_sharpen-light", "cat_export"},
      {Sharpen{Strength::Full}, "cat_sharpen", "cat_export"},
      {Deblur{Strength::Medium}, "cat_deblur-medium", "cat_export"},
      {Deblur{Strength::Full}, "cat_deblur", "cat_export"},
      {Trim{}, "cat_trim", "cat_trim"},
      {Dereverb{}, "cat_echo-removed", "cat_echo-removed"},
      {Vocals{VocalsExport::Music}, "cat_no-vocals", "cat_no-vocals"},
      {Vocals{VocalsExport::Vocals}, "cat_vocals", "cat_vocals"},
  };
  // Full strength adds no strength word; upscale, sharpen and deblur have no audio name of their
  // own and give cat_export there.
  for (const Case& c : cases) {
    EXPECT_EQ(default_export_name("cat", c.options), c.image) << c.options.debug();
    EXPECT_EQ(audio::default_export_name("cat", c.options), c.audio) << c.options.debug();
  }
}

TEST(ExportNames, PartialPath) {
  EXPECT_EQ(export_partial_path("/out/clip.mp4"), std::filesystem::path("/out/clip.mp4.partial"));
  // Without a usable file name, as with a bare folder or a name holding the byte 0xFF, the partial
  // falls back to export.bin.partial in the same folder.
  EXPECT_EQ(export_partial_path("/out/"), std::filesystem::path("/out/export.bin.partial"));
  EXPECT_EQ(export_partial_path("/out/\xff.png"), std::filesystem::path("/out/export.bin.partial"));
}

TEST(ExportNames, ReservationSkipsTakenNamesAndTheirPartials) {
  TempDir dir;
  auto r = reserve_export_paths(dir.path(), "photo_upscale-2x", "png");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->final_path, dir / "photo_upscale-2x.png");
  EXPECT_EQ(r->partial_path, dir / "photo_upscale-2x.png.partial");

  touch(dir / "photo.png");
  r = reserve_export_paths(dir.path(), "photo", "png");
  ASSERT_TRUE(r);
  // A taken name moves on to the _2 suffix before the extension.
  EXPECT_EQ(r->final_path, dir / "photo_2.png");
  // A partial file left by an interrupted export also takes its name.
  touch(dir / "photo_2.png.partial");
  r = reserve_export_paths(dir.path(), "photo", "png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_path, dir / "photo_3.png");
  EXPECT_EQ(r->partial_path, dir / "photo_3.png.partial");

  // The stem is used as it is: a number already in it gets a further suffix.
  touch(dir / "IMG_0042.jpg");
  r = reserve_export_paths(dir.path(), "IMG_0042", "jpg");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_path, dir / "IMG_0042_2.jpg");
}

// The name comes from the export dialog; it must stay one file name inside the chosen folder.
TEST(ExportNames, NamesThatAreNotOneFileNameAreRefused) {
  TempDir dir;
  // Empty and dot names, any slash or backslash, an absolute path and an embedded NUL are each
  // refused as WriteDenied.
  for (const std::string_view name :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("../x"),
        std::string_view("a/b"), std::string_view("a\\b"), std::string_view("/etc/passwd"),
        std::string_view("..\\x"), std::string_view("a\0b", 3)}) {
    const auto r = reserve_export_paths(dir.path(), name, "png");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, ErrorCode::WriteDenied) << name;
  }
  // Leading, trailing or repeated dots, spaces and a second extension are ordinary names and stay
  // inside the folder.
  for (const std::string_view name : {"...", ".hidden", "a b", "photo.mp4", "x.."}) {
    const auto r = reserve_export_paths(dir.path(), name, "png");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->final_path.parent_path(), dir.path()) << name;
  }
}

TEST(ExportNames, NextCandidateTable) {
  TempDir dir;
  struct Case {
    std::string taken, next;
  };
  // A trailing _N, with N decimal and an optional +, becomes N + 1 without leading zeros, but at
  // least 2 and at most 9999: IMG_0042 gives IMG_43, take_0 gives take_2, x_10000 gives x_9999.
  // Any other suffix gets _2 appended, and a name without extension gets .bin.
  const std::vector<Case> cases = {
      {"IMG_0042.jpg", "IMG_43.jpg"},
      {"clip_7.mp4", "clip_8.mp4"},
      {"take_0.wav", "take_2.wav"},
      {"a_b.png", "a_b_2.png"},
      {"photo.png", "photo_2.png"},
      {"x_+5.png", "x_6.png"},
      {"x_-1.png", "x_-1_2.png"},
      {"x_+.png", "x_+_2.png"},
      {"x_.png", "x__2.png"},
      {"x_1e3.png", "x_1e3_2.png"},
      {"x_9998.png", "x_9999.png"},
      {"x_9999.png", "x_9999.png"},
      {"x_10000.png", "x_9999.png"},
      // The largest 32-bit number: its successor is counted in 64 bits, not wrapped to 0.
      {"x_4294967295.png", "x_9999.png"},
      // One past it is not a number at all.
      {"x_4294967296.png", "x_4294967296_2.png"},
      {"photo", "photo_2.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_available_final_path(dir / c.taken), dir / c.next) << c.taken;
  }
  // Names that exist are passed over; only the final name is probed.
  touch(dir / "IMG_43.jpg");
  touch(dir / "IMG_44.jpg.partial");
  EXPECT_EQ(next_available_final_path(dir / "IMG_0042.jpg"), dir / "IMG_44.jpg");
}

TEST(ExportPublication, NameTakenBeforePublicationMovesOn) {
  TempDir dir;
  auto paths = reserve_export_paths(dir.path(), "photo", "png");
  ASSERT_TRUE(paths);
  touch(paths->partial_path, "new export");
  // The name is taken after reservation, so commit has to choose the next name and report it
  // through final_path.
  touch(dir / "photo.png", "someone else's");
  ASSERT_TRUE(commit_export_partial(paths->partial_path, paths->final_path));
  EXPECT_EQ(paths->final_path, dir / "photo_2.png");
  EXPECT_EQ(text_of(dir / "photo_2.png"), "new export");
  EXPECT_EQ(text_of(dir / "photo.png"), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(paths->partial_path));
}

TEST(ExportPublication, EveryNameTakenFailsWithoutOverwriting) {
  TempDir dir;
  touch(dir / "photo.png", "first");
  // Fills photo_2 to photo_9999, so the cap leaves no free name.
  for (int n = 2; n <= 9999; ++n) touch(dir / ("photo_" + std::to_string(n) + ".png"), std::to_string(n));
  auto paths = reserve_export_paths(dir.path(), "photo", "png");
  ASSERT_TRUE(paths);
  // With every candidate taken, reservation still returns the capped name photo_9999, so the clash
  // only shows at commit.
  EXPECT_EQ(paths->final_path, dir / "photo_9999.png");
  touch(paths->partial_path, "new export");
  const auto r = commit_export_partial(paths->partial_path, paths->final_path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::EncodeFailed);
  EXPECT_EQ(text_of(dir / "photo_9999.png"), "9999");
  EXPECT_EQ(text_of(dir / "photo.png"), "first");
  EXPECT_EQ(text_of(paths->partial_path), "new export");  // left for the caller's clean-up
}

TEST(ExportPublication, LinkAndRemovalErrorsAreMapped) {
  struct Case {
    const char* what;
    int link_error, unlink_error;
    ErrorCode code;
    bool published;
  };
  // Publication links the partial to the final name and then removes the partial: a link error
  // publishes nothing, a removal error leaves both files, and neither kind leads to a rename.
  // ENOSPC is DiskFull, EACCES is WriteDenied, and EXDEV and EDQUOT are plain EncodeFailed.
  for (const Case& c : {Case{"link: no space", ENOSPC, 0, ErrorCode::DiskFull, false},
                        Case{"link: permission", EACCES, 0, ErrorCode::WriteDenied, false},
                        Case{"link: other volume", EXDEV, 0, ErrorCode::EncodeFailed, false},
                        Case{"link: quota", EDQUOT, 0, ErrorCode::EncodeFailed, false},
                        Case{"removal: no space", 0, ENOSPC, ErrorCode::DiskFull, true},
                        Case{"removal: permission", 0, EACCES, ErrorCode::WriteDenied, true}}) {
    TempDir dir;
    std::filesystem::path final_path = dir / "out.png";
    const auto partial = export_partial_path(final_path);
    touch(partial, "data");
    FsFaults faults;
    faults.link_error = c.link_error;
    faults.unlink_error = c.unlink_error;
    file_io::ScopedOps scope(faults);
    const auto r = commit_export_partial(partial, final_path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(std::filesystem::exists(dir / "out.png"), c.published) << c.what;
    EXPECT_TRUE(std::filesystem::exists(partial)) << c.what;
    EXPECT_EQ(faults.renames, 0) << c.what;
  }
}

// FAT and exFAT drives have no hard links: publication falls back to a rename that refuses to
// replace an existing file.
TEST(ExportPublication, VolumesWithoutHardLinksPublishByRename) {
  // EPERM and EOPNOTSUPP from link count as a volume without hard links, so exactly one rename
  // publishes the file.
  for (const int error : {EPERM, EOPNOTSUPP}) {
    TempDir dir;
    std::filesystem::path final_path = dir / "out.png";
    const auto partial = export_partial_path(final_path);
    touch(partial, "data");
    FsFaults faults;
    faults.link_error = error;
    file_io::ScopedOps scope(faults);
    ASSERT_TRUE(commit_export_partial(partial, final_path)) << error;
    EXPECT_EQ(final_path, dir / "out.png");
    EXPECT_EQ(text_of(final_path), "data");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(faults.renames, 1);
  }
  // The name appears between the check and the rename: the rename refuses, the next name is used.
  TempDir dir;
  std::filesystem::path final_path = dir / "out.png";
  const auto partial = export_partial_path(final_path);
  touch(partial, "data");
  FsFaults faults;
  faults.link_error = EPERM;
  // Runs just before the link attempt and creates the target, so the rename that follows finds the
  // name taken.
  faults.before_link = [&](const std::string& target) {
    if (target == (dir / "out.png").string()) touch(target, "theirs");
  };
  file_io::ScopedOps scope(faults);
  ASSERT_TRUE(commit_export_partial(partial, final_path));
  EXPECT_EQ(final_path, dir / "out_2.png");
  EXPECT_EQ(text_of(dir / "out.png"), "theirs");
  EXPECT_EQ(text_of(dir / "out_2.png"), "data");
  // A protected folder refuses both the link and the rename.
  touch(partial, "again");
  faults.before_link = nullptr;
  faults.rename_error = EACCES;
  // Reset, since the previous commit changed the name to out_2.png.
  final_path = dir / "out.png";
  const auto denied = commit_export_partial(partial, final_path);
  ASSERT_FALSE(denied);
  // EPERM from link followed by EACCES from rename gives WriteDenied.
  EXPECT_EQ(denied.error().code, ErrorCode::WriteDenied);
}

TEST(ExportPublication, ErrorMappingTable) {
  struct Case {
    std::error_code error;
    ErrorCode code;
  };
  // Wraps a raw errno in the system category, as file system calls report it.
  const auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  for (const Case& c :
       {Case{sys(ENOSPC), ErrorCode::DiskFull}, Case{sys(EACCES), ErrorCode::WriteDenied},
        Case{sys(EPERM), ErrorCode::WriteDenied},
        Case{std::make_error_code(std::errc::permission_denied), ErrorCode::WriteDenied},
        Case{sys(EEXIST), ErrorCode::EncodeFailed}, Case{sys(EDQUOT), ErrorCode::EncodeFailed},
        Case{sys(EIO), ErrorCode::EncodeFailed}, Case{sys(EXDEV), ErrorCode::EncodeFailed}}) {
    // EPERM counts as denied like EACCES; EEXIST, EDQUOT, EIO and EXDEV are plain EncodeFailed,
    // and in each case the message is the code's default one.
    const AppError e = map_commit_io(c.error);
    EXPECT_EQ(e.code, c.code) << c.error.message();
    EXPECT_EQ(e.message, AppError::make(c.code).message);
  }
}

// Several exports finishing at once under one reserved name end in as many different files.
TEST(ExportConcurrency, SimultaneousPublicationsNeverShareAName) {
  TempDir dir;
  constexpr int kExports = 8;
  std::vector<std::filesystem::path> published(kExports);
  std::vector<std::thread> threads;
  for (int i = 0; i < kExports; ++i) {
    const auto partial = dir / ("job" + std::to_string(i) + ".partial");
    touch(partial, "export " + std::to_string(i));
    // Each thread starts from the same final name and commits its own partial; a failed commit
    // leaves its slot empty, which the check below catches.
    threads.emplace_back([&, i, partial] {
      std::filesystem::path final_path = dir / "photo.png";
      if (commit_export_partial(partial, final_path)) published[i] = final_path;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::filesystem::path> names;
  for (int i = 0; i < kExports; ++i) {
    ASSERT_FALSE(published[i].empty()) << i;
    EXPECT_EQ(text_of(published[i]), "export " + std::to_string(i));
    names.insert(published[i]);
  }
  // Eight distinct names, each holding the content its own thread wrote.
  EXPECT_EQ(names.size(), size_t{kExports});
}

}  // namespace
}  // namespace corvel::image
