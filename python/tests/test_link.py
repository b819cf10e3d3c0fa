"""The package against the embedded printer and against linksim over a pty."""

from __future__ import annotations

import threading
from pathlib import Path

import pytest

import printerlink as pl
from conftest import payload, settled_stats, wait_for

HELLO = 0x3101
PRINTER = 0x4202
SIZES = range(1, pl._library.MESSAGE_MAX + 1)


def echo(link: pl.Link, size: int) -> None:
    data = payload(HELLO, size)
    assert link.send(HELLO, data) > 0
    assert wait_for(link, pl.Message) == pl.Message(HELLO, data)


def test_every_size_each_way_embedded(sim: pl.Link) -> None:
    for size in SIZES:
        echo(sim, size)
        data = payload(PRINTER, size)
        sim.printer_send(PRINTER, data)
        assert wait_for(sim, pl.Message) == pl.Message(PRINTER, data)
    stats = settled_stats(sim, len(SIZES), 2 * len(SIZES))
    assert stats["messages_sent"] == len(SIZES)
    assert stats["messages_delivered"] == 2 * len(SIZES)
    assert stats["send_failures"] == 0 and stats["messages_abandoned"] == 0


def test_every_size_each_way_over_a_pty(linksim) -> None:
    # linksim echoes: each message goes to the printer and comes back.
    with pl.Link(linksim()) as link:
        for size in SIZES:
            echo(link, size)
        stats = settled_stats(link, len(SIZES), len(SIZES))
    assert stats["messages_sent"] == len(SIZES) and stats["messages_delivered"] == len(SIZES)
    assert stats["packets_sent"] >= len(SIZES) and stats["acks_received"] >= len(SIZES)


def test_send_failure_carries_the_id(sim: pl.Link) -> None:
    sim.printer_fault("lost-ack", None)
    first = sim.send(HELLO, b"\x01\x02")
    assert wait_for(sim, pl.SendFailed) == pl.SendFailed(first)
    sim.printer_clear()
    second = sim.send(HELLO, b"\x01\x03")
    assert second != first
    assert wait_for(sim, pl.Message) == pl.Message(HELLO, b"\x01\x03")
    assert settled_stats(sim, 1, 1)["send_failures"] == 1


def test_send_failure_over_a_pty(linksim) -> None:
    with pl.Link(linksim("--fault", "lost-ack=100")) as link:
        sent = link.send(HELLO, b"\x01\x02")
        assert wait_for(link, pl.SendFailed, timeout=20) == pl.SendFailed(sent)


@pytest.mark.parametrize("where", ["embedded", "pty"])
def test_a_message_cut_short_is_dropped(where: str, linksim) -> None:
    data = payload(HELLO, 600)
    if where == "embedded":
        link = pl.Link.simulated()
        link.printer_fault("stop-mid-message")
        link.printer_send(HELLO, data)
    else:
        link = pl.Link(linksim("--fault", "stop-mid-message=1"))
        link.send(HELLO, data)  # its echo stops after the first packet
    with link:
        assert wait_for(link, pl.Dropped, timeout=20) == pl.Dropped(pl.ABANDONED)
        echo(link, 600)  # the next comes whole
        assert settled_stats(link, 1, 1)["messages_abandoned"] == 1


def test_power_and_device_errors(sim: pl.Link) -> None:
    sim.power(pl.POWER_ON)
    assert wait_for(sim, pl.Power) == pl.Power(1)
    sim.power(pl.POWER_OFF)
    sim.power(pl.POWER_QUERY)
    assert wait_for(sim, pl.Power) == pl.Power(0)
    sim.printer_fault("receive-error")
    assert wait_for(sim, pl.DeviceError).error != 0
    sim.printer_hint()
    assert wait_for(sim, pl.Message).type == 0x7128
    assert wait_for(sim, pl.Message).type == 0x7129  # the link's answer, echoed


def test_capture_read_back_embedded(sim: pl.Link, tmp_path: Path) -> None:
    capture = tmp_path / "link.pcapng"
    sim.printer_capture(capture)
    sizes = [1, 15, 16, 254, 255, 600, 1020]
    for size in sizes:
        echo(sim, size)
    sim.printer_send(PRINTER, payload(PRINTER, 300))
    wait_for(sim, pl.Message)
    sim.printer_capture(None)

    packets = list(pl.read_capture(capture))
    assert {p.direction for p in packets} == {pl.capture.PC_TO_PRINTER, pl.capture.PRINTER_TO_PC}
    assert all(a.time_ns <= b.time_ns for a, b in zip(packets, packets[1:]))
    assert any(p.data in (b"\x06", b"\x86") for p in packets)
    messages = list(pl.read_messages(capture))
    sent = [(m.type, m.data) for m in messages if m.direction == pl.capture.PC_TO_PRINTER]
    received = [(m.type, m.data) for m in messages if m.direction == pl.capture.PRINTER_TO_PC]
    assert sent == [(HELLO, payload(HELLO, size)) for size in sizes]
    assert received == sent + [(PRINTER, payload(PRINTER, 300))]


