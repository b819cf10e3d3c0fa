// The simulated printer's reading of the PC's packets: any sequence of packets of 0 to 260
// bytes (what a send call may carry), with the printer's own resets in between. Each packet is
// handed over in a buffer of exactly its length, so that a read outside it is seen; no message
// the printer takes holds more than a record's 1020 data bytes, a message the reader kept
// within that bound is reported as such, and a packet that fails the length or checksum check
// changes nothing.
//
// Input: a stream of steps. A step's first byte picks it: 0xF0 restarts the sequence (as a SYN
// does), 0xF1 is a ResetAck (the restart, and the partial message dropped); any other byte
// starts a packet whose length is that byte and the next (little-endian, modulo 261), its bytes
// following.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "PrinterLink.h"
#include "printer/SimulatedPrinter.h"

namespace {

using simprinter::detail::PcMessageReader;
using simprinter::detail::PcPacketKind;
using simprinter::detail::PcPacketOutcome;

// Names the failed check's line, so that a crash report says which property broke.
void Check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s:%d\n", __FILE__, line);
    std::abort();
}

const unsigned kMaxSendLength = 260;  // the device record's packet bytes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PcMessageReader reader;
    size_t at = 0;
    while (at < size) {
        const uint8_t step = data[at++];
        if (step == 0xF0) {
            reader.RestartSequence();
            continue;
        }
        if (step == 0xF1) {
            reader.RestartSequence();
            reader.DropPartialMessage();
            continue;
        }
        if (at == size) break;
        size_t length = (step | size_t(data[at++]) << 8) % (kMaxSendLength + 1);
        if (length > size - at) length = size - at;
        std::vector<BYTE> packet(data + at, data + at + length);
        at += length;

        const bool wasInMessage = reader.InMessage();
        const PcPacketOutcome outcome = reader.Read(packet.data(), DWORD(length));
        if (outcome.kind == PcPacketKind::Invalid || outcome.kind == PcPacketKind::BadChecksum) {
            // A packet that fails a check leaves the message being read as it was.
            Check(reader.InMessage() == wasInMessage && !outcome.completesMessage);
        }
        Check(!outcome.completesMessage || outcome.kind == PcPacketKind::Accepted);
        Check(!outcome.messageTooLong || outcome.completesMessage);
        if (outcome.kind == PcPacketKind::Accepted || outcome.kind == PcPacketKind::Repeat) {
            Check(outcome.sequenceBit == 0x00 || outcome.sequenceBit == 0x80);
        }
        if (outcome.completesMessage) {
            const simprinter::PcMessage message = reader.TakeMessage();
            Check(message.data.size() <= simprinter::kPrinterMessageLimit);
            Check(!message.sequenceBits.empty());
            if (!outcome.messageTooLong) {
                // A whole message: every packet kept, one sequence bit each.
                Check(message.packets.size() == message.sequenceBits.size());
                size_t carried = 0;
                for (const std::vector<BYTE>& kept : message.packets) {
                    Check(kept.size() <= kMaxSendLength);
                    carried += kept.size();
                }
                Check(carried >= message.data.size());
            }
        }
    }
    return 0;
}
