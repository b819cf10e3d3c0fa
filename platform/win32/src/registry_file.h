#pragma once
// The settings file read as a registry: the keys under HKEY_LOCAL_MACHINE and their values, as
// an exported .reg file describes them.

#include <map>
#include <utility>
#include <string>
#include <vector>

#include "win32/Win32.h"

namespace win32::detail {

struct RegistryValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;  // exactly what a query hands back
};

// Value names folded by FoldRegistryName; "" is the default value (@).
using RegistryValues = std::map<std::wstring, RegistryValue>;

struct RegistryImage {
    // Lines that could not be read, skipped: 1-based line numbers and why.
    std::vector<std::pair<unsigned, std::string>> problems;

    // Key paths below HKEY_LOCAL_MACHINE, folded, components joined by one backslash, no
    // backslash at either end; "" is HKEY_LOCAL_MACHINE itself.
    std::map<std::wstring, RegistryValues> keys;

    // A key exists when a section names it or one of its sub-keys, as a .reg import would
    // have created it.
    bool HasKey(const std::wstring& path) const;
};

// Registry names compare without regard to case: ASCII and Latin-1 letters are folded to
// lower case.
std::wstring FoldRegistryName(const std::wstring& name);

// A sub-key path folded and normalised as RegistryImage keeps it: empty components (a
// trailing, leading or doubled backslash) are dropped.
std::wstring NormaliseKeyPath(const std::wstring& path);

// Reads the bytes of a .reg file (UTF-16LE with BOM, or UTF-8 with or without BOM). A file
// without the "Windows Registry Editor Version 5.00" or "REGEDIT4" header is not a registry
// file and gives an empty image; a line that cannot be read is skipped and named in problems.
RegistryImage ParseRegistryFile(const std::string& bytes);

// The bytes of the settings file at path, when it is a regular file of at most
// kSettingsFileLimit bytes that can be read. Never blocks on a FIFO, never reads more than one
// byte past the limit.
struct SettingsFileBytes {
    enum class State {
        Missing,  // no file by that name: an empty registry, and no fault
        Read,     // bytes holds the file
        Refused,  // not used, and problem says why ("not a regular file (a directory)")
    };
    State state = State::Missing;
    std::string bytes;
    std::string problem;
};
SettingsFileBytes ReadSettingsFileBytes(const std::string& path);

}  // namespace win32::detail
