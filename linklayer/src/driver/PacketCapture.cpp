/*
 * Writes a link's traffic through one CaptureWriter. Sending opens a window that Sent must close:
 * in between, Received only queues its packets, and Sent writes the outgoing packet first, then
 * the queue. One lock covers the flag, the queue and the writer, so the two directions may come
 * from different threads.
 */
#include "driver/PacketCapture.h"

#include <cerrno>

#include "capture/CaptureFile.h"
#include "win32/Crt.h"

namespace {

// An errno not listed, 0 included, becomes ERROR_GEN_FAILURE, so a failed open never reports
// success.
DWORD Win32Error(int error) {
    switch (error) {
        case ENOENT:  // a file being created: its folder is missing
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace

std::unique_ptr<PacketCapture> PacketCapture::Open(const std::wstring& path, DWORD* error) {
    // UTF-8 needs at most four bytes per wide character: a 10-character path gets 41 bytes, then
    // shrinks to the converted length.
    std::string file(path.size() * 4 + 1, '\0');
    file.resize(WideToUtf8(path.c_str(), path.size(), &file[0], file.size()));
    int openError = 0;
    std::unique_ptr<linkcapture::CaptureWriter> writer =
        linkcapture::CaptureWriter::Open(file, linkcapture::Format::Pcapng, false, &openError);
    if (!writer) {
        *error = Win32Error(openError);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    return std::unique_ptr<PacketCapture>(new PacketCapture(std::move(writer)));
}

PacketCapture::PacketCapture(std::unique_ptr<linkcapture::CaptureWriter> writer) : m_writer(std::move(writer)) {}

PacketCapture::~PacketCapture() = default;

// Without a matching Sent, even after a driver error, later incoming packets stay in m_held and
// never reach the file.
void PacketCapture::Sending() {
    ll::LockGuard guard(m_lock);
    m_bSending = true;
    m_sendTime = linkcapture::CaptureClockNow();
}

void PacketCapture::Sent(const BYTE* packet, DWORD length, const char* notCrossed) {
    ll::LockGuard guard(m_lock);
    if (notCrossed != nullptr) {
        m_writer->NotCrossed(linkcapture::Direction::ToPrinter, m_sendTime, length, notCrossed);
    } else {
        m_writer->Packet(linkcapture::Direction::ToPrinter, m_sendTime, packet, length);
    }
    // Held packets keep their arrival times: sent at 100, answered at 105, the file gets 100, then
    // 105.
    for (const Held& held : m_held) {
        m_writer->Packet(linkcapture::Direction::ToPc, held.time, held.bytes.data(), held.bytes.size());
    }
    m_held.clear();
    m_bSending = false;
}

void PacketCapture::Received(const BYTE* packet, DWORD length) {
    ll::LockGuard guard(m_lock);
    const std::uint64_t time = linkcapture::CaptureClockNow();
    if (m_bSending) {
        m_held.push_back(Held{time, std::vector<BYTE>(packet, packet + length)});
        return;
    }
    m_writer->Packet(linkcapture::Direction::ToPc, time, packet, length);
}
