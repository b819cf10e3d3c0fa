"""The C library under the package: found, loaded once, its calls declared for ctypes."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

#: Names the library file to load (a build tree's, say); without it the package loads the
#: library installed beside it by ``cmake --install``.
LIBRARY_VARIABLE = "PRINTERLINK_LIBRARY"

MESSAGE_MAX = 1020
INFINITE = 0xFFFFFFFF
FROM_SETTINGS = 0xFFFFFFFF
PRIORITY_FROM_SETTINGS = 0x7FFFFFFF


class Options(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32),
        ("name", ctypes.c_char_p),
        ("receive_abandon_ms", ctypes.c_uint32),
        ("trace", ctypes.c_uint32),
        ("trace_level", ctypes.c_uint32),
        ("trace_file", ctypes.c_char_p),
        ("capture_file", ctypes.c_char_p),
        ("priority", ctypes.c_int32),
    ]


class Record(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("type", ctypes.c_uint32),
        ("id", ctypes.c_uint32),
        ("reason", ctypes.c_uint32),
        ("power", ctypes.c_uint32),
        ("error", ctypes.c_uint32),
        ("size", ctypes.c_uint32),
        ("data", ctypes.c_ubyte * MESSAGE_MAX),
    ]


#: The link's counters, in the order of pl_statistics.
STATISTICS_FIELDS = (
    "packets_sent", "resends", "ack_timeouts", "collisions", "messages_sent", "send_failures",
    "acks_received", "acks_unexpected", "acks_other_sequence", "syns_received",
    "data_packets_received", "repeats_dropped", "length_errors", "checksum_mismatches",
    "device_errors", "messages_delivered", "messages_abandoned", "notifications",
)


class Statistics(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in STATISTICS_FIELDS]


def _installed_library() -> Path | None:
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        return None
    return (Path(__file__).resolve().parent / _installed.LIBRARY).resolve()


def library_path() -> str:
    """The library file the package loads: $PRINTERLINK_LIBRARY, or the installed one."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return named
    installed = _installed_library()
    if installed is not None:
        return str(installed)
    raise OSError(
        f"printerlink: no library: set {LIBRARY_VARIABLE} to the PrinterLink library of a build "
        "tree, or use the package installed with it by cmake --install")


_lib: ctypes.CDLL | None = None


def lib() -> ctypes.CDLL:
    """The loaded library, its calls declared."""
    global _lib
    if _lib is not None:
        return _lib
    loaded = ctypes.CDLL(library_path())
    handle = ctypes.c_void_p
    status = ctypes.c_int
    declarations = {
        "pl_status_text": (ctypes.c_char_p, [status]),
        "pl_last_error": (ctypes.c_char_p, []),
        "pl_options_init": (status, [ctypes.POINTER(Options)]),
        "pl_open": (status, [ctypes.c_char_p, ctypes.POINTER(Options), ctypes.POINTER(handle)]),
        "pl_open_simulated": (status, [ctypes.POINTER(Options), ctypes.POINTER(handle)]),
        "pl_close": (status, [handle]),
        "pl_send": (status, [handle, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int,
                             ctypes.POINTER(ctypes.c_uint32)]),
        "pl_receive": (status, [handle, ctypes.c_uint32, ctypes.POINTER(Record)]),
        "pl_power": (status, [handle, ctypes.c_int]),
        "pl_statistics_get": (status, [handle, ctypes.POINTER(Statistics), ctypes.c_size_t]),
        "pl_printer_send": (status, [handle, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]),
        "pl_printer_hint": (status, [handle]),
        "pl_printer_fault": (status, [handle, ctypes.c_char_p, ctypes.c_uint]),
        "pl_printer_clear": (status, [handle]),
        "pl_printer_capture": (status, [handle, ctypes.c_char_p]),
    }
    for name, (result, arguments) in declarations.items():
        function = getattr(loaded, name)
        function.restype = result
        function.argtypes = arguments
    _lib = loaded
    return loaded
