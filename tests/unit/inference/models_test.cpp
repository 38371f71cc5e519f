// The built-in manifest, stand-in manifests given from outside, the download-size text and the rule that
// decides whether a model that did not load is deleted.
#include "corvel/models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/hostile_input.h"
#include "support/inference_support.h"

namespace corvel::models {
namespace {

namespace fs = std::filesystem;

// Truncates any earlier file at the path and writes exactly length bytes of 'x', so tests can set
// a file to a precise size, as when small.onnx is rewritten at 99, 101 and then 100 bytes.
void write_file(const fs::path& path, size_t length) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(length, 'x');
}

ManifestEntry stand_in(std::string id, std::string file, uint64_t size) {
  ManifestEntry e;
  e.id = std::move(id);
  e.name = "Stand-in";
  e.features = {"image.upscale"};
  e.file = std::move(file);
  e.sha256 = std::string(64, 'a');
  e.size = size;
  e.url = "https://models.test/" + e.sha256 + "/" + e.file;
  e.scale = 2;
  e.license = "MIT";
  return e;
}

// Entries are compared by index, so both content and order are checked; the size column goes
// through download_size_text, so a change in rounding also shows up here.
TEST(BundledManifest, ListsTheEightModelsInOrderWithTheirDownloadSizes) {
  const Manifest manifest = Manifest::bundled();
  struct Expected {
    const char* id;
    const char* size_text;
    uint32_t scale;
    std::optional<uint32_t> tile;
    bool dynamic;
  };
  // Rows with std::nullopt have no tile of their own, yet tile_size still reports 512 for them, as
  // the UnknownIds test checks for upscale-video.
  const Expected expected[] = {
      {"upscale-photo-2x", "838 KB", 2, 512, false},
      {"upscale-photo-4x", "869 KB", 4, 512, false},
      {"upscale-video", "4.9 MB", 2, std::nullopt, true},
      {"denoise", "1.7 MB", 1, 512, false},
      {"deblur", "35 MB", 1, 512, false},
      {"denoise-audio", "8.6 MB", 1, std::nullopt, false},
      {"dereverb-audio", "503 MB", 1, std::nullopt, false},
      {"vocals-audio", "88 MB", 1, std::nullopt, false},
  };
  // ASSERT stops the test before the loop reads past the end of expected if the counts differ.
  ASSERT_EQ(manifest.models.size(), std::size(expected));
  for (size_t i = 0; i < manifest.models.size(); ++i) {
    const ManifestEntry& e = manifest.models[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(e.id, expected[i].id);
    EXPECT_EQ(download_size_text(e.size), expected[i].size_text);
    EXPECT_EQ(e.scale, expected[i].scale);
    EXPECT_EQ(e.tile, expected[i].tile);
    EXPECT_EQ(e.dynamic, expected[i].dynamic);
    EXPECT_EQ(e.sha256.size(), 64u);
    // npos means every character is a lowercase hex digit, so an uppercase digest would fail.
    EXPECT_EQ(e.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Every bundled url must be exactly base/sha256/file, the same shape stand_in builds on its
    // own base.
    EXPECT_EQ(e.url, std::string(default_models_base()) + "/" + e.sha256 + "/" + e.file);
  }
  // In the parsed string the escape yields the multiplication sign itself; the manifest text keeps
  // it as a JSON escape, which the next test checks.
  EXPECT_EQ(manifest.models[0].name, "Photo Upscale 2\u00d7");
  EXPECT_EQ(manifest.models[3].features,
            (std::vector<std::string>{"image.denoise", "image.sharpen", "video.denoise"}));
  EXPECT_TRUE(default_models_base().starts_with("https://"));
}

TEST(BundledManifest, TextIsInItsCanonicalPrettyForm) {
  // Two-space indentation, keys in field order, the multiplication sign escaped, a final newline.
  const std::string_view text = bundled_text();
  // Serialising the bundled manifest must reproduce the embedded text byte for byte, so to_text
  // and the text must agree on indentation, key order and escapes.
  EXPECT_EQ(Manifest::bundled().to_text(), text);
  EXPECT_NE(text.find("\"Photo Upscale 2\\u00d7\""), std::string_view::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(ManifestReading, AcceptsUnknownKeysAndRefusesMissingOrRepeatedOnes) {
  Manifest one;
  one.models.push_back(stand_in("m", "m.onnx", 10));
  const std::string good = one.to_text();
  ASSERT_EQ(Manifest::parse(good), one);

  // Replaces only the first match of from; if from were absent, find would return npos and replace
  // would throw.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return Manifest::parse(text);
  };
  // An unknown key is skipped even when its value holds a nested array and object, and the result
  // still equals one.
  EXPECT_EQ(edited("\"scale\"", "\"extra\": [1, {}],\n      \"scale\""), one);
  EXPECT_FALSE(edited("\"sha256\"", "\"sha\"").has_value());
  // A repeated key is refused even when both values are the same.
  EXPECT_FALSE(edited("\"scale\": 2", "\"scale\": 2,\n      \"scale\": 2").has_value());
  EXPECT_FALSE(edited("\"size\": 10", "\"size\": -10").has_value());
  EXPECT_FALSE(edited("\"size\": 10", "\"size\": 10.5").has_value());
  // 4294967296 is 2^32, one past the largest uint32_t, so scale must fit in 32 bits.
  EXPECT_FALSE(edited("\"scale\": 2", "\"scale\": 4294967296").has_value());
  // An optional key given as null is refused rather than read as absent.
  EXPECT_FALSE(edited("\"license\": \"MIT\"", "\"license\": \"MIT\",\n      \"dynamic\": null").has_value());
  EXPECT_EQ(edited("\"license\": \"MIT\"", "\"license\": \"MIT\",\n      \"tile\": 256")->models[0].tile,
            256u);
  // The top level must be an object with exactly one models key; an empty models array is valid.
  EXPECT_FALSE(Manifest::parse("{\"models\": [], \"models\": []}").has_value());
  EXPECT_FALSE(Manifest::parse("{}").has_value());
  EXPECT_FALSE(Manifest::parse("[]").has_value());
  EXPECT_TRUE(Manifest::parse("{\"models\": []}").has_value());
  // Bytes before the opening brace make the whole text invalid.
  EXPECT_FALSE(Manifest::parse("\xEF\xBB\xBF{\"models\": []}").has_value());
}

// A manifest nested 100,000 levels deep used to overflow the stack; it is refused as damaged.
TEST(ManifestParse, DeepNestingIsRefusedNotACrash) {
  const auto deep = Manifest::parse("{\"models\": [], \"x\": " + test::nested_arrays(100'000) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "the manifest is nested too deeply");
  // Sixty-three levels of arrays under an unknown key still parse, so the depth limit is above
  // that.
  EXPECT_TRUE(Manifest::parse("{\"models\": [], \"x\": " + test::nested_arrays(63) + "}").has_value());
}

// Worked cases: 1,500 B is 1.5 KB and 2,500 B is 2.5 KB, and both go to 2. 999,999 B rounds to
// 1000 KB and stays in KB. Up to 10 MB one decimal is shown, so 9,999,999 B gives "10.0 MB". The
// largest uint64_t is about 18,446,744,073.7 GB, which rounds up.
TEST(DownloadSizeText, RoundsPerUnitWithoutCarryingIntoTheNextUnit) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1'000, "1 KB"},
      {1'500, "2 KB"},  // an exact tie goes to the even digit
      {2'500, "2 KB"},
      {838'263, "838 KB"},
      {999'999, "1000 KB"},
      {1'000'000, "1.0 MB"},
      {1'250'000, "1.2 MB"},
      {9'999'999, "10.0 MB"},
      {10'000'000, "10 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1 GB"},
      {18'446'744'073'709'551'615ull, "18446744074 GB"},
  };
  // Streaming bytes prints the input that failed.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(download_size_text(bytes), text) << bytes;
}

// Only the final file name counts, and its size must equal the entry's size exactly.
TEST(ModelFiles, CountAsDownloadedOnlyAtTheirExactSize) {
  test::TempDir dir;
  Manifest manifest;
  manifest.models.push_back(stand_in("upscale-photo-2x", "photo.onnx", 838'263));
  manifest.models.push_back(stand_in("small", "small.onnx", 100));

  EXPECT_FALSE(manifest.is_downloaded(dir.path(), "small"));
  write_file(dir.path() / "small.onnx.part", 100);  // a finished partial download is not the model
  EXPECT_FALSE(manifest.is_downloaded(dir.path(), "small"));

  // Sizes one byte under and one byte over are both refused.
  for (size_t length : {99u, 101u}) {
    write_file(dir.path() / "small.onnx", length);
    EXPECT_FALSE(manifest.is_downloaded(dir.path(), "small")) << length;
  }
  write_file(dir.path() / "small.onnx", 100);
  EXPECT_TRUE(manifest.is_downloaded(dir.path(), "small"));
  // On success require_downloaded gives the model's full path.
  EXPECT_EQ(manifest.require_downloaded(dir.path(), "small"), dir.path() / "small.onnx");

  // A link to a file of the right size counts (links are followed).
  fs::create_symlink(dir.path() / "small.onnx", dir.path() / "photo-target");
  // A copy keeps manifest unchanged, so its photo.onnx entry is still missing below.
  Manifest linked = manifest;
  linked.models[0].file = "photo-target";
  linked.models[0].size = 100;
  EXPECT_TRUE(linked.is_downloaded(dir.path(), "upscale-photo-2x"));

  const auto missing = manifest.require_downloaded(dir.path(), "upscale-photo-2x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::ModelMissing);
  // The message embeds download_size_text of the entry's size: 838,263 bytes gives "838 KB".
  EXPECT_EQ(missing.error().message, "This feature needs a one-time download (838 KB).");
  EXPECT_EQ(missing.error().action, "Download model");
  EXPECT_EQ(missing.error().detail, std::nullopt);
}

TEST(ModelFiles, UnknownIdsAreNotDownloadedAndTakeTheDefaultTile) {
  test::TempDir dir;
  const Manifest manifest = Manifest::bundled();
  // An unknown id is simply not downloaded; is_downloaded reports no error.
  EXPECT_FALSE(manifest.is_downloaded(dir.path(), "no-such-model"));
  const auto unknown = manifest.require_downloaded(dir.path(), "no-such-model");
  ASSERT_FALSE(unknown.has_value());
  // Unknown ids give Internal with a detail, unlike a missing file, which gives ModelMissing with
  // no detail.
  EXPECT_EQ(unknown.error().code, ErrorCode::Internal);
  EXPECT_EQ(unknown.error().detail, "unknown model id");
  EXPECT_EQ(manifest.tile_size("no-such-model"), 512u);
  EXPECT_EQ(manifest.tile_size("upscale-video"), 512u);  // a whole-frame model has no tile

  Manifest custom;
  custom.models.push_back(stand_in("tiny", "tiny.onnx", 1));
  custom.models[0].tile = 128;
  // An entry's own tile overrides the 512 default.
  EXPECT_EQ(custom.tile_size("tiny"), 128u);
}

struct LoadCase {
  const char* name;
  OrtErrorCode code;
  std::string text;  // "<path>" stands for the model's path
  ErrorCode expected;
  // Whether the model file is expected to be gone after mapping.
  bool deleted;
};

// The same runtime code can go either way: ORT_INVALID_GRAPH is damage for a type error but not
// for a missing operator. Memory spellings ("out of memory", "OUT_OF_MEMORY", "OOM") give
// GpuMemory and keep the file even with ORT_INVALID_PROTOBUF.
TEST(LoadErrorMapping, DeletesOnlyFilesTheRuntimeFoundDamaged) {
  const LoadCase cases[] = {
      {"damaged file", ORT_INVALID_PROTOBUF, "Load model from <path> failed:Protobuf parsing failed.",
       ErrorCode::ModelCorrupt, true},
      {"damaged bytes in memory", ORT_INVALID_PROTOBUF,
       "Failed to load model because protobuf parsing failed.", ErrorCode::ModelCorrupt, true},
      {"broken graph", ORT_INVALID_ARGUMENT,
       "Load model from <path> failed:Invalid model. Node input 'x' is not a graph input.",
       ErrorCode::ModelCorrupt, true},
      {"invalid graph", ORT_INVALID_GRAPH,
       "Load model from <path> failed:This is an invalid model. Type Error", ErrorCode::ModelCorrupt, true},
      {"model without a graph", ORT_FAIL, "Load model from <path> failed:No graph was found in the protobuf.",
       ErrorCode::ModelCorrupt, true},
      {"missing file", ORT_NO_SUCHFILE,
       "Load model from <path> failed:Load model <path> failed. File doesn't exist",
       ErrorCode::InferenceFailed, false},
      {"operator the runtime lacks", ORT_INVALID_GRAPH,
       "Load model from <path> failed:This is an invalid model. In Node, (\"\", FancyOp) , Error No Op "
       "registered "
       "for FancyOp with domain_version of 17",
       ErrorCode::InferenceFailed, false},
      {"newer opset", ORT_FAIL,
       "Load model from <path> failed:ONNX Runtime only *guarantees* support for models stamped with "
       "official "
       "released onnx opset versions.",
       ErrorCode::InferenceFailed, false},
      {"allocation failure", ORT_FAIL, "Load model from <path> failed: std::bad_alloc",
       ErrorCode::InferenceFailed, false},
      {"out of memory", ORT_FAIL, "Load model from <path> failed: out of memory", ErrorCode::GpuMemory,
       false},
      {"memory and protobuf", ORT_INVALID_PROTOBUF, "Protobuf parsing failed: OUT_OF_MEMORY",
       ErrorCode::GpuMemory, false},
      {"capital OOM", ORT_FAIL, "allocator OOM", ErrorCode::GpuMemory, false},
      // Loads and runs judge memory by the same exact spellings.
      {"Out Of Memory in other capitals", ORT_FAIL, "Out Of Memory", ErrorCode::InferenceFailed, false},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so a deletion in one case cannot affect the next.
    test::TempDir dir;
    const fs::path model = dir.path() / "model.onnx";
    write_file(model, 10);
    std::string text = c.text;
    // Replaces every "<path>" placeholder; 6 is its length.
    for (size_t at; (at = text.find("<path>")) != std::string::npos;) text.replace(at, 6, model.string());
    // Gets the runtime's code and text plus the path to delete when the file is judged damaged.
    const AppError error = map_load_error({c.code, text}, model);
    EXPECT_EQ(error.code, c.expected);
    // None of these cases sets a detail.
    EXPECT_EQ(error.detail, std::nullopt);
    EXPECT_EQ(fs::exists(model), !c.deleted);
  }
}

TEST(LoadErrorMapping, ARefusedSessionOptionNeverDeletesTheModel) {
  test::TempDir dir;
  const fs::path model = dir.path() / "model.onnx";
  write_file(model, 10);
  // With the third field false, this ORT_INVALID_ARGUMENT maps to InferenceFailed and the file is
  // kept.
  const AppError error =
      map_load_error({ORT_INVALID_ARGUMENT, "Invalid free dimension override", false}, model);
  EXPECT_EQ(error.code, ErrorCode::InferenceFailed);
  EXPECT_TRUE(fs::exists(model));
  // Memory text still maps to GpuMemory when that third field is false.
  EXPECT_EQ(map_load_error({ORT_FAIL, "out of memory", false}, model).code, ErrorCode::GpuMemory);
}

TEST(LoadErrorMapping, TheModelPathNeverDecidesTheOutcome) {
  test::TempDir dir;
  // Folder names that hold the words the rule looks for.
  const fs::path folder = dir.path() / "ROOM-OOM" / "Invalid" / "Load model";
  fs::create_directories(folder);
  const fs::path model = folder / "out of memory.onnx";
  write_file(model, 10);

  const AppError missing =
      map_load_error({ORT_FAIL, "Load model from " + model.string() + " failed: bad allocation"}, model);
  EXPECT_EQ(missing.code, ErrorCode::InferenceFailed);
  EXPECT_TRUE(fs::exists(model));

  const AppError damaged = map_load_error(
      {ORT_INVALID_PROTOBUF, "Load model from " + model.string() + " failed:Protobuf parsing failed."},
      model);
  EXPECT_EQ(damaged.code, ErrorCode::ModelCorrupt);
  // A damaged file gets this message and the "Download again" action.
  EXPECT_EQ(damaged.message, "The AI model file was damaged and has been removed.");
  EXPECT_EQ(damaged.action, "Download again");
  EXPECT_FALSE(fs::exists(model));
}

}  // namespace
}  // namespace corvel::models
