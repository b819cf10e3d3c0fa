// The one free list behind QueueItem's operator new and delete: items cross modules (the host
// posts, the library takes, and back), so the list lives here, in the library, and both
// operators are exported.

#include <mutex>
#include <new>

#include "linklayer/PriorityQueue.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A free item stays poisoned while it waits on the list, so that a use after delete or a
// second delete is still caught as the heap's would be.
#define LL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define LL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define LL_POISON(p, n) ((void)(p), (void)(n))
#define LL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

union FreeItem {
    FreeItem* next;
    alignas(QueueItem) unsigned char storage[sizeof(QueueItem)];
};

class FreeList {
public:
    void* Take() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (FreeItem* item = m_head) {
                LL_UNPOISON(item, sizeof(FreeItem));
                m_head = item->next;
                return item;
            }
        }
        // Only while the items in flight reach a number not seen before.
        return ::operator new(sizeof(FreeItem));
    }
    void Give(void* memory) noexcept {
        FreeItem* item = static_cast<FreeItem*>(memory);
        std::lock_guard<std::mutex> guard(m_lock);
        item->next = m_head;
        m_head = item;
        LL_POISON(item, sizeof(FreeItem));
    }

private:
    std::mutex m_lock;
    FreeItem* m_head = nullptr;
};

// Never destroyed: items may be deleted during static destruction, by a queue's owner or a
// host's, after this file's statics would be gone.
FreeList& Items() {
    static FreeList* list = new FreeList;
    return *list;
}

}  // namespace

void* QueueItem::operator new(std::size_t size) {
    // Only QueueItem itself comes from the list; nothing derives from it, but a size that is
    // not its own goes to the heap all the same.
    if (size != sizeof(QueueItem)) return ::operator new(size);
    return Items().Take();
}

void QueueItem::operator delete(void* item, std::size_t size) noexcept {
    if (item == nullptr) return;
    if (size != sizeof(QueueItem)) {
        ::operator delete(item);
        return;
    }
    Items().Give(item);
}
