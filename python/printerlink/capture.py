"""The link's pcapng captures: packets with their direction and time, and the messages in them,
assembled as the link's receive side assembles them."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import BinaryIO, Iterable, Iterator

PC_TO_PRINTER = "pc->printer"
PRINTER_TO_PC = "printer->pc"

_SECTION_HEADER = 0x0A0D0D0A
_INTERFACE = 0x00000001
_ENHANCED_PACKET = 0x00000006
_BYTE_ORDER = 0x1A2B3C4D
_MESSAGE_MAX = 1020
_STX_M = 0xE0
_STX = 0xF0


@dataclass(frozen=True)
class Packet:
    """One block of a capture: direction (PC_TO_PRINTER or PRINTER_TO_PC, None when the capture
    does not say), time in nanoseconds since 1970, the bytes (empty for a packet that never
    crossed), its original length and the capture's comment."""

    direction: str | None
    time_ns: int
    data: bytes
    original_length: int
    comment: str | None = None


@dataclass(frozen=True)
class CapturedMessage:
    """A message as its receiver assembled it: direction, time of its last packet, type, data."""

    direction: str | None
    time_ns: int
    type: int
    data: bytes


class CaptureError(ValueError):
    """The file is no pcapng capture, or is cut short."""


def _options(body: bytes, endian: str) -> Iterator[tuple[int, bytes]]:
    at = 0
    while at + 4 <= len(body):
        code, length = struct.unpack_from(endian + "HH", body, at)
        if code == 0:
            return
        yield code, body[at + 4: at + 4 + length]
        at += 4 + (length + 3) // 4 * 4


def _blocks(stream: BinaryIO) -> Iterator[tuple[int, bytes, str]]:
    endian = "<"
    while True:
        head = stream.read(8)
        if not head:
            return
        if len(head) < 8:
            raise CaptureError("a block cut short")
        block_type = struct.unpack("<I", head[:4])[0]
        if block_type == _SECTION_HEADER:
            magic = stream.read(4)
            if len(magic) < 4:
                raise CaptureError("a section header cut short")
            endian = "<" if struct.unpack("<I", magic)[0] == _BYTE_ORDER else ">"
            if struct.unpack(endian + "I", magic)[0] != _BYTE_ORDER:
                raise CaptureError("no pcapng byte-order magic")
            length = struct.unpack(endian + "I", head[4:])[0]
            rest = stream.read(length - 12)
            body = magic + rest[:-4]
        else:
            block_type, length = struct.unpack(endian + "II", head)
            if length < 12:
                raise CaptureError(f"a block of {length} bytes")
            rest = stream.read(length - 8)
            if len(rest) < length - 8:
                raise CaptureError("a block cut short")
            body = rest[:-4]
        yield block_type, body, endian


def read_capture(path: str | os.PathLike[str]) -> Iterator[Packet]:
    """The packets of a pcapng capture, in the order they crossed."""
    resolutions: list[int] = []  # per interface: time units per second
    with open(path, "rb") as stream:
        first = stream.read(4)
        if len(first) < 4 or struct.unpack("<I", first)[0] != _SECTION_HEADER:
            raise CaptureError(f"{os.fspath(path)}: not a pcapng capture")
        stream.seek(0)
        for block_type, body, endian in _blocks(stream):
            if block_type == _SECTION_HEADER:
                resolutions = []
            elif block_type == _INTERFACE:
                resolution = 1_000_000
                for code, value in _options(body[8:], endian):
                    if code == 9 and value:  # if_tsresol
                        exponent = value[0]
                        resolution = 2 ** (exponent & 0x7F) if exponent & 0x80 else 10 ** exponent
                resolutions.append(resolution)
            elif block_type == _ENHANCED_PACKET:
                interface, high, low, captured, original = struct.unpack_from(endian + "IIIII", body)
                data = body[20: 20 + captured]
                direction = None
                comment = None
                for code, value in _options(body[20 + (captured + 3) // 4 * 4:], endian):
                    if code == 2 and len(value) >= 4:  # epb_flags: bits 0-1 the direction
                        inbound_outbound = struct.unpack(endian + "I", value[:4])[0] & 3
                        direction = {1: PRINTER_TO_PC, 2: PC_TO_PRINTER}.get(inbound_outbound)
                    elif code == 1:
                        comment = value.decode("utf-8", errors="replace")
                units = resolutions[interface] if interface < len(resolutions) else 1_000_000
                ticks = high << 32 | low
                yield Packet(direction, ticks * 1_000_000_000 // units, data, original, comment)


class _Receiver:
    """One direction's receive side: sequence bit, the message in hand."""

    def __init__(self, type_in_every_packet: bool) -> None:
        # The PC's send side puts the type byte in every packet of a message; the printer only in
        # the first.
        self.type_in_every_packet = type_in_every_packet
        self.sequence: int | None = None
        self.in_message = False
        self.discarding = False
        self.type = 0
        self.data = bytearray()

    def take(self, packet: Packet) -> CapturedMessage | None:
        raw = packet.data
        if not raw:
            return None
        first = raw[0]
        if first & 0x7F == 0x06:  # an ACK
            return None
        if first == 0x16:  # a SYN: the far end starts over, a half message is given up
            self.in_message = self.discarding = False
            self.sequence = None
            return None
        long_form = first & 0xF0 == 0xE0 or first == _STX
        if long_form:
            length, most, overhead, offset = (raw[1] if len(raw) > 1 else 0), 255, 3, 2
        else:
            length, most, overhead, offset = first & 0x0F, 15, 2, 1
        if length == 0 or length > most or length != len(raw) - overhead:
            return None  # fails the length check: dropped
        bit = raw[-1] & 0x80
        if bit == self.sequence:
            return None  # repeats the last packet accepted
        self.sequence = bit
        if self.discarding:
            if first != _STX_M:
                self.discarding = False
            return None
        # The type is the first payload byte and the next (for a one-byte payload, the checksum).
        packet_type = raw[offset] << 8 | raw[offset + 1]
        if not self.in_message:
            self.type = packet_type
            self.data = bytearray()
            payload = raw[offset + 1: offset + length]
        else:
            payload = raw[offset + (1 if self.type_in_every_packet else 0): offset + length]
        if len(self.data) + len(payload) > _MESSAGE_MAX:
            self.in_message = False
            self.discarding = first == _STX_M
            return None  # too long: dropped whole
        self.data += payload
        if first == _STX_M:
            self.in_message = True
            return None
        self.in_message = False
        return CapturedMessage(packet.direction, packet.time_ns, self.type, bytes(self.data))


def assemble(packets: Iterable[Packet]) -> Iterator[CapturedMessage]:
    """The messages in packets, each direction assembled on its own as the link's receive side
    assembles (the PC's packets each with the type byte, the printer's only the first): repeats and packets that fail the length check dropped, a SYN restarts the
    sequence and gives a half message up, a message above 1020 bytes dropped. (A message left
    unfinished for the abandon time is not given up here: a capture has no receive time-outs.)"""
    receivers: dict[str | None, _Receiver] = {}
    for packet in packets:
        receiver = receivers.get(packet.direction)
        if receiver is None:
            receiver = receivers[packet.direction] = _Receiver(packet.direction == PC_TO_PRINTER)
        message = receiver.take(packet)
        if message is not None:
            yield message


def read_messages(path: str | os.PathLike[str]) -> Iterator[CapturedMessage]:
    """The messages of a pcapng capture, both directions, in the order they were complete."""
    return assemble(read_capture(path))
