#include "message/MessageSL.h"

#include <cstring>

namespace {
// Built by the library's static initialisation, before any export can be called; 100 records
// in advance, 10 more each time the pool runs dry.
CAutoConstruct_t<CMessageSL> g_messagePool(nullptr, 0, true, 100, 10);

// A few free records of each thread's own in front of the pool's lock: Create and Destroy on
// one thread take no lock unless the cache runs empty or full. Last in, first out per thread.
// Its counts are the thread's own, added into the pool's counters on every read.
class RecordCache {
public:
    RecordCache() { g_messagePool.RegisterCache(&m_counts); }
    // At the thread's end its records go back to the pool and its counts into the pool's.
    ~RecordCache() {
        g_messagePool.GiveFree(m_slots, m_count);
        g_messagePool.UnregisterCache(&m_counts);
    }
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;

    CMessageSL* Take() {
        if (m_count == 0) m_count = g_messagePool.TakeFree(m_slots, kRefill);
        CMessageSL* record = m_slots[--m_count];
        // Only this thread writes its counts; readers add them up under the pool's lock.
        m_counts.taken.store(m_counts.taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return record;
    }

    void Give(CMessageSL* record) {
        if (m_count == kCapacity) {
            // The oldest half goes back: the records given back last stay the next ones out.
            g_messagePool.GiveFree(m_slots, kCapacity / 2);
            for (int i = 0; i < kCapacity / 2; ++i) m_slots[i] = m_slots[i + kCapacity / 2];
            m_count = kCapacity / 2;
        }
        m_slots[m_count++] = record;
        m_counts.returned.store(m_counts.returned.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

private:
    static const int kCapacity = 32;
    static const int kRefill = 16;
    CMessageSL* m_slots[kCapacity];
    int m_count = 0;
    CAutoConstruct_t<CMessageSL>::CacheCounts m_counts;
};

// The first CREATE_CLEAR_SIZE data bytes to 0 (the build asks for vector stores here: the
// "rep stos" a compiler picks by default for this size costs more than the rest of a Create).
void ClearPayload(BYTE* data) { std::memset(data, 0, CREATE_CLEAR_SIZE); }

// The thread's cache, reached with one thread-local read on the hot path. The owner object
// gives the records back when the thread ends; after that the pool is used directly.
thread_local RecordCache* t_cache = nullptr;
thread_local bool t_cacheGone = false;

struct CacheOwner {
    RecordCache cache;
    ~CacheOwner() {
        t_cache = nullptr;
        t_cacheGone = true;
    }
};

[[maybe_unused]] RecordCache* NewThreadCache() {
    if (t_cacheGone) return nullptr;
    thread_local CacheOwner owner;
    t_cache = &owner.cache;
    return t_cache;
}

inline RecordCache* ThisThreadCache() {
#if defined(_WIN32)
    // Not on Windows: there a thread's thread_local storage may be gone before its destructors
    // run (and the main thread's run after the pool's own), so the cache would give its
    // records back into freed memory and leave its counts dangling in the pool. Every Create
    // and Destroy takes the pool's critical section instead.
    return nullptr;
#else
    RecordCache* cache = t_cache;
    return cache != nullptr ? cache : NewThreadCache();
#endif
}
}  // namespace

CAutoConstruct_t<CMessageSL>* CMessageSL::m_autoConstr = &g_messagePool;

CMessageSL::CMessageSL()
    : m_spare1(0), m_param1(0), m_type(0), m_param2(0), m_priority(1), m_spare2(0) {}

CMessageSL::~CMessageSL() {}

CMessageSL::CMessageSL(const CMessageSL& other)
    : m_spare1(other.m_spare1),
      m_param1(other.m_param1),
      m_type(other.m_type),
      m_param2(other.m_param2),
      m_priority(other.m_priority),
      m_spare2(other.m_spare2),
      m_dataLength(other.m_dataLength) {
    std::memcpy(m_data, other.m_data, sizeof(m_data));
}

CMessageSL& CMessageSL::operator=(const CMessageSL& other) {
    if (this != &other) {
        m_spare1 = other.m_spare1;
        m_param1 = other.m_param1;
        m_type = other.m_type;
        m_param2 = other.m_param2;
        m_priority = other.m_priority;
        m_spare2 = other.m_spare2;
        std::memcpy(m_data, other.m_data, sizeof(m_data));
        m_dataLength = other.m_dataLength;
    }
    return *this;
}

CMessageSL* CMessageSL::Create(DWORD param1, DWORD param2, DWORD type) {
    RecordCache* cache = ThisThreadCache();
    CMessageSL* record = cache != nullptr ? cache->Take() : m_autoConstr->Take();
    // The record is out of the pool: preparing it needs no lock.
    record->m_param1 = param1;
    record->m_param2 = param2;
    record->m_type = type;
    record->m_priority = 1;
    record->m_dataLength = 0;
    ClearPayload(record->m_data);
    return record;
}

void CMessageSL::Destroy(CMessageSL* record) {
    if (record == nullptr) return;
    if (RecordCache* cache = ThisThreadCache()) {
        cache->Give(record);
    } else {
        m_autoConstr->Give(record);
    }
}

const CAutoConstruct_t<CMessageSL>& CMessageSL::GetPool() { return *m_autoConstr; }
