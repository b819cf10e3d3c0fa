#pragma once
// Feeds a capture to the plug-in's translators and prints their text.
//
// Plain: one translator takes every byte in the order it crossed, and each piece of text is
// printed exactly as the translator hands it out (what linkmon has always printed).
// By direction (a capture that knows them): each direction has a translator of its own, so
// each sees one clean stream, and each piece of text is printed with the time of the packet
// that completed it and its direction in front; its further lines are indented under its first,
// and the blank line behind it is left out. A packet's comment (a fault, a send that never
// crossed) follows its text as a line of its own starting with "# ".

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BlockWriter.h"
#include "CaptureReader.h"
#include "PacketTracker.h"
#include "Plugin.h"

struct RenderOptions {
    int chunk = 64;        // bytes per PutData, at most 255
    int size = 8027;       // bytes of the buffer GetText fills
    bool setMode = false;  // SetMode(mode) on every translator
    int mode = 1;
    bool byDirection = false;
    bool absoluteTime = false;  // seconds since 1970 instead of since the first packet
};

class TextRenderer {
public:
    // Throws PluginError.
    TextRenderer(Plugin& plugin, const RenderOptions& options, std::FILE* out);

    void Packet(const CapturedBytes& packet);
    // Before linkmon waits for input: the bytes held for a whole chunk go to the translator,
    // and what is collected is written out.
    bool BeforeWait();
    // Writes out what is collected; false once a write has failed.
    bool Flush();
    // At the end of the capture: drains the translators. Returns a report for each stream that
    // ends inside a packet (empty when none does).
    std::vector<std::string> Finish();

    // Input that is plainly no link traffic is refused, before its texts go out: when more than
    // a quarter of a stream's first kJudgeBytes bytes (or of all, for a shorter stream of at
    // least kJudgeLeast) begin no packet and are no ACK. Damage leaves a few such bytes; random
    // bytes, text or a file of another kind leave most of theirs. Packet and Finish throw
    // CaptureError, and nothing is written from then on.
    static const size_t kJudgeBytes = 1024;
    static const size_t kJudgeLeast = 64;

private:
    bool m_bRefused = false;
    struct Stream {
        Plugin::TranslatorPtr translator;
        PacketTracker tracker;
        const char* name;
        bool judged = false;
    };
    void Judge(Stream& stream, bool atEnd);
    void Feed(Stream& stream, const BYTE* bytes, size_t count, const CapturedBytes* packet);
    size_t TextLength(const CDataTranslator& translator, const char* out) const;
    void Drain(Stream& stream, const CapturedBytes* packet);
    void Decorated(const char* text, size_t length, const CapturedBytes& packet, const char* direction);
    void Prefix(const CapturedBytes& packet, const char* direction);
    // FormatSeconds into m_prefix, its whole seconds reused from the packet before.
    size_t FormatTime(std::int64_t ns, size_t width);
    void FeedHeld();
    char* Room(size_t bytes);
    // Hands what is collected to the writer, which writes it while the next block is filled:
    // all of it, or whole 64 KiB only.
    void HandOff(bool all);

    // The plug-in's optional export that tells a text's length; without it the text is scanned.
    PFN_GetTextLength m_pfnTextLength;
    RenderOptions m_options;
    std::vector<Stream> m_streams;  // plain: one; by direction: unknown, to printer, to PC
    std::vector<char> m_output;
    size_t m_used = 0;
    BlockWriter m_writer;
    std::vector<char> m_text;  // a piece of text before it is decorated
    // Plain: bytes short of a whole chunk, fed with the next (the translator's text does not
    // depend on where chunks end, and whole chunks are what makes it fast).
    BYTE m_held[256];
    size_t m_heldCount = 0;
    // The time column of the packet last formatted, kept for its further texts.
    std::uint64_t m_prefixTime = 0;
    bool m_bPrefixValid = false;
    char m_prefix[32];
    size_t m_prefixLength = 0;
    // The whole seconds m_prefix holds in front of its decimals, and where they end.
    bool m_bWholeValid = false;
    std::uint64_t m_wholeSecond = 0;
    size_t m_wholeLength = 0;
    bool m_bHaveStart = false;
    std::uint64_t m_start = 0;
};
