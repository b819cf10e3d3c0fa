#pragma once
// The controller's message types that mean something to the link layer, the link-layer init
// record, and the reply-hint handler interface. Every other type is data for the printer.

#include <cstring>

#include "message/MessageSL.h"
#include "win32/Win32.h"

const DWORD LL_MSG_COMM_FAIL = 240;       // link layer -> controller: sending or receiving failed
const DWORD LL_MSG_INIT = 241;            // controller -> link layer: start the link
const DWORD LL_MSG_POWER = 242;           // both: power action / power-state report
const DWORD LL_MSG_DEVICE_ERROR = 243;    // link layer -> controller: receive device call failed
const DWORD LL_MSG_POWER_ON = 244;        // controller -> printer: restart the sequence numbering
const DWORD LL_MSG_POWER_ON_DONE = 245;   // link layer -> controller: power-on message acknowledged
const DWORD LL_MSG_RX_PATTERN = 248;      // controller -> link layer: write the rx-pattern register
const DWORD LL_MSG_RX_END = 249;          // controller -> link layer: rx-end request
const DWORD LL_MSG_DESKEW = 251;          // controller -> link layer: write the deskew register

// Data word 0 of a type-240 record with m_dataLength 4 tells what failed. A send failure after
// timeouts or a device error carries no data (m_dataLength 0); these come with a word:
const DWORD LL_FAIL_NACK = 1;              // send: the second negative acknowledgement
const DWORD LL_FAIL_RX_TOO_LONG = 0x100;   // receive: a message longer than 1020 bytes, dropped
const DWORD LL_FAIL_RX_ABANDONED = 0x101;  // receive: a message left unfinished (no packet for the
                                           // abandon time, or a SYN in the middle), dropped
const DWORD LL_FAIL_RX_DEVICE_ERROR = 0x102;  // receive: a message cut by a device error, dropped

// A single-packet message of this type is offered to the reply-hint handler.
const DWORD VH_MESSAGE_TYPE = 0x7128;

// Power actions in data word 0 of an LL_MSG_POWER from the controller.
const DWORD LL_POWER_OFF = 0;
const DWORD LL_POWER_ON = 1;
const DWORD LL_POWER_QUERY = 2;

// The link-layer init record, in the first bytes of m_data of an LL_MSG_INIT record.
const unsigned LL_INIT_VALUE_OFFSET = 0;      // 32-bit signed, written to the trace only
const unsigned LL_INIT_PATH_OFFSET = 4;       // UTF-16LE device path, zero-terminated
const unsigned LL_INIT_PATH_UNITS = 64;       // at most 63 characters and the terminator
const unsigned LL_INIT_HANDLER_OFFSET = 132;  // pointer to the reply-hint handler (pointer-sized)
const unsigned LL_INIT_RECORD_SIZE = LL_INIT_HANDLER_OFFSET + sizeof(void*);
static_assert(sizeof(void*) != 4 || LL_INIT_RECORD_SIZE == 136, "the init record is 136 bytes on 32-bit");

// Data word 0: the first four bytes of m_data, little-endian.
inline DWORD GetDataWord0(const CMessageSL& record) {
    return DWORD(record.m_data[0]) | DWORD(record.m_data[1]) << 8 | DWORD(record.m_data[2]) << 16 |
           DWORD(record.m_data[3]) << 24;
}
inline void SetDataWord0(CMessageSL& record, DWORD value) {
    for (int i = 0; i < 4; ++i) record.m_data[i] = BYTE(value >> (8 * i));
}

// The controller's reply-hint handler. Called on the receive thread.
class IEnableVHHandler {
public:
    // A new record from the pool built from received (which it must neither keep nor give
    // back); the link layer owns the result and sends it to the printer.
    virtual CMessageSL* CreatePrintMsg(CMessageSL* received) = 0;
    // True when the device driver answers reply-hint messages itself.
    virtual bool AnsweredVHInDriver() = 0;

protected:
    ~IEnableVHHandler() = default;
};

// Fills record as an LL_MSG_INIT for the controller: value, the device path (UTF-16LE) and the
// handler pointer. False, and the record left as it was, for a path longer than the record
// holds (63 characters): cut short, it would name another device.
inline bool FillInitRecord(CMessageSL& record, LONG value, const wchar_t* path,
                           IEnableVHHandler* handler) {
    size_t units = 0;
    while (path[units] != 0) ++units;
    if (units + 1 > LL_INIT_PATH_UNITS) return false;
    record.m_type = LL_MSG_INIT;
    std::memset(record.m_data, 0, LL_INIT_RECORD_SIZE);
    std::memcpy(record.m_data + LL_INIT_VALUE_OFFSET, &value, sizeof(value));
    for (unsigned i = 0; i + 1 < LL_INIT_PATH_UNITS && path[i] != 0; ++i) {
        const DWORD unit = static_cast<DWORD>(path[i]);  // the path is plain ASCII/BMP text
        record.m_data[LL_INIT_PATH_OFFSET + 2 * i] = BYTE(unit & 0xFF);
        record.m_data[LL_INIT_PATH_OFFSET + 2 * i + 1] = BYTE((unit >> 8) & 0xFF);
    }
    std::memcpy(record.m_data + LL_INIT_HANDLER_OFFSET, &handler, sizeof(handler));
    record.m_dataLength = LL_INIT_RECORD_SIZE;
    return true;
}
