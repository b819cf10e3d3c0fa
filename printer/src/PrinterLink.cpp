// Reading the PC's packets and framing the printer's.

#include "PrinterLink.h"

#include <algorithm>

#include "printer/SimulatedPrinter.h"
#include "WireFormat.h"

namespace simprinter::detail {

PcPacketOutcome PcMessageReader::Read(const BYTE* packet, DWORD length) {
    PcPacketOutcome outcome;
    if (length == 0) return outcome;
    switch (wire::KindOf(packet[0])) {
        case wire::Kind::Ack:
            outcome.kind = PcPacketKind::Ack;
            return outcome;
        case wire::Kind::Syn:
            RestartSequence();
            outcome.kind = PcPacketKind::Syn;
            return outcome;
        case wire::Kind::Data:
            break;
    }
    outcome.kind = CheckData(packet, length, &outcome.sequenceBit);
    if (outcome.kind != PcPacketKind::Accepted) return outcome;
    m_lastSequence = outcome.sequenceBit;

    // The length check passed, so the payload holds msgLen >= 1 bytes: the type byte first.
    const wire::DataFrame frame = wire::FrameOf(packet, length);
    const BYTE* payload = packet + frame.payloadOffset;
    const size_t payloadLength = frame.payloadLength;
    if (!m_inMessage) {
        m_current = PcMessage{};
        m_tooLong = false;
        m_current.type =
            static_cast<WORD>((payload[0] << 8) | (payloadLength > 1 ? payload[1] : 0));
        // The PC restarts its numbering at the ACK of the power-on message's first packet: the
        // next packet comes with bit 0 again, and must not be taken for a repeat.
        if (m_current.type == kPowerOnMessageType) RestartSequence();
    }
    const size_t room = kPrinterMessageLimit - std::min(kPrinterMessageLimit, m_current.data.size());
    if (payloadLength - 1 > room) m_tooLong = true;
    if (!m_tooLong) m_current.data.insert(m_current.data.end(), payload + 1, payload + payloadLength);
    m_current.sequenceBits.push_back(outcome.sequenceBit);
    // The raw packets of a message cut short are kept to the same bound.
    if (!m_tooLong) m_current.packets.emplace_back(packet, packet + length);

    if (packet[0] == wire::kStxMore) {
        m_inMessage = true;
        return outcome;
    }
    m_inMessage = false;
    outcome.completesMessage = true;
    outcome.messageTooLong = m_tooLong;
    m_complete = std::move(m_current);
    m_current = PcMessage{};
    return outcome;
}

PcPacketKind PcMessageReader::CheckData(const BYTE* packet, DWORD length, BYTE* sequenceBit) const {
    const wire::DataFrame frame = wire::FrameOf(packet, length);
    if (!frame.ok) return PcPacketKind::Invalid;
    // The length check passed, so the checksum byte is the packet's last.
    const BYTE checksumByte = packet[length - 1];
    if (wire::Checksum7(packet, length - 1) != (checksumByte & 0x7F)) return PcPacketKind::BadChecksum;
    *sequenceBit = checksumByte & wire::kSequenceBit;
    return *sequenceBit == m_lastSequence ? PcPacketKind::Repeat : PcPacketKind::Accepted;
}

bool PcMessageReader::StartsMessage(const BYTE* packet, DWORD length) const {
    if (m_inMessage || length == 0 || wire::KindOf(packet[0]) != wire::Kind::Data) return false;
    BYTE sequenceBit = 0;
    return CheckData(packet, length, &sequenceBit) == PcPacketKind::Accepted;
}

PcMessage PcMessageReader::TakeMessage() { return std::move(m_complete); }

void PcMessageReader::DropPartialMessage() {
    m_inMessage = false;
    m_tooLong = false;
    m_current = PcMessage{};
}

std::vector<std::vector<BYTE>> FrameMessageToPc(WORD type, const std::vector<BYTE>& data,
                                                BYTE* sequenceBit) {
    std::vector<std::vector<BYTE>> packets;
    size_t next = 0;
    bool first = true;
    do {
        std::vector<BYTE> packet;
        packet.reserve(wire::kMaxPacket);
        packet.push_back(wire::kStxLast);  // header fixed below, once it is known whether more follow
        packet.push_back(0);
        if (first) packet.push_back(static_cast<BYTE>(type >> 8));
        const size_t room = first ? wire::kMaxPayload - 1 : wire::kMaxPayload;
        const size_t n = std::min(room, data.size() - next);
        packet.insert(packet.end(), data.data() + next, data.data() + next + n);
        next += n;
        packet[0] = next < data.size() ? wire::kStxMore : wire::kStxLast;
        packet[1] = static_cast<BYTE>(packet.size() - 2);
        const BYTE sum = wire::Checksum7(packet.data(), packet.size());
        packet.push_back(static_cast<BYTE>(sum | (*sequenceBit & wire::kSequenceBit)));
        *sequenceBit = static_cast<BYTE>(*sequenceBit ^ wire::kSequenceBit) & wire::kSequenceBit;
        packets.push_back(std::move(packet));
        first = false;
    } while (next < data.size());
    return packets;
}

}  // namespace simprinter::detail
