"""The marker scheduler's thread: the short time slice it asks for, and what it leaves alone."""

from __future__ import annotations

import os
import platform
import re
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import REPO  # noqa: F401  (puts the tools on the path)
from tidewell_tools.live_markers import SHORT_SLICE_S, Pulse, Scheduler, request_short_slice

SCHED = Path("/proc/thread-self/sched")


def own_slice_ns() -> int | None:
    """The calling thread's time slice, as the kernel reports it (Linux 6.6 on)."""
    found = re.search(r"^se\.slice\s*:\s*(\d+)", SCHED.read_text() if SCHED.exists() else "", re.M)
    return int(found.group(1)) if found else None


def kernel() -> tuple[int, ...]:
    found = re.match(r"(\d+)\.(\d+)", platform.release()) if sys.platform.startswith("linux") else None
    return tuple(int(x) for x in found.groups()) if found else ()


@pytest.fixture(autouse=True)
def _takes_slices():
    # Linux takes a fair thread's own slice from 6.12 on, and reports it from 6.6 on.
    if kernel() < (6, 12) or own_slice_ns() is None:
        pytest.skip("this kernel takes no time slice from a thread")


class Outlet:
    def __init__(self):
        self.pushed = []

    def push_sample(self, sample, stamp):
        self.pushed.append((sample, stamp))

    def have_consumers(self):
        return True


def test_the_scheduler_pushes_its_markers_from_a_thread_with_the_short_slice():
    seen = []
    outlet = Outlet()
    scheduler = Scheduler(outlet, time.monotonic)
    scheduler.on_sent = lambda pulse: seen.append((pulse.status, own_slice_ns()))
    scheduler.start()
    now = time.monotonic()
    scheduler.submit(Pulse(0, "t", 0.0, now, now + 0.01, now, now))
    scheduler.close(1.0)
    assert outlet.pushed == [(["t"], pytest.approx(now + 0.01))]
    assert seen == [("sent", round(SHORT_SLICE_S * 1e9))]


@pytest.mark.parametrize("nice", [0, 3])
def test_the_short_slice_keeps_the_threads_niceness_and_no_other_thread_changes(nice):
    got = {}

    def thread():
        os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), os.getpriority(os.PRIO_PROCESS, 0) + nice)
        before = os.getpriority(os.PRIO_PROCESS, 0)
        got["granted"] = request_short_slice()
        got["nice"] = (before, os.getpriority(os.PRIO_PROCESS, 0))
        got["slice"] = own_slice_ns()

    main_slice = own_slice_ns()
    t = threading.Thread(target=thread)
    t.start()
    t.join()
    assert got["granted"]
    assert got["nice"][0] == got["nice"][1]
    assert got["slice"] == round(SHORT_SLICE_S * 1e9)
    assert own_slice_ns() == main_slice
