#pragma once
// The lines linksim serves: a pty it creates, a tty it is given, a TCP listener.

#include <string>

#include "UniqueFd.h"

namespace linksim {

struct PtyLine {
    hostcommon::UniqueFd master;
    hostcommon::UniqueFd slave;  // kept open, so the master never reads an end while the PC reopens
    std::string slavePath;
};

// False with error in words (and nothing left open).
bool OpenPty(PtyLine* line, std::string* error);
// The tty in raw mode at the speed given ("/dev/ttyUSB1" or "/dev/ttyUSB1@9600"); none with
// error.
hostcommon::UniqueFd OpenTty(const std::string& where, std::string* error);
// The host and port of "tcp:PORT" (the loopback's) or "tcp:HOST:PORT"; false with error.
bool ReadListenAddress(const std::string& where, std::string* host, std::string* port, std::string* error);
// "tcp:PORT" (loopback) or "tcp:HOST:PORT"; none with error. *bound is "HOST:PORT" as bound
// (port 0 asks the system for one).
hostcommon::UniqueFd Listen(const std::string& where, std::string* bound, std::string* error);

}  // namespace linksim
