// termios2 on its own: <asm/termbits.h> declares a struct termios of its own, which <termios.h>
// declares too, so nothing else of the driver is included here.

#include "LineSpeed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace linkdriver::detail {

bool SetAnyLineSpeed(int fd, unsigned baud) {
    struct termios2 mode {};
    if (ioctl(fd, TCGETS2, &mode) != 0) return false;
    mode.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    mode.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    mode.c_ispeed = baud;
    mode.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &mode) == 0;
}

bool ReadLineSpeed(int fd, unsigned* baud) {
    struct termios2 mode {};
    if (ioctl(fd, TCGETS2, &mode) != 0) return false;
    *baud = mode.c_ospeed;
    return true;
}

}  // namespace linkdriver::detail
