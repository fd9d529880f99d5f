// URI parsing (accepted forms, refused input, reference counting) and percent-encoding.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zarn/ao2.h"
#include "zarn/uri.h"

namespace {

struct UriRelease {
    void operator()(zarn_uri* uri) const noexcept {
        __ao2_ref(uri, -1, "test", __FILE__, __LINE__, __func__);
    }
};
using UriPtr = std::unique_ptr<zarn_uri, UriRelease>;

// Absent parts are nullptr.
struct Parts {
    const char* scheme;
    const char* user_info;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
};

struct GoodCase {
    const char* input;
    Parts expected;
};

void expect_part(const char* actual, const char* expected, const char* what, const char* input) {
    if (expected == nullptr) {
        EXPECT_EQ(actual, nullptr) << what << " of " << input;
    } else {
        ASSERT_NE(actual, nullptr) << what << " of " << input;
        EXPECT_STREQ(actual, expected) << what << " of " << input;
    }
}

void expect_parts(const zarn_uri* uri, const Parts& expected, const char* input) {
    expect_part(zarn_uri_scheme(uri), expected.scheme, "scheme", input);
    expect_part(zarn_uri_user_info(uri), expected.user_info, "user info", input);
    expect_part(zarn_uri_host(uri), expected.host, "host", input);
    expect_part(zarn_uri_port(uri), expected.port, "port", input);
    expect_part(zarn_uri_path(uri), expected.path, "path", input);
    expect_part(zarn_uri_query(uri), expected.query, "query", input);
}

TEST(UriParseHttp, AcceptsHttpFamilyUrls) {
    const GoodCase cases[] = {
        {"http://example.com", {"http", nullptr, "example.com", nullptr, nullptr, nullptr}},
        {"https://user:secret@cam.local:8443/ISAPI/Event/notification/alertStream?a=1&b=2#top",
         {"https", "user:secret", "cam.local", "8443", "/ISAPI/Event/notification/alertStream", "a=1&b=2"}},
        {"192.168.1.64:80/ISAPI", {"http", nullptr, "192.168.1.64", "80", "/ISAPI", nullptr}},
        {"camera.local", {"http", nullptr, "camera.local", nullptr, nullptr, nullptr}},
        {"//camera.local:1/x", {"http", nullptr, "camera.local", "1", "/x", nullptr}},
        {"HTTPS://Host.Example:65535/", {"https", nullptr, "Host.Example", "65535", "/", nullptr}},
        {"ws://[::1]:8080/signalr/connect", {"ws", nullptr, "[::1]", "8080", "/signalr/connect", nullptr}},
        {"wss://[2001:db8::7]/", {"wss", nullptr, "[2001:db8::7]", nullptr, "/", nullptr}},
        {"http://[fe80::1%25eth0]:80", {"http", nullptr, "[fe80::1%25eth0]", "80", nullptr, nullptr}},
        {"http://admin@10.0.0.1", {"http", "admin", "10.0.0.1", nullptr, nullptr, nullptr}},
        {"http://user:p@ss@host:81", {"http", "user:p@ss", "host", "81", nullptr, nullptr}},
        {"http://@host", {"http", "", "host", nullptr, nullptr, nullptr}},
        {"http://admin:@host", {"http", "admin:", "host", nullptr, nullptr, nullptr}},
        {"http://host?only=query/with/slashes",
         {"http", nullptr, "host", nullptr, nullptr, "only=query/with/slashes"}},
        {"http://host/a%20b?q=%2F", {"http", nullptr, "host", nullptr, "/a%20b", "q=%2F"}},
        {"host?next=http://other/", {"http", nullptr, "host", nullptr, nullptr, "next=http://other/"}},
        {"host#http://other", {"http", nullptr, "host", nullptr, nullptr, nullptr}},
    };
    for (const GoodCase& c : cases) {
        UriPtr uri(zarn_uri_parse_http(c.input));
        ASSERT_NE(uri, nullptr) << c.input;
        expect_parts(uri.get(), c.expected, c.input);
    }
}

TEST(UriParseHttp, RefusesBadInput) {
    const std::string long_host(256, 'h');
    const std::string long_path = "http://host/" + std::string(9000, 'p');
    const std::string with_nul_escape = std::string("http://host/a") + '\x01';
    const std::vector<std::string> cases = {
        "",
        "http://",
        "http://:80",
        "http://user@",
        "http://host:",
        "http://host:0",
        "http://host:65536",
        "http://host:123456",
        "http://host:8o",
        "http://host:-80",
        "http://host:80:81",
        "ftp://host/file",
        "rtsp://host/stream",
        "1http://host",
        "ht tp://host",
        "http://ho st/",
        "http://host\t/",
        "http://us er@host/",
        "http://host\r\nX-Injected: 1/",
        with_nul_escape,
        "http://[::1",
        "http://[::1]x/",
        "http://[not-an-address]/",
        "http://::1/",
        "http://[::1]:/",
        "http://host<script>/",
        "http:/host",
        "http://" + long_host + "/",
        long_path,
    };
    for (const std::string& input : cases) {
        UriPtr uri(zarn_uri_parse_http(input.c_str()));
        EXPECT_EQ(uri, nullptr) << "accepted: " << input;
    }
    EXPECT_EQ(zarn_uri_parse_http(nullptr), nullptr);
}

TEST(UriParseHttp, ResultIsReleasedByReference) {
    zarn_uri* uri = zarn_uri_parse_http("http://host:80/");
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(ao2_ref_count(uri), 1);
    EXPECT_EQ(__ao2_ref(uri, +1, "test", __FILE__, __LINE__, __func__), 1);
    EXPECT_EQ(__ao2_ref(uri, -1, "test", __FILE__, __LINE__, __func__), 2);
    EXPECT_STREQ(zarn_uri_host(uri), "host");
    EXPECT_EQ(__ao2_ref(uri, -1, "test", __FILE__, __LINE__, __func__), 1);
}

TEST(UriParse, NeedsASchemeButAcceptsAnyOne) {
    const GoodCase cases[] = {
        {"rtsp://cam:554/Streaming/Channels/101",
         {"rtsp", nullptr, "cam", "554", "/Streaming/Channels/101", nullptr}},
        {"file:///tmp/x.ts", {"file", nullptr, "", nullptr, "/tmp/x.ts", nullptr}},
        {"udp://239.0.0.1:1234?pkt_size=1316",
         {"udp", nullptr, "239.0.0.1", "1234", nullptr, "pkt_size=1316"}},
    };
    for (const GoodCase& c : cases) {
        UriPtr uri(zarn_uri_parse(c.input));
        ASSERT_NE(uri, nullptr) << c.input;
        expect_parts(uri.get(), c.expected, c.input);
    }
    for (const char* bad : {"cam:554/stream", "cam.local", "rtsp://cam:99999/", "rtsp://c am/"}) {
        UriPtr uri(zarn_uri_parse(bad));
        EXPECT_EQ(uri, nullptr) << bad;
    }
}

std::string encode(const std::string& text, zarn_flags flags) {
    std::string out(text.size() * 3 + 1, '\0');
    zarn_uri_encode(text.c_str(), out.data(), static_cast<int>(out.size()), flags);
    out.resize(std::strlen(out.c_str()));
    return out;
}

TEST(UriEncode, FollowsTheRules) {
    const zarn_flags mark_rules{ZARN_URI_UNRESERVED};
    struct Case {
        const char* input;
        zarn_flags flags;
        const char* expected;
    } cases[] = {
        {"abcXYZ019-._~", zarn_uri_http, "abcXYZ019-._~"},
        {"a b&c=d/\xc3\xa9", zarn_uri_http, "a%20b%26c%3Dd%2F%C3%A9"},
        {"!*'()", zarn_uri_http, "%21%2A%27%28%29"},
        {"4Ck+bT/e9Q==", zarn_uri_http, "4Ck%2BbT%2Fe9Q%3D%3D"},
        {"AckTimeUTC >= \"2023-05-04T09:00:00-04:00\"", zarn_uri_http,
         "AckTimeUTC%20%3E%3D%20%222023-05-04T09%3A00%3A00-04%3A00%22"},
        {"a b+c", zarn_uri_http_legacy, "a+b%2Bc"},
        {"!*'()~ ", mark_rules, "!*'()~%20"},
        {"", zarn_uri_http, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(c.input, c.flags), c.expected) << c.input;
}

TEST(UriEncode, CutsOnlyAtWholeEscapesAndNeverOverflows) {
    struct Case {
        int buflen;
        const char* expected;
    } cases[] = {{6, "a%20b"}, {5, "a%20"}, {4, "a"}, {2, "a"}, {1, ""}};
    for (const Case& c : cases) {
        std::vector<char> buf(static_cast<size_t>(c.buflen) + 8, '#');
        EXPECT_EQ(zarn_uri_encode("a b", buf.data(), c.buflen, zarn_uri_http), buf.data());
        EXPECT_STREQ(buf.data(), c.expected) << "buflen " << c.buflen;
        for (size_t i = static_cast<size_t>(c.buflen); i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], '#') << "written past buflen " << c.buflen;
        }
    }
    char untouched[4] = "xyz";
    zarn_uri_encode("a b", untouched, 0, zarn_uri_http);
    EXPECT_STREQ(untouched, "xyz");
}

