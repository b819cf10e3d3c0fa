// Template bodies of CAutoConstruct_t; included by MessageSL.h only.
#pragma once
#include <stdexcept>

template <class T>
CAutoConstruct_t<T>::CAutoConstruct_t(OnTakeFunction onTake, LONG onTakeOffset, bool threadSafe,
                                      short initialCount, short growBy)
    : m_pFreeHead(nullptr),
      m_growBy(growBy),
      m_pfnOnTake(onTake),
      m_onTakeOffset(onTakeOffset),
      m_takenCount(0),
      m_returnedCount(0),
      m_totalSlots(0),
      m_bThreadSafe(false) {
    if (growBy <= 0) throw std::invalid_argument("CAutoConstruct_t: growth step must be above 0");
    if (initialCount > 0) Grow(initialCount);
    if (threadSafe) {
        InitializeCriticalSection(&m_lock);
        m_bThreadSafe = true;
    }
}

template <class T>
CAutoConstruct_t<T>::~CAutoConstruct_t() {
    for (auto it = m_blocks.rbegin(); it != m_blocks.rend(); ++it) delete[] *it;
    m_blocks.clear();
    m_totalSlots = 0;
    m_pFreeHead = nullptr;
    if (m_bThreadSafe) DeleteCriticalSection(&m_lock);
}

template <class T>
void CAutoConstruct_t<T>::Grow(short n) {
    // Room in the block list first: once the block exists nothing below may throw.
    m_blocks.reserve(m_blocks.size() + 1);
    Slot* block = new Slot[static_cast<size_t>(n)];  // n > 0: the constructor's check, or its own
    m_totalSlots += static_cast<DWORD>(n);
    m_blocks.push_back(block);
    for (short i = 0; i + 1 < n; ++i) block[i].m_pNext = &block[i + 1];
    block[n - 1].m_pNext = nullptr;
    m_pFreeHead = block;
}

template <class T>
T* CAutoConstruct_t<T>::Take() {
    Guard guard(*this);
    if (m_pFreeHead == nullptr) Grow(m_growBy);
    Slot* slot = m_pFreeHead;
    ++m_takenCount;
    m_pFreeHead = slot->m_pNext;
    if (m_pfnOnTake != nullptr) {
        T* target = reinterpret_cast<T*>(reinterpret_cast<char*>(static_cast<T*>(slot)) +
                                         m_onTakeOffset);
        (target->*m_pfnOnTake)();
    }
    return slot;
}

template <class T>
void CAutoConstruct_t<T>::Give(T* object) {
    Slot* slot = static_cast<Slot*>(object);
    Guard guard(*this);
    slot->m_pNext = m_pFreeHead;
    m_pFreeHead = slot;
    ++m_returnedCount;
}

template <class T>
int CAutoConstruct_t<T>::TakeFree(T** out, int n) {
    Guard guard(*this);
    if (m_pFreeHead == nullptr) Grow(m_growBy);
    int moved = 0;
    while (moved < n && m_pFreeHead != nullptr) {
        Slot* slot = m_pFreeHead;
        m_pFreeHead = slot->m_pNext;
        out[moved++] = slot;
    }
    return moved;
}

template <class T>
void CAutoConstruct_t<T>::GiveFree(T* const* in, int n) {
    Guard guard(*this);
    for (int i = 0; i < n; ++i) {
        Slot* slot = static_cast<Slot*>(in[i]);
        slot->m_pNext = m_pFreeHead;
        m_pFreeHead = slot;
    }
}

template <class T>
void CAutoConstruct_t<T>::RegisterCache(CacheCounts* counts) {
    Guard guard(*this);
    m_caches.push_back(counts);
}

template <class T>
void CAutoConstruct_t<T>::UnregisterCache(CacheCounts* counts) {
    Guard guard(*this);
    for (auto it = m_caches.begin(); it != m_caches.end(); ++it) {
        if (*it == counts) {
            m_caches.erase(it);
            break;
        }
    }
    m_takenCount += counts->taken.load(std::memory_order_relaxed);
    m_returnedCount += counts->returned.load(std::memory_order_relaxed);
}

template <class T>
DWORD CAutoConstruct_t<T>::CacheSum(std::atomic<DWORD> CacheCounts::*field) const {
    DWORD sum = 0;
    for (const CacheCounts* counts : m_caches) sum += (counts->*field).load(std::memory_order_relaxed);
    return sum;
}

template <class T>
DWORD CAutoConstruct_t<T>::TakenCount() const {
    Guard guard(*this);
    return m_takenCount + CacheSum(&CacheCounts::taken);
}

template <class T>
DWORD CAutoConstruct_t<T>::ReturnedCount() const {
    Guard guard(*this);
    return m_returnedCount + CacheSum(&CacheCounts::returned);
}

template <class T>
DWORD CAutoConstruct_t<T>::TotalSlots() const {
    Guard guard(*this);
    return m_totalSlots;
}
