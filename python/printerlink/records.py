"""What Link.receive returns: one class per kind of record."""

from __future__ import annotations

from dataclasses import dataclass

#: Dropped.reason
RECEIVE_FAULT = 0
TOO_LONG = 0x100
ABANDONED = 0x101
DEVICE_ERROR = 0x102


@dataclass(frozen=True)
class Message:
    """A message from the printer; its data starts with its type's low byte."""

    type: int
    data: bytes


@dataclass(frozen=True)
class SendFailed:
    """A message of ours could not be sent: the id Link.send returned for it; nack when the
    printer refused it twice, else no ACK came after every try (or the device failed)."""

    id: int
    nack: bool = False


@dataclass(frozen=True)
class Dropped:
    """A message from the printer was dropped: reason is TOO_LONG, ABANDONED (no packet for the
    abandon time, or a SYN in the middle), DEVICE_ERROR, or RECEIVE_FAULT."""

    reason: int


@dataclass(frozen=True)
class Power:
    """The device's power state: 0 off, 1 on (other values as the device reported them)."""

    state: int


@dataclass(frozen=True)
class DeviceError:
    """A device call of the link failed with the system's error code."""

    error: int


@dataclass(frozen=True)
class PowerOnDone:
    """The printer acknowledged a power-on message (type 244)."""


Record = Message | SendFailed | Dropped | Power | DeviceError | PowerOnDone
