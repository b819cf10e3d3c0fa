"""The printer link from Python: a Link to a printer, its records, and a reader of the link's
pcapng captures. Over the C library PrinterLink (ctypes only).

    from printerlink import Link, Message

    with Link("/dev/ttyUSB0@115200") as link:
        link.send(0x3101, b"\\x01hello")
        record = link.receive(timeout=5)

The library: $PRINTERLINK_LIBRARY names it (a build tree's), else the package loads the one
installed beside it by cmake --install.
"""

from .capture import CapturedMessage, Packet, assemble, read_capture, read_messages
from .errors import DeviceNotOpened, LinkBusy, LinkClosed, LinkError, LinkTimeout
from .link import POWER_OFF, POWER_ON, POWER_QUERY, Link
from .records import (ABANDONED, DEVICE_ERROR, RECEIVE_FAULT, TOO_LONG, DeviceError, Dropped, Message, Power,
                      PowerOnDone, Record, SendFailed)

__all__ = [
    "Link", "POWER_OFF", "POWER_ON", "POWER_QUERY",
    "Record", "Message", "SendFailed", "Dropped", "Power", "DeviceError", "PowerOnDone",
    "RECEIVE_FAULT", "TOO_LONG", "ABANDONED", "DEVICE_ERROR",
    "LinkError", "LinkTimeout", "LinkClosed", "LinkBusy", "DeviceNotOpened",
    "read_capture", "read_messages", "assemble", "Packet", "CapturedMessage",
]
