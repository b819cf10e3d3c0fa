/*
 * Builds the CLI11 parser for linkmon, binds its options to fields of the caller's settings and
 * hands the arguments to the host to parse. The fields' initial values serve as the defaults,
 * since an option that is left out does not write to its field. Range and choice checks run during
 * the parse, so the rendering code can count on the limits. Whether a mode was given can only be
 * read once the parse is done.
 */
#include "MonitorCommandLine.h"

std::optional<int> ReadCommandLine(const hostcommon::Host& host, int argc, const char* const* argv,
                                   MonitorSettings* settings) {
    MonitorSettings& s = *settings;
    CLI::App app{"Renders a capture of the printer link as text, packet by packet: ACK and SYN lines, and\n"
                 "each message as a hex dump or decoded by the printer renderer, as the FrameScribe plug-in\n"
                 "hands them out. A pcapng capture is shown by direction, each text with its time and\n"
                 "direction in front; raw and hex captures, and --plain, print the texts exactly as the\n"
                 "plug-in hands them out. The capture's form is told by its content; input that is plainly\n"
                 "no link traffic (more than a quarter of its first 1024 bytes begin no packet and are no ACK)\n"
                 "is refused. A message of several packets is one text, at the time of its last packet; the\n"
                 "plug-in takes each later packet's payload whole (on the PC's messages it begins with the type\n"
                 "byte again) and drops the message's final byte, and dumps it as lower-case hex, each byte two\n"
                 "columns wide and a blank behind it, on one line. linkctl prints the data once in rows of 32\n"
                 "upper-case bytes: compare the two by their bytes, not their text.",
                 "linkmon"};
    app.add_option("capture", s.capture,
                   "Capture: pcapng, raw link bytes (both directions, in order) or hex text; - for standard input")
        ->required();
    app.add_flag("--hex", s.hex,
                 "The capture is hex text (told by content otherwise): runs of hex digits, as xxd -p writes, "
                 "or plain xxd output; digits pair within a run, never across a blank or a line end");
    // CLI11 looks --hex up by name as this line runs, so that flag has to be registered first.
    // Without the exclusion, Render would quietly prefer hex when both are given.
    app.add_flag("--raw", s.raw, "The capture is raw link bytes, whatever it looks like")->excludes("--hex");
    app.add_flag("--plain", s.plain, "One translator for both directions, texts exactly as the plug-in hands them out");
    // The renderer compares this text with "absolute" and takes anything else as relative; the
    // check keeps a misspelling from passing as relative.
    app.add_option("--time", s.timeBase,
                   "relative: seconds since the capture's first packet; absolute: seconds since 1970 (the clock "
                   "of linkctl --timestamps)")
        ->check(CLI::IsMember({"relative", "absolute"}))
        ->capture_default_str();
    app.add_flag("-f,--follow", s.follow, "At the end of the file wait for more, as tail -f does (stop with Ctrl-C)");
    app.add_flag("--summary", s.summary,
                 "Instead of the texts: per direction, packets by kind, messages, resends, ACK latency, gaps over "
                 "50 ms, length errors, and an ACK-latency histogram (pcapng captures)");
    app.add_option("--plot", s.plot, "Also draw the message timeline and the ACK-latency histogram into FILE.svg "
                                     "(pcapng captures)");
    // The lower bound matters as much as the upper: the renderer steps through the bytes by this
    // amount, and a step of 0 would not advance.
    app.add_option("--chunk", s.chunk,
                   "Bytes handed to the plug-in at a time; at most 255, which always fits behind an "
                   "unfinished packet in the plug-in's buffer")
        ->check(CLI::Range(1, kMaxChunk))
        ->capture_default_str();
    app.add_option("--size", s.size, "Size of the text buffer handed to the plug-in, at least 4")
        ->check(CLI::Range(4, 1 << 24))
        ->capture_default_str();
    // The option is kept because its field starts at 1: the value alone cannot tell --mode 1 from
    // no --mode, and only a given mode is passed on to the translator.
    CLI::Option* mode = app.add_option("--mode", s.mode, "Translator mode: 1 or less hex-dumps messages, above 1 decodes them");
    app.add_option("--plugin", s.plugin, "The plug-in to load (default: the one beside linkmon)");
    host.Describe(app);
    app.footer("Exit codes: 0 done; 1 the capture cannot be read, is bad (hex, pcapng), ends inside a packet or is "
               "plainly no link traffic; 2 bad usage; 3 the plug-in fails.");
    if (std::optional<int> code = host.Parse(app, argc, argv)) return code;
    s.modeGiven = mode->count() != 0;
    return std::nullopt;
}
