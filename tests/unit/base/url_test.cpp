#include "corvel/url.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvel::url {
namespace {

struct ParseCase {
  std::string input;
  std::optional<std::string> serialized;  // none: refused
};

TEST(UrlParse, SerializesLikeTheUrlStandard) {
  const std::vector<ParseCase> cases = {
      {"https://api.example.com", "https://api.example.com/"},
      {"HTTPS://API.Example.COM/V1/Path", "https://api.example.com/V1/Path"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:80", "https://example.com:80/"},
      {"http://example.com:0080/x", "http://example.com/x"},
      {"http://example.com:/x", "http://example.com/x"},
      {"http://localhost:8080/", "http://localhost:8080/"},
      {"http://h/a/b//", "http://h/a/b//"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2E%2e/c/.", "http://h/c/"},
      {"http://h/a/..", "http://h/"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:////example.com", "http://example.com/"},
      {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D"},
      {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
      {"http://h/%41", "http://h/%41"},
      {"  http://h/\t\nx  ", "http://h/x"},
      {"http://h?", "http://h/?"},
      {"http://h/p?a b'#f g`", "http://h/p?a%20b%27#f%20g%60"},
      {"http://h#", "http://h/#"},
      {"http://user:pa:ss@h/", "http://user:pa%3Ass@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://:pw@h/", "http://:pw@h/"},
      {"http://EX%41MPLE.com", "http://example.com/"},
      {"http://example.com./", "http://example.com./"},
      // Hosts that end in a number are IPv4 addresses, in any of the historic notations.
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      // Refused.
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"1http://h/", std::nullopt},
      {"http://", std::nullopt},
      {"http:///", std::nullopt},
      {"http://user@/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://h:65536/", std::nullopt},
      {"http://h:8a/", std::nullopt},
      {"http://h:-1/", std::nullopt},
      {"http://ex ample.com/", std::nullopt},
      {"http://ex%20ample.com/", std::nullopt},
      {"http://a<b/", std::nullopt},
      {"http://a%b/", std::nullopt},
      {"http://caf\xc3\xa9.example/", std::nullopt},
      {"http://caf%C3%A9.example/", std::nullopt},
      {"http://xn--caf-dma.example/", std::nullopt},
      {"http://www.XN--caf-dma.example/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://example.09/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[::1.2.3]/", std::nullopt},
      {"http://[::01.2.3.4]/", std::nullopt},
      {"http://[g::1]/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.input);
    if (!c.serialized) {
      EXPECT_FALSE(parsed.has_value()) << c.input << " -> " << parsed->serialize();
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.input;
      EXPECT_EQ(parsed->serialize(), *c.serialized) << c.input;
    }
  }
}

TEST(UrlParse, KeepsThePartsThatCallersRefuse) {
  const auto u = parse("https://me:secret@Host.example:8443/a/b/?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "me");
  EXPECT_EQ(u->password, "secret");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->port, std::optional<uint16_t>(8443));
  EXPECT_EQ(u->path, "/a/b/");
  EXPECT_EQ(u->query, std::optional<std::string>(""));
  EXPECT_EQ(u->fragment, std::optional<std::string>(""));

  const auto plain = parse("http://h");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_FALSE(plain->port);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
  EXPECT_EQ(plain->path, "/");

  // A password alone still counts as credentials.
  const auto pw = parse("http://:x@h/");
  ASSERT_TRUE(pw);
  EXPECT_TRUE(pw->username.empty());
  EXPECT_TRUE(pw->has_credentials());
}

}  // namespace
}  // namespace corvel::url
