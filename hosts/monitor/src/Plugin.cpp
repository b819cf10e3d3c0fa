#include "Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace {

void* Export(void* library, const char* name, const std::string& path) {
    dlerror();
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) throw PluginError("plug-in '" + path + "' lacks the export " + name);
    return symbol;
}

}  // namespace

Plugin::Plugin(const std::string& path)
    : m_library(nullptr), m_path(path), m_pfnCreate(nullptr), m_pfnDelete(nullptr), m_pfnTextLength(nullptr) {
    m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr) {
        const char* why = dlerror();
        throw PluginError("cannot load plug-in '" + path + "': " + (why != nullptr ? why : "unknown error"));
    }
    try {
        m_pfnCreate = reinterpret_cast<PFN_CreateDataTranslatorObj>(Export(m_library, FRAMESCRIBE_CREATE_EXPORT, path));
        m_pfnDelete = reinterpret_cast<PFN_DeleteDataTranslatorObj>(Export(m_library, FRAMESCRIBE_DELETE_EXPORT, path));
        m_pfnTextLength = reinterpret_cast<PFN_GetTextLength>(dlsym(m_library, FRAMESCRIBE_TEXT_LENGTH_EXPORT));
        NewTranslator();
    } catch (...) {
        dlclose(m_library);
        throw;
    }
}

Plugin::~Plugin() { dlclose(m_library); }

Plugin::TranslatorPtr Plugin::NewTranslator() {
    CDataTranslator* translator = m_pfnCreate();
    if (translator == nullptr) throw PluginError("plug-in '" + m_path + "' made no translator");
    return TranslatorPtr(translator, Deleter{m_pfnDelete});
}

std::string Plugin::DefaultPath() {
    std::vector<char> self(PATH_MAX + 1);
    const ssize_t length = readlink("/proc/self/exe", self.data(), PATH_MAX);
    std::string folder = ".";
    if (length > 0) {
        const std::string exe(self.data(), static_cast<size_t>(length));
        const size_t slash = exe.rfind('/');
        if (slash != std::string::npos) folder = exe.substr(0, slash);
    }
    const std::string beside = folder + "/" + LINKMON_PLUGIN_FILE;
#if defined(LINKMON_PLUGIN_FROM_BIN)
    // Installed, linkmon is in bin/ and the plug-in in the library folder.
    if (access(beside.c_str(), F_OK) != 0) return folder + "/" + LINKMON_PLUGIN_FROM_BIN + "/" + LINKMON_PLUGIN_FILE;
#endif
    return beside;
}
