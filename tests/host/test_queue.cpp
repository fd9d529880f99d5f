// Queues (waiting dequeue) and object pools.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "host_internal.hpp"
#include "zarn/ao2.h"
#include "zarn/queue.h"

namespace {

struct Item {
    int n;
};

void* make_item(int n) {
    auto* item = static_cast<Item*>(ao2_alloc(sizeof(Item), nullptr));
    item->n = n;
    return item;
}

TEST(Queue, DequeueAllTakesInOrderUpToRoom) {
    zarn_queue* q = zarn_queue_create(0, 0, 0, -1);
    for (int i = 0; i < 5; ++i) {
        void* item = make_item(i);
        ASSERT_EQ(zarn_queue_enqueue(q, item, 0), 0);
        ao2_ref(item, -1);
    }
    EXPECT_EQ(zarn_queue_count(q), 5u);
    void* items[3];
    size_t count = 3;
    int wait = 0;
    ASSERT_EQ(zarn_queue_dequeue_all(q, items, &count, &wait), 0);
    ASSERT_EQ(count, 3u);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(static_cast<Item*>(items[i])->n, static_cast<int>(i));
        ao2_ref(items[i], -1);
    }
    EXPECT_EQ(zarn_queue_count(q), 2u);
    zarn_queue_destroy(q);  // releases the two left
}

TEST(Queue, WaitingDequeueWakesOnEnqueue) {
    zarn_queue* q = zarn_queue_create(0, 0, 0, -1);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        void* item = make_item(42);
        zarn_queue_enqueue(q, item, 0);
        ao2_ref(item, -1);
    });
    void* items[60];
    size_t count = 60;
    int wait = 1;
    ASSERT_EQ(zarn_queue_dequeue_all(q, items, &count, &wait), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(static_cast<Item*>(items[0])->n, 42);
    ao2_ref(items[0], -1);
    producer.join();
    zarn_queue_destroy(q);
}

TEST(Queue, WaitEndsWithTimeoutOrDestroy) {
    zarn_queue* q = zarn_queue_create(0, 0, 0, 20);
    void* items[4];
    size_t count = 4;
    int wait = 1;
    errno = 0;
    EXPECT_EQ(zarn_queue_dequeue_all(q, items, &count, &wait), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(count, 0u);
    zarn_queue_destroy(q);

    zarn_queue* forever = zarn_queue_create(0, 0, 0, -1);
    std::thread waiter([&] {
        void* got[4];
        size_t n = 4;
        int w = 1;
        EXPECT_EQ(zarn_queue_dequeue_all(forever, got, &n, &w), -1);
        EXPECT_EQ(errno, ECANCELED);
    });
    // Destroyed only once the waiter is really waiting in it.
    while (zarn::host::queue_waiters(forever) == 0) std::this_thread::yield();
    zarn_queue_destroy(forever);  // must release the waiter, not hang
    waiter.join();
}

TEST(Queue, BoundedQueueRefusesWhenFull) {
    zarn_queue* q = zarn_queue_create(0, 1, 0, -1);
    void* a = make_item(1);
    void* b = make_item(2);
    EXPECT_EQ(zarn_queue_enqueue(q, a, 0), 0);
    errno = 0;
    EXPECT_EQ(zarn_queue_enqueue(q, b, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(zarn_queue_enqueue(q, nullptr, 0), -1);
    ao2_ref(a, -1);
    ao2_ref(b, -1);
    zarn_queue_destroy(q);
}

int made = 0, released = 0;
void* make_record(void* user) {
    ++made;
    return new int(*static_cast<int*>(user));
}
void free_record(void* r) {
    ++released;
    delete static_cast<int*>(r);
}

TEST(ObjectPool, RecordsAreReusedAndBounded) {
    made = released = 0;
    int seed = 7;
    zarn_objectpool* pool = zarn_objectpool_create("test", 2, make_record, free_record, 0, &seed);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(zarn_objectpool_pop(pool, &a, {0, 1000}), 0);
    ASSERT_EQ(zarn_objectpool_pop(pool, &b, {0, 1000}), 0);
    EXPECT_EQ(*static_cast<int*>(a), 7);
    errno = 0;
    EXPECT_EQ(zarn_objectpool_pop(pool, &c, {0, 20000}), -1);  // both out
    EXPECT_EQ(errno, ETIMEDOUT);
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        zarn_objectpool_return(pool, a);
    });
    ASSERT_EQ(zarn_objectpool_pop(pool, &c, {5, 0}), 0);  // waits for the return
    giver.join();
    EXPECT_EQ(c, a);
    EXPECT_EQ(made, 2);
    zarn_objectpool_return(pool, c);
    zarn_objectpool* late = pool;
    zarn_objectpool_destroy(&pool);  // b is still out: the pool lives on until it comes back
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(released, 1);
    zarn_objectpool_return(late, b);
    EXPECT_EQ(released, 2);
}

}  // namespace
