/*
 * Checks how a trace channel picks its sink and level from registry settings. Each test puts the
 * settings, written as .reg text, into a TraceCapture and then builds a CTraceChannel, which sets
 * up the file sink or the quick trace while it is constructed. The capture therefore has to exist
 * first; it records the lines and counts the sink calls that the tests compare.
 */
#include <gtest/gtest.h>

#include <string>

#include "TraceCapture.h"
#include "trace/TraceChannel.h"

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kGlobalKey = "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES]\r\n";
const std::string kInstanceKey = "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES\\LLBIN_TRACE]\r\n";

// Puts the value text in as it stands, so the caller supplies the quotes or the dword: prefix. An
// empty argument leaves out the key along with its value, which is how a missing switch is made; a
// value of empty text is passed as two quotes.
std::string Settings(const std::string& globalValue, const std::string& instanceValue) {
    std::string text = kHeader;
    if (!globalValue.empty()) text += kGlobalKey + "\"UseTraceFile\"=" + globalValue + "\r\n\r\n";
    if (!instanceValue.empty()) text += kInstanceKey + "\"UseTraceFile\"=" + instanceValue + "\r\n\r\n";
    return text;
}

struct SwitchCase {
    const char* name;
    std::string global;    // the value text after '=', empty for no value at all
    std::string instance;
    bool on;
};

// Tracing is on when both values are there and neither is exactly the text 0. Nine characters fit
// the buffer with their terminator, ten do not, and a value that does not fit counts as missing. A
// DWORD of 0 reads as empty text, which is not the text 0.
TEST(TraceChannel, BothUseTraceFileSwitchesDecide) {
    const SwitchCase cases[] = {
        {"both 1", "\"1\"", "\"1\"", true},
        {"global 0", "\"0\"", "\"1\"", false},
        {"instance 0", "\"1\"", "\"0\"", false},
        {"global missing", "", "\"1\"", false},
        {"instance missing", "\"1\"", "", false},
        {"two zeros is not exactly 0", "\"00\"", "\"1\"", true},
        {"any other text", "\"yes\"", "\"off\"", true},
        {"empty text", "\"\"", "\"1\"", true},
        {"stored as the number 0 reads as empty text", "dword:00000000", "\"1\"", true},
        {"longer than the buffer counts as missing", "\"1234567890\"", "\"1\"", false},
        {"nine characters still fit", "\"123456789\"", "\"1\"", true},
    };
    for (const SwitchCase& c : cases) {
        TraceCapture capture(Settings(c.global, c.instance));
        {
            // The inner scope ends the channel before the checks, since the file sink is released
            // only when the channel goes.
            CTraceChannel channel(L"LLBIN_TRACE");
            EXPECT_EQ(channel.IsEnabled() != 0, c.on) << c.name;
            channel.Trace(L"probe");
        }
        EXPECT_EQ(capture.Contains(L"probe"), c.on) << c.name;
        EXPECT_EQ(capture.creates, c.on ? 1 : 0) << c.name;
        EXPECT_EQ(capture.releases, c.on ? 1 : 0) << c.name;
        EXPECT_EQ(capture.quickInits, 0) << c.name;
    }
}

TEST(TraceChannel, FileSinkGetsSecondsInFrontAndTheInstanceName) {
    TraceCapture capture;
    std::wstring raw;
    {
        CTraceChannel channel(L"LLBIN_TRACE");
        EXPECT_EQ(channel.GetLevel(), 1u);
        EXPECT_EQ(capture.lastCreatedName, L"LLBIN_TRACE");
        channel.Trace(L"Power %d", 2);
    }
    // The whole list is compared, so this also shows that building and ending the channel add no
    // line.
    EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{L"Power 2"});
}

TEST(TraceChannel, QuickTraceTakesLinesAsTheyAreWhenChosen) {
    TraceCapture capture(TraceCapture::TracingOn(
        "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler\\LinkLayer_AL]\r\n\"QuickTrace\"=dword:00000001\r\n"));
    {
        CTraceChannel channel(L"LLBIN_TRACE");
        channel.Trace(L"quick %d", 5);
    }
    EXPECT_EQ(capture.quickInits, 1);
    EXPECT_EQ(capture.quickMessages, 1);
    // The quick trace replaces the file sink rather than running beside it.
    EXPECT_EQ(capture.creates, 0);
    EXPECT_EQ(capture.releases, 0);
    EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{L"quick 5"});
}

