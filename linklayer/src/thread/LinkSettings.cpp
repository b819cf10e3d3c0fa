/*
 * Reads link settings from the registry, opening and closing the key for each lookup. A value
 * comes from the link's own key if it is usable there, else from the link layer's key; the typed
 * readers turn a failed lookup into a default.
 */
#include "thread/LinkSettings.h"

const WCHAR kLinkLayerKey[] = L"Software\\Quorvel\\Controler\\LinkLayer_AL";

namespace {

bool ReadDword(const WCHAR* key, const WCHAR* name, DWORD& result) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    const LSTATUS status = RegQueryValueExW(hkey, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(hkey);
    // A longer value already fails the query; the size test catches a REG_DWORD stored with fewer
    // than four bytes. On failure result stays untouched.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return false;
    result = value;
    return true;
}

}  // namespace

std::wstring LinkSettingsKey(const std::wstring& name) {
    if (name.empty()) return std::wstring();
    return std::wstring(kLinkLayerKey) + L"\\Links\\" + name;
}

bool ReadLinkDword(const std::wstring& linkKey, const WCHAR* value, DWORD& result) {
    if (!linkKey.empty() && ReadDword(linkKey.c_str(), value, result)) return true;
    return ReadDword(kLinkLayerKey, value, result);
}

DWORD ReadReceiveAbandonMs(const std::wstring& linkKey) {
    DWORD value = 0;
    if (!ReadLinkDword(linkKey, L"ReceiveAbandonMs", value)) return DEFAULT_RECEIVE_ABANDON_MS;
    // A stored 0 becomes 10 ms, so it does not switch the time-out off.
    if (value < MIN_RECEIVE_ABANDON_MS) return MIN_RECEIVE_ABANDON_MS;
    if (value > MAX_RECEIVE_ABANDON_MS) return MAX_RECEIVE_ABANDON_MS;
    return value;
}

bool ReadRealTime(const std::wstring& linkKey) {
    DWORD value = 1;
    return !ReadLinkDword(linkKey, L"RealTime", value) || value != 0;
}
