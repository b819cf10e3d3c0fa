/*
 * Cuts the bytes of each direction into link packets and runs of garbage, and hands each to the
 * writer. Bytes reads the clock once per call and runs Cut on the cutter of its direction; Cut
 * gathers bytes in held and calls Emit, which writes them and resets the cutter. A cutter keeps
 * its state between calls, so a packet may arrive in pieces. The public methods take m_lock, and
 * Cut, Emit and Start rely on it being held.
 */
#include "capture/LineTap.h"

namespace linkcapture {
namespace {

// Bytes a packet starting with b has in all, or 0 when b begins no packet; -1 when the long
// form's length byte must be seen first.
int PacketSize(std::uint8_t b) {
    if ((b & 0x7F) == 0x06) return 1;
    if (b == 0x16) return 3;
    if (b >= 0xE0 && b <= 0xF0) return -1;
    // The low four bits carry the length: 0xF1 makes 3 bytes in all, 0xFF makes 17.
    if (b > 0xF0) return 2 + (b & 0x0F);
    return 0;
}

}  // namespace

void LineTap::Start(Cutter& cutter) {
    cutter.note = cutter.nextNote;
    cutter.nextNote = nullptr;
}

void LineTap::Bytes(Direction direction, const std::uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> guard(m_lock);
    Cut(direction, m_cutters[static_cast<int>(direction)], bytes, count, CaptureClockNow());
}

void LineTap::Note(Direction direction, const char* comment) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_cutters[static_cast<int>(direction)].nextNote = comment;
}

void LineTap::NotCrossed(Direction direction, size_t length, const char* why) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Held bytes stay held, so this block goes out ahead of a packet still being gathered.
    m_writer->NotCrossed(direction, CaptureClockNow(), length, why);
}

void LineTap::Flush() {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::uint64_t now = CaptureClockNow();
    for (int d = 0; d < 3; ++d) {
        Cutter& cutter = m_cutters[d];
        if (cutter.held.empty()) continue;
        Emit(static_cast<Direction>(d), cutter, now);
    }
}

void LineTap::Emit(Direction direction, Cutter& cutter, std::uint64_t time) {
    m_writer->Packet(direction, time, cutter.held.data(), cutter.held.size(),
                     cutter.need != 0 || cutter.lengthNext ? "the line stopped inside this packet" : cutter.note);
    cutter.note = nullptr;
    cutter.held.clear();
    cutter.need = 0;
    cutter.lengthNext = false;
}

void LineTap::Cut(Direction direction, Cutter& cutter, const std::uint8_t* bytes, size_t count, std::uint64_t time) {
    size_t i = 0;
    while (i < count) {
        if (cutter.need != 0) {
            const size_t take = count - i < cutter.need ? count - i : cutter.need;
            cutter.held.insert(cutter.held.end(), bytes + i, bytes + i + take);
            cutter.need -= take;
            i += take;
            if (cutter.need == 0) Emit(direction, cutter, time);
            continue;
        }
        const std::uint8_t b = bytes[i];
        if (cutter.lengthNext) {
            cutter.lengthNext = false;
            cutter.held.push_back(b);
            // A length byte of 5 leaves 6 bytes to come, 8 in all. One of 0 still leaves 1, so
            // need is never 0 here.
            cutter.need = 1u + b;  // payload and checksum byte
            ++i;
            continue;
        }
        const int size = PacketSize(b);
        if (size == 0) {
            // Garbage gathers into one run until a packet starts.
            if (cutter.held.empty()) Start(cutter);
            cutter.held.push_back(b);
            ++i;
            continue;
        }
        // Only garbage can be held at this point. It has to go out before Start, which replaces
        // its note.
        if (!cutter.held.empty()) Emit(direction, cutter, time);
        Start(cutter);
        cutter.held.push_back(b);
        ++i;
        if (size < 0) {
            cutter.lengthNext = true;
        } else if (size == 1) {
            Emit(direction, cutter, time);
        } else {
            cutter.need = static_cast<size_t>(size - 1);
        }
    }
}

}  // namespace linkcapture
