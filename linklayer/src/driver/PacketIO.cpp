// Single packets to and from the device, and the acknowledgement reset.

#include <cstring>

#include "driver/Driver_AL.h"
#include "driver/HexDump.h"
#include "linkdriver/LinkDevice.h"
#include "linklayer/PacketFormat.h"
#include "trace/TraceChannel.h"

namespace {
// A byte of the packet for a trace line; 0 where the packet is shorter.
DWORD ByteOrZero(const BYTE* packet, DWORD length, DWORD index) {
    return index < length ? packet[index] : 0;
}
}  // namespace

bool Driver_AL::SendPacket(const BYTE* packet, DWORD length) {
    EnterCriticalSection(&m_pPair->m_csDriver);
    m_pTrace->Trace(L"DR:\t===> Send Packet(SeqNo=0x%X,Type=0x%X,Len=%d)",
                    ByteOrZero(packet, length, 3), ByteOrZero(packet, length, 6), length);
    if (length > DRIVER_PACKET_DATA_SIZE) {
        // The device record holds 260 bytes: a longer packet is refused, never cut.
        m_pTrace->Trace(L"DR:\t<=== Send Packet: Invalid Parameter Error %d !!!", ERROR_INVALID_PARAMETER);
        LeaveCriticalSection(&m_pPair->m_csDriver);
        throw DeviceIoException(L"SendPacket - DeviceIoException", ERROR_INVALID_PARAMETER);
    }
    if (m_pTrace->GetLevel() > 2) {
        WCHAR dump[HEX_DUMP_CHARS];
        m_pTrace->Trace(L"To Sys:\t%ls", FormatHexDump(packet, length, dump));
    }
    DRIVER_PACKET InBuffer;
    std::memset(&InBuffer, 0, sizeof(InBuffer));
    std::memcpy(InBuffer.ucData, packet, length);
    InBuffer.ulReserved = 1;
    InBuffer.ulLength = length;
    PrintBuf(packet, length);

    if (m_hDevice == INVALID_HANDLE_VALUE) {
        m_pTrace->Trace(L"DR:\t<=== Send Packet: DriverNotOpenException");
        LeaveCriticalSection(&m_pPair->m_csDriver);
        throw DriverNotOpenException(L"SendPacket - DriverNotOpenException");
    }
    DWORD returned = 0;
    if (DeviceIoControl(m_hDevice, IOCTL_LINK_SEND_PACKET, &InBuffer, sizeof(InBuffer), nullptr, 0,
                        &returned, nullptr)) {
        LeaveCriticalSection(&m_pPair->m_csDriver);
        m_pTrace->Trace(L"DR:\t<=== Send Packet OK");
        return true;
    }
    const DWORD error = GetLastError();
    LeaveCriticalSection(&m_pPair->m_csDriver);
    if (error == LINK_ERROR_COLLISION) {
        m_pTrace->Trace(L"DR:\t<=== Send Packet: COLLISION tp=0x%x", 0x20);
        return false;
    }
    if (error == ERROR_INVALID_PARAMETER) {
        m_pTrace->Trace(L"DR:\t<=== Send Packet: Invalid Parameter Error %d !!!", error);
    } else {
        m_pTrace->Trace(L"DR:\t<=== Send Packet: Error %d !!!", error);
    }
    throw DeviceIoException(L"SendPacket - DeviceIoException", error);
}

