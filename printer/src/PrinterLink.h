#pragma once
// The simulated printer's end of the link protocol, without threads or locks: reading the PC's
// packets into messages, and framing the printer's messages as packets to the PC.

#include <vector>

#include "printer/PrinterModel.h"
#include "win32/Win32.h"

namespace simprinter::detail {

// Invalid: the length check failed; BadChecksum: the length is right but the checksum is not.
enum class PcPacketKind { Ack, Syn, Invalid, BadChecksum, Repeat, Accepted };

struct PcPacketOutcome {
    PcPacketKind kind = PcPacketKind::Invalid;
    BYTE sequenceBit = 0;          // of a data packet (Repeat, Accepted)
    bool completesMessage = false;  // Accepted and not STX_M: TakeMessage has it
    bool messageTooLong = false;   // the completed message ran past kPrinterMessageLimit
};

// Reads the PC's packets as the link's receive side reads first bytes, and reassembles
// messages the way the PC's packetizer builds them: every packet's payload starts with the
// type byte; only a packet whose first byte is exactly STX_M leaves the message open. A data
// packet is checked for its length, then its checksum, then its sequence bit; one that fails
// either check leaves the reader's state as it was.
class PcMessageReader {
public:
    // Reads packet[0 .. length - 1] and nothing else (length 0 is an Invalid packet); touches
    // nothing outside the reader.
    PcPacketOutcome Read(const BYTE* packet, DWORD length);
    // The message the last Accepted packet completed.
    PcMessage TakeMessage();
    // SYN, ResetAck: the next data packet is accepted whatever its sequence bit.
    void RestartSequence() { m_lastSequence = kSequenceNone; }
    void DropPartialMessage();
    // A message from the PC is half read.
    bool InMessage() const { return m_inMessage; }
    // Read would accept packet as the first packet of a new message (not a repeat, not bad).
    bool StartsMessage(const BYTE* packet, DWORD length) const;

private:
    // The kind of a data packet (Invalid, BadChecksum, Repeat or Accepted) and its bit.
    PcPacketKind CheckData(const BYTE* packet, DWORD length, BYTE* sequenceBit) const;

    // Matches neither sequence bit.
    static const BYTE kSequenceNone = 1;
    BYTE m_lastSequence = kSequenceNone;
    bool m_inMessage = false;
    bool m_tooLong = false;
    PcMessage m_current;
    PcMessage m_complete;
};

// The packets of one printer message to the PC. The first payload is the type byte (bits 15..8
// of type) and up to 254 data bytes; later payloads are up to 255 data bytes; STX_M for all
// but the last, STX for the last. *sequenceBit is the printer's alternating bit: the first
// packet carries it, and it is toggled after every packet.
std::vector<std::vector<BYTE>> FrameMessageToPc(WORD type, const std::vector<BYTE>& data,
                                                BYTE* sequenceBit);

}  // namespace simprinter::detail
