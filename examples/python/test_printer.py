"""A printer test in pytest style: drives a printer over the link and checks its answers.

    PRINTER=/dev/ttyUSB0@115200 python3 -m pytest examples/python

Without PRINTER it runs against a simulated printer in the test's own process. The printer at
the far end echoes every message (as linksim and the simulated printer do)."""

import os

import pytest

import printerlink

HELLO = 0x3101


@pytest.fixture
def link():
    device = os.environ.get("PRINTER")
    with (printerlink.Link(device) if device else printerlink.Link.simulated()) as opened:
        yield opened


def answer(link, timeout=5.0):
    """The printer's next message, skipping the link's power reports."""
    while True:
        record = link.receive(timeout)
        if not isinstance(record, printerlink.Power):
            return record


@pytest.mark.parametrize("size", [1, 6, 255, 1020])
def test_the_printer_echoes(link, size):
    data = bytes([HELLO & 0xFF]) + bytes(i & 0xFF for i in range(1, size))  # the type's low byte first
    link.send(HELLO, data)
    assert answer(link) == printerlink.Message(HELLO, data)


def test_the_link_counts_what_it_sent(link):
    link.send(HELLO, b"\x01hello")
    answer(link)
    # The send side counts a message once its last ACK is in: the echo may come first.
    link.power(printerlink.POWER_QUERY)  # answered once the message before it is done
    while not isinstance(link.receive(5.0), printerlink.Power):
        pass
    stats = link.stats()
    assert stats["messages_sent"] == 1 and stats["send_failures"] == 0
