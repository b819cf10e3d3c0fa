"""Link: one link to a printer, through the C interface."""

from __future__ import annotations

import ctypes
import os
from typing import Any

from . import records
from ._library import (FROM_SETTINGS, INFINITE, PRIORITY_FROM_SETTINGS, STATISTICS_FIELDS, Options,
                       Record, Statistics, lib)
from .errors import LinkClosed, check

POWER_OFF, POWER_ON, POWER_QUERY = 0, 1, 2
_BYTES = (bytes, bytearray, memoryview)


def _text(value: str | os.PathLike[str] | None, what: str) -> bytes | None:
    if value is None:
        return None
    value = os.fspath(value)
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    return value.encode()


def _data(data: Any) -> bytes:
    if not isinstance(data, _BYTES):
        raise TypeError(f"data must be bytes, bytearray or memoryview, not {type(data).__name__}")
    return bytes(data)


def _options(name: str | None, receive_abandon_ms: int | None, trace: bool | None, trace_level: int | None,
             trace_file: str | None, capture_file: str | None, priority: int | None) -> tuple[Options, list]:
    options = Options()
    check(lib().pl_options_init(ctypes.byref(options)))
    keep = [_text(name, "name"), _text(trace_file, "trace_file"), _text(capture_file, "capture_file")]
    options.name, options.trace_file, options.capture_file = keep
    if receive_abandon_ms is not None:
        options.receive_abandon_ms = receive_abandon_ms
    if trace is not None:
        options.trace = 1 if trace else 0
    if trace_level is not None:
        options.trace_level = trace_level
    if priority is not None:
        options.priority = priority
    assert FROM_SETTINGS and PRIORITY_FROM_SETTINGS  # the defaults pl_options_init wrote
    return options, keep


def _record(raw: Record) -> records.Record:
    kind = raw.kind
    if kind == 1:
        return records.Message(raw.type, bytes(raw.data[: raw.size]))
    if kind == 2:
        return records.SendFailed(raw.id, nack=raw.reason == 1)
    if kind == 3:
        return records.Dropped(raw.reason)
    if kind == 4:
        return records.Power(raw.power)
    if kind == 5:
        return records.DeviceError(raw.error)
    if kind == 6:
        return records.PowerOnDone()
    raise AssertionError(f"a record of kind {kind}")


class Link:
    """A link to a printer on a device path: ``Link("/dev/ttyUSB0@115200")``, a pty, ``tcp:HOST:PORT``.

    Opening waits until the device has answered; a device that does not open raises
    DeviceNotOpened. Use it as a context manager, or call close(). The keyword options are the
    link's own (None: from the settings). send, stats and the printer calls may come from any
    thread; receive from one thread at a time (another raises LinkBusy).
    """

    def __init__(self, device: str | os.PathLike[str], *, name: str | None = None,
                 receive_abandon_ms: int | None = None, trace: bool | None = None,
                 trace_level: int | None = None, trace_file: str | None = None,
                 capture_file: str | None = None, priority: int | None = None,
                 _simulated: bool = False) -> None:
        self._handle = ctypes.c_void_p()
        options, _keep = _options(name, receive_abandon_ms, trace, trace_level, trace_file, capture_file, priority)
        if _simulated:
            check(lib().pl_open_simulated(ctypes.byref(options), ctypes.byref(self._handle)))
        else:
            path = _text(device, "device")
            check(lib().pl_open(path, ctypes.byref(options), ctypes.byref(self._handle)))
        self.simulated = _simulated

    @classmethod
    def simulated(cls, **options: Any) -> "Link":
        """A link on a simulated printer started in this process for the link's life: it echoes
        every message, and the printer_* calls drive it."""
        return cls("", _simulated=True, **options)

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) and self._handle.value:
            lib().pl_close(self._handle)

    @property
    def closed(self) -> bool:
        return not self._handle.value

    def close(self) -> None:
        """Stops the link and waits for its threads; closing twice does nothing."""
        if self._handle.value:
            handle, self._handle = self._handle, ctypes.c_void_p()
            check(lib().pl_close(handle))

    def _live(self) -> ctypes.c_void_p:
        if not self._handle.value:
            raise LinkClosed(2, "the link is closed")
        return self._handle

    def send(self, type: int, data: bytes, priority: int = 1) -> int:
        """Posts a message (1..1020 bytes, starting with the type's low byte) and returns its id,
        which a SendFailed record of it carries. Priority 0..2, 2 first."""
        payload = _data(data)
        message_id = ctypes.c_uint32()
        check(lib().pl_send(self._live(), type, payload, len(payload), priority, ctypes.byref(message_id)))
        return message_id.value

    def receive(self, timeout: float | None = None) -> records.Record:
        """The next record, waiting at most timeout seconds (0: only what is there; None: until one
        comes or the link is closed). Raises LinkTimeout when none came."""
        if timeout is None:
            milliseconds = INFINITE
        elif timeout < 0:
            raise ValueError("timeout must be 0 or more, or None")
        else:
            milliseconds = min(int(timeout * 1000), INFINITE - 1)
        raw = Record()
        check(lib().pl_receive(self._live(), milliseconds, ctypes.byref(raw)))
        return _record(raw)

    def power(self, command: int) -> None:
        """POWER_OFF, POWER_ON or POWER_QUERY; ON and QUERY are answered with a Power record."""
        check(lib().pl_power(self._live(), command))

    def stats(self) -> dict[str, int]:
        """The link's counters since it opened, by name."""
        statistics = Statistics()
        check(lib().pl_statistics_get(self._live(), ctypes.byref(statistics), ctypes.sizeof(statistics)))
        return {name: getattr(statistics, name) for name in STATISTICS_FIELDS}

    # The simulated printer of a Link.simulated() link.
    def printer_send(self, type: int, data: bytes) -> None:
        """The printer sends a message (data as send takes it)."""
        payload = _data(data)
        check(lib().pl_printer_send(self._live(), type, payload, len(payload)))

    def printer_hint(self) -> None:
        """The printer sends the reply hint (0x7128); the link answers it with 0x7129."""
        check(lib().pl_printer_hint(self._live()))

    def printer_fault(self, kind: str, count: int | None = 1) -> None:
        """A fault ("lost-ack", "stop-mid-message", "receive-error", ...) for the next count
        events; None: every one until printer_clear."""
        if count is not None and count < 1:
            raise ValueError("count must be 1 or more, or None")
        check(lib().pl_printer_fault(self._live(), _text(kind, "kind"), 0 if count is None else count))

    def printer_clear(self) -> None:
        """Drops every fault."""
        check(lib().pl_printer_clear(self._live()))

    def printer_capture(self, path: str | os.PathLike[str] | None) -> None:
        """Captures every packet crossing the printer to path (pcapng for .pcapng); None stops."""
        check(lib().pl_printer_capture(self._live(), _text(path, "path")))
