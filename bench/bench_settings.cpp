// The link layer's settings read: the five keys a send thread opens when it is built, from a
// settings file of 4 KiB (a few keys) and of 1 MiB (a whole exported tree, the largest file
// read). The baseline parses the file at each open, as every open outside a settings read
// does; BM_SettingsReadOnce opens the same keys inside one win32::SettingsRead. Run in rounds
// (common/Rounds.h).

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/Rounds.h"
#include "win32/Registry.h"
#include "win32/Win32.h"

namespace {

// A settings file of about `size` bytes: the link's keys, then other keys of an export.
class SettingsFile {
public:
    explicit SettingsFile(size_t size) {
        char pattern[] = "/tmp/bench_settings_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        m_path = pattern;
        std::string text =
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES]\r\n\"UseTraceFile\"=\"0\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE]\r\n\"UseTraceFile\"=\"1\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler]\r\n\"DebugLevel\"=dword:00000001\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler\\LinkLayer_AL]\r\n"
            "\"QuickTrace\"=dword:00000000\r\n\"ReceiveAbandonMs\"=dword:000000fa\r\n\r\n";
        for (int key = 0; text.size() < size - 200; ++key) {
            text += "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Other\\Key" + std::to_string(key) + "]\r\n";
            text += "\"Name\"=\"a value of some length\"\r\n\"Count\"=dword:0000002a\r\n\r\n";
        }
        std::ofstream(m_path, std::ios::binary) << text;
        setenv(win32::kSettingsFileVariable, m_path.c_str(), 1);
    }
    ~SettingsFile() {
        unlink(m_path.c_str());
        unsetenv(win32::kSettingsFileVariable);
    }

private:
    std::string m_path;
};

DWORD ReadValue(const WCHAR* key, const WCHAR* name) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    RegQueryValueExW(hkey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(hkey);
    return value;
}

// What a send thread reads when it is built: the abandon time, the two trace switches, the
// sink and the level.
DWORD ReadLinkSettings() {
    return ReadValue(L"Software\\Quorvel\\Controler\\LinkLayer_AL", L"ReceiveAbandonMs") +
           ReadValue(L"Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE", L"UseTraceFile") +
           ReadValue(L"Software\\Quorvel\\TRACE_INSTANCES", L"UseTraceFile") +
           ReadValue(L"Software\\Quorvel\\Controler\\LinkLayer_AL", L"QuickTrace") +
           ReadValue(L"Software\\Quorvel\\Controler", L"DebugLevel");
}

void BM_SettingsReadPerKey(benchmark::State& state) {
    SettingsFile file(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ReadLinkSettings());
}
BENCHMARK(BM_SettingsReadPerKey)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_SettingsReadOnce(benchmark::State& state) {
    SettingsFile file(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        win32::SettingsRead read;
        benchmark::DoNotOptimize(ReadLinkSettings());
    }
}
BENCHMARK(BM_SettingsReadOnce)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

const std::vector<rounds::Figure> kFigures = {
    rounds::Ratio("settings read of a send thread, 4 KiB file: read once / per key", "BM_SettingsReadOnce/4096",
                  {"BM_SettingsReadPerKey/4096"})
        .AtMost(0.3),
    rounds::Ratio("settings read of a send thread, 1 MiB file: read once / per key", "BM_SettingsReadOnce/1048576",
                  {"BM_SettingsReadPerKey/1048576"})
        .AtMost(0.3),
};

}  // namespace

int main(int argc, char** argv) { return rounds::Main(argc, argv, kFigures); }
