#include "CaptureReader.h"

#include <cstring>

namespace {

// Reads are large: a capture of many MiB costs few system calls.
const size_t kReadBlock = 256 * 1024;

bool IsText(const BYTE* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const BYTE b = bytes[i];
        if (!((b >= 0x20 && b < 0x7F) || b == '\n' || b == '\r' || b == '\t')) return false;
    }
    return count != 0;
}

}  // namespace

CaptureReader::CaptureReader(const std::string& path, CaptureForm form, bool follow,
                             std::function<void(const std::string&)> warn)
    : m_input(path, follow), m_form(form), m_warn(std::move(warn)), m_block(kReadBlock), m_hex(m_input.Name()) {}

size_t CaptureReader::ReadMore() {
    // Only a read that may wait needs what is rendered to go out first: flushing before
    // every read would cost a write per block read.
    if (m_beforeWait && m_input.MayWait()) m_beforeWait();
    m_blockFill = m_input.Read(m_block.data(), m_block.size());
    return m_blockFill;
}

void CaptureReader::Detect() {
    ReadMore();
    // A pipe may hand over the magic a byte at a time.
    while (m_blockFill < 4 && m_blockFill != 0 && linkcapture::PcapngReader::LooksLikePcapng(m_block.data(), m_blockFill)) {
        const size_t n = m_input.Read(m_block.data() + m_blockFill, m_block.size() - m_blockFill);
        if (n == 0) break;
        m_blockFill += n;
    }
    if (m_form == CaptureForm::Unknown) {
        if (m_blockFill >= 4 && linkcapture::PcapngReader::LooksLikePcapng(m_block.data(), m_blockFill)) {
            m_form = CaptureForm::Pcapng;
        } else if (IsText(m_block.data(), m_blockFill)) {
            m_form = CaptureForm::Hex;
        } else {
            m_form = CaptureForm::Raw;
        }
    }
    m_bFirstPending = m_blockFill != 0;
}

bool CaptureReader::Next(CapturedBytes* next) {
    if (m_bEnded) return false;
    if (!m_bDetected) {
        m_bDetected = true;
        Detect();
    }
    *next = CapturedBytes();
    next->comment = &m_noComment;
    try {
        if (m_damage) {
            std::exception_ptr damage = m_damage;
            m_damage = nullptr;
            std::rethrow_exception(damage);
        }
        if (m_form == CaptureForm::Pcapng) return NextPacket(next);
        for (;;) {
            if (!m_bFirstPending && ReadMore() == 0) {
                m_bEnded = true;
                if (m_form == CaptureForm::Hex) {
                    m_decoded.clear();
                    m_hex.Finish(m_decoded);
                    next->bytes = m_decoded.data();
                    next->count = next->originalLength = m_decoded.size();
                    return !m_decoded.empty();
                }
                return false;
            }
            m_bFirstPending = false;
            if (m_form == CaptureForm::Raw) {
                next->bytes = m_block.data();
                next->count = next->originalLength = m_blockFill;
                return true;
            }
            m_decoded.clear();
            m_hex.Decode(reinterpret_cast<const char*>(m_block.data()), m_blockFill, m_decoded);
            if (m_decoded.empty()) continue;
            next->bytes = m_decoded.data();
            next->count = next->originalLength = m_decoded.size();
            return true;
        }
    } catch (const linkcapture::PcapngError& e) {
        m_bEnded = true;
        throw CaptureError("bad pcapng in " + m_input.Name() + ": " + e.what());
    }
}

bool CaptureReader::NextPacket(CapturedBytes* next) {
    if (m_bFirstPending) {
        m_pcapng.Feed(m_block.data(), m_blockFill);
        m_bFirstPending = false;
    }
    std::string warning;
    for (;;) {
        linkcapture::PcapngReader::Result result;
        try {
            result = m_bJoin ? m_pcapng.NextJoined(m_joined.data(), &m_joinedFill, kReadBlock, &warning)
                             : m_pcapng.Next(&m_packet, &warning);
        } catch (const linkcapture::PcapngError&) {
            // The packets joined before the damage are handed on first; the error comes next.
            if (m_joinedFill == 0) throw;
            m_damage = std::current_exception();
            break;
        }
        if (result == linkcapture::PcapngReader::Result::Warning) {
            if (m_warn) m_warn(warning);
            continue;
        }
        // Joined: kReadBlock bytes are there.
        if (result == linkcapture::PcapngReader::Result::Packet && m_bJoin) break;
        if (result == linkcapture::PcapngReader::Result::Packet) {
            next->direction = m_packet.direction;
            next->hasTime = m_packet.hasTime;
            next->time = m_packet.time;
            next->bytes = m_packet.bytes;
            next->count = m_packet.count;
            next->originalLength = m_packet.originalLength;
            next->comment = &m_packet.comment;
            return true;
        }
        // What is joined goes on before a read, which may wait.
        if (m_joinedFill != 0) break;
        // Read straight into the reader's buffer: the bytes are copied once, by the read.
        if (m_beforeWait && m_input.MayWait()) m_beforeWait();
        const size_t got = m_input.Read(m_pcapng.Room(kReadBlock), kReadBlock);
        m_pcapng.Fed(got);
        if (got == 0) {
            m_bEnded = true;
            m_pcapng.Finish();
            return false;
        }
    }
    next->bytes = m_joined.data();
    next->count = next->originalLength = m_joinedFill;
    m_joinedFill = 0;
    return true;
}

void CaptureReader::JoinPackets() {
    if (m_bJoin) return;
    m_bJoin = true;
    // Joining stops at kReadBlock bytes, short of which one more packet of a block that is
    // as large as the reader takes may still come.
    m_joined.resize(kReadBlock + linkcapture::PcapngReader::kJoinSlack);
}
