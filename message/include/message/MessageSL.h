#pragma once
// The message record that every library and the controller exchange, and the one process-wide
// pool it comes from. Records are never allocated or freed one by one: CMessageSL::Create takes
// one from the pool, CMessageSL::Destroy gives it back.

#include <atomic>
#include <new>
#include <vector>

#include "message/MessageExport.h"
#include "win32/Win32.h"

const unsigned MESSAGE_DATA_SIZE = 1020;
// Create clears one packet's payload, not the whole data array.
const unsigned CREATE_CLEAR_SIZE = 255;

template <class T>
class CAutoConstruct_t;

class MESSAGE_API CMessageSL {
public:
    CMessageSL(const CMessageSL& other);
    CMessageSL& operator=(const CMessageSL& other);

    // A prepared record from the pool: the parameters and type set, priority 1, length 0 and the
    // first CREATE_CLEAR_SIZE data bytes cleared. Never null; out of memory throws
    // std::bad_alloc and leaves the pool as it was.
    static CMessageSL* Create(DWORD param1, DWORD param2, DWORD type);
    // Gives a record back to the pool; null is ignored. Nothing is cleared.
    static void Destroy(CMessageSL* record);
    // The process-wide pool, for its counters.
    static const CAutoConstruct_t<CMessageSL>& GetPool();

    DWORD m_spare1;
    DWORD m_param1;
    DWORD m_type;
    DWORD m_param2;
    LONG m_priority;
    DWORD m_spare2;
    BYTE m_data[MESSAGE_DATA_SIZE];
    DWORD m_dataLength;

protected:
    // Leaves m_data and m_dataLength as they are.
    CMessageSL();
    virtual ~CMessageSL();

private:
    friend class CAutoConstruct_t<CMessageSL>;
    static CAutoConstruct_t<CMessageSL>* m_autoConstr;
};

// The controller is built against this layout: on a 32-bit build it is the defined one.
static_assert(sizeof(void*) != 4 || sizeof(CMessageSL) == 1052, "CMessageSL is 1052 bytes on 32-bit");

// A pool of T in blocks of slots. A slot is a T followed by the free-list link; the T is the
// slot's first (and base) part, so a T handed out and its slot share one address.
template <class T>
class CAutoConstruct_t {
public:
    typedef void (T::*OnTakeFunction)();

    CAutoConstruct_t(OnTakeFunction onTake, LONG onTakeOffset, bool threadSafe,
                     short initialCount, short growBy);
    ~CAutoConstruct_t();
    CAutoConstruct_t(const CAutoConstruct_t&) = delete;
    CAutoConstruct_t& operator=(const CAutoConstruct_t&) = delete;

    // Takes a slot off the free list, growing the pool when it is empty.
    T* Take();
    // Puts a slot back at the head of the free list.
    void Give(T* object);

    // A thread's cache in front of the pool: its own takes and gives, counted apart so that
    // it needs no lock, and added to the pool's counters while it is registered.
    // Counts wrap at 2^32 like the pool's; a difference of two counts is right across the wrap.
    struct CacheCounts {
        std::atomic<DWORD> taken{0};
        std::atomic<DWORD> returned{0};
    };
    // Moves up to n free slots (at least one; the pool grows when it has none) to out without
    // counting them as taken; returns how many. Throws std::bad_alloc as Take does.
    int TakeFree(T** out, int n);
    // Puts n slots back at the head of the free list, without counting them as returned.
    void GiveFree(T* const* in, int n);
    void RegisterCache(CacheCounts* counts);
    // Folds the cache's counts into the pool's.
    void UnregisterCache(CacheCounts* counts);

    // Every take and give so far, through the pool and through its caches, modulo 2^32: a
    // count of records out is TakenCount() - ReturnedCount() in unsigned arithmetic.
    DWORD TakenCount() const;
    DWORD ReturnedCount() const;
    DWORD TotalSlots() const;

private:
    struct Slot : public T {
        Slot() : T(), m_pNext(nullptr) {}
        virtual ~Slot() {}
        Slot* m_pNext;
    };

    // Holds m_lock for a scope, so that an allocation failure cannot leave it held. A pool
    // made without thread safety has one thread only, which holds the lock as far as the lock
    // analysis is concerned: it cannot follow a lock taken only when a flag says so.
    class LL_SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(const CAutoConstruct_t& pool) LL_ACQUIRE(pool.m_lock) LL_NO_THREAD_SAFETY_ANALYSIS
            : m_pool(pool) {
            if (m_pool.m_bThreadSafe) EnterCriticalSection(&m_pool.m_lock);
        }
        ~Guard() LL_RELEASE() LL_NO_THREAD_SAFETY_ANALYSIS {
            if (m_pool.m_bThreadSafe) LeaveCriticalSection(&m_pool.m_lock);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        const CAutoConstruct_t& m_pool;
    };

    void Grow(short n) LL_REQUIRES(m_lock);
    DWORD CacheSum(std::atomic<DWORD> CacheCounts::*field) const LL_REQUIRES(m_lock);

    mutable CRITICAL_SECTION m_lock;
    Slot* m_pFreeHead LL_GUARDED_BY(m_lock);
    short m_growBy;
    OnTakeFunction m_pfnOnTake;
    LONG m_onTakeOffset;
    std::vector<Slot*> m_blocks LL_GUARDED_BY(m_lock);  // oldest first; destruction walks it newest first
    // Unsigned, so that they wrap rather than overflow; 32 bits wide, as the host's layout has them.
    DWORD m_takenCount LL_GUARDED_BY(m_lock);
    DWORD m_returnedCount LL_GUARDED_BY(m_lock);
    DWORD m_totalSlots LL_GUARDED_BY(m_lock);
    bool m_bThreadSafe;
    std::vector<CacheCounts*> m_caches LL_GUARDED_BY(m_lock);

    // Tests start a pool's counters where they like (near the wrap, say); defined by them.
    friend struct CAutoConstructTestAccess;
};

#include "message/AutoConstruct.inl"
