// The measured side of bench_links_processes: one process with N links, each against an
// echoing printer of its own, each link M messages of 200 bytes and their echoes.
//     echo_links LINKS MESSAGES            LINKS links, each on an embedded printer made here
//     echo_links --paths MESSAGES PATH...  a link on each device PATH (one argument each, as the
//                                          serial driver takes it: a pty a linksim serves)
// At the end it prints its peak RSS, "peak_rss_kb N", from the process's own high-water mark
// (/proc/self/status VmHWM): what wait4 reports of a spawned child also counts the memory of
// the parent it was spawned from.
// Exit codes: 0 every echo came back; 1 otherwise; 2 bad usage.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/EchoLinks.h"
#include "linkdriver/SerialLineDriver.h"

namespace {

bool Count(const char* text, unsigned long max, unsigned* value) {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || parsed == 0 || parsed > max) return false;
    *value = unsigned(parsed);
    return true;
}

long PeakRssKb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
    return kb;
}

// The links the command line asks for, with its message count; null on bad usage.
std::unique_ptr<bench::EchoLinks> LinksOf(int argc, char** argv, unsigned* messages) {
    const unsigned kMaxLinks = 1000;
    const unsigned long kMaxMessages = 10000000;
    if (argc >= 4 && std::strcmp(argv[1], "--paths") == 0 && unsigned(argc - 3) <= kMaxLinks &&
        Count(argv[2], kMaxMessages, messages)) {
        std::vector<std::wstring> devices;
        for (int i = 3; i < argc; ++i) devices.emplace_back(argv[i], argv[i] + std::strlen(argv[i]));
        linkdriver::RegisterSerialLineDriver();
        return std::make_unique<bench::EchoLinks>(devices);
    }
    unsigned links = 0;
    if (argc == 3 && Count(argv[1], kMaxLinks, &links) && Count(argv[2], kMaxMessages, messages)) {
        return std::make_unique<bench::EchoLinks>(links, L"\\\\.\\EchoLinks");
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("LL_NO_REALTIME", "1", 0);
    unsigned messages = 0;
    std::unique_ptr<bench::EchoLinks> links = LinksOf(argc, argv, &messages);
    if (links == nullptr) {
        std::fprintf(stderr, "usage: echo_links LINKS MESSAGES | echo_links --paths MESSAGES PATH...\n");
        return 2;
    }
    bench::EchoLinks& all = *links;
    if (!all.Start()) {
        std::fprintf(stderr, "echo_links: a link did not start\n");
        return 1;
    }
    if (!all.Echo(messages)) {
        std::fprintf(stderr, "echo_links: an echo did not come back\n");
        return 1;
    }
    std::printf("peak_rss_kb %ld\n", PeakRssKb());
    return 0;
}
