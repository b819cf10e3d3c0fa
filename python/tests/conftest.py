"""Fixtures: a link on the embedded printer, and linksim on a pty (LINKSIM names its binary)."""

from __future__ import annotations

import os
import subprocess
import time
from typing import Callable, Iterator

import pytest

from printerlink import Link


@pytest.fixture
def sim() -> Iterator[Link]:
    with Link.simulated() as link:
        yield link


@pytest.fixture
def linksim() -> Iterator[Callable[..., str]]:
    """start(*arguments) starts linksim on a pty and returns the path of its line."""
    binary = os.environ.get("LINKSIM")
    if not binary:
        pytest.skip("LINKSIM names no linksim binary")
    started: list[subprocess.Popen] = []

    def start(*arguments: str) -> str:
        process = subprocess.Popen([binary, "--pty", *arguments],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(process)
        first = process.stdout.readline()  # the line it serves, once it serves it
        assert first.startswith("/dev/pts/"), f"linksim printed {first!r}: {process.stderr.read()}"
        return first.strip()  # the link takes paths of up to 63 characters: a temporary folder's may be longer

    yield start
    for process in started:
        process.terminate()
    for process in started:
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def payload(type: int, size: int) -> bytes:
    """size bytes of a message of type: its low byte, then a pattern of the size."""
    return bytes([type & 0xFF]) + bytes((i * 7 + size) & 0xFF for i in range(1, size))


def wait_for(link: Link, kind: type, timeout: float = 10.0):
    """The next record of kind; the others before it are skipped."""
    deadline = time.monotonic() + timeout
    while True:
        record = link.receive(max(0.0, deadline - time.monotonic()))
        if isinstance(record, kind):
            return record


def settled_stats(link: Link, sent: int, delivered: int, timeout: float = 10.0) -> dict[str, int]:
    """The link's counters once messages_sent and messages_delivered have reached their counts:
    each is written by its thread after what it counts is done, and a record can come first."""
    deadline = time.monotonic() + timeout
    while True:
        stats = link.stats()
        if stats["messages_sent"] >= sent and stats["messages_delivered"] >= delivered:
            return stats
        assert time.monotonic() < deadline, f"the counters stayed at {stats}"
        time.sleep(0.01)
