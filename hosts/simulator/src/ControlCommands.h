#pragma once
// The answers of linksim's control socket (see Control.h for the lines): each command works on
// the printer and the relay that serve the line when it comes.

#include <string>

#include "Session.h"

namespace linksim {

class ControlCommands {
public:
    // breakable: the line can be made anew (a pty, TCP), so that "break" may break it.
    ControlCommands(Session& session, bool breakable) : m_session(session), m_breakable(breakable) {}

    // The answer to one line, "" for none (a script line, a "break now", a blank line).
    std::string Answer(const std::string& line) const;

private:
    Session& m_session;
    bool m_breakable;
};

}  // namespace linksim
