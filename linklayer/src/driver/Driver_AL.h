#pragma once
// One open handle to the link device and the trace channel it reports to. The send thread and
// the receive thread each own one instance; all instances share one process-wide lock.

#include <string>

#include "linklayer/LinkExceptions.h"
#include "win32/Win32.h"

class CTraceChannel;

// Instances made by CreateDriverInstance and not yet released; g_csDriver exists while it is
// above 0. Creation and release are ordered by the thread lifecycle, never concurrent.
extern LONG g_nDriverInstances;
extern CRITICAL_SECTION g_csDriver;

class Driver_AL {
public:
    explicit Driver_AL(CTraceChannel* trace);
    virtual ~Driver_AL();
    Driver_AL(const Driver_AL&) = delete;
    Driver_AL& operator=(const Driver_AL&) = delete;

    // Throws DeviceIoException when the device does not open.
    void Open(const std::wstring& path) LL_EXCLUDES(g_csDriver);

    // Hands the device one packet: true when it took it, false when the send collided.
    // Throws DriverNotOpenException or DeviceIoException.
    bool SendPacket(const BYTE* packet, DWORD length) LL_EXCLUDES(g_csDriver);
    // Waits in the device for the next packet (buffer of MAX_PACKET_SIZE bytes). Throws
    // DriverNotOpenException, TimeOutException or DeviceIoException; buffer and length are
    // then unchanged.
    void ReceivePacket(BYTE* buffer, DWORD& length);
    // Asks the device to reset its acknowledgement handling; failures are traced only.
    void ResetAck() LL_EXCLUDES(g_csDriver);
    // One trace line per byte while tracing is on.
    void PrintBuf(const BYTE* bytes, DWORD length);

    // Power and line-control registers: failures are traced only.
    BYTE CheckPower();
    void PowerOn();
    void PowerOff();
    void SendDeskew(DWORD param);
    void SendRxEnd();
    void SendRxPattern(DWORD pattern);

    HANDLE m_hDevice;
    CTraceChannel* m_pTrace;

private:
    // One device call without a packet; the error (0 on success) comes back.
    DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize);
};

// A new, open instance, or null when the device did not open (GetLastError then tells why).
Driver_AL* CreateDriverInstance(std::wstring path, CTraceChannel* trace);
// A second instance on the device first has open: its handle is a duplicate of first's
// (DuplicateHandle), so the device sees one open, the link's, and refuses another link's open
// of the same path ("in use", 32). Null when the duplicate fails (GetLastError then tells why).
Driver_AL* DuplicateDriverInstance(const Driver_AL& first, CTraceChannel* trace);
// Gives an instance back; null is ignored and leaves the count as it is.
void ReleaseDriverInstance(Driver_AL* driver);
