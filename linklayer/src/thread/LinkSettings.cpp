/*
 * Turns a registry value into a receive time-out that lies within bounds whatever the registry
 * holds.
 */
#include "thread/LinkSettings.h"

DWORD ReadReceiveAbandonMs() {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quorvel\\Controler\\LinkLayer_AL", 0, KEY_READ, &hkey) !=
        ERROR_SUCCESS) {
        return DEFAULT_RECEIVE_ABANDON_MS;
    }
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    const LSTATUS status =
        RegQueryValueExW(hkey, L"ReceiveAbandonMs", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(hkey);
    // Text of four bytes or fewer also reads with success, so the type must match too; a stored
    // dword 0 passes here and becomes 10 below.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return DEFAULT_RECEIVE_ABANDON_MS;
    if (value < MIN_RECEIVE_ABANDON_MS) return MIN_RECEIVE_ABANDON_MS;
    if (value > MAX_RECEIVE_ABANDON_MS) return MAX_RECEIVE_ABANDON_MS;
    return value;
}
