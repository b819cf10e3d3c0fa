#include "CaptureReader.h"

#include <cstring>
#include <system_error>

namespace {

// Reads are large: a capture of many MiB costs few system calls.
const size_t kReadBlock = 256 * 1024;
// Buffers of a file read ahead: one rendered, one filled, one ready between them.
const size_t kAheadBuffers = 3;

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

CaptureReader::~CaptureReader() {
    if (!m_aheadThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_aheadMutex);
        m_bAheadStop = true;
    }
    m_aheadChanged.notify_all();
    m_aheadThread.join();
}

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
    m_bMayReadAhead = m_input.EndsByItself();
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
        if (m_aheadThread.joinable()) return NextAhead(next);
        // What came with the form told, and the first packet of a pcapng capture (which comes
        // before the caller asks for joined packets), are handed on before.
        if (m_bMayReadAhead && !m_bFirstPending &&
            (m_form == CaptureForm::Raw || (m_form == CaptureForm::Pcapng && m_bJoin))) {
            StartReadingAhead();
            if (m_aheadThread.joinable()) return NextAhead(next);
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
    // Joining stops at kReadBlock bytes, short of which one more packet of a block that is
    // as large as the reader takes may still come. Made when first needed: a file read ahead
    // is joined into the buffers of its thread.
    if (m_bJoin && m_joined.empty()) m_joined.resize(kReadBlock + linkcapture::PcapngReader::kJoinSlack);
    if (m_bJoin) {
        if (!JoinInto(m_joined.data(), &m_joinedFill, m_warn, &m_damage, true)) {
            m_bEnded = true;
            return false;
        }
        next->bytes = m_joined.data();
        next->count = next->originalLength = m_joinedFill;
        m_joinedFill = 0;
        return true;
    }
    std::string warning;
    for (;;) {
        const linkcapture::PcapngReader::Result result = m_pcapng.Next(&m_packet, &warning);
        if (result == linkcapture::PcapngReader::Result::Warning) {
            if (m_warn) m_warn(warning);
            continue;
        }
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
        if (!FeedMore(true)) {
            m_bEnded = true;
            return false;
        }
    }
}

bool CaptureReader::FeedMore(bool flushBeforeWait) {
    // Read straight into the reader's buffer: the bytes are copied once, by the read.
    if (flushBeforeWait && m_beforeWait && m_input.MayWait()) m_beforeWait();
    const size_t got = m_input.Read(m_pcapng.Room(kReadBlock), kReadBlock);
    m_pcapng.Fed(got);
    if (got != 0) return true;
    m_pcapng.Finish();
    return false;
}

bool CaptureReader::JoinInto(BYTE* out, size_t* fill, const std::function<void(const std::string&)>& warn,
                             std::exception_ptr* damage, bool flushBeforeWait) {
    std::string warning;
    for (;;) {
        linkcapture::PcapngReader::Result result;
        try {
            result = m_pcapng.NextJoined(out, fill, kReadBlock, &warning);
        } catch (const linkcapture::PcapngError&) {
            // The packets joined before the damage are handed on first; the error comes next.
            if (*fill == 0) throw;
            *damage = std::current_exception();
            return true;
        }
        if (result == linkcapture::PcapngReader::Result::Warning) {
            if (warn) warn(warning);
            continue;
        }
        // Joined: kReadBlock bytes are there; or what is joined goes on before a read, which
        // may wait.
        if (result == linkcapture::PcapngReader::Result::Packet || *fill != 0) return true;
        if (!FeedMore(flushBeforeWait)) return false;
    }
}

void CaptureReader::JoinPackets() {
    if (m_bJoin) return;
    m_bJoin = true;
}

void CaptureReader::StartReadingAhead() {
    m_bMayReadAhead = false;
    const size_t size = m_form == CaptureForm::Pcapng ? kReadBlock + linkcapture::PcapngReader::kJoinSlack : kReadBlock;
    m_ahead.resize(kAheadBuffers);
    // Not zeroed: only the part a buffer is filled to is ever touched.
    for (Ahead& ahead : m_ahead) ahead.bytes.reset(new BYTE[size]);
    try {
        m_aheadThread = std::thread(&CaptureReader::ReadAhead, this);
    } catch (const std::system_error&) {
        // No thread: the file is read as any other input is.
        m_ahead.clear();
    }
}

void CaptureReader::ReadAhead() {
    std::exception_ptr damage;  // met behind packets joined: handed over after them
    for (;;) {
        Ahead* ahead = FreeAhead();
        if (ahead == nullptr) return;
        ahead->fill = 0;
        ahead->warnings.clear();
        ahead->end = false;
        ahead->error = nullptr;
        if (damage) {
            ahead->error = damage;
        } else {
            FillAhead(ahead, &damage);
        }
        const bool last = ahead->end || ahead->error;
        HandOver();
        if (last) return;
    }
}

void CaptureReader::FillAhead(Ahead* ahead, std::exception_ptr* damage) {
    try {
        if (m_form == CaptureForm::Raw) {
            ahead->fill = m_input.Read(ahead->bytes.get(), kReadBlock);
            ahead->end = ahead->fill == 0;
            return;
        }
        // As NextPacket joins, with the caller's warnings and errors kept in their place.
        ahead->end = !JoinInto(ahead->bytes.get(), &ahead->fill,
                               [ahead](const std::string& warning) { ahead->warnings.push_back(warning); }, damage,
                               false);
    } catch (...) {
        // Thrown to the caller by the Next that takes this buffer.
        ahead->error = std::current_exception();
    }
}

CaptureReader::Ahead* CaptureReader::FreeAhead() {
    std::unique_lock<std::mutex> lock(m_aheadMutex);
    m_aheadChanged.wait(lock, [this] { return m_bAheadStop || m_aheadFilled < m_ahead.size(); });
    return m_bAheadStop ? nullptr : &m_ahead[m_aheadFilling];
}

void CaptureReader::HandOver() {
    {
        std::lock_guard<std::mutex> lock(m_aheadMutex);
        m_aheadFilling = (m_aheadFilling + 1) % m_ahead.size();
        ++m_aheadFilled;
    }
    m_aheadChanged.notify_all();
}

bool CaptureReader::NextAhead(CapturedBytes* next) {
    std::unique_lock<std::mutex> lock(m_aheadMutex);
    if (m_bAheadHeld) {
        // The caller is done with the bytes handed on last: their buffer can be filled again.
        m_bAheadHeld = false;
        m_aheadTaken = (m_aheadTaken + 1) % m_ahead.size();
        --m_aheadFilled;
        m_aheadChanged.notify_all();
    }
    m_aheadChanged.wait(lock, [this] { return m_aheadFilled != 0; });
    lock.unlock();
    const Ahead& ahead = m_ahead[m_aheadTaken];
    for (const std::string& warning : ahead.warnings) {
        if (m_warn) m_warn(warning);
    }
    if (ahead.error) {
        m_bEnded = true;
        std::rethrow_exception(ahead.error);
    }
    if (ahead.end) {
        m_bEnded = true;
        return false;
    }
    m_bAheadHeld = true;
    next->bytes = ahead.bytes.get();
    next->count = next->originalLength = ahead.fill;
    return true;
}
