#pragma once
// Line speeds beyond the named termios rates. Linux takes any rate through termios2 (BOTHER),
// whose header clashes with <termios.h>: LineSpeed.cpp includes only what it needs, and this
// header nothing of either.

namespace linkdriver::detail {

// The highest rate termios names (B4000000); a path asking more is refused before any open.
constexpr unsigned kHighestLineSpeed = 4000000;

// Sets the tty's input and output rate to baud, leaving its other settings; false (errno set)
// when the line refuses.
bool SetAnyLineSpeed(int fd, unsigned baud);
// The output rate the tty reports; false when it cannot say.
bool ReadLineSpeed(int fd, unsigned* baud);

}  // namespace linkdriver::detail
