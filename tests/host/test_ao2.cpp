// Reference-counted objects and hash containers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zarn/ao2.h"

namespace {

// Counts destructor runs. It is atomic because in the concurrent test the last release, and so the
// destructor, can happen on any of the worker threads. Each counting test sets it to zero first.
std::atomic<int> destroyed{0};

struct Named {
    char name[32];
    int value;
};

// Ignores the object and only counts. ao2_alloc keeps it as the destructor, so the tests can
// compare the count against the releases they expect.
void named_destructor(void*) {
    ++destroyed;
}

// The flags decide what obj is: with OBJ_SEARCH_KEY it is the bare name string, otherwise a Named
// whose name is hashed. Starting from 5381, each byte does h = (h * 33) ^ byte, since * binds
// tighter than ^. For "a" (97) that gives 177573 ^ 97 = 177604. The mask clears the top bit, so
// the returned int is never negative.
int name_hash(const void* obj, int flags) {
    const char* key =
        (flags & OBJ_SEARCH_KEY) ? static_cast<const char*>(obj) : static_cast<const Named*>(obj)->name;
    unsigned h = 5381;
    for (; *key; ++key) h = h * 33 ^ static_cast<unsigned char>(*key);
    return static_cast<int>(h & 0x7fffffff);
}

// obj is always a stored element, and arg is either a key string or a Named, chosen by the same
// flag as the hash. Equal names report CMP_MATCH | CMP_STOP, and any other pair reports 0. strcmp
// makes the match exact and case-sensitive.
int name_cmp(void* obj, void* arg, int flags) {
    const char* key =
        (flags & OBJ_SEARCH_KEY) ? static_cast<const char*>(arg) : static_cast<Named*>(arg)->name;
    return std::strcmp(static_cast<Named*>(obj)->name, key) == 0 ? CMP_MATCH | CMP_STOP : 0;
}

// Returns an object holding the one reference the caller owns. snprintf cuts names longer than 31
// bytes so the terminator still fits.
Named* make(const char* name, int value) {
    auto* n = static_cast<Named*>(ao2_alloc(sizeof(Named), named_destructor));
    std::snprintf(n->name, sizeof n->name, "%s", name);
    n->value = value;
    return n;
}

TEST(Ao2, DestructorRunsAtLastReleaseOnly) {
    destroyed = 0;
    Named* n = make("a", 1);
    // ao2_ref reports the count before the change: 1 becomes 2 here, then the next line takes 2
    // back to 1.
    EXPECT_EQ(ao2_ref(n, +1), 1);  // count before the change
    EXPECT_EQ(ao2_ref(n, -1), 2);
    EXPECT_EQ(destroyed, 0);
    // This drops the last reference, which is the only point where the destructor runs.
    ao2_cleanup(n);
    EXPECT_EQ(destroyed, 1);
    ao2_cleanup(nullptr);  // allowed
}

TEST(Ao2, FindByKeyAndByObject) {
    destroyed = 0;
    ao2_container* c = ao2_container_alloc_hash(256, name_hash, name_cmp);
    for (const char* name : {"VMD", "linedetection", "fielddetection"}) {
        Named* n = make(name, static_cast<int>(std::strlen(name)));
        EXPECT_EQ(ao2_link(c, n), 1);
        ao2_ref(n, -1);  // the container holds the only reference now
    }
    EXPECT_EQ(ao2_container_count(c), 3);
    EXPECT_EQ(destroyed, 0);

    auto* found = static_cast<Named*>(ao2_find(c, "linedetection", OBJ_SEARCH_KEY));
    ASSERT_NE(found, nullptr);
    // value was set to strlen, and "linedetection" has 13 characters.
    EXPECT_EQ(found->value, 13);
    EXPECT_EQ(ao2_ref_count(found), 2);  // the find's reference and the container's
    Named probe{};
    std::snprintf(probe.name, sizeof probe.name, "VMD");
    auto* by_object = static_cast<Named*>(ao2_find(c, &probe, OBJ_SEARCH_OBJECT));
    ASSERT_NE(by_object, nullptr);
    EXPECT_STREQ(by_object->name, "VMD");
    EXPECT_EQ(ao2_find(c, "vmd", OBJ_SEARCH_KEY), nullptr);  // exact, case-sensitive

    // After the unlink, the two releases that follow drop the only references left, so exactly one
    // destructor runs.
    auto* unlinked = static_cast<Named*>(ao2_find(c, "VMD", OBJ_SEARCH_KEY | OBJ_UNLINK));
    EXPECT_EQ(unlinked, by_object);
    EXPECT_EQ(ao2_container_count(c), 2);
    ao2_ref(unlinked, -1);
    ao2_ref(by_object, -1);
    EXPECT_EQ(destroyed, 1);
    // found is still held by the container, so this release destroys nothing.
    ao2_ref(found, -1);
    ao2_cleanup(c);  // destroys the remaining elements
    EXPECT_EQ(destroyed, 3);
}

TEST(Ao2, SameNameTwiceStaysTwice) {
    // ao2_link does not look for an existing equal name, so both objects named "VMD" are stored.
    ao2_container* c = ao2_container_alloc_hash(16, name_hash, name_cmp);
    for (int i = 0; i < 2; ++i) {
        Named* n = make("VMD", i);
        ao2_link(c, n);
        ao2_ref(n, -1);
    }
    EXPECT_EQ(ao2_container_count(c), 2);
    ao2_iterator it = ao2_iterator_init(c, 0);
    int seen = 0;
    // Each object returned by ao2_iterator_next carries a reference that the loop has to release.
    while (auto* n = static_cast<Named*>(ao2_iterator_next(&it))) {
        EXPECT_STREQ(n->name, "VMD");
        ++seen;
        ao2_ref(n, -1);
    }
    // The iterator is destroyed before the container is released.
    ao2_iterator_destroy(&it);
    EXPECT_EQ(seen, 2);
    ao2_cleanup(c);
}

TEST(Ao2, ConcurrentLinkFindRelease) {
    destroyed = 0;
    ao2_container* c = ao2_container_alloc_hash(64, name_hash, name_cmp);
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The name is unique per thread and per index, so a find only ever returns the
                // object this thread linked.
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                Named* n = make(name.c_str(), i);
                ao2_link(c, n);
                ao2_ref(n, -1);
                auto* f = static_cast<Named*>(ao2_find(c, name.c_str(), OBJ_SEARCH_KEY));
                // ASSERT inside the lambda only returns from the lambda, so a failure ends that
                // thread's loop.
                ASSERT_NE(f, nullptr);
                // Only odd i is unlinked, 250 per thread. Unlinking drops the container's
                // reference, so the release on the next line destroys the object. That leaves 4 *
                // 500 / 2 = 1000 objects linked and 1000 destroyed.
                if (i % 2) ao2_unlink(c, f);
                ao2_ref(f, -1);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ao2_container_count(c), kThreads * kPerThread / 2);
    EXPECT_EQ(destroyed, kThreads * kPerThread / 2);
    ao2_cleanup(c);
    // Releasing the container destroys the 1000 objects still linked, for 2000 in all.
    EXPECT_EQ(destroyed, kThreads * kPerThread);
}

}  // namespace
