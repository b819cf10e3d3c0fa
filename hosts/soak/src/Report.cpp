#include "Report.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "linklayer/LinkStatistics.h"
#include "printer/FaultNames.h"

namespace soak {
namespace {

// Names are padded to 28 columns and values right-aligned in 12, which lines up the numbers of all
// sections; a longer name pushes its value right and is not cut. PRIu64 keeps the format right
// whatever type uint64_t is on the platform.
void Line(std::FILE* out, const char* name, std::uint64_t value, const std::string& note = {}) {
    std::fprintf(out, "  %-28s %12" PRIu64 "%s%s\n", name, value, note.empty() ? "" : "   ", note.c_str());
}

std::string FaultText(const SoakOptions& options) {
    std::string text;
    for (const simprinter::FaultName& named : simprinter::FaultNames()) {
        const double rate = options.faultRates[std::size_t(named.fault)];
        if (rate <= 0) continue;
        char part[64];
        std::snprintf(part, sizeof(part), "%s%s=%g", text.empty() ? "" : " ", named.name, rate);
        text += part;
    }
    return text.empty() ? "none" : text;
}

// The share of damaged packets whose damage the format cannot see, as the format predicts it for
// each wire fault, weighted by the rates asked for (each kind strikes in proportion to its rate):
// a byte changed passes the 7-bit sum only when it changed by 0x80 (1 in 255 new values; in the
// checksum byte that is a flipped sequence bit, which the sum does not cover); a burst of changed
// bytes, a byte dropped or inserted leave a random sum at the checksum's place (1 in 128); a run
// of noise passes when its first byte is an ACK (0x06 or 0x86: 2 in 256) or when the unit it
// starts, run into the packet behind it, happens to have its sum right (about 1 in 128 more).
double PredictedUndetectable(const SoakOptions& options, bool toPc) {
    using simprinter::Fault;
    struct Kind {
        Fault toPcFault;
        Fault fromPcFault;
        double passes;
    };
    static const Kind kKinds[] = {
        {Fault::ByteChanged, Fault::PcByteChanged, 1.0 / 255},
        {Fault::ByteBurst, Fault::PcByteBurst, 1.0 / 128},
        {Fault::ByteDropped, Fault::PcByteDropped, 1.0 / 128},
        {Fault::ByteInserted, Fault::PcByteInserted, 1.0 / 128},
        {Fault::LineNoise, Fault::PcLineNoise, 2.0 / 256 + 1.0 / 128},
    };
    double weighted = 0;
    double rates = 0;
    for (const Kind& kind : kKinds) {
        const double rate = options.faultRates[std::size_t(toPc ? kind.toPcFault : kind.fromPcFault)];
        weighted += rate * kind.passes;
        rates += rate;
    }
    return rates > 0 ? weighted / rates : 0;
}

std::string Percent(std::uint64_t part, std::uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f %%", whole == 0 ? 0.0 : 100.0 * double(part) / double(whole));
    return text;
}

// Messages silently lost, delivered twice or corrupt, either way.
std::uint64_t BadOutcomes(const Tally& tally) {
    return tally.toPrinter.silentlyLost + tally.toController.silentlyLost + tally.toPrinter.deliveredTwice +
           tally.toController.deliveredTwice + tally.toPrinter.corrupt + tally.toController.corrupt;
}

// The bad outcomes that damage the format cannot detect accounts for: three at most for each
// such damage. A packet that passes the checks with a boundary in the wrong place (noise run into
// the packet behind it, a byte dropped) cuts its message short, which arrives corrupt, makes the
// rest a message of its own, also corrupt, and loses the one it was; a phantom ACK or a flipped
// sequence bit loses one message or delivers one twice.
const std::uint64_t kOutcomesPerUndetectableDamage = 3;

std::uint64_t ExplainedByDamage(const SoakResult& result) {
    const std::uint64_t bad = BadOutcomes(result.tally);
    return result.damage.known ? std::min(bad, kOutcomesPerUndetectableDamage * result.damage.Undetectable()) : 0;
}

}  // namespace

std::vector<std::string> Failures(const SoakResult& result) {
    std::vector<std::string> failures;
    if (!result.started) failures.push_back("the soak did not start: " + result.startError);
    const Tally& tally = result.tally;
    auto fail = [&](std::uint64_t count, const char* what) {
        if (count > 0) failures.push_back(std::to_string(count) + " " + what);
    };
    // Damage that passes the checks can make a message corrupt, doubled or lost, and the link
    // cannot know: such outcomes are counted apart, up to the damage that can explain them.
    if (BadOutcomes(tally) > ExplainedByDamage(result)) {
        fail(tally.toPrinter.silentlyLost, "messages to the printer silently lost");
        fail(tally.toController.silentlyLost, "messages to the controller silently lost");
        fail(tally.toPrinter.deliveredTwice, "messages delivered to the printer twice");
        fail(tally.toController.deliveredTwice, "messages delivered to the controller twice");
        fail(tally.toPrinter.corrupt, "corrupt messages at the printer");
        fail(tally.toController.corrupt, "corrupt messages at the controller");
        if (ExplainedByDamage(result) > 0) {
            failures.push_back("(of these, " + std::to_string(ExplainedByDamage(result)) +
                               " could be damage the wire format cannot detect)");
        }
    }
    // No damage makes a message another link's whole.
    fail(tally.toPrinter.crossTalk, "messages of another link at the printer (cross-talk)");
    fail(tally.toController.crossTalk, "messages of another link at the controller (cross-talk)");
    if (result.started && result.finalizeReturned && result.pool.Balance() != 0) {
        failures.push_back("the record pool is off balance by " + std::to_string(result.pool.Balance()));
    }
    for (const std::string& bound : result.boundsPassed) failures.push_back("bound passed: " + bound);
    if (result.started && result.breakError.empty() && tally.breaks.breaks < result.breaksAsked) {
        failures.push_back(std::to_string(tally.breaks.breaks) + " of " + std::to_string(result.breaksAsked) +
                           " breaks done: the messages ran out first (more --messages, or a lower --baud)");
    }
    return failures;
}

namespace {

void PrintHead(std::FILE* out, const SoakOptions& options, const SoakResult& result) {
    std::fprintf(out, "linksoak: %u messages each way, %s, window %u, seed %u, sizes %zu..%zu, abandon %u ms, quiet %u ms\n",
                 options.messages, options.interleaved ? "interleaved" : "at once", options.window, options.seed,
                 options.minSize, options.maxSize, options.abandonMs, options.quietMs);
    std::fprintf(out, "faults: %s\n", FaultText(options).c_str());
    if (options.OverLine()) {
        std::fprintf(out, "line: %s, linksim at the far end%s\n",
                     options.tcp ? "TCP" : options.devicePath.empty() ? "a pty" : options.devicePath.c_str(),
                     options.StartsLinksim() ? " (started by the soak)" : "");
    }
    if (!result.printerNote.empty()) std::fprintf(out, "note: %s\n", result.printerNote.c_str());
}

// The ledger (of one link, or the total of several) and the verdict of the failures given.
void PrintBody(std::FILE* out, const SoakOptions& options, const SoakResult& result,
               const std::vector<std::string>& failures) {
    const Tally& tally = result.tally;

    const ToPrinterTally& pc = tally.toPrinter;
    std::fprintf(out, "to the printer\n");
    Line(out, "posted", pc.posted);
    if (result.linkStatisticsRead) Line(out, "acknowledged", result.link.messagesSent, "(the link's messagesSent)");
    Line(out, "reported failed", pc.failed,
         "(send-failure records naming the message; " + std::to_string(pc.failuresWithoutId) + " more named none)");
    Line(out, "delivered once", pc.deliveredOnce);
    Line(out, "delivered twice", pc.deliveredTwice);
    Line(out, "failed, yet delivered", pc.failedButDelivered, "(the ACK of its last packet was lost)");
    Line(out, "corrupt", pc.corrupt);
    if (options.links > 1) Line(out, "cross-talk", pc.crossTalk, "(another link's messages)");
    Line(out, "silently lost", pc.silentlyLost, "(posted, neither delivered nor reported failed)");

    const ToControllerTally& pr = tally.toController;
    std::fprintf(out, "to the controller\n");
    Line(out, "sent", pr.sent, "(and " + std::to_string(pr.extras) + " of the printer's own)");
    Line(out, "delivered once", pr.deliveredOnce);
    Line(out, "delivered twice", pr.deliveredTwice);
    Line(out, "printer's own delivered", pr.extrasDelivered);
    Line(out, "corrupt", pr.corrupt);
    if (options.links > 1) Line(out, "cross-talk", pr.crossTalk, "(another link's printer's messages)");
    Line(out, "cut by the printer", pr.cut, pr.cutsUnknown > 0 ? "(and " + std::to_string(pr.cutsUnknown) + " not found)" : "");
    Line(out, "notified: too long", pr.notifications[int(Reason::TooLong)]);
    Line(out, "notified: abandoned", pr.notifications[int(Reason::Abandoned)]);
    Line(out, "notified: device error", pr.notifications[int(Reason::DeviceError)]);
    Line(out, "notifications beyond gaps", pr.notificationsBeyondGaps, "(no missing message to stand for)");
    Line(out, "silently lost", pr.silentlyLost, "(sent, neither delivered, cut nor notified)");

    if (result.breaksAsked > 0) {
        const BreakTally& breaks = tally.breaks;
        std::fprintf(out, "breaks (linksim killed and started again)\n");
        Line(out, "breaks done", breaks.breaks, "(of " + std::to_string(result.breaksAsked) + " asked)");
        Line(out, "to the printer in flight", breaks.inFlight, "(at a break, or posted before the new printer took one)");
        Line(out, "  reported failed", breaks.reportedFailed);
        Line(out, "  taken whole later", breaks.takenLater);
        Line(out, "  acknowledged, not taken", breaks.ackedNotTaken, "(neither: silently lost)");
        Line(out, "reported failed later", breaks.failedLater, "(posted once the line was back)");
        Line(out, "tails", breaks.tails, "(corrupt at the printer: a message's last packets alone)");
        Line(out, "to the controller gone", breaks.goneToController, "(queued, not delivered when its printer died)");
        Line(out, "  delivered after all", breaks.deliveredAfterAll);
        Line(out, "never queued", breaks.neverQueued, "(given to a printer that died first)");
    }
    for (const std::string& sample : tally.corruptSamples) std::fprintf(out, "  corrupt %s\n", sample.c_str());
    for (const std::string& sample : tally.crossTalkSamples) std::fprintf(out, "  cross-talk %s\n", sample.c_str());
    if (result.damage.known && result.damage.damagedToPc + result.damage.damagedFromPc > 0) {
        const LineDamage& damage = result.damage;
        char predicted[96];
        std::fprintf(out, "line damage (the printer's wire faults)\n");
        std::snprintf(predicted, sizeof(predicted), "(%s measured, %.2f %% predicted)",
                      Percent(damage.undetectableToPc, damage.damagedToPc).c_str(),
                      100.0 * PredictedUndetectable(options, true));
        Line(out, "damaged, printer to PC", damage.damagedToPc);
        Line(out, "  of these undetectable", damage.undetectableToPc, predicted);
        std::snprintf(predicted, sizeof(predicted), "(%s measured, %.2f %% predicted)",
                      Percent(damage.undetectableFromPc, damage.damagedFromPc).c_str(),
                      100.0 * PredictedUndetectable(options, false));
        Line(out, "damaged, PC to printer", damage.damagedFromPc);
        Line(out, "  of these undetectable", damage.undetectableFromPc, predicted);
        Line(out, "outcomes put down to it", ExplainedByDamage(result),
             "(lost, twice or corrupt above, at most three per undetectable damage)");
    }
    std::fprintf(out, "other records\n");
    Line(out, "type 240 of no known kind", tally.otherFailureRecords);
    Line(out, "device errors (type 243)", tally.deviceErrorRecords);
    if (result.linkStatisticsRead) {
        std::fprintf(out, "link statistics\n");
        for (const LinkStatisticsCounter& counter : LINK_STATISTICS_COUNTERS) {
            std::fprintf(out, "  %s %s\n", counter.name, std::to_string(result.link.*counter.member).c_str());
        }
    }
    if (result.finalizeReturned) {
        std::fprintf(out, "pool: taken %u, returned %u, held %u, taken - returned - held = %lld\n", result.pool.taken,
                     result.pool.returned, result.pool.held, static_cast<long long>(result.pool.Balance()));
    } else {
        std::fprintf(out, "pool: not counted (the link did not stop)\n");
    }
    std::fprintf(out, "peak RSS: %ld kB (%ld kB after a tenth of the messages)\n", result.peakRssKb,
                 result.peakRssAtTenthKb);
    std::fprintf(out, "time: %.1f s\n", result.seconds);
    if (failures.empty()) {
        std::fprintf(out, "result: ok\n");
    } else {
        for (const std::string& failure : failures) std::fprintf(out, "FAILED: %s\n", failure.c_str());
    }
    std::fflush(out);
}

// One link of several, on one line: its key counts and its verdict.
void PrintLinkLine(std::FILE* out, std::uint32_t link, const SoakOptions& options, const SoakResult& result) {
    const ToPrinterTally& pc = result.tally.toPrinter;
    const ToControllerTally& pr = result.tally.toController;
    std::uint64_t notified = 0;
    for (std::uint64_t count : pr.notifications) notified += count;
    const std::vector<std::string> failures = Failures(result);
    std::fprintf(out,
                 "link %3u seed %-6u to printer: posted %" PRIu64 " once %" PRIu64 " failed %" PRIu64 " twice %" PRIu64
                 " corrupt %" PRIu64 " lost %" PRIu64 "; to controller: sent %" PRIu64 " once %" PRIu64 " cut %" PRIu64
                 " notified %" PRIu64 " twice %" PRIu64 " corrupt %" PRIu64 " lost %" PRIu64 "; cross-talk %" PRIu64
                 "; undetectable damage %" PRIu64 "; %.1f s; %s%s\n",
                 link, options.seed + link, pc.posted, pc.deliveredOnce, pc.failed, pc.deliveredTwice, pc.corrupt,
                 pc.silentlyLost, pr.sent, pr.deliveredOnce, pr.cut, notified, pr.deliveredTwice, pr.corrupt,
                 pr.silentlyLost, pc.crossTalk + pr.crossTalk, result.damage.Undetectable(), result.seconds, failures.empty() ? "ok" : "FAILED: ",
                 failures.empty() ? "" : failures.front().c_str());
}

}  // namespace

std::vector<std::string> Failures(const LinksResult& result) {
    std::vector<std::string> failures;
    for (std::size_t link = 0; link < result.links.size(); ++link) {
        for (const std::string& failure : Failures(result.links[link])) {
            failures.push_back("link " + std::to_string(link) + ": " + failure);
        }
    }
    const SoakResult& total = result.total;
    if (total.finalizeReturned && total.pool.Balance() != 0) {
        failures.push_back("the record pool is off balance by " + std::to_string(total.pool.Balance()));
    }
    if (result.links.empty()) failures.push_back("the soak did not start: " + total.startError);
    return failures;
}

void PrintLedger(std::FILE* out, const SoakOptions& options, const SoakResult& result) {
    PrintHead(out, options, result);
    PrintBody(out, options, result, Failures(result));
}

void PrintLedger(std::FILE* out, const SoakOptions& options, const LinksResult& result) {
    PrintHead(out, options, result.total);
    std::fprintf(out, "links: %u, each against %s of its own, link K with seed %u + K\n", options.links,
                 options.StartsLinksim() ? "a linksim" : "an embedded printer", options.seed);
    for (std::size_t link = 0; link < result.links.size(); ++link) {
        PrintLinkLine(out, std::uint32_t(link), options, result.links[link]);
    }
    std::fprintf(out, "all %u links\n", options.links);
    PrintBody(out, options, result.total, Failures(result));
}

}  // namespace soak
