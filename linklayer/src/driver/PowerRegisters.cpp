// Power and the three line-control registers: one device call each, failures traced only.

#include "driver/Driver_AL.h"
#include "linkdriver/LinkDevice.h"
#include "trace/TraceChannel.h"

// Returns the error instead of throwing. The callers use the result as a condition, so 0 has to
// mean success and nothing else. The handle is not tested here: on an unopened device
// DeviceIoControl fails and its error comes back like any other.
DWORD Driver_AL::Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    DWORD returned = 0;
    // DeviceIoControl declares its input pointer non-const, hence the cast.
    if (DeviceIoControl(m_hDevice, code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr)) {
        return ERROR_SUCCESS;
    }
    // Read at once, before another call can replace it.
    const DWORD error = GetLastError();
    // A failure that names no error is still a failure.
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

BYTE Driver_AL::CheckPower() {
    BYTE state = 0;
    if (const DWORD error = Control(IOCTL_LINK_CHECK_POWER, nullptr, 0, &state, sizeof(state))) {
        m_pTrace->Trace(L"Driver_AL::CheckPower:\t Error %d", error);
        // A failed call gives the same 0 as a device that reports state 0; only the trace tells
        // them apart.
        return 0;
    }
    return state;
}

// The caller gets no result; CheckPower is the call that reads a state back.
void Driver_AL::PowerOn() {
    if (const DWORD error = Control(IOCTL_LINK_POWER_ON, nullptr, 0, nullptr, 0)) {
        m_pTrace->Trace(L"Driver_AL::PowerOn:\t Error %d", error);
    } else {
        m_pTrace->Trace(L"Driver_AL::PowerOn: WakeUp OK");
    }
}

// Success leaves no trace line here, unlike in PowerOn.
void Driver_AL::PowerOff() {
    if (const DWORD error = Control(IOCTL_LINK_POWER_OFF, nullptr, 0, nullptr, 0)) {
        m_pTrace->Trace(L"Driver_AL::PowerOff:\t Error %d", error);
    }
}

namespace {
// Register words go to the device as four little-endian bytes.
void ToLittleEndian(DWORD value, BYTE (&bytes)[4]) {
    // Shifting makes the order independent of the host: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes[i] = BYTE(value >> (8 * i));
}
}  // namespace

// The value is passed on as it is, with no range check.
void Driver_AL::SendDeskew(DWORD param) {
    BYTE word[4];
    ToLittleEndian(param, word);
    if (const DWORD error = Control(IOCTL_LINK_DESKEW, word, sizeof(word), nullptr, 0)) {
        m_pTrace->Trace(L"Driver_AL::SendDeskew:\t Error %d", error);
    } else {
        m_pTrace->Trace(L"Driver_AL::SendDeskew: written to register - OK, param 0x%x", param);
    }
}

// Carries no data either way; the control code alone is the request.
void Driver_AL::SendRxEnd() {
    if (const DWORD error = Control(IOCTL_LINK_RX_END, nullptr, 0, nullptr, 0)) {
        m_pTrace->Trace(L"Driver_AL::SendRxEnd:\t Error %d", error);
    } else {
        m_pTrace->Trace(L"Driver_AL::SendRxEnd: - OK");
    }
}

// Sends its word in the same form as SendDeskew, under another control code.
void Driver_AL::SendRxPattern(DWORD pattern) {
    BYTE word[4];
    ToLittleEndian(pattern, word);
    if (const DWORD error = Control(IOCTL_LINK_RX_PATTERN, word, sizeof(word), nullptr, 0)) {
        m_pTrace->Trace(L"Driver_AL::SendRxPattern:\t Error %d", error);
    } else {
        m_pTrace->Trace(L"Driver_AL::SendRxPattern: written to register - OK, pattern 0x%x", pattern);
    }
}
