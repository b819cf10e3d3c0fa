#pragma once
// The printer side of the simulated printer: what it does with each complete message from the
// PC, and how it talks back.

#include <vector>

#include "win32/Win32.h"

namespace simprinter {

// The printer answers a message of this type with the reply hint (the default model's request).
const WORD kReplyHintRequestType = 0x7127;
// The reply hint: one packet, type byte 0x71 followed by the data 0x28 0x01.
const WORD kReplyHintType = 0x7128;

// The link layer's power-on message (record type 244): the sequence numbering restarts on
// both sides. The PC restarts at the ACK of its first packet, so the printer takes the packet
// after it as new, whatever its bit.
const WORD kPowerOnMessageType = 0x00F4;

// One message the printer took from the PC, as its packets carried it.
struct PcMessage {
    // Type byte of the first packet (bits 15..8) and its first data byte (bits 7..0; 0 when the
    // first packet carried no data byte).
    WORD type = 0;
    // Every packet's payload after its type byte, in order: the PC's packetizer starts each
    // packet with the type byte, so this is the message's data as the PC's record held it.
    std::vector<BYTE> data;
    // The sequence bit (0x00 or 0x80) of each packet, in order.
    std::vector<BYTE> sequenceBits;
    // The packets' link bytes, as the send calls carried them.
    std::vector<std::vector<BYTE>> packets;
};

// What a model may do with the printer.
class IPrinterPort {
public:
    // Queues a message to the PC: one STX packet or STX_M packets and a last STX. By the
    // system's convention data[0] holds bits 7..0 of the type; it is sent as given.
    virtual void SendMessage(WORD type, const std::vector<BYTE>& data) = 0;

protected:
    ~IPrinterPort() = default;
};

// Decides what the printer says back. Called on the printer's own thread, one message at a
// time in the order they were completed, with no lock of the printer held; the message's last
// packet has been acknowledged (its ACK is queued) before the call, so whatever the model
// sends reaches the PC after that ACK.
class IPrinterModel {
public:
    virtual ~IPrinterModel() = default;
    virtual void OnMessage(const PcMessage& message, IPrinterPort& printer) = 0;
    // False for a model that never answers and needs no call: the printer then keeps the
    // messages it takes (its state shows them) without waking its own thread for each.
    virtual bool Answers() const { return true; }
};

// The default model: a message of type kReplyHintRequestType is answered with the reply hint
// (type 0x7128, data 0x28 0x01) and nothing else; a message of the reply-hint type itself is
// not answered (an echo would ask the PC for another reply, and the two sides would go on for
// ever); every other message is answered with one reply of the same type and the same data,
// so a message of several packets out brings one of several packets in.
class EchoPrinterModel final : public IPrinterModel {
public:
    void OnMessage(const PcMessage& message, IPrinterPort& printer) override;
};

}  // namespace simprinter
