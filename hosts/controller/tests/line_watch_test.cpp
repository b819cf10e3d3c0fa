// When linkctl gives a line up: errors that keep coming, not a line that broke once.

#include "LineWatch.h"

#include <gtest/gtest.h>

namespace {

using linkctl::LineWatch;
using std::chrono::milliseconds;

TEST(LineWatch, ErrorsThatKeepComingGiveTheLineUpOnceAfterTheBound) {
    LineWatch watch;
    const LineWatch::Clock::time_point start{};
    for (int ms = 0; ms < 3000; ms += 100) EXPECT_FALSE(watch.DeviceError(1167, start + milliseconds(ms))) << ms;
    EXPECT_TRUE(watch.DeviceError(31, start + milliseconds(3000)));
    EXPECT_TRUE(watch.GaveUp());
    EXPECT_EQ(watch.LastError(), 31u);
    EXPECT_FALSE(watch.DeviceError(1167, start + milliseconds(3100)));  // told once
}

TEST(LineWatch, AnAnswerOrAQuietSecondStartsTheCountAgain) {
    const LineWatch::Clock::time_point start{};
    struct Case {
        const char* name;
        bool answer;      // the line answers at 2000 ms
        int quietAfter;   // no error from 2000 ms for this long
    };
    for (const Case& c : {Case{"answered", true, 100}, Case{"quiet", false, 1100}}) {
        LineWatch watch;
        int ms = 0;
        for (; ms <= 2000; ms += 100) EXPECT_FALSE(watch.DeviceError(1167, start + milliseconds(ms))) << c.name;
        if (c.answer) watch.LineAnswered();
        const int resume = 2000 + c.quietAfter;
        // A new run: it takes the whole bound again from its first error.
        for (ms = resume; ms < resume + 3000; ms += 100) {
            EXPECT_FALSE(watch.DeviceError(1167, start + milliseconds(ms))) << c.name << " " << ms;
        }
        EXPECT_TRUE(watch.DeviceError(1167, start + milliseconds(ms))) << c.name;
    }
}

}  // namespace