def test_capture_read_back_over_a_pty(linksim, tmp_path: Path) -> None:
    capture = tmp_path / "line.pcapng"
    with pl.Link(linksim("--capture", str(capture))) as link:
        for size in (3, 255, 1020):
            echo(link, size)
    messages = [(m.direction, m.type, len(m.data)) for m in pl.read_messages(capture)]
    for size in (3, 255, 1020):
        assert (pl.capture.PC_TO_PRINTER, HELLO, size) in messages
        assert (pl.capture.PRINTER_TO_PC, HELLO, size) in messages


def test_named_links_and_the_links_own_capture(tmp_path: Path) -> None:
    capture = tmp_path / "front.pcapng"
    with pl.Link.simulated(name="front", capture_file=str(capture)) as front:
        with pytest.raises(pl.LinkError) as taken:
            pl.Link.simulated(name="front")
        assert taken.value.status == pl.errors.E_NAME_IN_USE
        echo(front, 600)
    with pytest.raises(pl.LinkError) as refused:
        pl.Link.simulated(name="../front")
    assert refused.value.status == pl.errors.E_OPTIONS
    # The name is free again, and the capture holds what crossed the link, both ways.
    with pl.Link.simulated(name="front") as again:
        echo(again, 1)
    messages = [(m.direction, m.type, m.data) for m in pl.read_messages(capture)]
    assert (pl.capture.PC_TO_PRINTER, HELLO, payload(HELLO, 600)) in messages
    assert (pl.capture.PRINTER_TO_PC, HELLO, payload(HELLO, 600)) in messages


def test_assembly_drops_repeats_and_restarts_on_syn() -> None:
    def packet(header: int, body: bytes, bit: int) -> pl.Packet:
        raw = bytes([header, len(body)]) + body
        return pl.Packet("in", 0, raw + bytes([(sum(raw) & 0x7F) | bit]), len(raw) + 1)

    first = packet(0xE0, b"\x31\x01\xaa", 0x00)
    last = packet(0xF0, b"\xbb", 0x80)
    syn = pl.Packet("in", 0, b"\x16\x00\x00", 3)
    cases = [
        ([first, last], [(0x3101, b"\x01\xaa\xbb")]),
        ([first, first, last, last], [(0x3101, b"\x01\xaa\xbb")]),  # repeats dropped
        ([first, syn, packet(0xF0, b"\x42\x02", 0x00)], [(0x4202, b"\x02")]),  # half message given up
        ([pl.Packet("in", 0, b"", 5), pl.Packet("in", 0, b"\xf0\x05\x00", 3)], []),  # no bytes, bad length
    ]
    for packets, expected in cases:
        assert [(m.type, m.data) for m in pl.assemble(packets)] == expected


def test_bad_input_is_refused(sim: pl.Link, tmp_path: Path) -> None:
    for wrong in ("text", [1, 2], 5, None):
        with pytest.raises(TypeError):
            sim.send(HELLO, wrong)  # type: ignore[arg-type]
        with pytest.raises(TypeError):
            sim.printer_send(HELLO, wrong)  # type: ignore[arg-type]
    for size in (0, 1021):
        with pytest.raises(pl.LinkError, match="1 to 1020 bytes") as refused:
            sim.send(HELLO, bytes(size))
        assert refused.value.status == pl.errors.E_SIZE
    with pytest.raises(pl.LinkError, match="priority"):
        sim.send(HELLO, b"\x01", priority=3)
    with pytest.raises(pl.LinkError, match="no such fault"):
        sim.printer_fault("no-such-fault")
    with pytest.raises(pl.LinkTimeout):
        sim.receive(0)
    with pytest.raises(pl.DeviceNotOpened, match="not a link device"):
        pl.Link("/dev/null")
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(pl.DeviceNotOpened):
        pl.Link(tmp_path / "file")
    sim.close()
    sim.close()  # twice: nothing
    with pytest.raises(pl.LinkClosed):
        sim.send(HELLO, b"\x01")


def test_one_taker_at_a_time_and_close_wakes_it() -> None:
    link = pl.Link.simulated()
    outcome: list[object] = []
    taker = threading.Thread(target=lambda: outcome.append(_receive_or_error(link)))
    taker.start()
    # Until the taker is in: our own receive times out at once before, and is refused after.
    while True:
        try:
            link.receive(0)
        except pl.LinkBusy:
            break
        except pl.LinkTimeout:
            continue
    link.close()
    taker.join()
    assert isinstance(outcome[0], pl.LinkClosed)


def _receive_or_error(link: pl.Link) -> object:
    while True:
        try:
            return link.receive(None)
        except pl.LinkBusy:
            continue  # the test's own probe held the link for a moment
        except pl.LinkError as error:
            return error
