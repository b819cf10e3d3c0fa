// Tracing on for one run of linkctl, and back as it was afterwards.

#include "TraceSwitches.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace linkctl {
namespace {

#if defined(_WIN32)
// The outer key stands before the one inside it, and Restore relies on this order when it walks
// the saved entries backwards.
const wchar_t* const kSwitchKeys[] = {L"Software\\Quorvel\\TRACE_INSTANCES",
                                      L"Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE"};
const wchar_t kSwitchValue[] = L"UseTraceFile";
#else
// The variable's value before, so that Restore puts it back as it was.
bool SaveVariable(const char* name, std::string* value) {
    const char* old = std::getenv(name);
    if (old != nullptr) *value = old;
    // The result tells a variable that was unset from one set to an empty text, which the copied
    // value alone could not show.
    return old != nullptr;
}

void RestoreVariable(const char* name, bool had, const std::string& value) {
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}
#endif

}  // namespace

#if defined(_WIN32)

// Records the state of one key and then writes the switch. The record is stored before the write,
// so Restore can undo a key that was created even when setting its value fails.
bool TraceSwitches::SetSwitch(const wchar_t* key) {
    Saved saved;
    saved.key = key;
    HKEY hkey = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &hkey,
                        &disposition) != ERROR_SUCCESS) {
        return false;
    }
    saved.createdKey = disposition == REG_CREATED_NEW_KEY;
    DWORD type = 0;
    DWORD size = 0;
    // Called without a buffer, the query gives the size in bytes; the second call fills the
    // buffer. The type is kept as well, so that a value goes back as the kind it was.
    if (RegQueryValueExW(hkey, kSwitchValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        saved.value.resize(size);
        saved.hadValue = RegQueryValueExW(hkey, kSwitchValue, nullptr, &type, saved.value.data(), &size) ==
                         ERROR_SUCCESS;
        saved.value.resize(size);
        saved.type = type;
    }
    m_saved.push_back(saved);
    const wchar_t on[] = L"1";
    // The size is in bytes and includes the terminating null that REG_SZ data needs: two wide
    // characters of two bytes make 4.
    const LSTATUS status =
        RegSetValueExW(hkey, kSwitchValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(on), sizeof(on));
    RegCloseKey(hkey);
    return status == ERROR_SUCCESS;
}

bool TraceSwitches::Enable() {
    // Set before the first key is touched, because Restore returns at once without it and a
    // failure on the second key must undo the first.
    m_enabled = true;
    for (const wchar_t* key : kSwitchKeys) {
        if (!SetSwitch(key)) {
            Restore();
            return false;
        }
    }
    _putenv_s("LL_TRACE_DIR", "-");
    return true;
}

void TraceSwitches::Restore() {
    if (!m_enabled) return;
    m_enabled = false;
    // The inner key first: a key linkctl created goes again only once it is empty.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        HKEY hkey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, it->key.c_str(), 0, KEY_SET_VALUE, &hkey) != ERROR_SUCCESS) continue;
        if (it->hadValue) {
            RegSetValueExW(hkey, kSwitchValue, 0, it->type, it->value.data(), DWORD(it->value.size()));
        } else {
            RegDeleteValueW(hkey, kSwitchValue);
        }
        RegCloseKey(hkey);
        if (it->createdKey) RegDeleteKeyW(HKEY_LOCAL_MACHINE, it->key.c_str());
    }
    m_saved.clear();
}

#else

bool TraceSwitches::Enable() {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "linkctl-settings-XXXXXX").string();
    if (error) return false;
    // mkstemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // null; the real file name is read from it afterwards.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    m_settingsFile = name.data();
    // From here there is a file to remove. Both variables are saved before anything can fail, so
    // Restore has valid old values on the early return below.
    m_enabled = true;
    m_hadSettings = SaveVariable("LINKLAYER_SETTINGS", &m_oldSettings);
    m_hadTraceDir = SaveVariable("LL_TRACE_DIR", &m_oldTraceDir);
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES]\r\n\"UseTraceFile\"=\"1\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE]\r\n\"UseTraceFile\"=\"1\"\r\n";
    // A short write counts as a failure, so the link layer is not pointed at half a settings file.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!written) {
        Restore();
        return false;
    }
    setenv("LINKLAYER_SETTINGS", m_settingsFile.c_str(), 1);
    setenv("LL_TRACE_DIR", "-", 1);
    return true;
}

void TraceSwitches::Restore() {
    if (!m_enabled) return;
    m_enabled = false;
    std::error_code ignored;
    // The form with an error code does not throw when the file is already gone, which matters
    // because the destructor runs this.
    std::filesystem::remove(m_settingsFile, ignored);
    m_settingsFile.clear();
    RestoreVariable("LINKLAYER_SETTINGS", m_hadSettings, m_oldSettings);
    RestoreVariable("LL_TRACE_DIR", m_hadTraceDir, m_oldTraceDir);
}

#endif

}  // namespace linkctl
