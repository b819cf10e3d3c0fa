// The handle table, CloseHandle, DuplicateHandle and the per-thread last error.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "KernelObject.h"
#include "win32/Win32Testing.h"

namespace win32::detail {
namespace {

std::atomic<int> g_deviceDuplicationFailures{0};

// A failure asked for by FailNextDeviceHandleDuplications, with ERROR_NOT_ENOUGH_MEMORY set.
bool TakeDeviceDuplicationFailure() {
    int left = g_deviceDuplicationFailures.load();
    while (left > 0) {
        if (g_deviceDuplicationFailures.compare_exchange_weak(left, left - 1)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return true;
        }
    }
    return false;
}

// Pseudo handles, as on Windows.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// A handle value is (generation << 24) | (slot index << 2): a multiple of 4, as Windows'
// handles are, never null (generations start at 1) and far below the pseudo handles. A slot is
// used again only under a new generation, so a closed handle stays invalid.
constexpr unsigned kIndexBits = 22;
constexpr unsigned kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kSlots = 1u << kIndexBits;
constexpr uint32_t kChunks = kSlots >> kChunkBits;

// Slot state: generation in the high 32 bits, then the live bit, then the number of calls that
// have the slot pinned.
constexpr uint64_t kLive = 1ull << 31;
constexpr uint64_t kPins = kLive - 1;

uint32_t GenerationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }

// One cache line each: the two sides of a hand-over pin their own events' slots at the same
// moment and must not fight over a line they do not share.
struct alignas(64) Slot {
    std::atomic<uint64_t> state{0};
    // Written while the slot is free (no pin can succeed), published by the release store of
    // state that makes it live; read only while pinned. owner is the handle's reference.
    KernelObject* object = nullptr;
    std::shared_ptr<KernelObject> owner;
    uint32_t index = 0;
    uint32_t nextFree = 0;  // index + 1 of the next free slot, 0 for none; under the table lock
};

struct HandleTable {
    // Guards handing out and giving back slots, and the creation of chunks. Never taken to
    // look a handle up.
    std::mutex lock;
    // Chunks are created on demand and never freed, so a look-up needs no lock to reach a slot.
    std::atomic<Slot*> chunks[kChunks] = {};
    uint32_t used = 0;      // slots handed out at least once
    uint32_t freeHead = 0;  // index + 1 of the first free slot, 0 for none
};

// Constant-initialised and trivially destructible: usable from any static constructor and by
// threads that outlive static destruction.
HandleTable g_table;
static_assert(std::is_trivially_destructible<HandleTable>::value,
              "the handle table must survive static destruction");

Slot* FindSlot(HANDLE handle, uint32_t* generation) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 3) != 0) return nullptr;
    const uint64_t high = static_cast<uint64_t>(value) >> (kIndexBits + 2);
    if (high == 0 || high > UINT32_MAX) return nullptr;
    const uint32_t index = static_cast<uint32_t>(value >> 2) & (kSlots - 1);
    Slot* chunk = g_table.chunks[index >> kChunkBits].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    *generation = static_cast<uint32_t>(high);
    return &chunk[index & (kChunkSize - 1)];
}

// Gives a closed slot back once no call has it pinned any more, and drops the handle's
// reference outside the table lock: the object (a device file, say) may do work as it goes.
void Retire(Slot* slot) {
    std::shared_ptr<KernelObject> last;
    {
        std::lock_guard<std::mutex> guard(g_table.lock);
        last = std::move(slot->owner);
        slot->object = nullptr;
        slot->nextFree = g_table.freeHead;
        g_table.freeHead = slot->index + 1;
    }
}

thread_local DWORD t_lastError = ERROR_SUCCESS;

std::atomic<long> g_liveObjects{0};

}  // namespace

KernelObject::KernelObject(bool counted) : m_counted(counted) {
    if (m_counted) g_liveObjects.fetch_add(1, std::memory_order_relaxed);
}

KernelObject::~KernelObject() {
    if (m_counted) g_liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

HANDLE MakeHandle(std::shared_ptr<KernelObject> object) {
    KernelObject* raw = object.get();
    std::lock_guard<std::mutex> guard(g_table.lock);
    uint32_t index;
    Slot* slot;
    if (g_table.freeHead != 0) {
        index = g_table.freeHead - 1;
        slot = &g_table.chunks[index >> kChunkBits].load(std::memory_order_relaxed)
                    [index & (kChunkSize - 1)];
        g_table.freeHead = slot->nextFree;
    } else {
        if (g_table.used == kSlots) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        index = g_table.used++;
        Slot* chunk = g_table.chunks[index >> kChunkBits].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new Slot[kChunkSize];
            const uint32_t first = index & ~(kChunkSize - 1);
            for (uint32_t i = 0; i < kChunkSize; ++i) chunk[i].index = first + i;
            // Published with release: a look-up that finds the chunk sees its slots built.
            g_table.chunks[index >> kChunkBits].store(chunk, std::memory_order_release);
        }
        slot = &chunk[index & (kChunkSize - 1)];
    }
    slot->owner = std::move(object);
    slot->object = raw;
    uint32_t generation = GenerationOf(slot->state.load(std::memory_order_relaxed)) + 1;
    if (generation == 0) generation = 1;
    // Release: a pin that sees the new generation also sees object and owner.
    slot->state.store(static_cast<uint64_t>(generation) << 32 | kLive, std::memory_order_release);
    const uintptr_t value = static_cast<uintptr_t>(generation) << (kIndexBits + 2) |
                            static_cast<uintptr_t>(index) << 2;
    return reinterpret_cast<HANDLE>(value);
}

