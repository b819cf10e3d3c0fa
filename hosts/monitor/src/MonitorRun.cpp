#include "MonitorRun.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "CaptureReader.h"
#include "LinkSummary.h"
#include "Plugin.h"
#include "SvgPlot.h"
#include "TextRenderer.h"

namespace {

RenderOptions TextOptions(const MonitorSettings& settings, bool pcapng) {
    RenderOptions options;
    options.chunk = settings.chunk;
    options.size = settings.size;
    options.setMode = settings.modeGiven;
    options.mode = settings.mode;
    options.byDirection = pcapng && !settings.plain;
    options.absoluteTime = settings.timeBase == "absolute";
    return options;
}

// What the packets go to: the texts (unless --summary), the sums (--summary, --plot).
struct Outputs {
    std::unique_ptr<TextRenderer> text;
    std::unique_ptr<LinkSummary> sums;
};

// Every packet, the first (when there is one) in hand, to the outputs; what came before a
// damaged part is shown before the damage is thrown on.
void Feed(CaptureReader& reader, CapturedBytes& packet, bool any, Outputs& outputs) {
    try {
        for (bool more = any; more; more = reader.Next(&packet)) {
            if (outputs.text) outputs.text->Packet(packet);
            if (outputs.sums) outputs.sums->Packet(packet);
        }
    } catch (const CaptureError&) {
        if (outputs.text) outputs.text->Finish();
        throw;
    }
}

// The outputs finished and written; the exit code.
int Conclude(const MonitorSettings& settings, const CaptureReader& reader, Outputs& outputs, const hostcommon::Host& host) {
    std::vector<std::string> cut;
    if (outputs.text) {
        cut = outputs.text->Finish();
        if (!outputs.text->Flush()) return host.Fail(kMonitorCapture, "cannot write the text");
    }
    if (settings.summary) outputs.sums->Print(stdout);
    if (!settings.plot.empty() && !WriteSvgPlot(*outputs.sums, settings.plot, reader.Name())) {
        return host.Fail(kMonitorCapture, "cannot write the plot " + settings.plot);
    }
    int status = kMonitorDone;
    for (const std::string& report : cut) status = host.Fail(kMonitorCapture, reader.Name() + ": " + report);
    return status;
}

int Render(const MonitorSettings& settings, const hostcommon::Host& host) {
    const CaptureForm form = settings.hex ? CaptureForm::Hex : settings.raw ? CaptureForm::Raw : CaptureForm::Unknown;
    CaptureReader reader(settings.capture, form, settings.follow, [&host](const std::string& warning) {
        host.Tell("warning: " + warning);
    });
    Plugin loaded(settings.plugin.empty() ? Plugin::DefaultPath() : settings.plugin);

    CapturedBytes packet;
    const bool any = reader.Next(&packet);
    const bool pcapng = reader.Form() == CaptureForm::Pcapng;
    const bool sums = settings.summary || !settings.plot.empty();
    if (sums && !pcapng) {
        return host.Fail(kMonitorCapture, "--summary and --plot need a pcapng capture (directions and times); " +
                                              reader.Name() + " is " +
                                              (reader.Form() == CaptureForm::Hex ? "hex text" : "raw bytes"));
    }
    // Plain text of a pcapng capture needs nothing of the packets but their bytes.
    if (pcapng && settings.plain && !sums) reader.JoinPackets();
    Outputs outputs;
    if (!settings.summary) outputs.text = std::make_unique<TextRenderer>(loaded, TextOptions(settings, pcapng), stdout);
    if (sums) outputs.sums = std::make_unique<LinkSummary>(!settings.plot.empty());
    // Live input: what is rendered goes out before linkmon waits for more.
    TextRenderer* text = outputs.text.get();
    if (text && (settings.follow || settings.capture == "-")) reader.OnWait([text] { text->BeforeWait(); });

    Feed(reader, packet, any, outputs);
    return Conclude(settings, reader, outputs, host);
}

}  // namespace

int RenderCapture(const MonitorSettings& settings, const hostcommon::Host& host) {
    try {
        return Render(settings, host);
    } catch (const CaptureError& e) {
        std::fflush(stdout);
        return host.Fail(kMonitorCapture, e.what());
    } catch (const PluginError& e) {
        return host.Fail(kMonitorPlugin, e.what());
    }
}
