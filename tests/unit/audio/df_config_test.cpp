/*
 * Checks the reader of the denoiser's INI-style config text. Many spellings of the published
 * settings must parse to the same DfConfig. Each missing or malformed key must fail with
 * ErrorCode::Internal and a detail that names the first key to fail. The float rules for norm_tau
 * and where conv_lookahead is read from are pinned down separately. parse_df_config_full reads
 * conv_lookahead from a [deepfilternet] section, while parse_df_config leaves it at 2.
 */
#include "corvel/df_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

namespace corvel::audio_dfn {
namespace {

// The configuration of the published speech-denoiser model set.
const std::string kDf =
    "[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\nnorm_tau = 1\n"
    "df_order = 5\ndf_lookahead = 2\nmin_nb_erb_freqs = 2\n";

// The DfConfig expected from kDf. conv_lookahead is 2 although kDf never sets it: kDf has no
// [deepfilternet] section, and a conv_lookahead inside [df] is ignored, as the "conv_lookahead
// only in df" case shows.
DfConfig published() {
  DfConfig c;
  c.sr = 48000;
  c.fft_size = 960;
  c.hop_size = 480;
  c.nb_erb = 32;
  c.nb_df = 96;
  c.norm_tau = 1.0f;
  c.df_order = 5;
  c.df_lookahead = 2;
  c.min_nb_erb_freqs = 2;
  c.conv_lookahead = 2;
  return c;
}

// Replaces only the first occurrence of from. from must occur in text, or find returns npos and
// replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Empty both on success and on an error without detail, so a test comparing it with an expected
// message fails either way.
std::string detail(const Result<DfConfig>& r) { return r ? "" : r.error().detail.value_or(""); }

TEST(DfConfig, LineRulesReadTheSameSettings) {
  std::string crlf;
  // Turns every LF into CRLF, so "sr = 48000" becomes "sr = 48000\r\n", and the parse must still
  // read 48000.
  for (char c : kDf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string cases_text[][2] = {
      {"as published", kDf},
      {"windows line ends", crlf},
      {"comments and trailing spaces", replaced(kDf, "sr = 48000\n", "sr = 48000   ; the rate\n; note\n\n")},
      {"no final line break", kDf.substr(0, kDf.size() - 1)},
      {"section given twice", replaced(kDf, "nb_erb = 32\n", "[other]\nnb_erb = 7\n[df]\nnb_erb = 32\n")},
      {"later value replaces earlier", replaced(kDf, "hop_size = 480\n", "hop_size = 1\nhop_size = 480\n")},
      {"line without = and a # line", replaced(kDf, "nb_df = 96\n", "just words\n# nb_df = 3\nnb_df = 96\n")},
      {"leading plus", replaced(kDf, "sr = 48000", "sr=+48000")},
      {"norm_tau as 1e0", replaced(kDf, "norm_tau = 1", "norm_tau = 1e0")},
      {"norm_tau as 1.", replaced(kDf, "norm_tau = 1", "norm_tau = 1.")},
      {"conv_lookahead only in df", kDf + "conv_lookahead = 9\n"},
      {"settings before any section", "sr = 1\n" + kDf},
  };
  // Each variant must give exactly published(). Trailing ';' comments, '#' lines, lines without
  // '=', keys outside [df], settings before any section and earlier duplicates of a key all leave
  // no trace.
  for (const auto& [what, text] : cases_text) {
    const Result<DfConfig> config = parse_df_config_full(text);
    ASSERT_TRUE(config.has_value()) << what << ": " << config.error();
    EXPECT_EQ(*config, published()) << what;
  }
}

// The first failing key decides the error, whatever kind of failure it is. With fft_size missing
// and nb_df bad, the detail names fft_size; with sr bad and nb_df missing, it names sr; a df key
// missing wins over a bad conv_lookahead.
TEST(DfConfig, FirstFailingKeyDecidesTheError) {
  struct Case {
    std::string what, text, detail;
  };
  // Section and key names are case-sensitive and bracket text is not trimmed, so [DF] or [ df ]
  // leaves sr reported missing. Integers accept a leading plus but refuse a minus, fractions,
  // exponents, separators and values past 64 bits.
  const Case cases[] = {
      {"empty text", "", "config.ini missing df.sr"},
      {"section in capitals", replaced(kDf, "[df]", "[DF]"), "config.ini missing df.sr"},
      {"spaces inside the brackets", replaced(kDf, "[df]", "[ df ]"), "config.ini missing df.sr"},
      {"key in capitals", replaced(kDf, "nb_df", "NB_DF"), "config.ini missing df.nb_df"},
      {"value with a further =", replaced(kDf, "fft_size = 960", "fft_size = 960=1"), "bad fft_size"},
      {"negative integer", replaced(kDf, "hop_size = 480", "hop_size = -480"), "bad hop_size"},
      {"fraction", replaced(kDf, "nb_erb = 32", "nb_erb = 32.0"), "bad nb_erb"},
      {"exponent", replaced(kDf, "nb_df = 96", "nb_df = 1e2"), "bad nb_df"},
      {"digit separator", replaced(kDf, "sr = 48000", "sr = 48_000"), "bad sr"},
      {"beyond 64 bits", replaced(kDf, "df_order = 5", "df_order = 18446744073709551616"), "bad df_order"},
      {"decimal comma", replaced(kDf, "norm_tau = 1", "norm_tau = 1,5"), "bad norm_tau"},
      {"empty value", replaced(kDf, "df_lookahead = 2", "df_lookahead ="), "bad df_lookahead"},
      {"two bad keys: the earlier one", replaced(replaced(kDf, "sr = 48000", "sr = x"), "nb_df = 96", ""),
       "bad sr"},
      {"missing before bad", replaced(replaced(kDf, "fft_size = 960\n", ""), "nb_df = 96", "nb_df = x"),
       "config.ini missing df.fft_size"},
      {"bad conv_lookahead", kDf + "[deepfilternet]\nconv_lookahead = two\n", "bad conv_lookahead"},
      {"df error before conv_lookahead",
       replaced(kDf, "min_nb_erb_freqs = 2\n", "") + "[deepfilternet]\nconv_lookahead = two\n",
       "config.ini missing df.min_nb_erb_freqs"},
  };
  for (const Case& c : cases) {
    const Result<DfConfig> config = parse_df_config_full(c.text);
    ASSERT_FALSE(config.has_value()) << c.what;
    // Every failure, missing or malformed, carries ErrorCode::Internal; only the detail tells them
    // apart.
    EXPECT_EQ(config.error().code, ErrorCode::Internal) << c.what;
    EXPECT_EQ(detail(config), c.detail) << c.what;
  }
}

TEST(DfConfig, NormTauAndConvLookaheadValues) {
  // Swaps in one norm_tau spelling and reads it back through the plain reader; value() throws if
  // the parse fails, which fails the test.
  auto tau = [](const std::string& value) {
    return parse_df_config(replaced(kDf, "norm_tau = 1", "norm_tau = " + value)).value().norm_tau;
  };
  EXPECT_EQ(tau("0.5"), 0.5f);
  EXPECT_EQ(tau(".25"), 0.25f);
  EXPECT_EQ(tau("-2.5E-1"), -0.25f);
  EXPECT_EQ(tau("+1e0"), 1.0f);
  EXPECT_TRUE(std::isinf(tau("Infinity")));
  EXPECT_TRUE(std::isinf(tau("-inf")));
  EXPECT_TRUE(std::isnan(tau("NaN")));
  // Values out of float range are not refused: 1e60 becomes infinity and 1e-60 becomes zero.
  EXPECT_TRUE(std::isinf(tau("1e60")));
  EXPECT_EQ(tau("1e-60"), 0.0f);
  // These are refused: a lone dot, no mantissa, an empty exponent, two dots, hex, nan with a
  // payload and a split word.
  for (const char* bad : {".", "e5", "1e", "1.5.2", "0x10", "nan(1)", "in f"}) {
    EXPECT_EQ(detail(parse_df_config(replaced(kDf, "norm_tau = 1", std::string("norm_tau = ") + bad))),
              "bad norm_tau")
        << bad;
  }

  // The plain reader ignores the model section; the full one takes its last conv_lookahead.
  const std::string with_model =
      kDf + "[deepfilternet]\nconv_lookahead = 4\nconv_ch = 64\n[deepfilternet]\nconv_lookahead = 3\n";
  // With two [deepfilternet] sections, the full reader keeps the later 3 over the earlier 4 and
  // ignores the unrelated conv_ch key.
  EXPECT_EQ(parse_df_config(with_model).value().conv_lookahead, 2u);
  EXPECT_EQ(parse_df_config_full(with_model).value().conv_lookahead, 3u);
}

}  // namespace
}  // namespace corvel::audio_dfn
