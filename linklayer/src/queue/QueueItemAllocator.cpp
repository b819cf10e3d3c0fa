// The free items behind QueueItem's operator new and delete: items cross modules (the host
// posts, the library takes, and back), so they live here, in the library, and both operators
// are exported.
//
// Posters and readers are different threads, so a single locked list would be one more lock
// they fight over for every item. Each thread keeps free items of its own instead, without a
// lock, and trades them with a shared depot a block at a time: the depot's lock is taken once
// for many items, not once an item.
//
// A free item is kept as a pointer in a block, never linked through its own memory: the item
// was last written by the thread that posted it and read by the one that took it, and a list
// threaded through the items would make the deleting thread write into every item and the next
// poster read every item back before it writes it; each of those is a cache line fetched from
// another core while both sides are busy with the queue. With pointers in blocks, a delete
// touches only the deleting thread's own block and a new only the posting thread's.
//
// Each thread holds two blocks (a loaded one and the one before it), so that a thread whose
// count of free items swings about a block's edge does not go to the depot on every swing: it
// goes there only after at least a block's worth of news or deletes.

#include <cstddef>
#include <new>

#include "linklayer/PriorityQueue.h"
#include "win32/Mutex.h"

namespace {

// Items a block holds.
constexpr size_t kBlockItems = 64;

struct Block {
    Block* next;  // on the depot's lists
    size_t count;
    void* items[kBlockItems];
};

Block* NewBlock() {
    Block* block = new Block;
    block->next = nullptr;
    block->count = 0;
    return block;
}

// Blocks of free items (full ones, and the part-full ones of threads that ended) and empty
// blocks, under one lock held for a few stores. Blocks are never freed: they are few, one for
// each kBlockItems items ever in flight at once, and outlive every thread.
class Depot {
public:
    // A block with items in it, or null when there is none.
    Block* TakeLoaded() LL_EXCLUDES(m_lock) {
        ll::LockGuard guard(m_lock);
        return Pop(&m_loaded);
    }
    // An empty block, a new one when the depot has none.
    Block* TakeEmpty() {
        {
            ll::LockGuard guard(m_lock);
            if (Block* block = Pop(&m_empty)) return block;
        }
        return NewBlock();
    }
    // A block goes on the list its count says.
    void Give(Block* block) {
        ll::LockGuard guard(m_lock);
        Push(block->count == 0 ? &m_empty : &m_loaded, block);
    }

    // One item without a block of the caller's own (a thread past its end); null when the
    // depot has none.
    void* TakeOne() {
        ll::LockGuard guard(m_lock);
        Block* block = m_loaded;
        if (block == nullptr) return nullptr;
        void* item = block->items[--block->count];
        if (block->count == 0) Push(&m_empty, Pop(&m_loaded));
        return item;
    }
    void GiveOne(void* item) {
        Block* spare = nullptr;
        for (;;) {
            {
                ll::LockGuard guard(m_lock);
                Block* block = m_loaded;
                if (block == nullptr || block->count == kBlockItems) {
                    block = spare != nullptr ? spare : Pop(&m_empty);
                    spare = nullptr;
                    if (block != nullptr) Push(&m_loaded, block);
                }
                if (block != nullptr) {
                    block->items[block->count++] = item;
                    return;
                }
            }
            // No empty block to start: made outside the lock, and tried again.
            spare = NewBlock();
        }
    }

private:
    static Block* Pop(Block** list) {
        Block* block = *list;
        if (block != nullptr) *list = block->next;
        return block;
    }
    static void Push(Block** list, Block* block) {
        block->next = *list;
        *list = block;
    }

    ll::Mutex m_lock;
    Block* m_loaded LL_GUARDED_BY(m_lock) = nullptr;
    Block* m_empty LL_GUARDED_BY(m_lock) = nullptr;
};

// Never destroyed: items may be deleted during static destruction, by a queue's owner or a
// host's, after this file's statics would be gone.
Depot& SharedDepot() {
    static Depot* depot = new Depot;
    return *depot;
}

// A thread's own blocks. Plain data, so that it is usable in every thread-local destructor;
// the flusher below hands the blocks to the depot when the thread ends, and from then on the
// thread uses the depot directly.
struct ThreadBlocks {
    Block* loaded;    // news take from here, deletes give to here
    Block* previous;  // the block before: full or empty, never part-full while in use
    bool registered;
    bool gone;
};
thread_local ThreadBlocks t_blocks = {nullptr, nullptr, false, false};

struct ThreadBlocksFlusher {
    ~ThreadBlocksFlusher() {
        if (t_blocks.loaded != nullptr) SharedDepot().Give(t_blocks.loaded);
        if (t_blocks.previous != nullptr) SharedDepot().Give(t_blocks.previous);
        t_blocks = {nullptr, nullptr, true, true};
    }
    void Arm() {}
};
thread_local ThreadBlocksFlusher t_flusher;

// The thread's own blocks, or null once the thread's end has flushed them.
ThreadBlocks* OwnBlocks() {
#if defined(_WIN32)
    // Not on Windows: there a thread's thread_local destructors run in the runtime's
    // thread-exit callback, with the loader lock held and after some of the thread's
    // thread_local storage may be gone; the flusher's lock of the depot there deadlocked the
    // ends of links' threads stopped at the same time. Every item goes through the depot.
    return nullptr;
#else
    ThreadBlocks* blocks = &t_blocks;
    if (blocks->gone) return nullptr;
    if (!blocks->registered) {
        blocks->registered = true;
        t_flusher.Arm();  // constructs it, so that its destructor runs at the thread's end
        blocks->loaded = SharedDepot().TakeEmpty();
        blocks->previous = SharedDepot().TakeEmpty();
    }
    return blocks;
#endif
}

void Swap(ThreadBlocks* blocks) {
    Block* loaded = blocks->loaded;
    blocks->loaded = blocks->previous;
    blocks->previous = loaded;
}

void* TakeItem() {
    ThreadBlocks* blocks = OwnBlocks();
    if (blocks == nullptr) {
        if (void* item = SharedDepot().TakeOne()) return item;
    } else {
        Block* loaded = blocks->loaded;
        if (loaded->count == 0) {
            if (blocks->previous->count != 0) {
                Swap(blocks);
            } else if (Block* full = SharedDepot().TakeLoaded()) {
                // Both empty: one of them goes back for a block with items.
                SharedDepot().Give(blocks->previous);
                blocks->previous = loaded;
                blocks->loaded = full;
            }
            loaded = blocks->loaded;
        }
        if (loaded->count != 0) return loaded->items[--loaded->count];
    }
    // Only while the items in flight reach a number not seen before.
    return ::operator new(sizeof(QueueItem));
}

void GiveItem(void* item) {
    ThreadBlocks* blocks = OwnBlocks();
    if (blocks == nullptr) {
        SharedDepot().GiveOne(item);
        return;
    }
    Block* loaded = blocks->loaded;
    if (loaded->count == kBlockItems) {
        if (blocks->previous->count != kBlockItems) {
            Swap(blocks);
        } else {
            // Both full: the one before goes to the depot, an empty one takes its place.
            SharedDepot().Give(blocks->previous);
            blocks->previous = loaded;
            blocks->loaded = SharedDepot().TakeEmpty();
        }
        loaded = blocks->loaded;
    }
    loaded->items[loaded->count++] = item;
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
    // Only QueueItem itself comes from the blocks; nothing derives from it, but a size that is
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
