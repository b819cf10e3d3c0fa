#pragma once
// Byte strings and the host's side of the translator for the translator's tests.

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "linklayer/PacketFormat.h"
#include "translator/DataTranslator.h"
#include "win32/Win32.h"

typedef std::vector<BYTE> Bytes;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A long-form data packet carrying payload as it stands (type byte included); the checksum
// byte is the sum's low seven bits, which the translator never looks at anyway.
inline Bytes LongPacket(BYTE header, const Bytes& payload) {
    Bytes packet{header, static_cast<BYTE>(payload.size())};
    packet.insert(packet.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (BYTE b : packet) sum += b;
    packet.push_back(static_cast<BYTE>(sum & 0x7F));
    return packet;
}

// What one GetText call did: its result, and the text it wrote (untouched when it wrote none).
struct Piece {
    bool result;
    bool touched;
    std::string text;
    bool operator==(const Piece& o) const {
        return result == o.result && touched == o.touched && (!touched || text == o.text);
    }
};

inline Piece Text(const std::string& text, bool result) { return Piece{result, true, text}; }
inline Piece Untouched(bool result) { return Piece{result, false, std::string()}; }

inline std::ostream& operator<<(std::ostream& os, const Piece& p) {
    os << (p.result ? "true" : "false") << ", ";
    if (!p.touched) return os << "untouched";
    os << '"';
    for (char c : p.text) {
        if (c == '\n') {
            os << "\\n";
        } else {
            os << c;
        }
    }
    return os << '"';
}

// One GetText call into a heap buffer of exactly size bytes (so that the address sanitizer
// sees a write past it) that starts out as 0x5A everywhere, so that a call which writes
// nothing can be told apart. size is at least 4.
inline Piece GetPiece(CDataTranslator& translator, int size) {
    std::vector<char> out(static_cast<size_t>(size), 0x5A);
    const bool result = translator.GetText(out.data(), size);
    if (static_cast<unsigned char>(out[0]) == 0x5A) return Untouched(result);
    return Piece{result, true, std::string(out.data(), strnlen(out.data(), out.size()))};
}

// GetText until it returns false, as a host does after each chunk.
inline std::vector<Piece> Drain(CDataTranslator& translator, int size = 64) {
    std::vector<Piece> pieces;
    for (;;) {
        pieces.push_back(GetPiece(translator, size));
        if (!pieces.back().result) return pieces;
        if (pieces.size() > 100000) return pieces;  // a translator that never ends fails below
    }
}

inline void Put(CDataTranslator& translator, const Bytes& bytes) {
    translator.PutData(bytes.data(), static_cast<int>(bytes.size()));
}

// All the text of the pieces, without each piece's two line feeds.
inline std::string JoinedText(const std::vector<Piece>& pieces) {
    std::string all;
    for (const Piece& p : pieces) {
        if (!p.touched) continue;
        all += p.text.substr(0, p.text.size() >= 2 ? p.text.size() - 2 : 0);
    }
    return all;
}

// One single-packet message as the packetizer frames it: the type byte, then the data, which
// by convention starts with the type's low byte.
inline Bytes MessagePacket(DWORD type, const Bytes& data, BYTE sequenceBit = 0) {
    BYTE buffer[MAX_PACKET_SIZE];
    const unsigned length = BuildDataPacket(buffer, STX, type, data.data(),
                                            static_cast<unsigned>(data.size()), sequenceBit);
    return Bytes(buffer, buffer + length);
}

// The hex dump of a message, written out with printf.
inline std::string ExpectedDump(DWORD type, const Bytes& data) {
    char cell[16];
    std::snprintf(cell, sizeof(cell), "cmdType 0x%x\n", static_cast<unsigned>(type));
    std::string text = cell;
    for (BYTE b : data) {
        std::snprintf(cell, sizeof(cell), "%2x ", b);
        text += cell;
    }
    return text;
}
