"""The C interface's statuses as exceptions."""

from __future__ import annotations

OK = 0
E_ARGUMENT, E_HANDLE, E_SIZE, E_OPTIONS, E_NAME_IN_USE, E_DEVICE, E_START, E_TIMEOUT = range(1, 9)
E_BUSY, E_CLOSED, E_NOT_SIMULATED, E_FAULT_KIND, E_CAPTURE, E_NO_MEMORY, E_INTERNAL = range(9, 16)


class LinkError(Exception):
    """A call of the link failed: ``status`` is the C interface's code, the text says why."""

    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status


class LinkTimeout(LinkError, TimeoutError):
    """No record came within the time-out."""


class LinkClosed(LinkError):
    """The link is closed (or was closed while the call waited)."""


class LinkBusy(LinkError):
    """Another thread is taking this link's records: a link has one taker at a time."""


class DeviceNotOpened(LinkError, OSError):
    """The device does not open: no such path, not a link device, in use."""


_CLASSES = {E_TIMEOUT: LinkTimeout, E_CLOSED: LinkClosed, E_HANDLE: LinkClosed, E_BUSY: LinkBusy,
            E_DEVICE: DeviceNotOpened}


def check(status: int) -> None:
    """Raises the exception of a status other than OK, with the status's and the call's text."""
    if status == OK:
        return
    from ._library import lib

    text = lib().pl_status_text(status).decode()
    detail = lib().pl_last_error().decode(errors="replace")
    raise _CLASSES.get(status, LinkError)(status, f"{text}: {detail}" if detail else text)
