// UUIDs: text form, parsing, version fields and uniqueness of time-based UUIDs across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zarn/memory.h"
#include "zarn/utils.h"

namespace {

struct UuidFree {
    void operator()(zarn_uuid* uuid) const noexcept { __zarn_free(uuid, ZARN_POS); }
};
using UuidPtr = std::unique_ptr<zarn_uuid, UuidFree>;

std::string text_of(const zarn_uuid* uuid) {
    char buf[40] = {};
    zarn_uuid_to_str(uuid, buf, sizeof buf);
    return buf;
}

// 8-4-4-4-12 lower-case hex digits.
bool well_formed(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-'
                 : !(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    }
    return true;
}

// The 60-bit version-1 timestamp in 100-ns units since 1582-10-15.
uint64_t timestamp_of(const std::string& text) {
    const uint64_t low = std::stoull(text.substr(0, 8), nullptr, 16);
    const uint64_t mid = std::stoull(text.substr(9, 4), nullptr, 16);
    const uint64_t high = std::stoull(text.substr(14, 4), nullptr, 16) & 0x0fff;
    return (high << 48) | (mid << 32) | low;
}

constexpr uint64_t gregorian_offset = 0x01B21DD213814000ULL;

TEST(Uuid, TimeBasedTextForm) {
    UuidPtr uuid(zarn_uuid_generate_time(nullptr));
    ASSERT_NE(uuid, nullptr);
    const std::string text = text_of(uuid.get());
    EXPECT_TRUE(well_formed(text)) << text;
    EXPECT_EQ(text[14], '1') << "version";
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "variant";
}

TEST(Uuid, TimeBasedCarriesTheGivenTime) {
    // As callers do: the time of day just read.
    const struct timeval now = zarn_tvnow();
    UuidPtr uuid(zarn_uuid_generate_time(&now));
    ASSERT_NE(uuid, nullptr);
    const uint64_t expected =
        (static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_usec)) * 10 +
        gregorian_offset;
    const uint64_t stamp = timestamp_of(text_of(uuid.get()));
    // Later only by the ticks this process already handed out.
    EXPECT_GE(stamp, expected);
    EXPECT_LT(stamp - expected, 10000000u);
}

TEST(Uuid, TimeBasedIsUniqueAcrossThreadsAndEqualTimes) {
    constexpr int threads_count = 4;
    constexpr int per_thread = 2000;
    std::vector<std::vector<std::string>> texts(threads_count);
    const struct timeval fixed = {1700000000, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Half the threads pass the same time again and again.
                UuidPtr uuid(zarn_uuid_generate_time(t % 2 == 0 ? nullptr : &fixed));
                texts[t].push_back(uuid ? text_of(uuid.get()) : "");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : texts) {
        for (const std::string& text : list) {
            ASSERT_TRUE(well_formed(text)) << text;
            all.insert(text);
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(threads_count * per_thread));
}

TEST(Uuid, RandomIsVersion4AndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        UuidPtr uuid(zarn_uuid_generate_random());
        ASSERT_NE(uuid, nullptr);
        const std::string text = text_of(uuid.get());
        ASSERT_TRUE(well_formed(text)) << text;
        EXPECT_EQ(text[14], '4');
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ParsesItsTextFormOnly) {
    UuidPtr parsed(zarn_str_to_uuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(text_of(parsed.get()), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    for (const char* bad :
         {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8 ",
          "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b8109dad11d180b400c04fd430c8xxxx",
          "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"}) {
        UuidPtr uuid(zarn_str_to_uuid(bad));
        EXPECT_EQ(uuid, nullptr) << bad;
    }
    EXPECT_EQ(zarn_str_to_uuid(nullptr), nullptr);
}

TEST(Uuid, ShortBufferGetsNoPartialText) {
    UuidPtr uuid(zarn_uuid_generate_random());
    ASSERT_NE(uuid, nullptr);
    char buf[36];
    std::fill(std::begin(buf), std::end(buf), '#');
    EXPECT_EQ(zarn_uuid_to_str(uuid.get(), buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "");
    char exact[ZARN_UUID_STR_LEN];
    EXPECT_TRUE(well_formed(zarn_uuid_to_str(uuid.get(), exact, sizeof exact)));
}

}  // namespace
