#pragma once
// linkctl --trace: switches the link layer's tracing on for this run only, lines to standard
// error. On Linux through a settings file of linkctl's own, named by LINKLAYER_SETTINGS and
// removed again; on Windows through the registry, where the link layer reads it: the switches'
// values as they were (or their absence, and the keys linkctl had to create) come back when the
// object goes.

#include <string>
#include <vector>

namespace linkctl {

class TraceSwitches {
public:
    TraceSwitches() = default;
    TraceSwitches(const TraceSwitches&) = delete;
    TraceSwitches& operator=(const TraceSwitches&) = delete;
    ~TraceSwitches() { Restore(); }

    // False when tracing could not be switched on; what was changed is put back then.
    bool Enable();
    // Puts back what Enable changed (also done by the destructor); a second call does nothing.
    void Restore();

private:
#if defined(_WIN32)
    struct Saved {
        std::wstring key;
        bool createdKey = false;
        bool hadValue = false;
        unsigned long type = 0;
        std::vector<unsigned char> value;
    };
    bool SetSwitch(const wchar_t* key);
    std::vector<Saved> m_saved;
#else
    std::string m_settingsFile;
    std::string m_oldSettings;
    bool m_hadSettings = false;
    std::string m_oldTraceDir;
    bool m_hadTraceDir = false;
#endif
    bool m_enabled = false;
};

}  // namespace linkctl
