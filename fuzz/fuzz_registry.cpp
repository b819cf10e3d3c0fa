// Any bytes as the settings file, read through the registry functions as the link layer reads
// its settings: keys opened from HKEY_LOCAL_MACHINE and through their parent, values queried for
// their size, then into buffers too small, exactly right and larger. Whatever the file holds,
// nothing is read or written past a buffer, a buffer that is too small gets ERROR_MORE_DATA with
// the size needed and keeps its bytes, and every way of reaching a value gives the same bytes.
//
// The names looked up are those the file itself seems to name (its sections and quoted value
// names, read here roughly), besides the ones the link layer asks for. The keys are opened once
// more inside one win32::SettingsRead, as a send thread reads them, and give the same values.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "win32/Registry.h"
#include "win32/Win32.h"

namespace {

const size_t kMaxKeys = 4;
const size_t kMaxValues = 6;
const BYTE kCanary = 0xA5;

// Names the failed check's line, so that a crash report says which property broke.
void Check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s:%d\n", __FILE__, line);
    std::abort();
}

std::string g_settingsFile;

// The file's text as its header line would decide it: UTF-16LE after a BOM, else UTF-8 with
// stray bytes taken as Latin-1. Only for finding names to ask for.
std::wstring RoughText(const uint8_t* data, size_t size) {
    std::wstring text;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        for (size_t i = 2; i + 1 < size; i += 2) {
            char32_t c = char32_t(data[i] | data[i + 1] << 8);
            if (c >= 0xD800 && c <= 0xDBFF && i + 3 < size) {
                const char32_t low = char32_t(data[i + 2] | data[i + 3] << 8);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            text.push_back(wchar_t(c));
        }
        return text;
    }
    size_t i = (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ? 3 : 0;
    while (i < size) {
        const uint8_t b = data[i];
        const size_t more = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 ? 1 : 0;
        char32_t c = more == 3 ? b & 0x07 : more == 2 ? b & 0x0F : b & 0x1F;
        bool ok = more > 0;
        for (size_t k = 1; ok && k <= more; ++k) {
            if (i + k >= size || (data[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                c = c << 6 | (data[i + k] & 0x3F);
            }
        }
        if (ok) {
            text.push_back(wchar_t(c));
            i += size_t(more) + 1;
        } else {
            text.push_back(wchar_t(b));
            ++i;
        }
    }
    return text;
}

void AddOnce(std::vector<std::wstring>& names, const std::wstring& name, size_t limit) {
    // A name with a NUL in it cannot be asked for: the functions take terminated strings.
    if (names.size() >= limit || name.find(L'\0') != std::wstring::npos) return;
    for (const std::wstring& known : names) {
        if (known == name) return;
    }
    names.push_back(name);
}

// Section paths below their root, and value names ("" for @), as the file's lines show them.
void NamesInFile(const std::wstring& text, std::vector<std::wstring>& keys, std::vector<std::wstring>& values) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(L'\n', begin);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(begin, end - begin);
        begin = end + 1;
        const size_t first = line.find_first_not_of(L" \t");
        if (first == std::wstring::npos) continue;
        line.erase(0, first);
        if (line[0] == L'[') {
            const size_t close = line.rfind(L']');
            if (close == std::wstring::npos) continue;
            std::wstring path = line.substr(1, close - 1);
            if (!path.empty() && path[0] == L'-') path.erase(0, 1);
            const size_t slash = path.find(L'\\');
            AddOnce(keys, slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1), kMaxKeys);
        } else if (line[0] == L'"') {
            std::wstring name;
            for (size_t i = 1; i < line.size() && line[i] != L'"'; ++i) {
                if (line[i] == L'\\' && i + 1 < line.size() && (line[i + 1] == L'\\' || line[i + 1] == L'"')) ++i;
                name.push_back(line[i]);
            }
            AddOnce(values, name, kMaxValues);
        } else if (line[0] == L'@') {
            AddOnce(values, std::wstring(), kMaxValues);
        }
    }
}

