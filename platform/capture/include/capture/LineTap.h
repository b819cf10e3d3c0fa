#pragma once
// A capture of a byte stream (a serial line, a TCP link): the bytes of each direction are cut
// into link packets (ACK 0x06/0x86, SYN 0x16 and two bytes, the long forms 0xE0-0xF0 with
// their length byte, the short forms 0xF1-0xFF) and runs of bytes that begin no packet, and
// each goes to the capture as one packet once it is whole, with the time its last byte came.
// What is left of a packet when the tap stops goes out as it is. A writer that knows more
// about what it writes (a fault it injected) gives the packet a comment with Note, just
// before its bytes, and a packet that never crossed goes out as a block without bytes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/CaptureFile.h"

namespace linkcapture {

class LineTap {
public:
    explicit LineTap(std::unique_ptr<CaptureWriter> writer) : m_writer(std::move(writer)) {}
    ~LineTap() { Flush(); }
    LineTap(const LineTap&) = delete;
    LineTap& operator=(const LineTap&) = delete;

    // Bytes that crossed in one direction, in order. Thread-safe.
    void Bytes(Direction direction, const std::uint8_t* bytes, size_t count);
    // The comment of the next packet (or run of garbage) that starts in this direction; the
    // text must outlive that packet (a literal). Thread-safe.
    void Note(Direction direction, const char* comment);
    // A packet of length bytes that never crossed, with why (the writer's NotCrossed).
    void NotCrossed(Direction direction, size_t length, const char* why);
    // Writes out what each direction holds (an unfinished packet, a run of garbage).
    void Flush();

private:
    struct Cutter {
        std::vector<std::uint8_t> held;
        size_t need = 0;        // bytes the packet in held still lacks; 0 with held: garbage
        bool lengthNext = false;
        const char* note = nullptr;     // the comment of the packet in held
        const char* nextNote = nullptr; // the comment of the next packet to start
    };
    void Cut(Direction direction, Cutter& cutter, const std::uint8_t* bytes, size_t count, std::uint64_t time);
    void Emit(Direction direction, Cutter& cutter, std::uint64_t time);
    static void Start(Cutter& cutter);

    std::mutex m_lock;
    std::unique_ptr<CaptureWriter> m_writer;
    Cutter m_cutters[3];
};

}  // namespace linkcapture
