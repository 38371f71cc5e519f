/*
 * Tests the reader for model tar archives, with every archive built in memory by TarBuilder.
 * read_tar_size parses the size field of one header block. tar_members walks the blocks and lists
 * each member's name and data. parse_dfn3_tar uses exact names to pick out the configuration and
 * the three onnx members. read_model_archive loads an archive from disk. The listing helper
 * flattens tar_members's result into name/text pairs and hands back the error detail, so each
 * table case can state either outcome.
 */
#include "corvel/model_tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <variant>

#include "support/tar_archive.h"
#include "support/temp_dir.h"

namespace corvel::audio {
namespace {

using test::TarBuilder;

// Copies the bytes unchanged into a string, so member data can be compared with plain string
// literals.
std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// On failure this returns an empty listing and writes the error detail into error when one is
// given. A case expecting an error must therefore check error, because an empty archive also
// yields an empty listing.
std::vector<std::pair<std::string, std::string>> listing(const TarBuilder& tar,
                                                         std::string* error = nullptr) {
  const std::vector<std::byte> bytes = tar.bytes();
  auto members = tar_members(bytes);
  if (!members) {
    // A missing detail becomes the empty string, which the table treats the same as "no error".
    if (error != nullptr) *error = members.error().detail.value_or("");
    return {};
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const TarMember& m : *members) out.emplace_back(m.name, text_of(m.data));
  return out;
}

// Accepted forms include leading spaces, a plus sign, a trailing space or NUL terminator, and all
// twelve digits with no terminator. Each of these gives the octal value, e.g. "1750" = 1000 and
// twelve 7s = 68719476735. Blank or NUL-only fields are refused, as are bytes after the
// terminator, embedded spaces or NULs, a minus or lone sign, the digit 8 and the base-256 form.
TEST(TarSize, SizeFieldForms) {
  struct Case {
    std::string field;
    // An empty optional means the field must fail with detail "bad tar size".
    std::optional<uint64_t> size;  // none: "bad tar size"
  };
  const std::string nul(1, '\0');
  for (const Case& c : std::initializer_list<Case>{
           {"00000001750" + nul, 1000},
           {"00000001750 ", 1000},
           {"0000001750 " + nul, 1000},
           {" 1750" + std::string(7, '\0'), 1000},
           {"+1750" + nul, 1000},
           {"0" + nul, 0},
           {"777777777777", 68719476735},
           {std::string(12, ' '), std::nullopt},
           {std::string(12, '\0'), std::nullopt},
           {"0000001750" + nul + " ", std::nullopt},
           {"17 50" + nul, std::nullopt},
           {"17" + nul + "50" + nul, std::nullopt},
           {"-1750" + nul, std::nullopt},
           {"+" + nul, std::nullopt},
           {"1758" + nul, std::nullopt},
           {"\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\xe8", std::nullopt},  // base-256 form
       }) {
    // The field becomes the size field of a single header whose body is empty. Only that first
    // header block is read back.
    const std::vector<std::byte> bytes = TarBuilder().add_raw("a", c.field, "").bytes();
    // The fixed extent of 512 means read_tar_size always receives exactly one header block.
    const Result<uint64_t> size = read_tar_size(std::span<const std::byte, 512>(bytes.data(), 512));
    if (c.size) {
      EXPECT_EQ(size, Result<uint64_t>(*c.size)) << ::testing::PrintToString(c.field);
    } else {
      ASSERT_FALSE(size.has_value()) << ::testing::PrintToString(c.field);
      EXPECT_EQ(size.error().code, ErrorCode::Internal);
      EXPECT_EQ(size.error().detail, "bad tar size");
    }
  }
}

// Fewer than 512 bytes list nothing, without error. The last member's data may end at its size
// with no zero fill or end blocks. A short trailing block is ignored. An empty member takes only
// its header block. A zero block ends the listing even when members follow it. Pax records are
// skipped, and one whose size runs past the end just stops the listing. A regular member that runs
// past the end fails with "truncated model tar". A bad size in any later member fails the whole
// archive.
TEST(TarMembers, BlockLayoutEdges) {
  using Listing = std::vector<std::pair<std::string, std::string>>;
  const std::string name100(100, 'n');
  struct Case {
    std::string what;
    TarBuilder tar;
    // Holds either the exact expected pairs or the exact error detail.
    std::variant<Listing, std::string> expected;  // the members, or the error detail
  };
  const std::vector<Case> cases = {
      {"511 bytes", TarBuilder().add("a", "x").truncate(511), Listing{}},
      {"no zero fill and no end blocks", TarBuilder().add("a", "1").add("b", "xyz").truncate(1024 + 512 + 3),
       Listing{{"a", "1"}, {"b", "xyz"}}},
      {"short tail after the last member", TarBuilder().add("a", "1").end_blocks(1).truncate(1024 + 511),
       Listing{{"a", "1"}}},
      {"empty member moves one block", TarBuilder().add("e", "").add("b", "hi").end_blocks(),
       Listing{{"e", ""}, {"b", "hi"}}},
      {"100-byte name without NUL", TarBuilder().add(name100, "x").end_blocks(), Listing{{name100, "x"}}},
      {"name that is not UTF-8",
       TarBuilder()
           .add("\xff"
                "enc.onnx",
                "x")
           .end_blocks(),
       Listing{{"\xEF\xBF\xBD"
                "enc.onnx",
                "x"}}},
      {"zero block between members", TarBuilder().add("a", "1").end_blocks(1).add("b", "2"),
       Listing{{"a", "1"}}},
      {"pax records are not listed",
       TarBuilder()
           .add("pax_global_header", "52 comment=x\n")
           .add("PaxHeader/enc.onnx", "30 mtime=1\n")
           .add("enc.onnx", "E"),
       Listing{{"enc.onnx", "E"}}},
      {"pax record running past the end only ends the listing",
       TarBuilder().add("a", "1").add_raw("PaxHeader/b", "77777777777", ""), Listing{{"a", "1"}}},
      {"member running past the end",
       TarBuilder().add("a", "1").add("b", std::string(1000, 'b')).truncate(2048),
       std::string("truncated model tar")},
      {"member far beyond the end", TarBuilder().add("a", "1").add_raw("b", "77777777777", ""),
       std::string("truncated model tar")},
      {"unreadable size of a later member", TarBuilder().add("a", "1").add_raw("b", "x", ""),
       std::string("bad tar size")},
  };
  for (const Case& c : cases) {
    std::string error;
    const Listing got = listing(c.tar, &error);
    if (const auto* members = std::get_if<Listing>(&c.expected)) {
      EXPECT_EQ(error, "") << c.what;
      EXPECT_EQ(got, *members) << c.what;
    } else {
      // The listing is not checked here, because it is empty on every failure.
      EXPECT_EQ(error, std::get<std::string>(c.expected)) << c.what;
    }
  }
}

// When a name repeats, the later member wins, so df_dec.onnx is "DF" and config.ini is the second
// one. A pax header named after enc.onnx is not taken as enc.onnx, and unrelated members such as
// README are ignored.
TEST(Dfn3Tar, PicksMembersByExactName) {
  const auto artifact = parse_dfn3_tar(TarBuilder()
                                           .add("config.ini", "[df]\nsr=1\n")
                                           .add("PaxHeader/enc.onnx", "pax")
                                           .add("enc.onnx", "ENC")
                                           .add("erb_dec.onnx", "ERB")
                                           .add("df_dec.onnx", "old")
                                           .add("df_dec.onnx", "DF")
                                           .add("config.ini", "second\xff")
                                           .add("README", "ignored")
                                           .end_blocks()
                                           .bytes());
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  // The configuration comes back as text, with the byte that is not UTF-8 replaced. The onnx
  // members are compared as raw bytes.
  EXPECT_EQ(artifact->config, "second\xEF\xBF\xBD");
  EXPECT_EQ(text_of(artifact->encoder), "ENC");
  EXPECT_EQ(text_of(artifact->erb_decoder), "ERB");
  EXPECT_EQ(text_of(artifact->df_decoder), "DF");

  // Without "config.ini" the artifact still loads; the configuration reader reports the missing keys.
  const auto bare = parse_dfn3_tar(
      TarBuilder().add("enc.onnx", "E").add("erb_dec.onnx", "R").add("df_dec.onnx", "D").bytes());
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->config, "");
}

// Each archive lacks one usable model member: it is too short to hold a header, has a "./" or
// folder prefix, differs in letter case, is only a pax path, has an empty body, or is missing
// df_dec.onnx. All of them get the same error detail.
TEST(Dfn3Tar, MissingOrEmptyModelMemberIsRefused) {
  const std::vector<TarBuilder> archives = {
      TarBuilder().add("a", "x").truncate(511),
      TarBuilder().add("./enc.onnx", "E").add("erb_dec.onnx", "R").add("df_dec.onnx", "D"),
      TarBuilder().add("models/enc.onnx", "E").add("erb_dec.onnx", "R").add("df_dec.onnx", "D"),
      TarBuilder().add("ENC.ONNX", "E").add("erb_dec.onnx", "R").add("df_dec.onnx", "D"),
      TarBuilder().add("PaxHeader/enc.onnx", "E").add("erb_dec.onnx", "R").add("df_dec.onnx", "D"),
      TarBuilder().add("enc.onnx", "").add("erb_dec.onnx", "R").add("df_dec.onnx", "D"),
      TarBuilder().add("enc.onnx", "E").add("erb_dec.onnx", "R"),
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    const auto artifact = parse_dfn3_tar(archives[i].bytes());
    ASSERT_FALSE(artifact.has_value()) << i;
    EXPECT_EQ(artifact.error().code, ErrorCode::Internal);
    EXPECT_EQ(artifact.error().detail, "dfn3 tar missing onnx members") << i;
  }
}

TEST(ModelArchiveFile, OnlyARegularFileIsRead) {
  test::TempDir dir;
  const auto file = dir.path() / "denoise.tar";
  const std::string body = TarBuilder().add("a", "x").text();
  test::write_file(file, body);
  // The whole file is returned byte for byte, including the tar padding and any end blocks.
  const auto bytes = read_model_archive(file);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(*bytes), body);

  // A missing file, a folder and a FIFO with no writer (which must not block) are errors.
  const auto fifo = dir.path() / "pipe.tar";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // All three paths give Internal with some detail, but the test does not fix the detail's text.
  for (const auto& path : {dir.path() / "missing.tar", dir.path(), fifo}) {
    const auto refused = read_model_archive(path);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().code, ErrorCode::Internal);
    EXPECT_TRUE(refused.error().detail.has_value());
  }
}

}  // namespace
}  // namespace corvel::audio
