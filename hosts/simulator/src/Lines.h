#pragma once
// The lines linksim serves: a pty it creates, a tty it is given, a TCP listener.

#include <string>

namespace linksim {

struct PtyLine {
    int master = -1;
    int slave = -1;  // kept open, so the master never reads an end while the PC reopens
    std::string slavePath;
};

// False with error in words.
bool OpenPty(PtyLine* line, std::string* error);
// The tty in raw mode at the speed given ("/dev/ttyUSB1" or "/dev/ttyUSB1@9600"); -1 with error.
int OpenTty(const std::string& where, std::string* error);
// "tcp:PORT" (loopback) or "tcp:HOST:PORT"; -1 with error. *bound is "HOST:PORT" as bound
// (port 0 asks the system for one).
int Listen(const std::string& where, std::string* bound, std::string* error);
// Replaces a symbolic link at path (never any other kind of file) by one to target.
bool PointLink(const std::string& path, const std::string& target, std::string* error);

}  // namespace linksim
