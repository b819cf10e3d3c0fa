#pragma once
// The FrameScribe plug-in as linkmon loads it: the library, its two exports, and the
// translator they make.

#include <memory>
#include <stdexcept>
#include <string>

#include "translator/FrameScribe.h"

// A plug-in that does not load, lacks an export or makes no translator.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Plugin {
public:
    struct Deleter {
        PFN_DeleteDataTranslatorObj pfnDelete;
        void operator()(CDataTranslator* translator) const { pfnDelete(translator); }
    };
    using TranslatorPtr = std::unique_ptr<CDataTranslator, Deleter>;

    // Loads the library at path and checks that it makes a translator. Throws PluginError.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // A translator of its own for each stream. Throws PluginError. Each must be gone before
    // the plug-in is.
    TranslatorPtr NewTranslator();
    // The optional export that tells a text's length; null when the plug-in lacks it.
    PFN_GetTextLength TextLength() const { return m_pfnTextLength; }

    // The plug-in built beside this program.
    static std::string DefaultPath();

private:
    void* m_library;
    std::string m_path;
    PFN_CreateDataTranslatorObj m_pfnCreate;
    PFN_DeleteDataTranslatorObj m_pfnDelete;
    PFN_GetTextLength m_pfnTextLength;
};
