#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "message/MessageSL.h"

// Array allocations can be made to fail, to show what an out-of-memory Create leaves behind.
static std::atomic<bool> g_failArrayNew{false};

// The replacements stay out of line: inlined into a caller, g++ 12 sees malloc() paired with
// operator delete, or operator new with free(), and warns of a mismatch that is none.
[[gnu::noinline]] void* operator new[](std::size_t size) {
    if (g_failArrayNew.load()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Starts a pool's counters where a test wants them, so that the wrap needs no 2^31 records.
struct CAutoConstructTestAccess {
    static void StartCounts(CAutoConstruct_t<CMessageSL>& pool, DWORD taken, DWORD returned) {
        CAutoConstruct_t<CMessageSL>::Guard guard(pool);
        pool.m_takenCount = taken;
        pool.m_returnedCount = returned;
    }
};

namespace {

using Pool = CAutoConstruct_t<CMessageSL>;

TEST(MessagePool, GrowsByItsStepWhenEmpty) {
    Pool pool(nullptr, 0, true, 100, 10);
    std::vector<CMessageSL*> taken;
    for (int i = 0; i < 100; ++i) taken.push_back(pool.Take());
    EXPECT_EQ(pool.TotalSlots(), 100u);
    taken.push_back(pool.Take());  // the 101st
    EXPECT_EQ(pool.TotalSlots(), 110u);
    for (int i = 0; i < 9; ++i) taken.push_back(pool.Take());
    EXPECT_EQ(pool.TotalSlots(), 110u);
    EXPECT_EQ(pool.TakenCount(), 110u);
    for (CMessageSL* record : taken) pool.Give(record);
    EXPECT_EQ(pool.ReturnedCount(), 110u);
}

// The counters are 32-bit unsigned: past 2^31 and across 2^32 they count on (UBSan would
// report a signed overflow), and records out is still taken - returned, with the counts of a
// thread cache added in.
TEST(MessagePool, CountersCountOnPastTheSignedLimitAndAcrossTheWrap) {
    const struct {
        const char* name;
        DWORD poolStart;   // the pool's taken and returned counts to begin with
        DWORD cacheStart;  // a registered cache's taken and returned counts
    } cases[] = {
        {"pool at the signed limit", 0x7FFFFFFFu, 0},
        {"pool at the wrap", 0xFFFFFFFEu, 0},
        {"cache at the signed limit", 0, 0x7FFFFFFFu},
        {"both near the wrap", 0xFFFFFFF0u, 0xFFFFFFF8u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(nullptr, 0, true, 10, 10);
        CAutoConstructTestAccess::StartCounts(pool, c.poolStart, c.poolStart);
        Pool::CacheCounts cache;
        cache.taken = c.cacheStart;
        cache.returned = c.cacheStart;
        pool.RegisterCache(&cache);
        const DWORD start = c.poolStart + c.cacheStart;

        std::vector<CMessageSL*> taken;
        for (int i = 0; i < 5; ++i) taken.push_back(pool.Take());
        // Read as 64-bit numbers: a signed count would show negative past 2^31.
        EXPECT_EQ(int64_t(pool.TakenCount()), int64_t(DWORD(start + 5)));
        EXPECT_EQ(pool.TakenCount() - pool.ReturnedCount(), 5u);
        pool.Give(taken.back());
        taken.pop_back();
        // The cache's own counts, as a thread's cache keeps them, and then folded in.
        cache.taken = cache.taken + 2;
        cache.returned = cache.returned + 1;
        EXPECT_EQ(pool.TakenCount() - pool.ReturnedCount(), 5u);
        pool.UnregisterCache(&cache);
        EXPECT_EQ(int64_t(pool.TakenCount()), int64_t(DWORD(start + 7)));
        EXPECT_EQ(int64_t(pool.ReturnedCount()), int64_t(DWORD(start + 2)));
        for (CMessageSL* record : taken) pool.Give(record);
        EXPECT_EQ(pool.TakenCount() - pool.ReturnedCount(), 1u);
        EXPECT_EQ(int64_t(pool.TotalSlots()), 10);
    }
}

TEST(MessagePool, FreeListIsLastInFirstOut) {
    Pool pool(nullptr, 0, false, 3, 1);
    CMessageSL* a = pool.Take();
    CMessageSL* b = pool.Take();
    pool.Give(a);
    pool.Give(b);
    EXPECT_EQ(pool.Take(), b);
    EXPECT_EQ(pool.Take(), a);
}

TEST(MessagePool, GrowthStepMustBePositive) {
    EXPECT_THROW(Pool(nullptr, 0, true, 10, 0), std::invalid_argument);
}

TEST(MessagePool, OutOfMemoryLeavesThePoolAsItWasAndItsLockFree) {
    Pool pool(nullptr, 0, true, 1, 10);
    CMessageSL* only = pool.Take();
    g_failArrayNew = true;
    EXPECT_THROW(pool.Take(), std::bad_alloc);
    g_failArrayNew = false;
    EXPECT_EQ(pool.TakenCount(), 1u);
    EXPECT_EQ(pool.TotalSlots(), 1u);
    // Another thread can take the lock: the failed call did not keep it.
    CMessageSL* next = nullptr;
    std::thread other([&] { next = pool.Take(); });
    other.join();
    EXPECT_NE(next, nullptr);
    EXPECT_EQ(pool.TotalSlots(), 11u);
    pool.Give(next);
    pool.Give(only);
}

TEST(MessageRecord, CreatePreparesOnlyWhatItSays) {
    CMessageSL* record = CMessageSL::Create(2, 0, 0x7128);
    record->m_dataLength = MESSAGE_DATA_SIZE;
    record->m_priority = 2;
    std::memset(record->m_data, 0xCC, MESSAGE_DATA_SIZE);
    CMessageSL::Destroy(record);
    // After Destroy the fields still hold their last values.
    EXPECT_EQ(record->m_dataLength, MESSAGE_DATA_SIZE);

    CMessageSL* again = CMessageSL::Create(0, 5, 241);
    ASSERT_EQ(again, record);  // the record given back last comes out first
    EXPECT_EQ(again->m_param1, 0u);
    EXPECT_EQ(again->m_param2, 5u);
    EXPECT_EQ(again->m_type, 241u);
    EXPECT_EQ(again->m_priority, 1);
    EXPECT_EQ(again->m_dataLength, 0u);
    for (unsigned i = 0; i < CREATE_CLEAR_SIZE; ++i) ASSERT_EQ(again->m_data[i], 0) << i;
    for (unsigned i = CREATE_CLEAR_SIZE; i < MESSAGE_DATA_SIZE; ++i) ASSERT_EQ(again->m_data[i], 0xCC) << i;
    EXPECT_EQ(again->m_spare1, 0u);
    EXPECT_EQ(again->m_spare2, 0u);
    CMessageSL::Destroy(again);
}

TEST(MessageRecord, CopyTakesAllDataBytesWhateverTheLength) {
    CMessageSL* source = CMessageSL::Create(2, 0, 7);
    CMessageSL* target = CMessageSL::Create(2, 0, 8);
    std::memset(source->m_data, 0x5A, MESSAGE_DATA_SIZE);
    source->m_dataLength = 3;
    source->m_spare1 = 11;
    *target = *source;
    EXPECT_EQ(target->m_type, 7u);
    EXPECT_EQ(target->m_dataLength, 3u);
    EXPECT_EQ(target->m_spare1, 11u);
    EXPECT_EQ(std::memcmp(target->m_data, source->m_data, MESSAGE_DATA_SIZE), 0);
    CMessageSL::Destroy(source);
    CMessageSL::Destroy(target);
}

TEST(MessageRecord, DestroyOfNullDoesNothing) {
    const DWORD returned = CMessageSL::GetPool().ReturnedCount();
    CMessageSL::Destroy(nullptr);
    EXPECT_EQ(CMessageSL::GetPool().ReturnedCount(), returned);
}

TEST(MessageRecord, RecordAndSlotShareOneAddressAndFieldsKeepTheirLayout) {
    // The controller is built against this layout: the virtual table, six words, the data, the
    // length.
    CMessageSL* record = CMessageSL::Create(0, 0, 0);
    const char* base = reinterpret_cast<const char*>(record);
    EXPECT_EQ(reinterpret_cast<const char*>(&record->m_spare1) - base, sizeof(void*));
    EXPECT_EQ(reinterpret_cast<const char*>(&record->m_priority) - base, sizeof(void*) + 16);
    EXPECT_EQ(reinterpret_cast<const char*>(record->m_data) - base, sizeof(void*) + 24);
    EXPECT_EQ(reinterpret_cast<const char*>(&record->m_dataLength) - base, sizeof(void*) + 24 + MESSAGE_DATA_SIZE);
    CMessageSL::Destroy(record);
}

TEST(MessagePool, ManyThreadsTakeAndGiveWithoutLosingARecord) {
    const DWORD takenBefore = CMessageSL::GetPool().TakenCount();
    const DWORD returnedBefore = CMessageSL::GetPool().ReturnedCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::vector<CMessageSL*> held;
            for (int i = 0; i < 2000; ++i) {
                CMessageSL* record = CMessageSL::Create(2, 0, DWORD(t));
                record->m_data[0] = BYTE(t);
                held.push_back(record);
                if (held.size() > 20) {
                    for (CMessageSL* r : held) {
                        ASSERT_EQ(r->m_data[0], BYTE(t));  // nobody else was handed our record
                        CMessageSL::Destroy(r);
                    }
                    held.clear();
                }
            }
            for (CMessageSL* r : held) CMessageSL::Destroy(r);
        });
    }
    for (std::thread& thread : threads) thread.join();
    const auto& pool = CMessageSL::GetPool();
    EXPECT_EQ(pool.TakenCount() - takenBefore, 8000u);
    EXPECT_EQ(pool.ReturnedCount() - returnedBefore, 8000u);
}

TEST(MessagePool, RecordsGivenBackOnAnotherThreadAreCountedAndHandedOutOnce) {
    const auto& pool = CMessageSL::GetPool();
    const DWORD takenBefore = pool.TakenCount();
    const DWORD returnedBefore = pool.ReturnedCount();
    std::vector<CMessageSL*> made(1000);
    std::thread maker([&] {
        for (CMessageSL*& record : made) record = CMessageSL::Create(2, 0, 0);
    });
    maker.join();
    std::vector<CMessageSL*> sorted = made;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // Counted while the records are out, and again once another thread gives them back.
    EXPECT_EQ(pool.TakenCount() - takenBefore, 1000u);
    std::thread giver([&] {
        for (CMessageSL* record : made) CMessageSL::Destroy(record);
        EXPECT_EQ(CMessageSL::GetPool().ReturnedCount() - returnedBefore, 1000u);
    });
    giver.join();
    EXPECT_EQ(pool.ReturnedCount() - returnedBefore, 1000u);
}

}  // namespace
