#pragma once
// The capture of one link: every packet the link hands to its driver (PC to printer) and every
// packet the driver hands to the receive side (printer to PC), as pcapng for linkmon. A packet
// that comes in while one of ours is in the driver's hands is written after ours, so the file
// keeps the order of the line: the printer answers a packet only once it has crossed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win32/Mutex.h"
#include "win32/Win32.h"

namespace linkcapture {
class CaptureWriter;
}

class PacketCapture {
public:
    // The capture at path (created or overwritten), or null with the Win32 error in *error.
    static std::unique_ptr<PacketCapture> Open(const std::wstring& path, DWORD* error);
    ~PacketCapture();
    PacketCapture(const PacketCapture&) = delete;
    PacketCapture& operator=(const PacketCapture&) = delete;

    // The send thread is about to hand the driver a packet: what comes in meanwhile waits.
    void Sending() LL_EXCLUDES(m_lock);
    // The driver's answer to that packet: crossed, or not (collided, a device error: why).
    void Sent(const BYTE* packet, DWORD length, const char* notCrossed) LL_EXCLUDES(m_lock);
    // A packet the driver handed to the receive side.
    void Received(const BYTE* packet, DWORD length) LL_EXCLUDES(m_lock);

private:
    explicit PacketCapture(std::unique_ptr<linkcapture::CaptureWriter> writer);

    struct Held {
        std::uint64_t time;
        std::vector<BYTE> bytes;
    };

    ll::Mutex m_lock;
    std::unique_ptr<linkcapture::CaptureWriter> m_writer LL_GUARDED_BY(m_lock);
    bool m_bSending LL_GUARDED_BY(m_lock) = false;
    std::uint64_t m_sendTime LL_GUARDED_BY(m_lock) = 0;
    std::vector<Held> m_held LL_GUARDED_BY(m_lock);
};
