/*
 * Judges whether a string may name a link and keeps the process-wide set of names that running
 * links hold. Checking and claiming are separate steps: a claim does not run the check, so the
 * check has to come first. Claims and releases fold ASCII case and go through one locked table.
 */
#include "thread/LinkNames.h"

#include <set>

#include "linklayer/LinkOptions.h"
#include "win32/Mutex.h"

namespace {

bool IsNameCharacter(WCHAR c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
           c == L'-' || c == L'.';
}

std::wstring Folded(const std::wstring& name) {
    std::wstring folded = name;
    for (WCHAR& c : folded) {
        if (c >= L'A' && c <= L'Z') c = static_cast<WCHAR>(c - L'A' + L'a');
    }
    return folded;
}

class NameTable {
public:
    bool Claim(const std::wstring& name) LL_EXCLUDES(m_lock) {
        ll::LockGuard guard(m_lock);
        // Lookup and insertion are one step under the lock, so of two threads claiming "Left" and
        // "LEFT" just one gets true.
        return m_names.insert(Folded(name)).second;
    }
    void Release(const std::wstring& name) LL_EXCLUDES(m_lock) {
        ll::LockGuard guard(m_lock);
        m_names.erase(Folded(name));
    }

private:
    ll::Mutex m_lock;
    std::set<std::wstring> m_names LL_GUARDED_BY(m_lock);
};

// Never destroyed: a link may end while static objects are torn down.
NameTable& Names() {
    static NameTable* table = new NameTable;
    return *table;
}

}  // namespace

const WCHAR* LinkNameProblem(const std::wstring& name) {
    if (name.empty()) return L"empty";
    if (name.size() > LINK_NAME_MAX) return L"longer than 32 characters";
    if (name[0] == L'.') return L"starts with '.'";
    if (name.find(L"..") != std::wstring::npos) return L"holds \"..\"";
    for (WCHAR c : name) {
        if (!IsNameCharacter(c)) return L"holds a character other than letters, digits, '_', '-' and '.'";
    }
    return nullptr;
}

bool ClaimLinkName(const std::wstring& name) { return Names().Claim(name); }

void ReleaseLinkName(const std::wstring& name) { Names().Release(name); }

std::wstring PrintableLinkName(const std::wstring& name) {
    std::wstring shown;
    for (WCHAR c : name) {
        // Tested before appending: with a limit of 32, a 33-character name is shown whole, a
        // longer one as its first 33 characters and "...".
        if (shown.size() > LINK_NAME_MAX) {
            shown += L"...";
            break;
        }
        shown += (c >= 0x20 && c < 0x7F) ? c : L'?';
    }
    return shown;
}
