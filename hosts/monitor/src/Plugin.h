#pragma once
// The FrameScribe plug-in as linkmon loads it: the library, its two exports, and the
// translator they make.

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
    // Loads the library at path and creates a translator. Throws PluginError.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    CDataTranslator& Translator() { return *m_pTranslator; }

    // The plug-in built beside this program.
    static std::string DefaultPath();

private:
    void* m_library;
    PFN_DeleteDataTranslatorObj m_pfnDelete;
    CDataTranslator* m_pTranslator;
};
