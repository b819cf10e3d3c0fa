#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TraceSwitches.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

#if defined(_WIN32)
const wchar_t kOuter[] = L"Software\\Quorvel\\TRACE_INSTANCES";
const wchar_t kInner[] = L"Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE";

// The switch's text, or "(none)" when the value (or its key) is missing.
std::wstring Switch(const wchar_t* key) {
    wchar_t text[16] = {};
    DWORD size = sizeof(text);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"UseTraceFile", RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS) {
        return L"(none)";
    }
    return text;
}

bool KeyExists(const wchar_t* key) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    RegCloseKey(hkey);
    return true;
}

void SetSwitch(const wchar_t* key, const wchar_t* value) {
    HKEY hkey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hkey, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(hkey, L"UseTraceFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   DWORD((wcslen(value) + 1) * sizeof(wchar_t)));
    RegCloseKey(hkey);
}

// The switches are on while the object lives, and as they were after: a value that was there
// comes back, one that was not goes again, and so do the keys linkctl had to make.
TEST(TraceSwitches, TheRegistryIsAsItWasAfterwards) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kInner);
    SetSwitch(kOuter, L"0");
    {
        linkctl::TraceSwitches switches;
        ASSERT_TRUE(switches.Enable());
        EXPECT_EQ(Switch(kOuter), L"1");
        EXPECT_EQ(Switch(kInner), L"1");
    }
    EXPECT_EQ(Switch(kOuter), L"0");
    EXPECT_EQ(Switch(kInner), L"(none)");
    EXPECT_FALSE(KeyExists(kInner));
    HKEY hkey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOuter, 0, KEY_SET_VALUE, &hkey), ERROR_SUCCESS);
    RegDeleteValueW(hkey, L"UseTraceFile");
    RegCloseKey(hkey);
}
#else
// The settings file linkctl writes is named while the object lives and gone after; the
// variables it set are as they were.
TEST(TraceSwitches, TheSettingsFileGoesAndTheVariablesAreAsTheyWere) {
    setenv("LINKLAYER_SETTINGS", "mine.reg", 1);
    unsetenv("LL_TRACE_DIR");
    std::string file;
    {
        linkctl::TraceSwitches switches;
        ASSERT_TRUE(switches.Enable());
        file = std::getenv("LINKLAYER_SETTINGS");
        EXPECT_NE(file, "mine.reg");
        EXPECT_TRUE(std::filesystem::exists(file));
        ASSERT_NE(std::getenv("LL_TRACE_DIR"), nullptr);
        EXPECT_STREQ(std::getenv("LL_TRACE_DIR"), "-");
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_STREQ(std::getenv("LINKLAYER_SETTINGS"), "mine.reg");
    EXPECT_EQ(std::getenv("LL_TRACE_DIR"), nullptr);
    unsetenv("LINKLAYER_SETTINGS");
}
#endif

}  // namespace
