#pragma once
// Reads a capture of the link from a file or standard input, whatever its form, told by its
// content: pcapng (by its section header's magic: packets with direction and time), hex text
// (HexDecoder.h: the first bytes read are all printable text), or else raw link bytes. Bytes
// are handed on as they arrive.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HexDecoder.h"
#include "InputFile.h"
#include "capture/PcapngReader.h"
#include "win32/Win32.h"

// A capture that cannot be opened or read, or is bad hex or bad pcapng.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class CaptureForm { Unknown, Raw, Hex, Pcapng };

// What the reader hands on: one packet of a pcapng capture, or the next bytes of a raw or hex
// one (no direction, no time).
struct CapturedBytes {
    linkcapture::Direction direction = linkcapture::Direction::Unknown;
    bool hasTime = false;
    std::uint64_t time = 0;
    const BYTE* bytes = nullptr;
    size_t count = 0;
    size_t originalLength = 0;
    const std::string* comment = nullptr;  // never null; empty when there is none
};

class CaptureReader {
public:
    // form: Unknown tells it by content. warn gets what is skipped (a pcapng interface of
    // another link type). Throws CaptureError.
    CaptureReader(const std::string& path, CaptureForm form, bool follow,
                  std::function<void(const std::string&)> warn = nullptr);
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // Called before every read that may wait for input (not before one that surely has bytes
    // to return), so that what is rendered so far goes out first.
    void OnWait(std::function<void()> beforeWait) { m_beforeWait = std::move(beforeWait); }

    // The next packet or bytes; false at the end. Throws CaptureError, also for a capture that
    // ends inside a pcapng block.
    bool Next(CapturedBytes* next);

    // From now on the packets of a pcapng capture come joined: each Next hands on the bytes of
    // as many packets as are at hand (up to a block read), without their directions, times
    // and comments. For one translator that takes every byte in order, where the per-packet
    // handing on would cost more than the rendering; what a damaged capture holds before the
    // damage still comes before the error.
    void JoinPackets();

    // Known once Next has been called.
    CaptureForm Form() const { return m_form; }
    const std::string& Name() const { return m_input.Name(); }

private:
    // What the reading thread hands over: the next bytes (raw, or a pcapng capture's packets
    // joined), after the warnings met while they were joined; or, with no bytes, the end or
    // the error that comes there.
    struct Ahead {
        std::unique_ptr<BYTE[]> bytes;
        size_t fill = 0;
        std::vector<std::string> warnings;
        bool end = false;
        std::exception_ptr error;
    };

    size_t ReadMore();
    bool NextPacket(CapturedBytes* next);
    // Reads more of a pcapng capture into its reader; false at the end (the reader told so).
    bool FeedMore(bool flushBeforeWait);
    // Joins packets into out (up to kReadBlock bytes at *fill, reading more as needed), each
    // warning met to warn; an error met behind bytes joined goes to *damage, one met before
    // is thrown. False at the end with nothing joined.
    bool JoinInto(BYTE* out, size_t* fill, const std::function<void(const std::string&)>& warn,
                  std::exception_ptr* damage, bool flushBeforeWait);
    void Detect();
    // A regular file read to its end, raw or pcapng joined: from the second Next on, a thread
    // of its own reads it (and joins the packets) while the caller renders what came before.
    void StartReadingAhead();
    void ReadAhead();
    // The thread's side: fills one Ahead; an error met behind bytes joined goes to *damage.
    void FillAhead(Ahead* ahead, std::exception_ptr* damage);
    Ahead* FreeAhead();  // null once stopped
    void HandOver();
    bool NextAhead(CapturedBytes* next);

    InputFile m_input;
    CaptureForm m_form;
    std::function<void(const std::string&)> m_warn;
    std::function<void()> m_beforeWait;
    std::vector<BYTE> m_block;
    size_t m_blockFill = 0;
    bool m_bFirstPending = false;  // the bytes read to tell the form are still to be handed on
    bool m_bEnded = false;
    bool m_bDetected = false;
    HexDecoder m_hex;
    std::vector<BYTE> m_decoded;
    linkcapture::PcapngReader m_pcapng;
    linkcapture::CapturedPacket m_packet;
    std::string m_noComment;
    bool m_bJoin = false;
    std::vector<BYTE> m_joined;
    size_t m_joinedFill = 0;
    std::exception_ptr m_damage;  // met while joining, thrown by the next Next

    // Read ahead: kAheadBuffers taken in turn, m_aheadFilled of them handed over (the oldest
    // at m_aheadTaken, which the caller's last packet points into while m_bAheadHeld).
    bool m_bMayReadAhead = false;
    std::vector<Ahead> m_ahead;
    size_t m_aheadTaken = 0;
    size_t m_aheadFilling = 0;  // the thread's
    size_t m_aheadFilled = 0;
    bool m_bAheadHeld = false;
    bool m_bAheadStop = false;
    std::mutex m_aheadMutex;
    std::condition_variable m_aheadChanged;
    std::thread m_aheadThread;
};
