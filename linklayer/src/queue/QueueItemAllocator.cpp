// The one free list behind QueueItem's operator new and delete: items cross modules (the host
// posts, the library takes, and back), so the list lives here, in the library, and both
// operators are exported.
//
// Posters and readers are different threads, so a single locked list would be one more lock
// they fight over for every item. Each thread keeps a small list of its own instead, without a
// lock: a reader's deletes gather in its list, and past kCacheLimit half of it goes to the
// shared list as one chain; a poster whose own list is empty takes one chain. The shared lock
// is then taken once for many items, not once an item.

#include <cstddef>
#include <mutex>
#include <new>

#include "linklayer/PriorityQueue.h"

namespace {

// A free item. The first item of a chain on the shared list also names the next chain and its
// own chain's length: QueueItem has room for three words on every target.
union FreeItem {
    struct {
        FreeItem* next;
        FreeItem* nextChain;
        size_t length;
    } link;
    alignas(QueueItem) unsigned char storage[sizeof(QueueItem)];
};
static_assert(sizeof(FreeItem) == sizeof(QueueItem), "a free item is a queue item's memory");

FreeItem* NextOf(FreeItem* item) { return item->link.next; }
void Link(FreeItem* item, FreeItem* next) { item->link.next = next; }

// A thread's own list gives half of itself to the shared list past this many items.
constexpr size_t kCacheLimit = 128;

// Chains of items, each given and taken whole, under one lock held for a few stores.
class SharedList {
public:
    // The chain on top with its length in *length; null when there is none.
    FreeItem* Take(size_t* length) {
        std::lock_guard<std::mutex> guard(m_lock);
        FreeItem* chain = m_top;
        if (chain == nullptr) return nullptr;
        m_top = chain->link.nextChain;
        *length = chain->link.length;
        return chain;
    }
    // A chain of length items (the last one's next is null).
    void Give(FreeItem* chain, size_t length) {
        std::lock_guard<std::mutex> guard(m_lock);
        chain->link.nextChain = m_top;
        chain->link.length = length;
        m_top = chain;
    }

private:
    std::mutex m_lock;
    FreeItem* m_top = nullptr;
};

// Never destroyed: items may be deleted during static destruction, by a queue's owner or a
// host's, after this file's statics would be gone.
SharedList& Shared() {
    static SharedList* list = new SharedList;
    return *list;
}

// A thread's own list. Plain data, so that it is usable in every thread-local destructor; the
// flusher below hands it to the shared list when the thread ends, and from then on the thread
// uses the shared list directly.
struct ThreadList {
    FreeItem* head;
    size_t count;
    bool registered;
    bool gone;
};
thread_local ThreadList t_list = {nullptr, 0, false, false};

struct ThreadListFlusher {
    ~ThreadListFlusher() {
        if (t_list.head != nullptr) Shared().Give(t_list.head, t_list.count);
        t_list = {nullptr, 0, true, true};
    }
    void Arm() {}
};
thread_local ThreadListFlusher t_flusher;

// The thread's own list, or null once the thread's end has flushed it.
ThreadList* OwnList() {
    ThreadList* list = &t_list;
    if (list->gone) return nullptr;
    if (!list->registered) {
        list->registered = true;
        t_flusher.Arm();  // constructs it, so that its destructor runs at the thread's end
    }
    return list;
}

void* TakeItem() {
    ThreadList* list = OwnList();
    if (list == nullptr) {
        // A thread past its end takes a chain, keeps one item and gives the rest back.
        size_t length = 0;
        if (FreeItem* chain = Shared().Take(&length)) {
            if (FreeItem* rest = NextOf(chain)) Shared().Give(rest, length - 1);
            return chain;
        }
    } else {
        if (list->head == nullptr) list->head = Shared().Take(&list->count);
        if (FreeItem* item = list->head) {
            list->head = NextOf(item);
            --list->count;
            return item;
        }
    }
    // Only while the items in flight reach a number not seen before.
    return ::operator new(sizeof(FreeItem));
}

void GiveItem(void* memory) {
    FreeItem* item = static_cast<FreeItem*>(memory);
    ThreadList* list = OwnList();
    if (list == nullptr) {
        Link(item, nullptr);
        Shared().Give(item, 1);
        return;
    }
    Link(item, list->head);
    list->head = item;
    if (++list->count <= kCacheLimit) return;
    // The newest half of the thread's list goes to the shared one as one chain.
    FreeItem* last = list->head;
    for (size_t i = 1; i < kCacheLimit / 2; ++i) last = NextOf(last);
    FreeItem* kept = NextOf(last);
    Link(last, nullptr);
    Shared().Give(list->head, kCacheLimit / 2);
    list->head = kept;
    list->count -= kCacheLimit / 2;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every item comes from the heap, so that a use after delete, a second
// delete or an item never deleted is reported as the heap's would be.
constexpr bool kFreeLists = false;
#else
constexpr bool kFreeLists = true;
#endif

void* QueueItem::operator new(std::size_t size) {
    // Only QueueItem itself comes from the lists; nothing derives from it, but a size that is
    // not its own goes to the heap all the same.
    if (!kFreeLists || size != sizeof(QueueItem)) return ::operator new(size);
    return TakeItem();
}

void QueueItem::operator delete(void* item, std::size_t size) noexcept {
    if (item == nullptr) return;
    if (!kFreeLists || size != sizeof(QueueItem)) {
        ::operator delete(item);
        return;
    }
    GiveItem(item);
}
