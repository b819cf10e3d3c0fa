// Windows: a .reg file's keys and values written into the registry, as "regedit /s" would,
// for tests and tools that keep their settings in such a file.

#include <fstream>
#include <iterator>

#include "../registry_file.h"
#include "win32/Win32Testing.h"

namespace win32_testing {

bool ImportSettings(const std::string& bytes, const wchar_t* clearFirst) {
    if (clearFirst != nullptr) RegDeleteTreeW(HKEY_LOCAL_MACHINE, clearFirst);
    const win32::detail::RegistryImage image = win32::detail::ParseRegistryFile(bytes);
    bool ok = true;
    for (const auto& [path, values] : image.keys) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            ok = false;
            continue;
        }
        for (const auto& [name, value] : values) {
            if (RegSetValueExW(key, name.c_str(), 0, value.type, value.data.data(),
                               static_cast<DWORD>(value.data.size())) != ERROR_SUCCESS) {
                ok = false;
            }
        }
        RegCloseKey(key);
    }
    return ok;
}

}  // namespace win32_testing
