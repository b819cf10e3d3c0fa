#!/usr/bin/env python3
"""The cost of a message round trip through the Python package against the same through the C++
interface: both on a simulated printer in their own process, rounds of N round trips each, the
two variants in random order in each round; prints each round's ratio and their median.

    scripts/roundtrip_cost.py [BUILD_DIR] [--rounds 15] [--trips 300]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

root = Path(__file__).resolve().parent.parent
parser = argparse.ArgumentParser()
parser.add_argument("build", nargs="?", default=str(root / "build" / "default"))
parser.add_argument("--rounds", type=int, default=15)
parser.add_argument("--trips", type=int, default=300)
arguments = parser.parse_args()
binaries = Path(arguments.build) / "bin"
library = next(binaries.glob("libPrinterLink.so*"), None) or binaries / "PrinterLink.dll"
os.environ.setdefault("PRINTERLINK_LIBRARY", str(library))
sys.path.insert(0, str(root / "python"))
import printerlink  # noqa: E402

HELLO = 0x3101
DATA = b"\x01hello"


def python_round(link: printerlink.Link, trips: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(trips):
        link.send(HELLO, DATA)
        while not isinstance(link.receive(5), printerlink.Message):
            pass
    return time.perf_counter_ns() - start


def cpp_round(helper: subprocess.Popen, trips: int) -> float:
    helper.stdin.write(f"{trips}\n")
    helper.stdin.flush()
    return float(helper.stdout.readline())


helper = subprocess.Popen([str(binaries / "printerlink_roundtrip_cpp")], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
ratios = []
with printerlink.Link.simulated() as link:
    python_round(link, 20)  # warm both up
    cpp_round(helper, 20)
    for number in range(arguments.rounds):
        variants = [("python", lambda: python_round(link, arguments.trips)),
                    ("cpp", lambda: cpp_round(helper, arguments.trips))]
        random.shuffle(variants)
        times = {name: run() for name, run in variants}
        ratios.append(times["python"] / times["cpp"])
        print(f"round {number + 1}: python {times['python'] / arguments.trips / 1000:.1f} us, "
              f"c++ {times['cpp'] / arguments.trips / 1000:.1f} us per round trip, ratio {ratios[-1]:.3f}")
helper.stdin.close()
helper.wait()
print(f"median ratio python / c++ over {arguments.rounds} rounds: {statistics.median(ratios):.3f}")
