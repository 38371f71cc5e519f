// Reading the request records the interface sends: what is accepted, what an absent optional value
// means, and the reader's refusals.
#include "corvel/app/requests.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvel::contract {
namespace {

// Reads the text as one record; the refusal, or none when it was accepted.
using Reader = std::function<std::optional<std::string>(const Json&)>;

// Wraps a record type's static `read` into a `Reader`, so that cases for different record types
// can share one table; `R::read` must return something that tests true on success and has
// `error()` holding the refusal text.
template <typename R>
Reader reader() {
  // The lambda captures nothing, so every `Reader` made for the same `R` behaves the same.
  return [](const Json& v) -> std::optional<std::string> {
    auto read = R::read(v);
    // Success becomes an empty optional and failure becomes the refusal text, so a case only has
    // to compare optionals.
    if (read) return std::nullopt;
    return read.error();
  };
}

// One table row: a label for failure messages, the reader to run, the JSON text, and the expected
// outcome.
struct ReadCase {
  std::string_view name;
  Reader read;
  std::string_view json;
  std::optional<std::string_view> refusal;  // a part of the refusal text; none: accepted
};

// A few rows mark boundaries. A null optional `path` reads as absent, but a null required `jobId`
// is refused as a missing field. Quality 256 and 65536 buckets are accepted, while 70000 and 65537
// are refused. The array form must have exactly as many elements as the record has fields, and
// keys the record does not know are ignored.
TEST(RequestRecords, ReaderAcceptsAndRefusesAsTheInterfaceExpects) {
  const std::vector<ReadCase> cases = {
      {"chosen file without a path",
       reader<ImportRequest>(),
       R"({"module":"image","origin":"chosenFile"})",
       {}},
      {"a null path is absent",
       reader<ImportRequest>(),
       R"({"module":"image","origin":"chosenFile","path":null})",
       {}},
      {"import without origin", reader<ImportRequest>(), R"({"module":"image","path":"/x"})",
       "missing field `origin`"},
      {"unknown studio", reader<ModuleRequest>(), R"({"module":"sound"})",
       "unknown variant `sound`, expected one of `image`, `video`, `audio`"},
      {"studio in capitals", reader<ModuleRequest>(), R"({"module":"Image"})", "unknown variant `Image`"},
      {"quality 256 reads",
       reader<ExportRequest>(),
       R"({"module":"image","format":"png","quality":256,"name":"a","folder":"/o","whiteBackground":false})",
       {}},
      {"quality beyond 16 bits", reader<ExportRequest>(),
       R"({"module":"image","format":"png","quality":70000,"name":"a","folder":"/o","whiteBackground":false})",
       "invalid value: integer `70000`, expected u16"},
      {"quality with a fraction", reader<ExportRequest>(),
       R"({"module":"image","format":"png","quality":90.5,"name":"a","folder":"/o","whiteBackground":false})",
       "invalid type: floating point `90.5`, expected u16"},
      {"unknown export format", reader<ExportRequest>(),
       R"({"module":"image","format":"gif","name":"a","folder":"/o","whiteBackground":false})",
       "expected one of `jpeg`, `png`, `webp`, `mp4`, `wav`, `flac`, `mp3`, `m4a`"},
      {"boolean as text", reader<ExportRequest>(),
       R"({"module":"image","format":"png","name":"a","folder":"/o","whiteBackground":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"required key holding null", reader<JobIdRequest>(), R"({"jobId":null})", "missing field `jobId`"},
      {"negative frame index", reader<FrameRequest>(), R"({"fileId":"v","frameIndex":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"whole seconds read as numbers",
       reader<AudioPeaksRequest>(),
       R"({"fileId":"a","lane":"source","startSec":3,"endSec":4.5,"buckets":100})",
       {}},
      {"most waveform buckets",
       reader<AudioPeaksRequest>(),
       R"({"fileId":"a","lane":"source","startSec":0,"endSec":1,"buckets":65536})",
       {}},
      {"waveform buckets past any interface's", reader<AudioPeaksRequest>(),
       R"({"fileId":"a","lane":"source","startSec":0,"endSec":1,"buckets":65537})",
       "invalid value: integer `65537`, expected u32 of at most 65536"},
      {"waveform buckets of the whole 32 bits", reader<AudioPeaksRequest>(),
       R"({"fileId":"a","lane":"source","startSec":0,"endSec":1,"buckets":4294967295})",
       "invalid value: integer `4294967295`"},
      {"array of module and path", reader<CheckFileRequest>(), R"(["image","/x.png"])", {}},
      {"array too short", reader<CheckFileRequest>(), R"(["image"])",
       "invalid length 1, expected struct CheckFileRequest with 2 elements"},
      {"array too long", reader<CheckFileRequest>(), R"(["image","/x.png","more"])", "invalid length 3"},
      {"array form of a quit", reader<QuitRequest>(), R"([true])", {}},
      {"a plain value", reader<QuitRequest>(), R"(true)",
       "invalid type: boolean `true`, expected struct QuitRequest"},
      {"extra keys are ignored", reader<JobIdRequest>(), R"({"jobId":"j","force":true})", {}},
      {"unknown model", reader<ModelRequest>(), R"({"modelId":"sharpen"})", "unknown variant `sharpen`"},
      {"unknown history target", reader<HistoryOpenRequest>(), R"({"id":"h","target":"trash"})",
       "expected one of `file`, `folder`"},
      {"feature choice inside a request", reader<SetFeatureRequest>(),
       R"({"module":"image","options":{"feature":"upscale","scale":3}})", "scale must be 2 or 4"},
  };
  // Each case is parsed and read on its own, so one row's result does not depend on the others.
  for (const auto& c : cases) {
    const auto refusal = c.read(Json::parse(c.json));
    if (!c.refusal) {
      // The streamed message is evaluated only when the expectation fails, which means `refusal`
      // holds a value, so dereferencing it here is sound.
      EXPECT_FALSE(refusal) << c.name << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << c.name;
      // Matching a substring lets a row give just the stable part of the refusal. For example,
      // "unknown variant `Image`" matches whatever list of expected variants follows it.
      EXPECT_NE(refusal->find(*c.refusal), std::string::npos) << c.name << ": " << *refusal;
    }
  }
}

TEST(RequestRecords, AbsentOptionalValuesReadAsAbsent) {
  // The object form with an explicit null `path` still fills in `module` (here `Video`) and leaves
  // `path` empty.
  auto import = ImportRequest::read(Json::parse(R"({"module":"video","origin":"chosenFile","path":null})"));
  ASSERT_TRUE(import);
  EXPECT_EQ(import->module, Module::Video);
  EXPECT_FALSE(import->path);

  // The array form is positional: module, format, quality, name, folder, whiteBackground. The null
  // in the third position leaves `quality` empty.
  auto exported = ExportRequest::read(Json::parse(R"(["audio","wav",null,"take","/o",false])"));
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_FALSE(exported->quality);
  EXPECT_EQ(exported->format, ExportFormat::Wav);

  // The largest 64-bit value, 2^64 − 1, reads without loss into `frame_index`.
  auto preview = PreviewRequest::read(Json::parse(R"({"module":"video","frameIndex":18446744073709551615})"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->frame_index, UINT64_MAX);

  // The lane "x" is accepted here, so the reader does not check the lane against a fixed list.
  auto peaks = AudioPeaksRequest::read(
      Json::parse(R"({"fileId":"a","lane":"x","startSec":3,"endSec":4.5,"buckets":1})"));
  ASSERT_TRUE(peaks);
  // The integer 3 reads into the floating-point `start_sec` as 3.0.
  EXPECT_EQ(peaks->start_sec, 3.0);
}

// Covers both the object form and the array form of each feature. Absent optional parts take
// defaults: `vocals` with no export reads as `Music`. Extra parts are handled differently by form:
// the object form ignores a dereverb `strength`, while the array `["dereverb","full"]` is refused
// for its length. The trim pause is accepted under both `min_pause` and `minPause`, but only as
// text.
TEST(FeatureChoice, ReadsEveryFormAndRefusesTheRest) {
  struct Case {
    std::string_view json;
    std::optional<FeatureOptions> expected;  // none: refused
    // Used only for refused rows; accepted rows leave it empty.
    std::string_view refusal = {};           // a part of the refusal text
  };
  const std::vector<Case> cases = {
      {R"({"feature":"upscale","scale":4})", options::Upscale{Scale::Four}},
      {R"(["upscale",2])", options::Upscale{Scale::Two}},
      {R"({"feature":"upscale","scale":3})", std::nullopt, "scale must be 2 or 4"},
      {R"({"feature":"upscale","scale":"4"})", std::nullopt, "invalid type: string \"4\", expected u8"},
      {R"({"feature":"upscale","scale":300})", std::nullopt, "invalid value: integer `300`, expected u8"},
      {R"({"feature":"vocals"})", options::Vocals{VocalsExport::Music}},
      {R"(["vocals"])", options::Vocals{VocalsExport::Music}},
      {R"({"feature":"vocals","export":"vocals"})", options::Vocals{VocalsExport::Vocals}},
      {R"({"feature":"dereverb","strength":"full"})", options::Dereverb{}},
      {R"(["dereverb"])", options::Dereverb{}},
      {R"(["dereverb","full"])", std::nullopt, "invalid length 2"},
      {R"({"feature":"trim","min_pause":"1","silence":"low"})",
       options::Trim{TrimMinPause::One, SilenceLevel::Low}},
      {R"({"feature":"trim","minPause":"0.5","silence":"high"})",
       options::Trim{TrimMinPause::Half, SilenceLevel::High}},
      {R"({"feature":"trim","minPause":1,"silence":"low"})", std::nullopt, "invalid type"},
      {R"({"feature":"trim","minPause":"1"})", std::nullopt, "missing field `silence`"},
      {R"({"feature":"deblur","strength":"light"})", options::Deblur{Strength::Light}},
      {R"({"feature":"sharpen"})", std::nullopt, "missing field `strength`"},
      {R"({"feature":"Upscale","scale":2})", std::nullopt,
       "unknown variant `Upscale`, expected one of `dereverb`, `vocals`, `upscale`, `denoise`, `sharpen`, "
       "`deblur`, `trim`"},
      {R"({"scale":2})", std::nullopt, "missing field `feature`"},
      {R"("upscale")", std::nullopt, "invalid type"},
  };
  // `ASSERT` inside the loop stops at the first row that goes the wrong way.
  for (const auto& c : cases) {
    auto read = FeatureOptions::read(Json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      // Needs `FeatureOptions` equality to compare variant and contents, e.g. `Scale::Two` against
      // `Scale::Two`.
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_NE(read.error().find(c.refusal), std::string::npos) << c.json << ": " << read.error();
    }
  }
}

TEST(FeatureChoice, ConvertsToTheEngineAndBackWithTheFactorAsANumber) {
  const std::vector<FeatureOptions> every = {options::Dereverb{},
                                             options::Vocals{VocalsExport::Vocals},
                                             options::Upscale{Scale::Four},
                                             options::Denoise{Strength::Light},
                                             options::Sharpen{Strength::Medium},
                                             options::Deblur{Strength::Full},
                                             options::Trim{TrimMinPause::Two, SilenceLevel::High}};
  for (const auto& o : every) {
    const corvel::FeatureOptions engine = o.to_engine();
    // `from_engine` must give back exactly what `to_engine` received, including the enum choices
    // such as `TrimMinPause::Two`.
    EXPECT_EQ(FeatureOptions::from_engine(engine), o) << o.to_json();
    // The contract's own JSON output must be acceptable to its reader.
    auto again = FeatureOptions::read(o.to_json());
    ASSERT_TRUE(again) << o.to_json();
    EXPECT_EQ(*again, o);
  }
  // The contract writes the upscale factor as the number 4 …
  EXPECT_EQ(FeatureOptions(options::Upscale{Scale::Four}).to_json().dump(),
            R"({"feature":"upscale","scale":4})");
  EXPECT_EQ(FeatureOptions(options::Upscale{Scale::Four}).to_engine().to_json().dump(),
            R"({"feature":"upscale","scale":"4"})");
}

}  // namespace
}  // namespace corvel::contract
