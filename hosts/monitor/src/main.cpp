// linkmon: renders a capture of the printer link as text, packet by packet, through the
// FrameScribe plug-in; or sums it up.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "CaptureReader.h"
#include "LinkSummary.h"
#include "Plugin.h"
#include "ProjectVersion.h"
#include "SvgPlot.h"
#include "TextRenderer.h"

namespace {

// Parses the command line, reads a capture packet by packet and hands each packet to a text
// renderer, a summary or both. The first packet is read before those consumers are built, because
// the capture's form, which decides between plain text and text by direction, is asked of the
// reader only after that. The loop then starts with the packet already in hand. At the end the
// renderer is drained and flushed before the summary, the plot and the reports of cut packets go
// out. Capture errors, plug-in errors and bad usage arrive as exceptions and become exit codes.
enum ExitCode { EXIT_OK = 0, EXIT_CAPTURE = 1, EXIT_USAGE = 2, EXIT_PLUGIN = 3 };

// Above this a chunk may not fit behind an unfinished packet in the translator's 512-byte
// buffer (a packet is at most 258 bytes), and the translator would drop it.
const int MAX_CHUNK = 255;
const int DEFAULT_SIZE = 8027;  // a whole text, its two line feeds and the terminator

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // A raw capture on standard input is bytes, and the texts go out exactly as the plug-in
    // hands them: no "\r\n" made of "\n", no end of input at a 0x1A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    CLI::App app{"Renders a capture of the printer link as text, packet by packet: ACK and SYN lines, and\n"
                 "each message as a hex dump or decoded by the printer renderer, as the FrameScribe plug-in\n"
                 "hands them out. A pcapng capture is shown by direction, each text with its time and\n"
                 "direction in front; raw and hex captures, and --plain, print the texts exactly as the\n"
                 "plug-in hands them out. The capture's form is told by its content.",
                 "linkmon"};
    std::string capture;
    bool hex = false, raw = false, plain = false, follow = false, summary = false;
    std::string timeBase = "relative";
    std::string plot;
    int chunk = MAX_CHUNK;
    int size = DEFAULT_SIZE;
    int mode = 1;
    std::string plugin;
    app.add_option("capture", capture,
                   "Capture: pcapng, raw link bytes (both directions, in order) or hex text; - for standard input")
        ->required();
    app.add_flag("--hex", hex,
                 "The capture is hex text (told by content otherwise): runs of hex digits, as xxd -p writes, "
                 "or plain xxd output; digits pair within a run, never across a blank or a line end");
    // Giving both flags is a parse error (exit status 2), so the choice of form further down need
    // not weigh one against the other.
    app.add_flag("--raw", raw, "The capture is raw link bytes, whatever it looks like")->excludes("--hex");
    app.add_flag("--plain", plain, "One translator for both directions, texts exactly as the plug-in hands them out");
    app.add_option("--time", timeBase,
                   "relative: seconds since the capture's first packet; absolute: seconds since 1970 (the clock "
                   "of linkctl --timestamps)")
        ->check(CLI::IsMember({"relative", "absolute"}))
        ->capture_default_str();
    app.add_flag("-f,--follow", follow, "At the end of the file wait for more, as tail -f does (stop with Ctrl-C)");
    app.add_flag("--summary", summary,
                 "Instead of the texts: per direction, packets by kind, messages, resends, ACK latency, gaps over "
                 "50 ms, length errors, and an ACK-latency histogram (pcapng captures)");
    app.add_option("--plot", plot, "Also draw the message timeline and the ACK-latency histogram into FILE.svg "
                                   "(pcapng captures)");
    app.add_option("--chunk", chunk,
                   "Bytes handed to the plug-in at a time; at most 255, which always fits behind an "
                   "unfinished packet in the plug-in's buffer")
        ->check(CLI::Range(1, MAX_CHUNK))
        ->capture_default_str();
    app.add_option("--size", size, "Size of the text buffer handed to the plug-in, at least 4")
        ->check(CLI::Range(4, 1 << 24))
        ->capture_default_str();
    // The option is kept because mode starts at 1: its value alone cannot tell "--mode 1" from no
    // --mode at all.
    CLI::Option* modeOption =
        app.add_option("--mode", mode, "Translator mode: 1 or less hex-dumps messages, above 1 decodes them");
    app.add_option("--plugin", plugin, "The plug-in to load (default: the one beside linkmon)");
    app.set_version_flag("--version", "linkmon (PrinterLink) " PRINTERLINK_VERSION);
    app.footer("Exit status: 0 done, 1 capture cannot be read, is bad (hex, pcapng) or ends inside a packet, "
               "2 bad usage, 3 plug-in fails.");

    // CLI11 reports help and version by throwing, and both exceptions derive from ParseError.
    // Their handlers must stand before that one, or --help would end as bad usage with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return EXIT_OK;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n";
        return EXIT_OK;
    } catch (const CLI::ParseError& e) {
        std::cerr << "linkmon: " << e.what() << "\nRun with --help for more information.\n";
        return EXIT_USAGE;
    }

    int status = EXIT_OK;
    try {
        // Unknown leaves it to the reader to tell the form by content.
        const CaptureForm form = hex ? CaptureForm::Hex : raw ? CaptureForm::Raw : CaptureForm::Unknown;
        CaptureReader reader(capture, form, follow, [](const std::string& warning) {
            std::fprintf(stderr, "linkmon: warning: %s\n", warning.c_str());
        });
        // Declared before the renderer, so it is destroyed after it: the translators the renderer
        // holds are gone before the plug-in is.
        Plugin loaded(plugin.empty() ? Plugin::DefaultPath() : plugin);

        CapturedBytes packet;
        // An empty capture gives false here; the loop is then skipped, but Finish and Flush still
        // run.
        const bool any = reader.Next(&packet);
        const bool pcapng = reader.Form() == CaptureForm::Pcapng;
        // This can only be checked now, since the form is not an option but what the reader found.
        // Pcapng is ruled out here, so whatever is not hex is named raw bytes.
        if ((summary || !plot.empty()) && !pcapng) {
            std::fprintf(stderr, "linkmon: --summary and --plot need a pcapng capture (directions and times); %s is %s\n",
                         reader.Name().c_str(), reader.Form() == CaptureForm::Hex ? "hex text" : "raw bytes");
            return EXIT_CAPTURE;
        }
        RenderOptions options;
        options.chunk = chunk;
        options.size = size;
        // SetMode is asked for only when --mode was given, even if it was given as 1.
        options.setMode = modeOption->count() != 0;
        options.mode = mode;
        options.byDirection = pcapng && !plain;
        options.absoluteTime = timeBase == "absolute";
        // Plain text of a pcapng capture needs nothing of the packets but their bytes.
        if (pcapng && plain && !summary && plot.empty()) reader.JoinPackets();
        std::unique_ptr<TextRenderer> text;
        // --summary replaces the text, while --plot alone adds to it. So with --plot and no
        // --summary both consumers exist and see the same packets.
        if (!summary) text = std::make_unique<TextRenderer>(loaded, options, stdout);
        std::unique_ptr<LinkSummary> sums;
        if (summary || !plot.empty()) sums = std::make_unique<LinkSummary>(!plot.empty());
        // Live input: what is rendered goes out before linkmon waits for more.
        if (text && (follow || capture == "-")) reader.OnWait([&text] { text->BeforeWait(); });

        std::vector<std::string> cut;
        try {
            // Next runs only after the packet in hand has gone to both consumers, as it fills the
            // same object again.
            for (bool more = any; more; more = reader.Next(&packet)) {
                if (text) text->Packet(packet);
                if (sums) sums->Packet(packet);
            }
        } catch (const CaptureError&) {
            // What came before the damage is shown first.
            if (text) text->Finish();
            // What Finish reports is dropped on this path; the error itself goes to the outer
            // handler, which prints it and exits with 1.
            throw;
        }
        if (text) {
            cut = text->Finish();
            // Flush stays false after an earlier failed write too, so one check here covers the
            // whole run.
            if (!text->Flush()) {
                std::cerr << "linkmon: cannot write the text\n";
                return EXIT_CAPTURE;
            }
        }
        if (summary) sums->Print(stdout);
        // sums is set whenever plot is not empty, so it can be dereferenced here.
        if (!plot.empty() && !WriteSvgPlot(*sums, plot, reader.Name())) {
            std::cerr << "linkmon: cannot write the plot " << plot << "\n";
            return EXIT_CAPTURE;
        }
        // By direction, more than one stream can end inside a packet. The text has already been
        // printed in full, but the exit status still becomes 1.
        for (const std::string& report : cut) {
            std::cerr << "linkmon: " << reader.Name() << ": " << report << "\n";
            status = EXIT_CAPTURE;
        }
    } catch (const CaptureError& e) {
        // Pushes out the text that stdio still holds, so that it comes before the message when
        // both go to the same terminal.
        std::fflush(stdout);
        std::cerr << "linkmon: " << e.what() << "\n";
        return EXIT_CAPTURE;
    } catch (const PluginError& e) {
        std::cerr << "linkmon: " << e.what() << "\n";
        return EXIT_PLUGIN;
    }
    return status;
}
