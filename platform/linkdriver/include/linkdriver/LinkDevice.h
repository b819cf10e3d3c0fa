#pragma once
// What the link layer sends the link device driver and relies on: the device record and the
// control codes. Any device that honours these serves.

#include <cstddef>

#include "win32/Win32.h"

#define LINK_DEVICE_TYPE 0x8000u

const DWORD IOCTL_LINK_SEND_PACKET = CTL_CODE(LINK_DEVICE_TYPE, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_LINK_RECEIVE_PACKET = CTL_CODE(LINK_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_LINK_CHECK_POWER = CTL_CODE(LINK_DEVICE_TYPE, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_LINK_POWER_ON = CTL_CODE(LINK_DEVICE_TYPE, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_LINK_POWER_OFF = CTL_CODE(LINK_DEVICE_TYPE, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_LINK_RESET_ACK = CTL_CODE(LINK_DEVICE_TYPE, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_LINK_RX_PATTERN = CTL_CODE(LINK_DEVICE_TYPE, 0x814, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_LINK_RX_END = CTL_CODE(LINK_DEVICE_TYPE, 0x815, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_LINK_DESKEW = CTL_CODE(LINK_DEVICE_TYPE, 0x816, METHOD_BUFFERED, FILE_ANY_ACCESS);

static_assert(IOCTL_LINK_SEND_PACKET == 0x80002000u, "send code");
static_assert(IOCTL_LINK_RECEIVE_PACKET == 0x80002004u, "receive code");
static_assert(IOCTL_LINK_CHECK_POWER == 0x80002010u, "check power code");
static_assert(IOCTL_LINK_POWER_ON == 0x80002014u, "power on code");
static_assert(IOCTL_LINK_POWER_OFF == 0x80002018u, "power off code");
static_assert(IOCTL_LINK_RESET_ACK == 0x80002020u, "reset ack code");
static_assert(IOCTL_LINK_RX_PATTERN == 0x80002050u, "rx pattern code");
static_assert(IOCTL_LINK_RX_END == 0x80002054u, "rx end code");
static_assert(IOCTL_LINK_DESKEW == 0x80002058u, "deskew code");

// The send call fails with this when a collision kept the packet from going out.
const DWORD LINK_ERROR_COLLISION = 0xE0042020u;

const DWORD DRIVER_PACKET_DATA_SIZE = 260;

// 268 bytes, little-endian; input of every packet call and output of a receive.
struct DRIVER_PACKET {
    BYTE ucData[DRIVER_PACKET_DATA_SIZE];  // packet bytes from the first
    DWORD ulReserved;                      // 1 in every request; not read in an answer
    DWORD ulLength;  // send: the packet length; receive request: 258; answer: received length
};

static_assert(sizeof(DRIVER_PACKET) == 268, "DRIVER_PACKET is 268 bytes");
static_assert(offsetof(DRIVER_PACKET, ucData) == 0, "ucData at 0");
static_assert(offsetof(DRIVER_PACKET, ulReserved) == 260, "ulReserved at 260");
static_assert(offsetof(DRIVER_PACKET, ulLength) == 264, "ulLength at 264");

// The wait a receive request may ask for, in the first eight bytes of its ucData, which a
// receive request otherwise leaves zero: RECEIVE_WAIT_TAG, then the wait in milliseconds
// (INFINITE: until a packet comes), both little-endian. A device that knows the field fails the
// receive with ERROR_SEM_TIMEOUT only once that wait has passed, and ends a receive cancelled by
// CancelSynchronousIo with ERROR_OPERATION_ABORTED. A device that does not know it keeps its
// own time-out, and serves as well: the link then only wakes more often.
const DWORD RECEIVE_WAIT_TAG = 0x54494157u;  // "WAIT"

inline void SetReceiveWait(DRIVER_PACKET& request, DWORD milliseconds) {
    const DWORD words[2] = {RECEIVE_WAIT_TAG, milliseconds};
    for (unsigned i = 0; i < 8; ++i) request.ucData[i] = static_cast<BYTE>(words[i / 4] >> (8 * (i % 4)));
}

// The wait the receive request in (inSize bytes) asks for; false when it asks for none, and the
// device's own time-out serves.
inline bool RequestedReceiveWait(const void* in, DWORD inSize, DWORD* milliseconds) {
    if (in == nullptr || inSize < 8) return false;
    const BYTE* bytes = static_cast<const BYTE*>(in);
    DWORD words[2] = {0, 0};
    for (unsigned i = 0; i < 8; ++i) words[i / 4] |= static_cast<DWORD>(bytes[i]) << (8 * (i % 4));
    if (words[0] != RECEIVE_WAIT_TAG) return false;
    *milliseconds = words[1];
    return true;
}
