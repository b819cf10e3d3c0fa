/*
 * Opens a translator library, resolves its exports by name and hands out translators that the
 * library itself makes and deletes. On Windows a few small functions under the dl names wrap the
 * Win32 calls, so the rest of the code is written once for both platforms. The constructor does
 * all the checking, and a Plugin that exists has already made one translator. DefaultPath is
 * independent of that: it only works out a path from the place of the running program.
 */
#include "Plugin.h"

#include <climits>
#include <filesystem>
#include <vector>

#if defined(_WIN32)
#include "win32/Win32.h"

// The plug-in is a DLL, loaded and asked for its exports the Windows way.
namespace {
std::string LastErrorText() { return "error " + std::to_string(GetLastError()); }
void* dlopen(const char* path, int) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* dlsym(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void dlclose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
// Null sends the constructor to LastErrorText, which has the Win32 error number.
const char* dlerror() { return nullptr; }
const int RTLD_NOW = 0;
const int RTLD_LOCAL = 0;
}  // namespace
#else
#include <dlfcn.h>
#include <unistd.h>

namespace {
std::string LastErrorText() { return "unknown error"; }
}  // namespace
#endif

namespace {

void* Export(void* library, const char* name, const std::string& path) {
    // Clears an older error; whether the export exists is judged by the null pointer alone.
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
        throw PluginError("cannot load plug-in '" + path + "': " + (why != nullptr ? std::string(why) : LastErrorText()));
    }
    // A constructor that throws gets no destructor call, so the library has to be closed here.
    try {
        m_pfnCreate = reinterpret_cast<PFN_CreateDataTranslatorObj>(Export(m_library, FRAMESCRIBE_CREATE_EXPORT, path));
        m_pfnDelete = reinterpret_cast<PFN_DeleteDataTranslatorObj>(Export(m_library, FRAMESCRIBE_DELETE_EXPORT, path));
        // Asked for without Export, because a missing optional export must leave null and not
        // throw.
        m_pfnTextLength = reinterpret_cast<PFN_GetTextLength>(dlsym(m_library, FRAMESCRIBE_TEXT_LENGTH_EXPORT));
        // The trial translator is deleted at the end of this statement, while the library is still
        // loaded.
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
    // The deleter holds a copy of the function pointer, but the function itself lies in the
    // library, which is why no translator may outlive the Plugin.
    return TranslatorPtr(translator, Deleter{m_pfnDelete});
}

std::string Plugin::DefaultPath() {
#if defined(_WIN32)
    std::vector<char> self(MAX_PATH + 1);
    const long length = static_cast<long>(GetModuleFileNameA(nullptr, self.data(), MAX_PATH));
    const char* separators = "\\/";
#else
    std::vector<char> self(PATH_MAX + 1);
    const ssize_t length = readlink("/proc/self/exe", self.data(), PATH_MAX);
    const char* separators = "/";
#endif
    std::string folder = ".";
    // A failed call gives 0 on Windows and -1 from readlink, and the folder then stays ".". The
    // string is built from the length because readlink writes no terminating zero.
    if (length > 0) {
        const std::string exe(self.data(), static_cast<size_t>(length));
        const size_t slash = exe.find_last_of(separators);
        // "/opt/bin/linkmon" gives "/opt/bin". A program in the root gives an empty folder, which
        // still works since a "/" is added next.
        if (slash != std::string::npos) folder = exe.substr(0, slash);
    }
    const std::string beside = folder + "/" + LINKMON_PLUGIN_FILE;
#if defined(LINKMON_PLUGIN_FROM_BIN)
    // Installed, linkmon is in bin/ and the plug-in in the library folder.
    if (!std::filesystem::exists(beside)) return folder + "/" + LINKMON_PLUGIN_FROM_BIN + "/" + LINKMON_PLUGIN_FILE;
#endif
    return beside;
}
