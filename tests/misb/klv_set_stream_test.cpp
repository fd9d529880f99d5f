// Local sets of a byte stream decoded as the bytes arrive: a set's line comes with its last byte, only an
// unfinished set is held, and a stream that is not back-to-back sets fails at the offset of the bad set.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "klv_fixtures.hpp"
#include "klv_set_line.hpp"
#include "klv_set_stream.hpp"

namespace {

using zarn::test::Bytes;
using zarn::urlcam::KlvSetStream;

constexpr int64_t kTime = 1704164645123456;

std::string fixture(const std::string& name) {
    return std::string(ZARN_FIXTURES_DIR) + "/klv/" + name;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

KlvSetStream stream(uint64_t limit = zarn::urlcam::kMaxStreamSetLength) {
    return KlvSetStream([] { return kTime; }, limit);
}

// The line of one set, decoded on its own.
std::string line_of(const Bytes& set) {
    std::array<klv_item*, MISB_TAG_COUNT> items{};
    const int rc = unpack_misb(set.data(), set.size(), items.data());
    std::string line;
    zarn::urlcam::append_set_line(line, rc, items.data(), kTime);
    for (klv_item* item : items) std::free(item);
    return line;
}

class KlvStream : public ::testing::Test {
  protected:
    const Bytes annex = zarn::test::read_binary(fixture("st0902_dynamic_constant.bin"));
    const Bytes badsum = zarn::test::read_binary(fixture("st0902_dynamic_constant_badsum.bin"));
    const Bytes short_set = zarn::test::read_binary(fixture("short_set.bin"));
    const Bytes long_form =
        zarn::test::local_set({zarn::test::time_stamp(), zarn::test::version()}, true, true);
};

TEST_F(KlvStream, EachLineComesWithTheLastByteOfItsSet) {
    const std::vector<Bytes> sets = {annex, short_set, long_form, badsum};
    std::string expected;
    std::vector<size_t> ends;  // stream offset just past each set
    size_t end = 0;
    for (const Bytes& set : sets) {
        expected += line_of(set);
        ends.push_back(end += set.size());
    }
    const Bytes all = cat({annex, short_set, long_form, badsum});

    auto s = stream();
    std::string out;
    size_t lines = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_TRUE(s.feed(&all[i], 1, out)) << s.error();
        const bool set_ends = lines < ends.size() && i + 1 == ends[lines];
        const size_t now = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
        ASSERT_EQ(now, lines + (set_ends ? 1 : 0)) << "after byte " << i;
        lines = now;
        // Only the unfinished set is held.
        ASSERT_LE(s.pending(), sets[std::min(lines, sets.size() - 1)].size());
    }
    EXPECT_TRUE(s.finish()) << s.error();
    EXPECT_EQ(out, expected);
    EXPECT_EQ(s.bytes_seen(), all.size());

    // The same lines whatever the chunks.
    for (size_t chunk : {2u, 7u, 229u, 4096u}) {
        SCOPED_TRACE(chunk);
        auto t = stream();
        std::string text;
        for (size_t i = 0; i < all.size(); i += chunk)
            ASSERT_TRUE(t.feed(&all[i], std::min(chunk, all.size() - i), text));
        EXPECT_TRUE(t.finish());
        EXPECT_EQ(text, expected);
        EXPECT_EQ(t.pending(), 0u);
    }
}

TEST_F(KlvStream, BadStreamsFailAtTheOffsetOfTheBadSet) {
    const size_t first = short_set.size();
    const Bytes cut = cat({short_set, Bytes(annex.begin(), annex.begin() + 100)});
    Bytes long_length = zarn::test::local_set({zarn::test::time_stamp(), zarn::test::version()});
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t limit;
        size_t lines;
        std::string error;
    };
    const Case cases[] = {
        {"garbage after a set", cat({short_set, zarn::test::text("garbage")}), 1000, 1,
         "offset " + std::to_string(first) + ": not a MISB ST 0601 local set (no universal key)"},
        {"a set cut in its value", cut, 1000, 1,
         "offset 44: truncated local set (210 bytes declared, 82 available)"},
        {"a set cut in its key", Bytes(annex.begin(), annex.begin() + 8), 1000, 0,
         "offset 0: truncated local set (incomplete universal key)"},
        {"a set without its length", Bytes(annex.begin(), annex.begin() + 16), 1000, 0,
         "offset 0: truncated local set (no length)"},
        {"a set cut in its length", cat({short_set, Bytes(annex.begin(), annex.begin() + 17)}), 1000, 1,
         "offset 44: truncated local set (length)"},
        {"nine length bytes", cat({Bytes(annex.begin(), annex.begin() + 16), {0x89}}), 1000, 0,
         "offset 0: bad local set length (more than 8 length bytes)"},
        {"a set longer than the limit", annex, 209, 0,
         "offset 0: bad local set length (210 bytes declared, more than 209)"},
        {"a set at the limit", annex, 210, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = stream(c.limit);
        std::string out;
        const bool fed = s.feed(c.bytes.data(), c.bytes.size(), out);
        const bool finished = s.finish();
        EXPECT_EQ(fed && finished, c.error.empty());
        EXPECT_EQ(s.error(), c.error);
        EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.lines);
        EXPECT_EQ(s.pending(), 0u);
        // A failed stream takes nothing more.
        if (!c.error.empty()) {
            std::string more;
            EXPECT_FALSE(s.feed(short_set.data(), short_set.size(), more));
            EXPECT_TRUE(more.empty());
        }
    }
}

// A set's declared length is refused as soon as the length field is whole: nothing waits for it.
TEST_F(KlvStream, AnOversizedSetIsRefusedBeforeItsValueArrives) {
    const Bytes header = cat({Bytes(annex.begin(), annex.begin() + 16), {0x84, 0x40, 0x00, 0x00, 0x00}});
    auto s = stream();
    std::string out;
    EXPECT_FALSE(s.feed(header.data(), header.size(), out));
    EXPECT_EQ(s.error(), "offset 0: bad local set length (1073741824 bytes declared, more than 16777216)");
}

}  // namespace
