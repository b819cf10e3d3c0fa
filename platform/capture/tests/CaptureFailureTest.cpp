// A capture file that cannot be written: the writer keeps its first error, refuses what comes
// after without failing its caller otherwise, and the process's first failure names the file.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "capture/CaptureFile.h"
#include "capture/LineTap.h"

namespace {

using linkcapture::CaptureWriter;
using linkcapture::Direction;
using linkcapture::Format;

bool HaveDevFull() {
    struct stat status {};
    return stat("/dev/full", &status) == 0 && S_ISCHR(status.st_mode);
}

// Each case runs in a process of its own under ctest: the process-wide record starts empty.
TEST(CaptureFailure, AFullDiskEndsTheCaptureWithItsReasonRawAndPcapngAlike) {
    if (!HaveDevFull()) GTEST_SKIP() << "no /dev/full here";
    const std::uint8_t packet[] = {0xF3, 0x31, 0x01, 0x35};
    const std::string noSpace = std::strerror(ENOSPC);

    // Raw: nothing is written at the start, so the first packet's flush fails.
    std::unique_ptr<CaptureWriter> raw = CaptureWriter::Open("/dev/full", Format::Raw);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->Error(), "");
    EXPECT_FALSE(raw->Packet(Direction::ToPrinter, 1, packet, sizeof(packet)));
    EXPECT_EQ(raw->Error(), noSpace);
    // Later calls are refused, and the first error stays.
    EXPECT_FALSE(raw->Packet(Direction::ToPc, 2, packet, sizeof(packet)));
    EXPECT_FALSE(raw->NotCrossed(Direction::ToPc, 3, 6, "lost"));
    EXPECT_FALSE(raw->Close());
    EXPECT_FALSE(raw->Close());
    EXPECT_EQ(raw->Error(), noSpace);
    std::optional<linkcapture::CaptureFailure> first = linkcapture::FirstCaptureFailure();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->path, "/dev/full");
    EXPECT_EQ(first->reason, noSpace);

    // pcapng writes its header at once: the create itself fails.
    EXPECT_FALSE(CaptureWriter::Open("/dev/full", Format::Pcapng));

    // A tap over a failing writer takes every byte without complaint.
    linkcapture::LineTap tap(CaptureWriter::Open("/dev/full", Format::Raw));
    tap.Bytes(Direction::ToPc, packet, sizeof(packet));
    tap.Bytes(Direction::ToPrinter, packet, 2);
    tap.NotCrossed(Direction::ToPc, 6, "lost");
    tap.Flush();
}

TEST(CaptureFailure, AFileThatCannotBeCreatedIsRecordedWithItsReason) {
    const std::string path = ::testing::TempDir() + "no-such-folder-for-captures/c.pcapng";
    EXPECT_FALSE(CaptureWriter::Open(path, Format::Pcapng));
    // The first failure of the process is kept; with /dev/full missing this one is it.
    std::optional<linkcapture::CaptureFailure> first = linkcapture::FirstCaptureFailure();
    ASSERT_TRUE(first.has_value());
    if (!HaveDevFull()) {
        EXPECT_EQ(first->path, path);
        EXPECT_EQ(first->reason, std::strerror(ENOENT));
    }
}

TEST(CaptureFailure, AWriterThatHeldIsClosedCleanAndRefusesLaterPackets) {
    const std::string path = ::testing::TempDir() + "capture_failure_test.bin";
    std::unique_ptr<CaptureWriter> writer = CaptureWriter::Open(path, Format::Raw);
    ASSERT_TRUE(writer);
    const std::uint8_t ack[] = {0x06};
    EXPECT_TRUE(writer->Packet(Direction::ToPc, 1, ack, 1));
    EXPECT_TRUE(writer->Close());
    EXPECT_EQ(writer->Error(), "");
    EXPECT_FALSE(writer->Packet(Direction::ToPc, 2, ack, 1));
    std::remove(path.c_str());
}

}  // namespace
