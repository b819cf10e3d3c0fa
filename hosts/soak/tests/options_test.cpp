/*
 * Checks the parsing and validation of the soak's options against tables of good and bad values.
 * ParseFault and ParseMsRange return whether the text was accepted and pass values or an error
 * back through references, while CheckOptions judges a whole SoakOptions and returns the problem
 * as text. Errors are compared by fragment, so the wording around a fragment may change freely.
 */
#include <gtest/gtest.h>

#include "SoakOptions.h"

namespace {

TEST(SoakOptions, FaultsByName) {
    // The kind and rate columns are read only for accepted rows and the error column only for
    // refused ones; elsewhere they are filler.
    struct Case {
        const char* text;
        bool ok;
        simprinter::Fault kind;
        double rate;
        const char* error;
    } cases[] = {
        {"talks=0.01", true, simprinter::Fault::Talks, 0.01, ""},
        {"stop-mid-message=1", true, simprinter::Fault::StopsMidMessage, 1.0, ""},
        {"lost-ack=0", true, simprinter::Fault::LostAck, 0.0, ""},
        {"meteor=0.1", false, simprinter::Fault::LostAck, 0, "unknown fault kind 'meteor'"},
        {"talks", false, simprinter::Fault::LostAck, 0, "KIND=RATE"},
        {"talks=1.5", false, simprinter::Fault::LostAck, 0, "from 0 to 1"},
        {"talks=0.1x", false, simprinter::Fault::LostAck, 0, "from 0 to 1"},
        {"talks=", false, simprinter::Fault::LostAck, 0, "from 0 to 1"},
    };
    for (const Case& c : cases) {
        simprinter::Fault kind = simprinter::Fault::LostAck;
        // Outside the valid 0 to 1, so the row that expects a rate of 0 passes only if the parser
        // wrote it.
        double rate = -1;
        std::string error;
        EXPECT_EQ(soak::ParseFault(c.text, kind, rate, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(kind, c.kind) << c.text;
            EXPECT_DOUBLE_EQ(rate, c.rate) << c.text;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST(SoakOptions, TimesMustNestAndSizesFit) {
    // The defaults must pass first: each row below changes fresh defaults, so its error comes from
    // that change alone. The first two rows set equal values, which shows that "above" is strict.
    soak::SoakOptions good;
    EXPECT_EQ(soak::CheckOptions(good), "");
    struct Case {
        void (*change)(soak::SoakOptions&);
        const char* error;
    } cases[] = {
        {[](soak::SoakOptions& o) { o.quietMs = o.abandonMs; }, "--quiet-ms must be above --abandon-ms"},
        {[](soak::SoakOptions& o) { o.abandonMs = soak::kLateDelayMs; }, "--abandon-ms must be above"},
        {[](soak::SoakOptions& o) { o.stallMs = 500; }, "--stall-ms must be above"},
        {[](soak::SoakOptions& o) { o.minSize = 600, o.maxSize = 500; }, "sizes must lie within"},
        {[](soak::SoakOptions& o) { o.maxSize = 1021; }, "sizes must lie within"},
    };
    for (const Case& c : cases) {
        soak::SoakOptions options;
        c.change(options);
        EXPECT_NE(soak::CheckOptions(options).find(c.error), std::string::npos) << c.error;
    }
}

TEST(SoakOptions, BreaksNeedALinksimOfTheSoaks) {
    // Breaks go with either pty or tcp, but not with neither, nor with a device given by its path.
    struct Case {
        void (*change)(soak::SoakOptions&);
        const char* error;  // "" when fine
    } cases[] = {
        {[](soak::SoakOptions& o) { o.pty = true, o.breaks = 3; }, ""},
        {[](soak::SoakOptions& o) { o.tcp = true, o.breaks = 3, o.baud = 9600; }, ""},
        {[](soak::SoakOptions& o) { o.breaks = 3; }, "--breaks kills and restarts"},
        {[](soak::SoakOptions& o) { o.devicePath = "/dev/pts/9", o.controlPath = "/tmp/c", o.breaks = 1; }, "--breaks kills"},
        {[](soak::SoakOptions& o) { o.pty = true, o.tcp = true; }, "give one"},
        {[](soak::SoakOptions& o) { o.tcp = true, o.devicePath = "/dev/pts/9", o.controlPath = "/tmp/c"; }, "--tcp starts"},
    };
    for (const Case& c : cases) {
        soak::SoakOptions options;
        c.change(options);
        const std::string problem = soak::CheckOptions(options);
        // Needs its own branch: find with an empty text succeeds at position 0, so the fragment
        // check would pass for any problem.
        if (*c.error == 0) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.error), std::string::npos) << c.error << ": " << problem;
        }
    }
    // Equal ends and a start of 0 are fine, yet 0..0 is refused, as are reversed, incomplete or
    // malformed ranges.
    struct Range {
        const char* text;
        bool ok;
        std::uint32_t min, max;
    } ranges[] = {
        {"100..400", true, 100, 400}, {"0..50", true, 0, 50}, {"250..250", true, 250, 250},
        {"400..100", false, 0, 0},   {"100", false, 0, 0},    {"..400", false, 0, 0},
        {"1x..4", false, 0, 0},      {"0..0", false, 0, 0},
    };
    for (const Range& r : ranges) {
        // No row expects 7, so an accepted range must have written both ends.
        std::uint32_t min = 7;
        std::uint32_t max = 7;
        std::string error;
        EXPECT_EQ(soak::ParseMsRange(r.text, min, max, error), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(min, r.min) << r.text;
            EXPECT_EQ(max, r.max) << r.text;
        } else {
            EXPECT_NE(error.find("A..B"), std::string::npos) << r.text;
        }
    }
}

}  // namespace
