#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "linklayer/PriorityQueue.h"

namespace {

// Posts carry no record here: the queue never touches what an item points to.
CMessageSL* Tag(int n) { return reinterpret_cast<CMessageSL*>(static_cast<uintptr_t>(n)); }
int TagOf(const QueueItem* item) { return static_cast<int>(reinterpret_cast<uintptr_t>(item->m_pMessage)); }

std::vector<int> TakeAll(CPriorityQueue& queue) {
    std::vector<int> tags;
    while (QueueItem* item = queue.Take(0)) {
        tags.push_back(TagOf(item));
        delete item;
    }
    return tags;
}

TEST(PriorityQueue, HighestPriorityFirstInPostingOrderWithin) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    queue.Post(WM_LL_MESSAGE, Tag(1), 0);
    queue.Post(WM_LL_MESSAGE, Tag(2), 2);
    queue.Post(WM_LL_MESSAGE, Tag(3), 1);
    queue.Post(WM_LL_MESSAGE, Tag(4), 2);
    queue.Post(WM_LL_MESSAGE, Tag(5), 0);
    EXPECT_EQ(TakeAll(queue), (std::vector<int>{2, 4, 3, 1, 5}));
}

TEST(PriorityQueue, PriorityIsTakenModuloTheListsAndNegativeGoesToTheLowest) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    queue.Post(WM_LL_MESSAGE, Tag(1), 1);
    queue.Post(WM_LL_MESSAGE, Tag(2), 3);   // list 0
    queue.Post(WM_LL_MESSAGE, Tag(3), 4);   // list 1, after 1
    queue.Post(WM_LL_MESSAGE, Tag(4), -5);  // list 0, never outside the lists
    queue.Post(WM_LL_MESSAGE, Tag(5), 0);
    EXPECT_EQ(TakeAll(queue), (std::vector<int>{1, 3, 2, 4, 5}));
}

TEST(PriorityQueue, ItemCarriesIdRecordAndZeroParam) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    queue.Post(WM_CONTROLLER_MESSAGE, Tag(7), 1);
    QueueItem* item = queue.Take(0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->m_id, WM_CONTROLLER_MESSAGE);
    EXPECT_EQ(TagOf(item), 7);
    EXPECT_EQ(item->m_param, 0);
    delete item;
}

// A deleted item is what the next post gets: in steady state a post allocates nothing.
TEST(PriorityQueue, ADeletedItemIsReusedByTheNextPost) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer items come from the heap";
#endif
    CPriorityQueue queue(QUEUE_PRIORITIES);
    queue.Post(WM_LL_MESSAGE, Tag(1), 1);
    QueueItem* first = queue.Take(0);
    ASSERT_NE(first, nullptr);
    const void* memory = first;
    delete first;
    queue.Post(WM_LL_MESSAGE, Tag(2), 2);
    QueueItem* second = queue.Take(0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(static_cast<const void*>(second), memory);
    EXPECT_EQ(TagOf(second), 2);
    EXPECT_EQ(second->m_param, 0);
    delete second;
}

// Items are posted on threads that end before the reader deletes them, and are posted again
// from what the reader and the ended threads gave back, in numbers that fill and empty many of
// the allocator's blocks: no item is ever handed to two posts that are in flight together, and
// every post's item carries its own record.
TEST(PriorityQueue, ItemsInFlightTogetherAreDistinctAcrossThreadsThatEnd) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    const int kPosters = 3;
    const int kPerPoster = 700;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&queue, p] {
                for (int i = 0; i < kPerPoster; ++i) queue.Post(WM_LL_MESSAGE, Tag(p * kPerPoster + i), i % 3);
            });
        }
        for (auto& poster : posters) poster.join();
        std::vector<QueueItem*> items;
        while (QueueItem* item = queue.Take(0)) items.push_back(item);
        ASSERT_EQ(items.size(), size_t(kPosters * kPerPoster));
        std::vector<const void*> memory(items.begin(), items.end());
        std::sort(memory.begin(), memory.end());
        EXPECT_EQ(std::adjacent_find(memory.begin(), memory.end()), memory.end()) << "round " << round;
        std::vector<int> tags;
        for (QueueItem* item : items) tags.push_back(TagOf(item));
        std::sort(tags.begin(), tags.end());
        for (int i = 0; i < kPosters * kPerPoster; ++i) ASSERT_EQ(tags[size_t(i)], i) << "round " << round;
        // Half of them deleted here, half on a thread that ends right after.
        const size_t half = items.size() / 2;
        for (size_t i = 0; i < half; ++i) delete items[i];
        std::thread([&] {
            for (size_t i = half; i < items.size(); ++i) delete items[i];
        }).join();
    }
}

// Taking a lone item from a list's back leaves the order of later posts as defined.
TEST(PriorityQueue, OrderHoldsAsListsEmptyAndFillAgain) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    std::vector<int> taken;
    int tag = 0;
    for (int round = 0; round < 200; ++round) {
        const int posts = round % 4;
        for (int i = 0; i < posts; ++i) queue.Post(WM_LL_MESSAGE, Tag(++tag), 1);
        for (int i = 0; i < (posts + 1) / 2; ++i) {
            QueueItem* item = queue.Take(0);
            ASSERT_NE(item, nullptr);
            taken.push_back(TagOf(item));
            delete item;
        }
    }
    for (int left : TakeAll(queue)) taken.push_back(left);
    std::vector<int> expected;
    for (int i = 1; i <= tag; ++i) expected.push_back(i);
    EXPECT_EQ(taken, expected);
}

TEST(PriorityQueue, TimedTakeOnAnEmptyQueueReturnsNothingAfterTheTimeout) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.Take(100), nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // GetTickCount has millisecond steps; the wait itself never ends early.
    EXPECT_GE(elapsed, std::chrono::milliseconds(99));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(PriorityQueue, TakeWakesForAnItemPostedByAnotherThread) {
    CPriorityQueue queue(QUEUE_PRIORITIES);
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i) queue.Post(WM_LL_MESSAGE, Tag(i), i % 3);
    });
    int taken = 0;
    while (taken < 1000) {
        QueueItem* item = queue.Take(INFINITE);
        ASSERT_NE(item, nullptr);
        delete item;
        ++taken;
    }
    poster.join();
    EXPECT_EQ(queue.Take(0), nullptr);
}

}  // namespace