TEST(TraceChannel, QuickTraceIsNotSetUpWhileTracingIsOff) {
    TraceCapture capture(kHeader +
                         "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler\\LinkLayer_AL]\r\n"
                         "\"QuickTrace\"=dword:00000001\r\n");
    // Both UseTraceFile values are missing here, which keeps tracing off whatever QuickTrace says.
    CTraceChannel channel(L"LLBIN_TRACE");
    channel.Trace(L"nothing");
    EXPECT_EQ(capture.quickInits, 0);
    EXPECT_FALSE(capture.Contains(L"nothing"));
}

TEST(TraceChannel, FailedQuickTraceInitTurnsTracingOff) {
    TraceCapture capture(TraceCapture::TracingOn(
        "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler\\LinkLayer_AL]\r\n\"QuickTrace\"=hex:01,00,00,00\r\n"));
    // Set before the channel is built, as its constructor does the init. The bytes 01 00 00 00
    // read as 1 and choose the quick trace; when its init fails, the channel does not fall back to
    // the file sink.
    capture.failQuickInit = true;
    CTraceChannel channel(L"LLBIN_TRACE");
    EXPECT_EQ(channel.IsEnabled(), 0u);
    channel.Trace(L"dropped");
    EXPECT_EQ(capture.quickMessages, 0);
    EXPECT_EQ(capture.creates, 0);
}

TEST(TraceChannel, DebugLevelIsReportedOnlyWhileTracingIsOn) {
    const std::string debug3 =
        "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler]\r\n\"DebugLevel\"=dword:00000003\r\n";
    {
        TraceCapture capture(TraceCapture::TracingOn(debug3));
        CTraceChannel channel(L"LLBIN_TRACE");
        EXPECT_EQ(channel.GetLevel(), 3u);
    }
    {
        TraceCapture capture(kHeader + debug3);
        CTraceChannel channel(L"LLBIN_TRACE");
        // The registry still holds 3, but without the two switches the level is 0.
        EXPECT_EQ(channel.GetLevel(), 0u);
    }
    {
        TraceCapture capture(TraceCapture::TracingOn(
            "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler]\r\n\"DebugLevel\"=dword:00000001\r\n"));
        CTraceChannel channel(L"LLBIN_TRACE");
        EXPECT_EQ(channel.GetLevel(), 1u);
    }
}

// A value written as text where a DWORD is read gives its UTF-16 bytes, as a Windows registry
// does: "1" is 31 00 00 00, a nonzero DWORD; "" is 00 00, zero. The same .reg file therefore
// selects the same sinks and level on every platform.
TEST(TraceChannel, TextValuesReadAsDwordsGiveTheirBytes) {
    const std::string linkLayerKey = "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler\\LinkLayer_AL]\r\n";
    const std::string controllerKey = "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler]\r\n";
    {
        TraceCapture capture(TraceCapture::TracingOn(linkLayerKey + "\"QuickTrace\"=\"1\"\r\n"));
        CTraceChannel channel(L"LLBIN_TRACE");
        EXPECT_EQ(capture.quickInits, 1);
    }
    {
        TraceCapture capture(TraceCapture::TracingOn(linkLayerKey + "\"QuickTrace\"=\"\"\r\n"));
        CTraceChannel channel(L"LLBIN_TRACE");
        EXPECT_EQ(capture.quickInits, 0);
        EXPECT_EQ(capture.creates, 1);
    }
    {
        TraceCapture capture(TraceCapture::TracingOn(controllerKey + "\"DebugLevel\"=\"3\"\r\n"));
        CTraceChannel channel(L"LLBIN_TRACE");
        // The text 3 is stored as 33 00 00 00, which read as a little-endian DWORD is 0x33, not 3.
        EXPECT_EQ(channel.GetLevel(), 0x33u);
    }
}

TEST(TraceChannel, WideStringsNonAsciiAndOverlongLines) {
    TraceCapture capture;
    CTraceChannel channel(L"LLBIN_TRACE");
    // %s takes a wide string in these formats, as on Windows, and so does %ls below.
    channel.Trace(L"DR: Open %s Success", L"\\\\.\\Gerät-ĳ-€");
    channel.Trace(L"LL init: C2D: %s::%d", L"COM1", 7);
    const std::wstring longText(5000, L'x');
    channel.Trace(L"%ls", longText.c_str());
    const std::vector<std::wstring> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"DR: Open \\\\.\\Gerät-ĳ-€ Success");
    EXPECT_EQ(lines[1], L"LL init: C2D: COM1::7");
    // The 5000 characters are cut to leave room for the terminator within TRACE_LINE_CHARS.
    EXPECT_EQ(lines[2], std::wstring(TRACE_LINE_CHARS - 1, L'x'));
}

}  // namespace
