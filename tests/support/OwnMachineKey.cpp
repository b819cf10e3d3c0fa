// Windows: a test program's HKEY_LOCAL_MACHINE is a key of its own for the whole run,
// HKEY_CURRENT_USER\Software\PrinterLinkTests\<process id>, so that the settings the tests load
// and the switches they turn never reach the machine's: a controller installed there keeps its
// settings, and the tests need no right to write HKEY_LOCAL_MACHINE. Every DLL of the process
// (the link layer reads its settings itself) sees the same key. Linked into every test program
// of the Windows build; a program it cannot redirect does not run.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const wchar_t kTestsKey[] = L"Software\\PrinterLinkTests";

class OwnMachineKey {
public:
    OwnMachineKey() : m_path(std::wstring(kTestsKey) + L"\\" + std::to_wstring(GetCurrentProcessId())) {
        // What a run with the same process id left when it was killed.
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
        if (RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                            nullptr) != ERROR_SUCCESS ||
            RegOverridePredefKey(HKEY_LOCAL_MACHINE, m_key) != ERROR_SUCCESS) {
            std::fprintf(stderr, "cannot give the tests a HKEY_LOCAL_MACHINE of their own: not running them on the machine's\n");
            std::_Exit(1);
        }
    }
    ~OwnMachineKey() {
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        RegCloseKey(m_key);
        RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
        // The folder of all runs goes with the last one (it fails while another has a key there).
        RegDeleteKeyW(HKEY_CURRENT_USER, kTestsKey);
    }
    OwnMachineKey(const OwnMachineKey&) = delete;
    OwnMachineKey& operator=(const OwnMachineKey&) = delete;

private:
    std::wstring m_path;
    HKEY m_key = nullptr;
};

// Before main, so before any test or DLL reads a setting.
OwnMachineKey g_ownMachineKey;

}  // namespace
