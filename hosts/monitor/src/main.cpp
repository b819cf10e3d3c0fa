// linkmon: renders a capture of the printer link as text, packet by packet, through the
// FrameScribe plug-in.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "CaptureReader.h"
#include "Monitor.h"
#include "Plugin.h"
#include "ProjectVersion.h"

namespace {

enum ExitCode { EXIT_OK = 0, EXIT_CAPTURE = 1, EXIT_USAGE = 2, EXIT_PLUGIN = 3 };

// Above this a chunk may not fit behind an unfinished packet in the translator's 512-byte
// buffer (a packet is at most 258 bytes), and the translator would drop it.
const int MAX_CHUNK = 255;
const int DEFAULT_SIZE = 8027;  // a whole text, its two line feeds and the terminator

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Renders a capture of the printer link as text, packet by packet: ACK and SYN lines, and\n"
                 "each message as a hex dump or decoded by the printer renderer, exactly as the FrameScribe\n"
                 "plug-in hands them out.",
                 "linkmon"};
    std::string capture;
    bool hex = false;
    int chunk = 64;
    int size = DEFAULT_SIZE;
    int mode = 1;
    std::string plugin;
    app.add_option("capture", capture, "Capture of raw link bytes (both directions, in order); - for standard input")
        ->required();
    app.add_flag("--hex", hex, "The capture is hex text; blanks and line ends are ignored");
    app.add_option("--chunk", chunk,
                   "Bytes handed to the plug-in at a time; at most 255, which always fits behind an "
                   "unfinished packet in the plug-in's buffer")
        ->check(CLI::Range(1, MAX_CHUNK))
        ->capture_default_str();
    app.add_option("--size", size, "Size of the text buffer handed to the plug-in, at least 4")
        ->check(CLI::Range(4, 1 << 24))
        ->capture_default_str();
    CLI::Option* modeOption =
        app.add_option("--mode", mode, "Translator mode: 1 or less hex-dumps messages, above 1 decodes them");
    app.add_option("--plugin", plugin, "The plug-in to load (default: the one beside linkmon)");
    app.set_version_flag("--version", "linkmon (PrinterLink) " PRINTERLINK_VERSION);
    app.footer("Exit status: 0 done, 1 capture cannot be read or is bad hex, 2 bad usage, 3 plug-in fails.");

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

    try {
        CaptureReader reader(capture, hex);
        Plugin loaded(plugin.empty() ? Plugin::DefaultPath() : plugin);
        if (modeOption->count() != 0) loaded.Translator().SetMode(mode);
        if (!RenderCapture(reader, loaded.Translator(), MonitorOptions{chunk, size}, stdout)) {
            std::cerr << "linkmon: cannot write the text\n";
            return EXIT_CAPTURE;
        }
    } catch (const CaptureError& e) {
        std::cerr << "linkmon: " << e.what() << "\n";
        return EXIT_CAPTURE;
    } catch (const PluginError& e) {
        std::cerr << "linkmon: " << e.what() << "\n";
        return EXIT_PLUGIN;
    }
    return EXIT_OK;
}
