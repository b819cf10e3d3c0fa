#pragma once
// One open handle to the link device and the trace channel it reports to. The send thread and
// the receive thread each own one instance; the two instances of a link share the link's
// DriverPair: its lock and its count. Links have nothing of the driver layer in common.

#include <string>

#include "linklayer/LinkExceptions.h"
#include "win32/Win32.h"

class CTraceChannel;

// What the driver instances of one link share: the lock that serialises their Open, SendPacket
// and ResetAck, and the count of instances made for the link and not yet released. The lock
// exists for the whole life of the pair (the link object's), so no instance can outlive it;
// instances of other links, on other threads, neither wait for it nor touch the count.
class DriverPair {
public:
    DriverPair();
    ~DriverPair();
    DriverPair(const DriverPair&) = delete;
    DriverPair& operator=(const DriverPair&) = delete;

    LONG Instances() LL_EXCLUDES(m_csDriver);

    CRITICAL_SECTION m_csDriver;
    LONG m_nDriverInstances LL_GUARDED_BY(m_csDriver);
};

// A receive that asks the device for no wait of its own: the device's time-out serves.
const DWORD RECEIVE_WAIT_DEVICE = 0;

class Driver_AL {
public:
    // pair outlives the instance.
    Driver_AL(CTraceChannel* trace, DriverPair* pair);
    virtual ~Driver_AL();
    Driver_AL(const Driver_AL&) = delete;
    Driver_AL& operator=(const Driver_AL&) = delete;

    // Throws DeviceIoException when the device does not open.
    void Open(const std::wstring& path) LL_EXCLUDES(m_pPair->m_csDriver);

    // Hands the device one packet: true when it took it, false when the send collided.
    // Throws DriverNotOpenException or DeviceIoException.
    bool SendPacket(const BYTE* packet, DWORD length) LL_EXCLUDES(m_pPair->m_csDriver);
    // Waits in the device for the next packet (buffer of MAX_PACKET_SIZE bytes): wait
    // milliseconds (INFINITE: until a packet comes) where the device takes the wanted wait,
    // else its own time-out; RECEIVE_WAIT_DEVICE asks for none. Throws DriverNotOpenException,
    // TimeOutException (also for a call the stop cancelled) or DeviceIoException; buffer and
    // length are then unchanged.
    void ReceivePacket(BYTE* buffer, DWORD& length, DWORD wait = RECEIVE_WAIT_DEVICE);
    // Asks the device to reset its acknowledgement handling; failures are traced only.
    void ResetAck() LL_EXCLUDES(m_pPair->m_csDriver);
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
    DriverPair* const m_pPair;

private:
    // One device call without a packet; the error (0 on success) comes back.
    DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize);
};

// A new, open instance of the link whose pair is given, or null when the device did not open
// (GetLastError then tells why). Safe on any thread, beside any other link's calls.
Driver_AL* CreateDriverInstance(std::wstring path, CTraceChannel* trace, DriverPair* pair);
// A second instance of first's link on the device first has open: its handle is a duplicate of
// first's (DuplicateHandle), so the device sees one open, the link's, and refuses another link's
// open of the same path ("in use", 32). Null when the duplicate fails (GetLastError then tells why).
Driver_AL* DuplicateDriverInstance(const Driver_AL& first, CTraceChannel* trace);
// Gives an instance back to its pair; null is ignored and leaves the count as it is.
void ReleaseDriverInstance(Driver_AL* driver);
// Instances alive in the whole process, every link's together: made and not yet released.
LONG DriverInstancesAlive();
