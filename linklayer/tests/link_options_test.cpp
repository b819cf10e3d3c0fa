// The options of one link: its name, its own settings, trace, capture and thread priority, with
// several links in one process on embedded printers of their own.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TestController.h"
#include "TraceCapture.h"
#include "capture/PcapngReader.h"
#include "linklayer/LinkOptions.h"
#include "printer/SimulatedPrinter.h"
#include "trace/TraceChannel.h"
#include "tracelibs/TraceFileFailure.h"
#include "tracelibs/TraceLibsTesting.h"

namespace {

using simprinter::SimulatedPrinter;

// Creates links with chosen options and settings, then checks what the link took, what was refused
// and what it wrote. The helpers build registry text for a TraceCapture, which has to exist before
// the link because the settings are applied at creation. A link is either finalized at once or run
// by a TestController: Start, PostInit with a SimulatedPrinter's path, an echoed message, Stop. A
// name stays taken from creation until the link is finalized, so tests end one link before reusing
// its name, and trace and capture files are read after the stop.
const std::string kLinkLayerKey = "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler\\LinkLayer_AL";
const std::string kInstancesKey = "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\TRACE_INSTANCES\\";

// The settings key of link `name`, with its lines.
std::string LinkKey(const std::string& name, const std::string& lines) {
    // The key constants leave their bracket open so that a subkey can be added here: "front" gives
    // a section ending in LinkLayer_AL\Links\front]. The caller ends its own value lines with a
    // line break; the one added here makes the blank line before the next section.
    return kLinkLayerKey + "\\Links\\" + name + "]\r\n" + lines + "\r\n";
}
// The same key without a Links part, which holds for links that have no value of their own.
std::string GlobalKey(const std::string& lines) { return kLinkLayerKey + "]\r\n" + lines + "\r\n"; }
// The trace switch of one trace instance, on.
std::string InstanceOn(const std::string& instance) {
    // The instance of a named link is LLBIN_TRACE, a dot and the link's name, such as
    // LLBIN_TRACE.front. The switch is the text "1", not a number.
    return kInstancesKey + instance + "]\r\n\"UseTraceFile\"=\"1\"\r\n\r\n";
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps the bytes as they are, which the capture files need. A file that cannot be
    // opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// Cuts each character to one byte, so it is right for ASCII text alone.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

LinkOptions Named(const wchar_t* name) {
    LinkOptions options;
    // Has to come before any field is set: it fills in the structure size and the defaults, so a
    // test changes just the fields it is about. The name is kept as a pointer, and the text must
    // live as long as the options are used.
    InitLinkOptions(&options);
    options.name = name;
    return options;
}

// Sends one message through the link and takes the printer's echo of it.
void Echo(TestController& controller, WORD type, BYTE fill) {
    SCOPED_TRACE(type);
    std::vector<BYTE> data(40, fill);
    // The first byte is the low byte of the type, so 0x3A02 gives 0x02, and messages of different
    // types differ in their data even with the same fill.
    data[0] = BYTE(type & 0xFF);
    controller.Post(type, data);
    Received echo;
    // A fatal failure leaves this helper but not the test that called it; the scoped trace above
    // adds the message type to the report.
    ASSERT_TRUE(controller.TakeType(type, echo));
    EXPECT_EQ(echo.data, data);
}

struct RefusedCase {
    const char* what;
    // Makes one change to options that are otherwise accepted, so a refusal can come from nothing
    // else.
    void (*change)(LinkOptions&);
};

TEST(LinkOptions, NamesAndValuesOutOfRangeAreRefusedWith87AndTraced) {
    // The numeric cases lie one step outside the limits: 33 characters, 9 ms and 60001 ms are
    // refused, while the next test has 32 characters, 10 ms and 60000 ms accepted.
    const RefusedCase cases[] = {
        {"size", [](LinkOptions& o) { o.cbSize = sizeof(LinkOptions) - 4; }},
        {"slash", [](LinkOptions& o) { o.name = L"a/b"; }},
        {"backslash", [](LinkOptions& o) { o.name = L"a\\b"; }},
        {"dot dot", [](LinkOptions& o) { o.name = L"..";  }},
        {"dot dot inside", [](LinkOptions& o) { o.name = L"a..b"; }},
        {"leading dot", [](LinkOptions& o) { o.name = L".front"; }},
        {"space", [](LinkOptions& o) { o.name = L"front door"; }},
        {"not ASCII", [](LinkOptions& o) { o.name = L"fr\u00f6nt"; }},
        {"newline", [](LinkOptions& o) { o.name = L"a\nb"; }},
        {"33 characters", [](LinkOptions& o) { o.name = L"abcdefghijabcdefghijabcdefghijabc"; }},
        {"abandon 9 ms", [](LinkOptions& o) { o.receiveAbandonMs = 9; }},
        {"abandon 60001 ms", [](LinkOptions& o) { o.receiveAbandonMs = 60001; }},
        {"trace 2", [](LinkOptions& o) { o.trace = 2; }},
        {"empty trace file", [](LinkOptions& o) { o.traceFile = L""; }},
        {"empty capture file", [](LinkOptions& o) { o.captureFile = L""; }},
        {"priority 7", [](LinkOptions& o) { o.priority = 7; }},
    };
    for (const RefusedCase& c : cases) {
        // A new capture for each case, so that "refused" cannot be found in the lines of an
        // earlier one.
        TraceCapture trace;
        LinkOptions options = Named(L"front");
        c.change(options);
        // Cleared so that the 87 left by the previous case cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(CreateLinkLayerThreadEx(&options), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.what;
        EXPECT_TRUE(trace.Contains(L"refused")) << c.what;
        // The refusal goes to the unnamed trace instance, even where the refused options carry a
        // good name.
        EXPECT_EQ(trace.lastCreatedName, L"LLBIN_TRACE") << c.what;
        // The name was never taken.
        LinkOptions named = Named(L"front");
        LLThread_AL* link = CreateLinkLayerThreadEx(&named);
        ASSERT_NE(link, nullptr) << c.what;
        // Gives the name back; otherwise the next case would be refused with 183 at its second
        // creation.
        link->Finalize(nullptr);
    }
}

TEST(LinkOptions, TheEdgesOfTheRangesAreTaken) {
    TraceCapture trace(TraceCapture::TracingOff());
    struct Case {
        const wchar_t* name;
        DWORD abandon;
    };
    // A dot is refused at the start of a name but taken inside it and at its end. Null and the
    // empty string both make an unnamed link.
    const Case cases[] = {{L"abcdefghijabcdefghijabcdefghijab", 10}, {L"a.b-c_D9.", 60000}, {nullptr, 10}, {L"", 60000}};
    for (const Case& c : cases) {
        LinkOptions options = Named(c.name);
        options.receiveAbandonMs = c.abandon;
        LLThread_AL* link = CreateLinkLayerThreadEx(&options);
        ASSERT_NE(link, nullptr) << c.abandon;
        EXPECT_EQ(link->m_dwReceiveAbandonMs, c.abandon);
        link->Finalize(nullptr);
    }
    // Null options: a link as CreateLinkLayerThread makes it.
    LLThread_AL* link = CreateLinkLayerThreadEx(nullptr);
    ASSERT_NE(link, nullptr);
    // 250 ms is the value when neither an option nor a setting gives one.
    EXPECT_EQ(link->m_dwReceiveAbandonMs, 250u);
    EXPECT_TRUE(link->m_LinkName.empty());
    link->Finalize(nullptr);
}

TEST(LinkOptions, ASecondRunningLinkOfTheSameNameIsRefusedWith183UntilTheFirstIsFinalized) {
    TraceCapture trace;
    SimulatedPrinter printer;
    TestController first;
    LinkOptions options = Named(L"front");
    ASSERT_NE(first.Start(&options), nullptr);
    first.PostInit(printer.Path());
    Echo(first, 0x3A01, 0x11);

    // Names are compared without regard to case, so FRONT collides with the running front.
    for (const wchar_t* same : {L"front", L"FRONT"}) {
        LinkOptions again = Named(same);
        SetLastError(0);
        EXPECT_EQ(CreateLinkLayerThreadEx(&again), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    }
    // The line quotes the name as the refused caller wrote it, not as the running link has it.
    EXPECT_TRUE(trace.Contains(L"CreateLinkLayerThreadEx: link \"FRONT\" refused, a running link has that name, error 183"));
    // The refused attempts must leave the running link working, so it has to carry another
    // message.
    Echo(first, 0x3A02, 0x22);
    ASSERT_TRUE(first.Stop());

    // A printer of its own: the first one takes the next link's first packet for a repeat.
    SimulatedPrinter another;
    TestController second;
    // The very same options are accepted now, because Stop finalized the first link and freed its
    // name.
    ASSERT_NE(second.Start(&options), nullptr);
    second.PostInit(another.Path());
    Echo(second, 0x3A03, 0x33);
    EXPECT_TRUE(second.Stop());
}

TEST(LinkOptions, TwoNamedLinksWriteTheirOwnTraceFilesWithTheirOwnLines) {
    // The unnamed instance's switch is on as well, so a line that strayed to the unnamed file
    // would create it and fail the last check.
    TraceCapture trace(TraceCapture::TracingOn(InstanceOn("LLBIN_TRACE.front") + InstanceOn("LLBIN_TRACE.back")));
    SimulatedPrinter printers[2];
    const wchar_t* names[2] = {L"front", L"back"};
    {
        // The inner scope ends both controllers before their trace files are read.
        TestController controllers[2];
        for (int i = 0; i < 2; ++i) {
            LinkOptions options = Named(names[i]);
            ASSERT_NE(controllers[i].Start(&options), nullptr);
            controllers[i].PostInit(printers[i].Path());
        }
        // Both links are up at this point and use different types and fills, 0x3A01 with 0x40 and
        // 0x3A02 with 0x41, so an echo delivered to the wrong link would not match.
        for (int i = 0; i < 2; ++i) Echo(controllers[i], WORD(0x3A01 + i), BYTE(0x40 + i));
        for (TestController& controller : controllers) ASSERT_TRUE(controller.Stop());
    }
    for (int i = 0; i < 2; ++i) {
        const std::string file = trace.directory + "/LLBIN_TRACE." + Narrow(names[i]) + ".trace";
        const std::string text = ReadFile(file);
        // The init line contains the device path, which differs between the printers and so marks
        // whose file this is; 1 - i picks the other link's printer. The ExitInstance line shows
        // that the file reaches to the end of the link's thread.
        EXPECT_NE(text.find("LL init: C2D: " + Narrow(printers[i].Path())), std::string::npos) << file;
        EXPECT_EQ(text.find("LL init: C2D: " + Narrow(printers[1 - i].Path())), std::string::npos) << file;
        EXPECT_NE(text.find("ST: ExitInstance !"), std::string::npos) << file;
    }
    // Neither link wrote to the unnamed link's file.
    EXPECT_FALSE(FileExists(trace.directory + "/LLBIN_TRACE.trace"));
}

TEST(LinkOptions, ANamedLinkIsTracedByItsOwnSwitchAndUnnamedLinksAsBefore) {
    // Only the unnamed instance's switch is on.
    TraceCapture trace;
    LinkOptions options = Named(L"front");
    LLThread_AL* named = CreateLinkLayerThreadEx(&options);
    ASSERT_NE(named, nullptr);
    // A link whose switch is off still has a trace object; it is merely disabled, and no file
    // appears for it.
    EXPECT_EQ(named->m_pTrace->IsEnabled(), 0u);
    LLThread_AL* unnamed = CreateLinkLayerThread();
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(trace.lastCreatedName, L"LLBIN_TRACE");
    EXPECT_EQ(unnamed->m_pTrace->IsEnabled(), 1u);
    named->Finalize(nullptr);
    unnamed->Finalize(nullptr);
    EXPECT_TRUE(FileExists(trace.directory + "/LLBIN_TRACE.trace"));
    EXPECT_FALSE(FileExists(trace.directory + "/LLBIN_TRACE.front.trace"));
}

// What one link of these settings and options comes to.
struct SettingsCase {
    const char* what;
    std::string settings;  // beside the unnamed trace switches
    // Null stands for an unnamed link, which takes its values from the global key.
    const wchar_t* name;
    DWORD abandonOption;
    int priorityOption;
    DWORD traceOption;
    DWORD levelOption;
    DWORD abandon;  // what the link takes
    int priority;
    DWORD level;
};

TEST(LinkOptions, TheOptionBeatsTheLinksKeyWhichBeatsTheGlobalKey) {
    // These two values mean that the option is not given and the settings decide. They are
    // distinct from real values such as trace 0, which switches tracing off.
    const DWORD kSettings = LINK_OPTION_FROM_SETTINGS;
    const int kPriority = LINK_PRIORITY_FROM_SETTINGS;
    // The global values are 0x64, that is 100 ms, RealTime 1 and level 2. The level is in the
    // parent key Controler, not in LinkLayer_AL with the other two.
    const std::string global = GlobalKey("\"ReceiveAbandonMs\"=dword:00000064\r\n\"RealTime\"=dword:00000001\r\n") +
                               "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Controler]\r\n\"DebugLevel\"=dword:00000002\r\n\r\n" +
                               InstanceOn("LLBIN_TRACE.front") + InstanceOn("LLBIN_TRACE.back");
    // The link's own values differ from the global ones in all three places: 0xc8 is 200 ms,
    // RealTime 0 gives normal priority, and the level is 3.
    const std::string own =
        LinkKey("front", "\"ReceiveAbandonMs\"=dword:000000c8\r\n\"RealTime\"=dword:00000000\r\n\"DebugLevel\"=dword:00000003\r\n");
    // A row gives the settings and name, then the four options, then the expected time, priority
    // and level. In the row "options", 300 ms, highest priority and level 1 win over the key's 200
    // ms, normal and 3. Switching the trace off gives level 0 although the key says 3. The last
    // row shows a difference between sources: a time of 1 ms in a key is raised to 10, whereas an
    // option below 10 is refused.
    const SettingsCase cases[] = {
        {"defaults", "", L"front", kSettings, kPriority, kSettings, kSettings, 250, THREAD_PRIORITY_TIME_CRITICAL, 0},
        {"global only", global, L"back", kSettings, kPriority, kSettings, kSettings, 100, THREAD_PRIORITY_TIME_CRITICAL, 2},
        {"own key", global + own, L"front", kSettings, kPriority, kSettings, kSettings, 200, THREAD_PRIORITY_NORMAL, 3},
        {"another link's key", global + own, L"back", kSettings, kPriority, kSettings, kSettings, 100,
         THREAD_PRIORITY_TIME_CRITICAL, 2},
        {"unnamed: the global key", global + own, nullptr, kSettings, kPriority, kSettings, kSettings, 100,
         THREAD_PRIORITY_TIME_CRITICAL, 2},
        {"options", global + own, L"front", 300, THREAD_PRIORITY_HIGHEST, kSettings, 1, 300, THREAD_PRIORITY_HIGHEST, 1},
        {"trace option off", global + own, L"front", kSettings, kPriority, 0, kSettings, 200, THREAD_PRIORITY_NORMAL, 0},
        {"trace option on without switches", "", L"front", kSettings, kPriority, 1, 4, 250,
         THREAD_PRIORITY_TIME_CRITICAL, 4},
        {"a key's abandon time out of range is held", LinkKey("front", "\"ReceiveAbandonMs\"=dword:00000001\r\n"),
         L"front", kSettings, kPriority, kSettings, kSettings, 10, THREAD_PRIORITY_TIME_CRITICAL, 0},
    };
    for (const SettingsCase& c : cases) {
        // Has to be built before Start, since the link takes its settings when it is created.
        TraceCapture trace(TraceCapture::TracingOn(c.settings));
        SimulatedPrinter printer;
        TestController controller;
        LinkOptions options = Named(c.name);
        options.receiveAbandonMs = c.abandonOption;
        options.priority = c.priorityOption;
        options.trace = c.traceOption;
        options.traceLevel = c.levelOption;
        ASSERT_NE(controller.Start(&options), nullptr) << c.what;
        LLThread_AL* link = controller.thread;
        EXPECT_EQ(link->m_dwReceiveAbandonMs, c.abandon) << c.what;
        EXPECT_EQ(link->m_pTrace->GetLevel(), c.level) << c.what;
        // Both threads take the priority: the receive thread once the line is up.
        EXPECT_EQ(link->GetThreadPriority(), c.priority) << c.what;
        controller.PostInit(printer.Path());
        // The echo proves that the receive thread is running, so its handle can be asked for its
        // priority next; before PostInit just the link's own thread could be checked.
        Echo(controller, 0x3A01, 0x55);
        EXPECT_EQ(GetThreadPriority(link->m_hReceiveThread), c.priority) << c.what;
        EXPECT_TRUE(controller.Stop()) << c.what;
    }
}

TEST(LinkOptions, ATraceFileOfTheLinksOwnTakesItsLinesAndOneThatCannotBeOpenedCostsOnlyThem) {
    TraceCapture trace(TraceCapture::TracingOff());
    SimulatedPrinter printer;
    const std::wstring file = std::wstring(trace.directory.begin(), trace.directory.end()) + L"/front-link.log";
    const std::wstring missing =
        std::wstring(trace.directory.begin(), trace.directory.end()) + L"/no such folder/front-link.log";
    {
        TestController controller;
        LinkOptions options = Named(L"front");
        // This option alone turns tracing on, although the settings have it off.
        options.trace = 1;
        options.traceFile = file.c_str();
        ASSERT_NE(controller.Start(&options), nullptr);
        controller.PostInit(printer.Path());
        Echo(controller, 0x3A01, 0x61);
        ASSERT_TRUE(controller.Stop());
    }
    EXPECT_NE(ReadFile(Narrow(file)).find("LL init: C2D: " + Narrow(printer.Path())), std::string::npos);
    // The file named in the options replaces the default one; the lines are not written to both.
    EXPECT_FALSE(FileExists(trace.directory + "/LLBIN_TRACE.front.trace"));

    // The failure text is shared by the whole process, so it is cleared before the attempt and
    // again at the end, where it would otherwise reach later tests.
    tracelibs_testing::ClearTraceFileFailure();
    // A printer of its own: the first one takes the next link's first packet for a repeat.
    SimulatedPrinter second;
    TestController controller;
    LinkOptions options = Named(L"front");
    options.trace = 1;
    options.traceFile = missing.c_str();
    ASSERT_NE(controller.Start(&options), nullptr);
    controller.PostInit(second.Path());
    // The link has to work without its trace file: the loss is reported through TraceFileFailure
    // and does not stop the start. A capture file that cannot be opened does refuse the link, as
    // the last test shows.
    Echo(controller, 0x3A02, 0x62);
    EXPECT_TRUE(controller.Stop());
    EXPECT_NE(tracelibs::TraceFileFailure().find("cannot be opened"), std::string::npos);
    tracelibs_testing::ClearTraceFileFailure();
}

// Returns the packets in file order and puts the bytes of packet k at bytes[k]. Callers take the
// data from there, because the reader and its input end with this function.
std::vector<linkcapture::CapturedPacket> ReadCapture(const std::string& path, std::vector<std::vector<BYTE>>& bytes) {
    const std::string text = ReadFile(path);
    linkcapture::PcapngReader reader;
    // The whole file is fed at once, so NeedMore in the loop below means that the end has been
    // reached.
    reader.Feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::vector<linkcapture::CapturedPacket> packets;
    linkcapture::CapturedPacket packet;
    std::string warning;
    while (reader.Next(&packet, &warning) != linkcapture::PcapngReader::Result::NeedMore) {
        // A turn that yields a warning adds no packet. It fails the test, but reading goes on so
        // that the rest of the file is still examined.
        if (!warning.empty()) {
            ADD_FAILURE() << warning;
            warning.clear();
            continue;
        }
        // Copied before the next turn uses packet again.
        bytes.emplace_back(packet.bytes, packet.bytes + packet.count);
        packets.push_back(packet);
    }
    reader.Finish();
    return packets;
}

bool Holds(const std::vector<BYTE>& packet, BYTE fill) {
    unsigned run = 0;
    for (BYTE b : packet) {
        // Counts fill bytes in a row and starts again at a different byte, so seven, another byte
        // and seven more give false. Asking for eight keeps a stray equal byte in a header or
        // checksum from counting as message data.
        run = b == fill ? run + 1 : 0;
        if (run >= 8) return true;
    }
    return false;
}

TEST(LinkOptions, EachLinksCaptureHoldsItsOwnPacketsBothWays) {
    TraceCapture trace(TraceCapture::TracingOff());
    SimulatedPrinter printers[2];
    // Two distinct fills tell the links apart: a run of one in the other link's capture would mean
    // that packets were mixed.
    const BYTE fills[2] = {0xA5, 0x5A};
    std::string paths[2];
    {
        TestController controllers[2];
        // Declared outside the loop so that the text behind captureFile lives as long as the
        // controllers' links.
        std::wstring files[2];
        const wchar_t* names[2] = {L"front", L"back"};
        for (int i = 0; i < 2; ++i) {
            paths[i] = trace.directory + "/link" + std::to_string(i) + ".pcapng";
            files[i] = std::wstring(paths[i].begin(), paths[i].end());
            LinkOptions options = Named(names[i]);
            options.captureFile = files[i].c_str();
            ASSERT_NE(controllers[i].Start(&options), nullptr);
            controllers[i].PostInit(printers[i].Path());
        }
        // A message of several packets each way.
        for (int i = 0; i < 2; ++i) {
            std::vector<BYTE> data(600, fills[i]);
            data[0] = BYTE(0x01 + i);
            // Both messages are posted before either echo is taken, so the two links can be busy
            // at the same time.
            controllers[i].Post(WORD(0x3A01 + i), data);
        }
        for (int i = 0; i < 2; ++i) {
            Received echo;
            ASSERT_TRUE(controllers[i].TakeType(WORD(0x3A01 + i), echo));
        }
        // The captures are read after both links have stopped, so nothing is still being added to
        // them.
        for (TestController& controller : controllers) ASSERT_TRUE(controller.Stop());
    }
    for (int i = 0; i < 2; ++i) {
        std::vector<std::vector<BYTE>> bytes;
        const std::vector<linkcapture::CapturedPacket> packets = ReadCapture(paths[i], bytes);
        unsigned toPrinter = 0, toPc = 0, acks = 0;
        for (size_t k = 0; k < packets.size(); ++k) {
            EXPECT_FALSE(Holds(bytes[k], fills[1 - i])) << "link " << i << " packet " << k;
            const bool mine = Holds(bytes[k], fills[i]);
            if (packets[k].direction == linkcapture::Direction::ToPrinter) {
                // Adds one when the packet holds this link's fill; acknowledgements and other
                // short packets add nothing.
                toPrinter += mine;
            } else {
                ASSERT_EQ(packets[k].direction, linkcapture::Direction::ToPc);
                toPc += mine;
                // The mask drops the top bit, so 0x06 and 0x86 both count as an ACK. The check for
                // an empty packet comes first because byte 0 is read.
                acks += !bytes[k].empty() && (bytes[k][0] & 0x7F) == 0x06;
            }
        }
        // 600 bytes are several packets each way, each acknowledged.
        EXPECT_GE(toPrinter, 3u) << i;
        EXPECT_GE(toPc, 3u) << i;
        EXPECT_GE(acks, 3u) << i;
        // The line's order: the printer's first ACK comes after our first packet.
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets[0].direction, linkcapture::Direction::ToPrinter) << i;
    }
}

TEST(LinkOptions, ACaptureFileThatCannotBeOpenedRefusesTheLinkWithTheOpenError) {
    TraceCapture trace;
    const std::wstring missing =
        std::wstring(trace.directory.begin(), trace.directory.end()) + L"/no such folder/link.pcapng";
    LinkOptions options = Named(L"front");
    options.captureFile = missing.c_str();
    SetLastError(0);
    EXPECT_EQ(CreateLinkLayerThreadEx(&options), nullptr);
    // The folder does not exist, so the code is 3, path not found, and the caller gets the open's
    // own error instead of the 87 used for bad options.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(trace.Contains(L"CreateLinkLayerThreadEx: link \"front\" refused, its capture file cannot be opened, error 3"));
    // The name was given back.
    options.captureFile = nullptr;
    // A link with a capture takes its name before the file is opened, so the failed open has to
    // undo that; otherwise this creation would end with 183.
    LLThread_AL* link = CreateLinkLayerThreadEx(&options);
    ASSERT_NE(link, nullptr);
    link->Finalize(nullptr);
}

}  // namespace
