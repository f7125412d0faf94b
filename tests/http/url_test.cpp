#include "http/url.hpp"

#include <gtest/gtest.h>

namespace orvik::http {
namespace {

TEST(IsLocalUrl, HostDecidesWithoutContactingIt) {
    struct Case {
        const char* url;
        bool local;
    };
    const Case cases[] = {
        {"http://localhost/", true},
        {"http://LOCALHOST:8080/", true},
        {"https://localhost.localdomain:1/x", true},
        {"http://vault.localhost/", true},
        {"http://Vault.LocalHost/", true},
        {"http://localhost./", false},
        {"http://xlocalhost/", false},
        {"http://localhost.example.org/", false},
        {"http://127.0.0.1:27124/", true},
        {"http://127.1/", true},
        {"http://127.255.0.9/", true},
        {"http://0x7f000001/", true},
        {"http://2130706433/", true},
        {"http://0177.0.0.1/", true},
        {"http://169.254.3.4/", true},
        {"http://169.255.0.1/", false},
        {"http://[::1]:27124/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://[fe80::1]/", false},
        {"http://10.0.0.5/", false},
        {"http://192.168.1.2/", false},
        {"http://0.0.0.0/", false},
        {"http://example.com/", false},
        {"http://127.0.0.1.nip.io/", false},
        {"http://user:secret@localhost/", true},
        {"ftp://localhost:2121/file", true},
        {"file:///tmp/notes.md", false},
        {"not a url", false},
        {"", false},
        {"http://127.0.0.1:99999/", false},
        {"http://[::1/", false},
        {"http://256.0.0.1/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_url(c.url), c.local) << c.url;
}

TEST(IsLoopbackHost, NarrowerThanLocal) {
    struct Case {
        const char* url;
        bool loopback;
    };
    const Case cases[] = {
        {"https://localhost:27124/", true}, {"https://127.0.0.2/", true},
        {"https://[::1]/", true},           {"https://vault.localhost/", false},
        {"https://169.254.1.1/", false},    {"https://localhost.localdomain/", false},
        {"https://example.org/", false},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(is_loopback_host(*url), c.loopback) << c.url;
    }
}

TEST(NormalizeUrl, BrowserRules) {
    struct Case {
        const char* input;
        const char* normal;
    };
    const Case cases[] = {
        {"HTTP://Example.COM", "http://example.com/"},
        {"http://h", "http://h/"},
        {"http://h:80", "http://h/"},
        {"https://h:443/x", "https://h/x"},
        {"https://h:8443/x", "https://h:8443/x"},
        {"http://h:8080/a/./b/../c", "http://h:8080/a/c"},
        {"http://h/a/..", "http://h/"},
        {"http://h/a/%2e%2E/b/", "http://h/b/"},
        {"http://127.1:5000", "http://127.0.0.1:5000/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://h/a b?q=1 2#f g", "http://h/a%20b?q=1%202#f%20g"},
        {"  http://h/\t ", "http://h/"},
        {"http://h\\a\\b", "http://h/a/b"},
        {"http://user:pass@H/", "http://user:pass@h/"},
        {"http://b\xC3\xBC"
         "cher.example/",
         "http://xn--bcher-kva.example/"},
        {"obsidian://open?vault=My%20Vault", "obsidian://open?vault=My%20Vault"},
        {"mailto:someone@example.org", "mailto:someone@example.org"},
        {"file:///home/me/notes.md", "file:///home/me/notes.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_url(c.input).value_or("<none>"), c.normal) << c.input;
}

TEST(NormalizeUrl, RejectsWhatIsNotAnAbsoluteUrl) {
    for (const char* input : {"", "relative/path", "/absolute/path", "http://", "http://h:port/",
                              "http://a b/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://[::1/",
                              "http://[1:2:3]/", "http://exa%mple.org/", "http://h:65536/"})
        EXPECT_FALSE(normalize_url(input)) << input;
}

TEST(ResolveUrl, RedirectTargets) {
    auto base = parse_url("http://a.test:8080/dir/page?x=1#top");
    ASSERT_TRUE(base);
    struct Case {
        const char* location;
        const char* resolved;
    };
    const Case cases[] = {
        {"/other", "http://a.test:8080/other"},    {"next", "http://a.test:8080/dir/next"},
        {"../up", "http://a.test:8080/up"},        {"?y=2", "http://a.test:8080/dir/page?y=2"},
        {"//b.test/x", "http://b.test/x"},         {"https://c.test/", "https://c.test/"},
        {"HTTPS://C.test:443", "https://c.test/"},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_url(*base, c.location);
        ASSERT_TRUE(resolved) << c.location;
        EXPECT_EQ(resolved->href(), c.resolved) << c.location;
    }
}

TEST(RedactUrl, DropsUserinfoQueryAndFragment) {
    EXPECT_EQ(redact_url("http://user:secret@h.test:81/p?token=abc#frag"), "http://h.test:81/p");
    EXPECT_EQ(redact_url("https://h.test/search?api_key=k"), "https://h.test/search");
    EXPECT_EQ(redact_url("::not a url::"), "<invalid url>");
}

TEST(QueryComponent, EncodesEveryByteButTheUnreserved) {
    struct Case {
        std::string text, encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"two words", "two%20words"},
        {"a+b", "a%2Bb"},
        {"caf\u00e9", "caf%C3%A9"},
        {"\U0001F600", "%F0%9F%98%80"},
        {"50%", "50%25"},
        {"&=#/?:@!*'()", "%26%3D%23%2F%3F%3A%40%21%2A%27%28%29"},
        {"\t\n", "%09%0A"},
        {std::string("\xff\x00", 2), "%FF%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_query_component(c.text), c.encoded) << c.text;
}

TEST(TrimTrailingSlashes, RemovesAllOfThem) {
    EXPECT_EQ(trim_trailing_slashes("http://h.test///"), "http://h.test");
    EXPECT_EQ(trim_trailing_slashes("http://h.test/a/"), "http://h.test/a");
    EXPECT_EQ(trim_trailing_slashes("http://h.test"), "http://h.test");
    EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(Url, OriginComparesSchemeHostAndEffectivePort) {
    auto origin = [](const char* text) { return parse_url(text)->origin(); };
    EXPECT_EQ(origin("http://h.test/a"), origin("http://H.test:80/b"));
    EXPECT_NE(origin("http://h.test/"), origin("https://h.test/"));
    EXPECT_NE(origin("http://h.test/"), origin("http://h.test:8080/"));
    EXPECT_NE(origin("http://h.test/"), origin("http://g.test/"));
}

}  // namespace
}  // namespace orvik::http
