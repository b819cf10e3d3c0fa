// The answers of linksim's control socket, against a printer behind a relay on a socket pair.

#include "ControlCommands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A line (a socket pair: the PC's end here, the line's end in the relay) with a printer on it
// that waits long for ACKs, so that what it sends stays pending.
class ControlCommandsTest : public ::testing::Test {
protected:
    void Connect() {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        m_pc = pair[0];
        auto relay = std::make_shared<linksim::LineRelay>(pair[1], [this] {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ended = true;
            m_changed.notify_all();
        });
        const int printerEnd = relay->TakePrinterEnd();
        ASSERT_GE(printerEnd, 0);
        simprinter::StreamPrinterOptions options;
        options.ackTimeout = std::chrono::seconds(60);
        m_session.Serve({std::make_shared<simprinter::StreamPrinter>(printerEnd, options), relay});
    }
    void TearDown() override {
        linksim::EndLine(m_session.Take());
        if (m_pc >= 0) close(m_pc);
    }
    bool WaitEnded() {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_ended; });
    }

    linksim::Session m_session;
    int m_pc = -1;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = false;
};

TEST_F(ControlCommandsTest, WithoutALineEachCommandHasItsAnswer) {
    const linksim::ControlCommands commands(m_session, true);
    const linksim::ControlCommands onTty(m_session, false);
    struct Case {
        const linksim::ControlCommands& to;
        const char* line;
        const char* answer;
    };
    for (const Case& c : {Case{commands, "pending", "pending 0"},
                          Case{commands, "damage", "damage 0 0 0 0"},
                          Case{commands, "idle 5", "idle 1"},
                          Case{commands, "break now", "error no line to break: no connection now"},
                          Case{onTty, "break now", "error a --tty line cannot be made anew: break needs --pty or --listen"},
                          Case{commands, "send 0x3101 01", ""},
                          Case{commands, "wait 10000", ""},
                          Case{commands, "# a comment", ""},
                          Case{commands, "", ""}}) {
        EXPECT_EQ(c.to.Answer(c.line), c.answer) << c.line;
    }
    // Lines that cannot be read are answered with why, whatever the line.
    for (const char* line : {"dance", "break sideways", "send 0x10000", "fault no-such-fault"}) {
        const std::string answer = commands.Answer(line);
        EXPECT_EQ(answer.rfind("error ", 0), 0u) << line << ": " << answer;
        EXPECT_GT(answer.size(), 6u) << line;
    }
}

TEST_F(ControlCommandsTest, CommandsWorkOnThePrinterServingNow) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    const linksim::ControlCommands commands(m_session, true);
    EXPECT_EQ(commands.Answer("idle 0"), "idle 1");
    EXPECT_EQ(commands.Answer("send 0x3101 01 02"), "");
    EXPECT_EQ(commands.Answer("pending"), "pending 1");  // nobody acknowledges it
    EXPECT_EQ(commands.Answer("idle 20"), "idle 0");
    EXPECT_EQ(commands.Answer("break after 5"), "break after 5");
    EXPECT_EQ(commands.Answer("break off"), "break off");
    EXPECT_EQ(commands.Answer("break now"), "");  // told once the line is made anew
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(m_session.Current().relay->Ended(), linksim::LineRelay::End::Broken);
}

}  // namespace