TEST(UriDecode, DecodesValidEscapesOnly) {
    struct Case {
        const char* input;
        zarn_flags flags;
        const char* expected;
    } cases[] = {
        {"a%20b", zarn_uri_http, "a b"},
        {"%c3%A9", zarn_uri_http, "\xc3\xa9"},
        {"a+b", zarn_uri_http, "a+b"},
        {"a+b%2B", zarn_uri_http_legacy, "a b+"},
        {"%zz%4%", zarn_uri_http, "%zz%4%"},
        {"cut%00here", zarn_uri_http, "cut%00here"},
        {"", zarn_uri_http, ""},
    };
    for (const Case& c : cases) {
        std::string text = c.input;
        zarn_uri_decode(text.data(), c.flags);
        EXPECT_STREQ(text.c_str(), c.expected) << c.input;
    }
}

TEST(UriEncode, DecodeRestoresEveryByte) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    for (zarn_flags flags : {zarn_uri_http, zarn_uri_http_legacy}) {
        std::string encoded = encode(all, flags);
        for (char c : encoded) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~%+", c) != nullptr)
                << "unencoded character " << c;
        }
        zarn_uri_decode(encoded.data(), flags);
        EXPECT_EQ(std::string(encoded.c_str()), all);
    }
}

}  // namespace
