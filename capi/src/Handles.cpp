/*
 * Keeps the process-wide map from numeric handles to shared Link objects, with one mutex around
 * each access. A lookup returns its own shared_ptr, so a call that has found its link keeps the
 * object alive even when another thread removes the handle meanwhile.
 */
#include "Handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace printerlink {

namespace {
struct Table {
    std::mutex lock;
    // Starts at 1, so that no handle equals a null pointer, and only counts up, so a removed
    // number does not come back.
    std::uintptr_t next = 1;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Link>> links;
};
Table& Links() {
    static Table* table = new Table();  // never destroyed: a call during exit still finds it
    return *table;
}
}  // namespace

pl_link* AddLink(std::shared_ptr<Link> link) {
    Table& table = Links();
    std::lock_guard<std::mutex> guard(table.lock);
    const std::uintptr_t handle = table.next++;
    table.links.emplace(handle, std::move(link));
    return reinterpret_cast<pl_link*>(handle);
}

std::shared_ptr<Link> FindLink(const pl_link* handle) {
    Table& table = Links();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.links.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == table.links.end() ? nullptr : found->second;
}

std::shared_ptr<Link> RemoveLink(const pl_link* handle) {
    Table& table = Links();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.links.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == table.links.end()) return nullptr;
    std::shared_ptr<Link> link = std::move(found->second);
    table.links.erase(found);
    return link;
}

}  // namespace printerlink
