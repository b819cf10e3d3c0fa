// The far side of bench_links_processes: one process with N links (default 1), each against an
// embedded echoing printer of its own, each link M messages of 200 bytes and their echoes.
//     echo_links LINKS MESSAGES
// At the end it prints its peak RSS, "peak_rss_kb N", from the process's own high-water mark
// (/proc/self/status VmHWM): what wait4 reports of a spawned child also counts the memory of
// the parent it was spawned from.
// Exit codes: 0 every echo came back; 1 otherwise; 2 bad usage.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/EchoLinks.h"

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

}  // namespace

int main(int argc, char** argv) {
    unsigned links = 0;
    unsigned messages = 0;
    if (argc != 3 || !Count(argv[1], 1000, &links) || !Count(argv[2], 10000000, &messages)) {
        std::fprintf(stderr, "usage: echo_links LINKS MESSAGES\n");
        return 2;
    }
    setenv("LL_NO_REALTIME", "1", 0);
    bench::EchoLinks all(links, L"\\\\.\\EchoLinks");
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
