#pragma once
// The device calls as the link layer makes them, for the tests of link devices.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linkdriver/LinkDevice.h"
#include "linklayer/PacketFormat.h"
#include "win32/Win32.h"

namespace device_tests {

using Bytes = std::vector<BYTE>;

// A test's handles share the device, so that it holds as many as it needs (a sender and a
// receiver); the link's own open shares it with none (OpenLinkDeviceAlone).
inline HANDLE OpenLinkDevice(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The open as the link layer makes it: share mode 0.
inline HANDLE OpenLinkDeviceAlone(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Closes its handle at the end of the test, whatever the test's way out.
class DeviceHandle {
public:
    explicit DeviceHandle(const std::wstring& path) : m_handle(OpenLinkDevice(path)) {}
    ~DeviceHandle() {
        if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};

// ERROR_SUCCESS, or the call's error.
inline DWORD Control(HANDLE device, DWORD code, const Bytes& in = {}, Bytes* out = nullptr,
                     DWORD outSize = 0) {
    Bytes buffer(outSize);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, code, in.empty() ? nullptr : const_cast<BYTE*>(in.data()),
                                    static_cast<DWORD>(in.size()),
                                    buffer.empty() ? nullptr : buffer.data(), outSize, &returned,
                                    nullptr);
    if (!ok) return GetLastError();
    if (out != nullptr) out->assign(buffer.data(), buffer.data() + returned);
    return ERROR_SUCCESS;
}

inline Bytes Word(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// IOCTL_LINK_SEND_PACKET with a 268-byte DRIVER_PACKET, as the driver layer sends it.
inline DWORD SendPacket(HANDLE device, const Bytes& packet) {
    DRIVER_PACKET in{};
    std::memcpy(in.ucData, packet.data(), std::min<size_t>(packet.size(), sizeof(in.ucData)));
    in.ulReserved = 1;
    in.ulLength = static_cast<DWORD>(packet.size());
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_LINK_SEND_PACKET, &in, sizeof(in), nullptr, 0, &returned,
                         nullptr)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

struct ReceiveAnswer {
    DWORD error = ERROR_SUCCESS;
    DWORD returned = 0;
    DWORD ulLength = 0;
    Bytes packet;  // ulLength bytes of ucData, when ulLength is within it
};

// IOCTL_LINK_RECEIVE_PACKET with 268-byte request and answer, as the driver layer makes it;
// wait (when not 0) is the wait the request asks for.
inline ReceiveAnswer ReceivePacket(HANDLE device, DWORD wait = 0) {
    DRIVER_PACKET in{};
    in.ulReserved = 1;
    in.ulLength = MAX_PACKET_SIZE;
    if (wait != 0) SetReceiveWait(in, wait);
    DRIVER_PACKET out{};
    ReceiveAnswer answer;
    if (!DeviceIoControl(device, IOCTL_LINK_RECEIVE_PACKET, &in, sizeof(in), &out, sizeof(out),
                         &answer.returned, nullptr)) {
        answer.error = GetLastError();
        return answer;
    }
    answer.ulLength = out.ulLength;
    if (out.ulLength <= sizeof(out.ucData)) answer.packet.assign(out.ucData, out.ucData + out.ulLength);
    return answer;
}

// One long-form data packet as the PC's packetizer frames it.
inline Bytes DataPacket(DWORD type, const Bytes& data, BYTE sequenceBit, BYTE header = STX) {
    BYTE buffer[MAX_PACKET_SIZE];
    const unsigned length = BuildDataPacket(buffer, header, type, data.data(),
                                            static_cast<unsigned>(data.size()), sequenceBit);
    return Bytes(buffer, buffer + length);
}

// n data bytes of a message of type, the first holding the type's low byte by convention.
inline Bytes MessageData(WORD type, size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<BYTE>(i * 7 + 3);
    if (n != 0) data[0] = static_cast<BYTE>(type & 0xFF);
    return data;
}

}  // namespace device_tests
