// Base64: known vectors, round trips, bad input and buffer limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zarn/utils.h"

namespace {

std::string encode(const std::string& data, int max) {
    std::vector<char> out(static_cast<size_t>(max) + 8, '#');
    const int n = zarn_base64encode(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(data.size()), max);
    for (size_t i = static_cast<size_t>(max); i < out.size(); ++i)
        EXPECT_EQ(out[i], '#') << "written past max";
    EXPECT_EQ(n, static_cast<int>(std::strlen(out.data())));
    return std::string(out.data(), static_cast<size_t>(n));
}

std::string decode(const char* text, int max) {
    std::vector<unsigned char> out(static_cast<size_t>(max) + 8, 0xA5);
    const int n = zarn_base64decode(out.data(), text, max);
    for (size_t i = static_cast<size_t>(max); i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5) << "written past max";
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// RFC 4648 section 10.
TEST(Base64, KnownVectors) {
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.plain, 64), c.encoded);
        EXPECT_EQ(decode(c.encoded, 64), c.plain);
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string data;
    for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
    for (size_t len : {1u, 2u, 3u, 100u, 256u}) {
        const std::string part = data.substr(256 - len);
        const std::string text = encode(part, static_cast<int>(len * 2 + 8));
        EXPECT_EQ(decode(text.c_str(), static_cast<int>(len)), part) << len;
    }
}

TEST(Base64, DecodeStopsAtTheFirstInvalidCharacter) {
    const struct {
        const char* text;
        const char* plain;
    } cases[] = {
        {"Zm9v!YmFy", "foo"},      // invalid character
        {"Zm9v YmFy", "foo"},      // blanks are not skipped
        {"Zm9vYg==Zm9v", "foob"},  // padding ends the text
        {"Zm9vYmE", "fooba"},      // missing padding still yields the whole bytes
        {"Zm9vY", "foo"},          // a lone sixth-bit group makes no byte
        {"-_-_", ""},              // URL-safe alphabet is not this one
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text, 64), c.plain) << c.text;
    EXPECT_EQ(zarn_base64decode(nullptr, "Zm9v", 4), 0);
    unsigned char byte = 0;
    EXPECT_EQ(zarn_base64decode(&byte, nullptr, 1), 0);
}

TEST(Base64, NeverWritesPastTheLimits) {
    // Decoding: at most max bytes.
    EXPECT_EQ(decode("Zm9vYmFy", 4), "foob");
    EXPECT_EQ(decode("Zm9vYmFy", 0), "");
    // Encoding: whole groups only, and always room for the terminator.
    EXPECT_EQ(encode("foobar", 9), "Zm9vYmFy");
    EXPECT_EQ(encode("foobar", 8), "Zm9v");
    EXPECT_EQ(encode("foobar", 5), "Zm9v");
    EXPECT_EQ(encode("foobar", 4), "");
    EXPECT_EQ(encode("f", 2), "");
    char untouched[2] = {'x', '\0'};
    EXPECT_EQ(zarn_base64encode(untouched, reinterpret_cast<const unsigned char*>("f"), 1, 0), 0);
    EXPECT_EQ(untouched[0], 'x');
}

}  // namespace
