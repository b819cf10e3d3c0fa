#pragma once
// The inbound queue of a thread: one first-in-first-out list per priority, one critical
// section, one auto-reset event that wakes the reader. Shared with the host as a declaration:
// everything but the items' allocation is inline, so the host posts and takes items without
// calling an export; new and delete of a QueueItem go through two exported operators.

#include <cstddef>
#include <deque>

#include "linklayer/LinkLayerExport.h"
#include "message/MessageSL.h"
#include "win32/Win32.h"

const DWORD WM_LL_MESSAGE = WM_USER + 0x30;          // 0x430: a record for the link layer
const DWORD WM_CONTROLLER_MESSAGE = WM_USER + 0x10;  // 0x410: a record for the controller
const int QUEUE_PRIORITIES = 3;

// One message on a queue: allocated by the poster, freed by the reader. Freeing the item does
// not free the record.
//
// Posters new items and readers delete them as ever, but the memory comes from the free items
// kept inside LinkLayer_DravikU: the host news what the library deletes and the other way round,
// so the two operators are exported, not inline, and reach the same items from either module.
// Once as many items as were ever in flight at once have been made, a post allocates nothing.
struct QueueItem {
    DWORD m_id;
    CMessageSL* m_pMessage;
    LONG m_param;

    LINKLAYER_API static void* operator new(std::size_t size);
    LINKLAYER_API static void operator delete(void* item, std::size_t size) noexcept;
};
static_assert(sizeof(void*) != 4 || sizeof(QueueItem) == 12, "QueueItem is 12 bytes on 32-bit");

class CPriorityQueue {
public:
    explicit CPriorityQueue(int nLists)
        : m_pLists(new PointerList[nLists > 0 ? static_cast<size_t>(nLists) : 1]), m_nLists(nLists > 0 ? nLists : 1) {
        InitializeCriticalSection(&m_cs);
        m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }

    // Items still in the lists are not freed, nor their records: their owner drains them first.
    virtual ~CPriorityQueue() {
        DeleteCriticalSection(&m_cs);
        CloseHandle(m_hEvent);
        delete[] m_pLists;
    }

    CPriorityQueue(const CPriorityQueue&) = delete;
    CPriorityQueue& operator=(const CPriorityQueue&) = delete;

    // Appends {id, record, 0} to the list of priority modulo the number of lists; a negative
    // priority goes to list 0. Callable on any thread.
    void Post(DWORD id, CMessageSL* record, LONG priority) LL_EXCLUDES(m_cs) {
        QueueItem* item = new QueueItem{id, record, 0};
        const int list = priority < 0 ? 0 : static_cast<int>(priority % m_nLists);
        EnterCriticalSection(&m_cs);
        const bool wasEmpty = IsEmptyLocked();
        m_pLists[list].push_back(item);
        LeaveCriticalSection(&m_cs);
        // The reader sleeps only after a scan found every list empty, and the post that then
        // finds the queue empty sets the event after its push. A post that finds items waiting
        // comes after that post's push: the reader either scans again without waiting or is
        // about to be woken by that set, and a second set would change nothing it can see.
        if (wasEmpty) SetEvent(m_hEvent);
    }

    // The oldest item of the highest non-empty priority; waits for one while the queue is
    // empty, at most timeout milliseconds (or INFINITE). Null when the time runs out. Only the
    // queue's reader calls it.
    QueueItem* Take(DWORD timeout) {
        for (;;) {
            if (QueueItem* item = RemoveHighest()) return item;
            if (timeout == INFINITE) {
                WaitForSingleObject(m_hEvent, INFINITE);
                continue;
            }
            const DWORD start = GetTickCount();
            const DWORD result = WaitForSingleObject(m_hEvent, timeout);
            const DWORD passed = GetTickCount() - start;
            // An item posted meanwhile stays for the next call.
            if (result != WAIT_OBJECT_0 || passed >= timeout) return nullptr;
            timeout -= passed;
        }
    }

protected:
    typedef std::deque<QueueItem*> PointerList;

    QueueItem* RemoveHighest() LL_EXCLUDES(m_cs) {
        QueueItem* item = nullptr;
        // The lock is held only while one list is scanned; never while waiting.
        EnterCriticalSection(&m_cs);
        for (int list = m_nLists - 1; list >= 0; --list) {
            PointerList& items = m_pLists[list];
            if (!items.empty()) {
                item = items.front();
                // A lone item is its list's back as well: taken from there, the list ends where
                // it began, so a reader that keeps up never moves it across the deque's blocks,
                // which some libraries give back and fetch again as the list moves on.
                if (items.size() == 1) {
                    items.pop_back();
                } else {
                    items.pop_front();
                }
                break;
            }
        }
        LeaveCriticalSection(&m_cs);
        return item;
    }

    bool IsEmptyLocked() const LL_REQUIRES(m_cs) {
        for (int list = 0; list < m_nLists; ++list) {
            if (!m_pLists[list].empty()) return false;
        }
        return true;
    }

    PointerList* m_pLists LL_PT_GUARDED_BY(m_cs);  // the lists; the pointer is set once
    int m_nLists;
    mutable CRITICAL_SECTION m_cs;
    HANDLE m_hEvent;
};
