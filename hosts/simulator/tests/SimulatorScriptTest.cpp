// linksim's script lines and fault options.

#include "SimulatorScript.h"

#include <gtest/gtest.h>

namespace {

// One step variable is reused, so each ASSERT_TRUE guards the reads that follow it. The sendn case
// checks the first byte as 0x01, the low byte of 0x3101, where the counting pattern alone would
// give 0.
TEST(SimulatorScript, ReadsEveryKindOfStep) {
    std::string error;
    std::optional<linksim::Step> step = linksim::ParseStep("fault lost-ack 3  # three", &error);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->kind, linksim::StepKind::Fault);
    EXPECT_EQ(step->fault, simprinter::Fault::LostAck);
    EXPECT_EQ(step->count, 3u);
    step = linksim::ParseStep("rate garbage 0.25", &error);
    ASSERT_TRUE(step);
    EXPECT_DOUBLE_EQ(step->rate, 0.25);
    step = linksim::ParseStep("send 0x3101 01 02", &error);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->type, 0x3101);
    EXPECT_EQ(step->data, (std::vector<std::uint8_t>{1, 2}));
    step = linksim::ParseStep("sendn 0x3101 300", &error);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->data.size(), 300u);
    EXPECT_EQ(step->data[0], 0x01);
    EXPECT_FALSE(linksim::ParseStep("   # only a comment", &error));
    EXPECT_TRUE(error.empty());
}

// Several lines sit just past a limit: 1021 of 1020 bytes, 0x10000 of 0xFFFF. "wait" and "dance"
// reach the general error. The empty check matters because an empty error would mean a blank line.
TEST(SimulatorScript, BadLinesSayWhy) {
    const char* lines[] = {"fault no-such-fault", "rate lost-ack 2", "sendn 0x3101 1021", "send 0x10000",
                           "send 0x3101 0g", "wait", "dance"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::string error;
        EXPECT_FALSE(linksim::ParseStep(line, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
