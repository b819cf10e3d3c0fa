// The registry functions over the settings file. An open key is an entry of a table of our
// own (not a kernel object) holding the key's path and a snapshot of its values, taken when it
// was opened: a query never sees a half-read file, and a key stays usable while the file is
// being rewritten. Within a SettingsRead the thread's opens share one parsed image of the file.

#include "win32/Registry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "registry_file.h"

namespace {

using win32::detail::FoldRegistryName;
using win32::detail::NormaliseKeyPath;
using win32::detail::ParseRegistryFile;
using win32::detail::RegistryImage;
using win32::detail::RegistryValues;

struct OpenKey {
    std::wstring path;
    RegistryValues values;
};

struct KeyTable {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<const OpenKey>> keys;
    // Apart from the kernel handles' values, so a key passed where a handle belongs (or the
    // other way round) is refused rather than taken for something else.
    ULONG_PTR next = 0x40000000;
};

KeyTable& Keys() {
    // Never destroyed: a key may still be closed while static objects are torn down.
    static KeyTable* table = new KeyTable;
    return *table;
}

bool IsPredefined(HKEY key) {
    const auto value = reinterpret_cast<ULONG_PTR>(key);
    return value >= 0x80000000u && value <= 0x80000006u;
}

using Image = std::shared_ptr<const RegistryImage>;

// The settings file as it is now. Whatever it is, the answer is an image: anything but a
// readable regular file within the limit is an empty registry (the hosts name the reason).
Image LoadSettings() {
    try {
        const win32::detail::SettingsFileBytes file = win32::detail::ReadSettingsFileBytes(win32::SettingsFilePath());
        if (file.state != win32::detail::SettingsFileBytes::State::Read) return std::make_shared<RegistryImage>();
        return std::make_shared<RegistryImage>(ParseRegistryFile(file.bytes));
    } catch (const std::exception&) {
        return nullptr;  // out of memory: the caller says so
    }
}

// The thread's current settings read: how deep, and the image its first call loaded.
struct PinnedSettings {
    unsigned depth = 0;
    Image image;
};
thread_local PinnedSettings t_pinned;

Image ReadSettings() {
    if (t_pinned.depth == 0) return LoadSettings();
    if (t_pinned.image == nullptr) t_pinned.image = LoadSettings();
    return t_pinned.image;
}

std::shared_ptr<const OpenKey> FindKey(HKEY key) {
    KeyTable& table = Keys();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.keys.find(reinterpret_cast<ULONG_PTR>(key));
    return it == table.keys.end() ? nullptr : it->second;
}

}  // namespace

namespace win32 {
std::string SettingsFilePath() {
    const char* path = std::getenv(kSettingsFileVariable);
    return (path != nullptr && path[0] != 0) ? std::string(path) : std::string(kDefaultSettingsFile);
}

SettingsRead::SettingsRead() { ++t_pinned.depth; }

SettingsRead::~SettingsRead() {
    if (--t_pinned.depth == 0) t_pinned.image.reset();
}
}  // namespace win32

namespace {

LSTATUS OpenKeyOf(HKEY key, LPCWSTR subKey, HKEY* result) {
    std::wstring base;
    if (key == HKEY_LOCAL_MACHINE) {
        base.clear();
    } else if (IsPredefined(key)) {
        return ERROR_FILE_NOT_FOUND;  // only HKEY_LOCAL_MACHINE is kept in the settings file
    } else {
        std::shared_ptr<const OpenKey> parent = FindKey(key);
        if (parent == nullptr) return ERROR_INVALID_HANDLE;
        base = parent->path;
    }
    const std::wstring relative = NormaliseKeyPath(subKey != nullptr ? subKey : L"");
    const std::wstring path = base.empty() ? relative : relative.empty() ? base : base + L"\\" + relative;

    const Image image = ReadSettings();
    if (image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!image->HasKey(path)) return ERROR_FILE_NOT_FOUND;
    auto open = std::make_shared<OpenKey>();
    open->path = path;
    auto found = image->keys.find(path);
    if (found != image->keys.end()) open->values = found->second;

    KeyTable& table = Keys();
    std::lock_guard<std::mutex> guard(table.lock);
    const ULONG_PTR value = table.next;
    table.next += 4;
    table.keys.emplace(value, std::move(open));
    *result = reinterpret_cast<HKEY>(value);
    return ERROR_SUCCESS;
}

LSTATUS QueryValueOf(HKEY key, LPCWSTR valueName, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    std::shared_ptr<const OpenKey> open;
    if (key == HKEY_LOCAL_MACHINE) {
        // The root key is never opened, so its values are read from the file as it is now.
        const Image image = ReadSettings();
        if (image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        auto root = std::make_shared<OpenKey>();
        auto found = image->keys.find(std::wstring());
        if (found != image->keys.end()) root->values = found->second;
        open = std::move(root);
    } else if (IsPredefined(key)) {
        return ERROR_FILE_NOT_FOUND;
    } else {
        open = FindKey(key);
        if (open == nullptr) return ERROR_INVALID_HANDLE;
    }

    auto it = open->values.find(FoldRegistryName(valueName != nullptr ? valueName : L""));
    if (it == open->values.end()) return ERROR_FILE_NOT_FOUND;
    const std::vector<BYTE>& bytes = it->second.data;
    const auto size = static_cast<DWORD>(bytes.size());
    if (type != nullptr) *type = it->second.type;
    if (data == nullptr) {
        if (dataSize != nullptr) *dataSize = size;
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        // As on Windows, the caller's buffer holds no result then; nothing is written to it.
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(data, bytes.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

}  // namespace

// No exception leaves the registry functions: the system's callers know only status codes.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, DWORD /*samDesired*/, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    try {
        return OpenKeyOf(key, subKey, result);
    } catch (const std::exception&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
    try {
        return QueryValueOf(key, valueName, type, data, dataSize);
    } catch (const std::exception&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS RegCloseKey(HKEY key) {
    if (IsPredefined(key)) return ERROR_SUCCESS;
    std::shared_ptr<const OpenKey> closed;  // freed after the table lock is left
    KeyTable& table = Keys();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.keys.find(reinterpret_cast<ULONG_PTR>(key));
    if (it == table.keys.end()) return ERROR_INVALID_HANDLE;
    closed = std::move(it->second);
    table.keys.erase(it);
    return ERROR_SUCCESS;
}