void Driver_AL::ReceivePacket(BYTE* buffer, DWORD& length, DWORD wait) {
    // No lock: the call blocks in the device and must never hold up a send.
    m_pTrace->Trace(L">>Driver_AL::ReceivePacket:");
    DRIVER_PACKET InBuffer;
    DRIVER_PACKET OutBuffer;
    std::memset(&InBuffer, 0, sizeof(InBuffer));
    std::memset(&OutBuffer, 0, sizeof(OutBuffer));
    InBuffer.ulReserved = 1;
    InBuffer.ulLength = MAX_PACKET_SIZE;
    if (wait != RECEIVE_WAIT_DEVICE) SetReceiveWait(InBuffer, wait);
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        m_pTrace->Trace(L"Driver_AL::ReceivePacket: Error(DriverNotOpenException)");
        throw DriverNotOpenException(L"ReceivePacket - DriverNotOpenException");
    }
    DWORD returned = 0;
    if (!DeviceIoControl(m_hDevice, IOCTL_LINK_RECEIVE_PACKET, &InBuffer, sizeof(InBuffer), &OutBuffer,
                         sizeof(OutBuffer), &returned, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_SEM_TIMEOUT) {
            m_pTrace->Trace(L"Driver_AL::ReceivePacket: Error(TIMEOUT), ERROR_SEM_TIMEOUT %d", error);
            throw TimeOutException(L"ReceivePacket - TimeOutException");
        }
        if (error == ERROR_OPERATION_ABORTED) {
            // The stop ended the wait (CancelSynchronousIo): no packet, and nothing wrong with
            // the device; the loop takes it as a time-out and sees its run flag.
            m_pTrace->Trace(L"Driver_AL::ReceivePacket: call cancelled, ERROR_OPERATION_ABORTED %d", error);
            throw TimeOutException(L"ReceivePacket - TimeOutException");
        }
        m_pTrace->Trace(L"Driver_AL::ReceivePacket: Error(DeviceIoException)=%d", error);
        throw DeviceIoException(L"ReceivePacket - DeviceIoException", error);
    }
    if (OutBuffer.ulLength > MAX_PACKET_SIZE || OutBuffer.ulLength > returned) {
        // An answer that breaks the device contract is a device fault, never copied.
        m_pTrace->Trace(L"Driver_AL::ReceivePacket: OutBuffer.ulLength %d, BytesReturned %d", OutBuffer.ulLength,
                        returned);
        m_pTrace->Trace(L"Driver_AL::ReceivePacket: Error(DeviceIoException)=%d", ERROR_INVALID_DATA);
        throw DeviceIoException(L"ReceivePacket - DeviceIoException", ERROR_INVALID_DATA);
    }
    length = OutBuffer.ulLength;
    std::memcpy(buffer, OutBuffer.ucData, length);
    m_pTrace->Trace(L"Driver_AL::ReceivePacket: OutBuffer.ulLength %d, BytesReturned %d", length, returned);
    PrintBuf(buffer, length);
    m_pTrace->Trace(L"Driver_AL::ReceivePacket: packet[0]= 0x%x, packet[1]= 0x%x, BytesReturned %d",
                    ByteOrZero(buffer, length, 0), ByteOrZero(buffer, length, 1), returned);
    if (m_pTrace->GetLevel() > 2) {
        WCHAR dump[HEX_DUMP_CHARS];
        m_pTrace->Trace(L"From Sys:\t%ls", FormatHexDump(buffer, length, dump));
    }
    m_pTrace->Trace(L"<<Driver_AL::ReceivePacket:");
}

void Driver_AL::ResetAck() {
    EnterCriticalSection(&m_pPair->m_csDriver);
    m_pTrace->Trace(L"DR:\t===> ResetAck");
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        m_pTrace->Trace(L"DR:\t<=== END   ResetAck: <=== Error");
    } else {
        DWORD returned = 0;
        if (DeviceIoControl(m_hDevice, IOCTL_LINK_RESET_ACK, nullptr, 0, nullptr, 0, &returned, nullptr)) {
            m_pTrace->Trace(L"DR:\t<=== ResetAck");
        } else {
            m_pTrace->Trace(L"DR:\t<=== END   ResetAck: <=== Error %d", GetLastError());
        }
    }
    LeaveCriticalSection(&m_pPair->m_csDriver);
}

void Driver_AL::PrintBuf(const BYTE* bytes, DWORD length) {
    // Leaving early spares one trace call per byte, up to 260 for a single packet.
    if (!m_pTrace->IsEnabled()) return;
    m_pTrace->Trace(L"Driver_AL::PrintBuf: len %d", length);
    for (DWORD i = 0; i < length; ++i) m_pTrace->Trace(L"buf[%d] = 0x%x", i, bytes[i]);
}
