// linksim's control socket.

#include "Control.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The socket drives the printer: it is its owner's only.
TEST(ControlServer, TheSocketIsItsOwnersOnly) {
    const std::string path = "/tmp/linksim-control-test-" + std::to_string(getpid()) + ".ctl";
    linksim::ControlServer server;
    std::string error;
    ASSERT_TRUE(server.Listen(path, &error)) << error;
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    server.Stop();
    std::remove(path.c_str());
}

}  // namespace