HandleRef PinHandle(HANDLE handle) {
    if (handle == kCurrentThread) {
        // The calling thread's own object lives at least as long as the call.
        return HandleRef(nullptr, CurrentThreadObject().get());
    }
    if (handle == kCurrentProcess) return HandleRef(nullptr, CurrentProcessObject().get());
    uint32_t generation;
    Slot* slot = FindSlot(handle, &generation);
    if (slot == nullptr) return HandleRef();
    uint64_t state = slot->state.load(std::memory_order_relaxed);
    do {
        if (GenerationOf(state) != generation || (state & kLive) == 0) return HandleRef();
        // Acquire: pairs with the release store of MakeHandle that published object.
    } while (!slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed));
    return HandleRef(slot, slot->object);
}

void HandleRef::Unpin() {
    Slot* slot = static_cast<Slot*>(m_slot);
    // acq_rel: the call's use of the object happens before whoever retires the slot.
    const uint64_t before = slot->state.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kPins) == 1 && (before & kLive) == 0) Retire(slot);
}

HandleRef& HandleRef::operator=(HandleRef&& other) noexcept {
    if (this != &other) {
        if (m_slot != nullptr) Unpin();
        m_slot = other.m_slot;
        m_object = other.m_object;
        other.m_slot = nullptr;
        other.m_object = nullptr;
    }
    return *this;
}

std::shared_ptr<KernelObject> HandleObject(HANDLE handle) {
    if (handle == kCurrentThread) return CurrentThreadObject();
    if (handle == kCurrentProcess) return CurrentProcessObject();
    HandleRef ref = PinHandle(handle);
    if (!ref) return nullptr;
    // owner changes only while the slot is free; the pin keeps it from becoming free.
    return static_cast<Slot*>(ref.m_slot)->owner;
}

bool ReleaseHandle(HANDLE handle) {
    uint32_t generation;
    Slot* slot = FindSlot(handle, &generation);
    if (slot == nullptr) return false;
    uint64_t state = slot->state.load(std::memory_order_relaxed);
    do {
        if (GenerationOf(state) != generation || (state & kLive) == 0) return false;
        // acq_rel: the calls that unpinned before this see their use happen before the retire.
    } while (!slot->state.compare_exchange_weak(state, state & ~kLive, std::memory_order_acq_rel,
                                                std::memory_order_relaxed));
    // With calls still inside, the last of them to leave retires the slot.
    if ((state & kPins) == 0) Retire(slot);
    return true;
}

}  // namespace win32::detail

using namespace win32::detail;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL CloseHandle(HANDLE handle) {
    // Closing the thread pseudo handle does nothing and succeeds, as on Windows. The process
    // pseudo handle is the same value as INVALID_HANDLE_VALUE; closing it is refused, so a
    // handle member still at its "none" value is reported rather than silently accepted.
    // (Waits on that value block and a duplicate of it is a real handle to the process, as
    // on Win32.)
    if (handle == kCurrentThread) return TRUE;
    if (!ReleaseHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD options) {
    // Handles of other processes cannot exist here: only this process's pseudo handle is one.
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The pseudo handle of GetCurrentThread() resolves to the calling thread's object, so its
    // duplicate is a real handle to the caller that stays valid on any thread.
    std::shared_ptr<KernelObject> object = HandleObject(source);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->IsDevice() && TakeDeviceDuplicationFailure()) return FALSE;
    // Access rights are not modelled: every duplicate has the source's (full) access.
    if (target != nullptr) {
        HANDLE duplicate = MakeHandle(object);
        if (duplicate == nullptr) return FALSE;  // the table is full; MakeHandle said so
        *target = duplicate;
    }
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && source != kCurrentThread) ReleaseHandle(source);
    return TRUE;
}

void win32_testing::FailNextDeviceHandleDuplications(int count) { g_deviceDuplicationFailures.store(count < 0 ? 0 : count); }

long win32_testing::LiveKernelObjects() { return g_liveObjects.load(); }
