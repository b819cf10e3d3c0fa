// A minimal monitoring host: loads the FrameScribe plug-in, feeds it a capture of raw link
// bytes in chunks and prints each text it hands back.
//
//   monitor_example CAPTURE [PLUGIN]
//
// PLUGIN defaults to the installed plug-in. It reads raw link bytes only, as linkctl --capture
// FILE.raw writes them; a pcapng capture (linkctl's FILE.pcapng, the demo's) is refused, not
// rendered as the bytes of its blocks: linkmon reads both. Exit status: 0 done, 1 the capture
// cannot be read or is pcapng, 3 the plug-in does not load.

#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "translator/FrameScribe.h"

namespace {

// Pulls text until the translator has none. GetText leaves out untouched when it has no text,
// and may return false with the last text in out: clear it before each call.
void PrintTexts(CDataTranslator& translator) {
    std::vector<char> out(8192);
    for (;;) {
        out[0] = '\0';
        const bool more = translator.GetText(out.data(), int(out.size()));
        std::fputs(out.data(), stdout);
        if (!more) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: monitor_example CAPTURE [PLUGIN]\n");
        return 2;
    }
    const char* pluginPath = argc > 2 ? argv[2] : FRAMESCRIBE_PLUGIN;
    std::FILE* capture = std::fopen(argv[1], "rb");
    if (capture == nullptr) {
        std::fprintf(stderr, "monitor_example: cannot read %s\n", argv[1]);
        return 1;
    }
    // A pcapng file starts with its section header block, 0A 0D 0D 0A.
    unsigned char head[4] = {};
    const bool pcapng = std::fread(head, 1, 4, capture) == 4 && head[0] == 0x0A && head[1] == 0x0D &&
                        head[2] == 0x0D && head[3] == 0x0A;
    if (pcapng) {
        std::fprintf(stderr, "monitor_example: %s is a pcapng capture; this example reads raw link bytes only "
                             "(linkmon reads both)\n", argv[1]);
        std::fclose(capture);
        return 1;
    }
    std::rewind(capture);

    void* plugin = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
    auto create = plugin ? reinterpret_cast<PFN_CreateDataTranslatorObj>(dlsym(plugin, FRAMESCRIBE_CREATE_EXPORT)) : nullptr;
    auto destroy = plugin ? reinterpret_cast<PFN_DeleteDataTranslatorObj>(dlsym(plugin, FRAMESCRIBE_DELETE_EXPORT)) : nullptr;
    CDataTranslator* translator = (create && destroy) ? create() : nullptr;
    if (translator == nullptr) {
        std::fprintf(stderr, "monitor_example: cannot load the plug-in %s: %s\n", pluginPath,
                     plugin ? "no translator" : dlerror());
        if (plugin) dlclose(plugin);
        std::fclose(capture);
        return 3;
    }

    // Chunks of at most 255 bytes always fit behind an unfinished packet in the plug-in's buffer.
    BYTE chunk[64];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), capture)) > 0) {
        translator->PutData(chunk, int(n));
        PrintTexts(*translator);
    }
    const bool readFailed = std::ferror(capture) != 0;
    std::fclose(capture);

    destroy(translator);
    dlclose(plugin);
    return readFailed ? 1 : 0;
}
