// The translator's use of the heap: this binary replaces the global allocator, to count
// allocations and to make the n-th allocation from now on fail, and so runs on its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <algorithm>
#include <string>
#include <vector>

#include "linklayer/PacketFormat.h"
#include "printertranslator/PrinterTranslatorTesting.h"
#include "translator/FrameScribe.h"

// The replacement below pairs its own new and delete with malloc and free; once inlined,
// g++ sees only the malloc/free halves meeting new and delete expressions and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// Allocations left before they fail; negative: none fails.
std::atomic<int> g_allocationsLeft{-1};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    ++g_allocations;
    const int left = g_allocationsLeft.load();
    if (left == 0) throw std::bad_alloc();
    if (left > 0) g_allocationsLeft.store(left - 1);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

#if defined(_WIN32)
// A program's own operator new serves only the program there: each DLL allocates through the
// runtime it was linked with, so the translator's allocations can be neither counted nor made
// to fail from here.
#define SKIP_WHERE_DLL_ALLOCATIONS_ARE_UNSEEN() \
    GTEST_SKIP() << "the DLLs' allocations do not reach this program's operator new"
#else
#define SKIP_WHERE_DLL_ALLOCATIONS_ARE_UNSEEN() (void)0
#endif

// The object, its renderer, and a new block of records once the pool has run dry: whichever
// of them cannot be had, creation fails, says so, and keeps nothing.
TEST(TranslatorCreation, AnyAllocationThatFailsLeavesNothingBehind) {
    SKIP_WHERE_DLL_ALLOCATIONS_ARE_UNSEEN();
    // Empty the pool's free list, so that the record needs a new block.
    std::vector<CMessageSL*> held;
    const CAutoConstruct_t<CMessageSL>& pool = CMessageSL::GetPool();
    held.reserve(1024);
    while (pool.TakenCount() - pool.ReturnedCount() < pool.TotalSlots()) {
        held.push_back(CMessageSL::Create(0, 0, 0));
    }

    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        const DWORD taken = pool.TakenCount();
        const int live = printertranslator_testing::LiveInstances();
        testing::internal::CaptureStdout();
        g_allocationsLeft.store(failing);
        CDataTranslator* translator = CreateDataTranslatorObj();
        g_allocationsLeft.store(-1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in CreateDataTranslatorObj\n");
        EXPECT_EQ(translator, nullptr);
        EXPECT_EQ(pool.TakenCount(), taken);
        EXPECT_EQ(printertranslator_testing::LiveInstances(), live);
    }

    CDataTranslator* translator = CreateDataTranslatorObj();
    EXPECT_NE(translator, nullptr);
    DeleteDataTranslatorObj(translator);
    for (CMessageSL* record : held) CMessageSL::Destroy(record);
}

// Feeding and rendering touch no heap: every buffer is a member of the object.
TEST(TranslatorUse, PutDataAndGetTextAllocateNothing) {
    SKIP_WHERE_DLL_ALLOCATIONS_ARE_UNSEEN();
    std::vector<BYTE> capture;
    BYTE packet[MAX_PACKET_SIZE];
    BYTE data[MAX_PACKET_DATA];
    for (unsigned n = 1; n <= MAX_PACKET_DATA; n += 23) {
        for (unsigned i = 0; i < n; ++i) data[i] = static_cast<BYTE>(n * i);
        const unsigned length = BuildDataPacket(packet, n % 3 ? STX : STX_M, 0x7100 | n, data, n, 0);
        capture.insert(capture.end(), packet, packet + length);
        capture.insert(capture.end(), {0x86, 0x16, 0x00, 0x00, 0x41, 0xF2, 0x71, 0x28, 0x0B});
    }
    CDataTranslator* translator = CreateDataTranslatorObj();
    ASSERT_NE(translator, nullptr);
    char out[8027];
    long texts = 0;
    const long before = g_allocations.load();
    for (size_t at = 0; at < capture.size(); at += 64) {
        translator->PutData(capture.data() + at, static_cast<int>(std::min<size_t>(64, capture.size() - at)));
        for (bool more = true; more; ++texts) more = translator->GetText(out, sizeof(out));
    }
    EXPECT_EQ(g_allocations.load(), before);
    EXPECT_GT(texts, 30);
    DeleteDataTranslatorObj(translator);
}

}  // namespace
