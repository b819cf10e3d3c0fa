#pragma once
// linksim --pty --link PATH: the name the PC opens, a symbolic link to the pty's slave. It is
// pointed anew when the line is made anew (a break), in one step, so that the PC never finds
// the name missing, and removed when linksim ends by any way but SIGKILL (SIGINT, SIGTERM,
// SIGHUP, the script's end, an error after it was made): an object whose destructor removes it.

#include <string>

namespace linksim {

class SlaveLink {
public:
    SlaveLink() = default;
    ~SlaveLink() { Remove(); }
    SlaveLink(const SlaveLink&) = delete;
    SlaveLink& operator=(const SlaveLink&) = delete;

    // Makes path (never any other kind of file than a symbolic link) point at target; false
    // with error in words.
    bool Point(const std::string& path, const std::string& target, std::string* error);
    // Removes the link, if it is still the one made here.
    void Remove();

private:
    std::string m_path;
    std::string m_target;
};

}  // namespace linksim