struct Value {
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

// Every way of querying one value must agree with the size query that comes first.
Value QueryValue(HKEY key, const std::wstring& name) {
    Value value;
    DWORD size = 0xDEADBEEF;
    DWORD type = 0xDEADBEEF;
    value.status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (value.status != ERROR_SUCCESS) {
        Check(value.status == ERROR_FILE_NOT_FOUND);
        return value;
    }
    value.type = type;
    const DWORD needed = size;
    Check(needed < (1u << 20));

    // Exactly the size: the address sanitizer sees any byte past it.
    std::vector<BYTE> exact(needed);
    size = needed;
    type = 0xDEADBEEF;
    Check(RegQueryValueExW(key, name.c_str(), nullptr, &type, exact.data(), &size) == ERROR_SUCCESS);
    Check(size == needed && type == value.type);
    value.bytes = exact;

    // Too small by one, and the fixed buffers the link layer passes (ten WCHARs, a DWORD).
    for (DWORD small : {needed - 1, DWORD(sizeof(WCHAR) * 10), DWORD(sizeof(DWORD)), DWORD(1)}) {
        if (needed == 0 || small >= needed) continue;
        // Never empty: a null buffer would ask for the size instead.
        std::vector<BYTE> buffer(small + 1, kCanary);
        size = small;
        const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, buffer.data(), &size);
        Check(status == ERROR_MORE_DATA && size == needed);
        for (BYTE b : buffer) Check(b == kCanary);
    }

    // Larger: the value's bytes, and nothing written after them.
    std::vector<BYTE> large(needed + 64, kCanary);
    size = DWORD(large.size());
    Check(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, large.data(), &size) == ERROR_SUCCESS);
    Check(size == needed);
    Check(std::equal(exact.begin(), exact.end(), large.begin()));
    for (size_t i = needed; i < large.size(); ++i) Check(large[i] == kCanary);

    // A buffer without a size to go with it is refused.
    Check(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, large.data(), nullptr) == ERROR_INVALID_PARAMETER);
    return value;
}

void CheckSame(const Value& a, const Value& b) {
    Check(a.status == b.status && a.type == b.type && a.bytes == b.bytes);
}

void WriteSettings(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(g_settingsFile.c_str(), "wb");
    Check(file != nullptr);
    Check(size == 0 || std::fwrite(data, 1, size, file) == size);
    Check(std::fclose(file) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where there is a tmpfs: the file is written once per input and read at every open.
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string directory = base + "/fuzz_registry.XXXXXX";
    Check(mkdtemp(&directory[0]) != nullptr);
    g_settingsFile = directory + "/settings.reg";
    setenv(win32::kSettingsFileVariable, g_settingsFile.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteSettings(data, size);
    std::vector<std::wstring> keys = {L""};
    std::vector<std::wstring> values = {L"UseTraceFile", L"DebugLevel"};
    NamesInFile(RoughText(data, size), keys, values);

    std::vector<std::pair<size_t, std::vector<Value>>> seen;  // the keys that opened, and their values
    for (size_t k = 0; k < keys.size(); ++k) {
        const std::wstring& path = keys[k];
        HKEY key = nullptr;
        const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
        if (opened != ERROR_SUCCESS) {
            Check(opened == ERROR_FILE_NOT_FOUND && key == nullptr);
            continue;
        }
        std::vector<Value> found;
        for (const std::wstring& name : values) found.push_back(QueryValue(key, name));

        // The same key through its parent, once per input: the file is read at every open.
        const size_t slash = path.rfind(L'\\');
        if (k == keys.size() - 1 && slash != std::wstring::npos && slash > 0 && slash + 1 < path.size()) {
            HKEY parent = nullptr;
            HKEY child = nullptr;
            Check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.substr(0, slash).c_str(), 0, KEY_READ, &parent) ==
                  ERROR_SUCCESS);
            Check(RegOpenKeyExW(parent, path.substr(slash + 1).c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS);
            for (size_t v = 0; v < values.size(); ++v) CheckSame(found[v], QueryValue(child, values[v]));
            Check(RegCloseKey(child) == ERROR_SUCCESS);
            Check(RegCloseKey(parent) == ERROR_SUCCESS);
        }
        if (path.empty()) {
            // The root's values, read without an open key (the file is read at every query).
            DWORD length = 0;
            DWORD type = 0;
            const LSTATUS status = RegQueryValueExW(HKEY_LOCAL_MACHINE, values[0].c_str(), nullptr, &type, nullptr, &length);
            Check(status == found[0].status);
            if (status == ERROR_SUCCESS) Check(type == found[0].type && length == found[0].bytes.size());
        }
        Check(RegCloseKey(key) == ERROR_SUCCESS);
        DWORD length = 0;
        Check(RegQueryValueExW(key, values[0].c_str(), nullptr, nullptr, nullptr, &length) == ERROR_INVALID_HANDLE);
        seen.emplace_back(k, std::move(found));
    }

    // One read of the file for every open: the same keys, the same values.
    win32::SettingsRead read;
    for (const auto& [k, found] : seen) {
        HKEY key = nullptr;
        Check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keys[k].c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS);
        for (size_t v = 0; v < values.size(); ++v) CheckSame(found[v], QueryValue(key, values[v]));
        Check(RegCloseKey(key) == ERROR_SUCCESS);
    }
    return 0;
}
