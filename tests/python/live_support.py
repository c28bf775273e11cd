"""What the tests over Lab Streaming Layer share: starting the tools, a stimulus program that
listens for markers, and a played stream that is stopped as a user stops it.

Imported only by modules that checked network_isolation_problem() first.
"""

from __future__ import annotations

import contextlib
import signal
import subprocess
import sys
import threading
import time

import pylsl

from conftest import tool_env


def tool(name: str, *argv) -> list[str]:
    return [sys.executable, "-m", f"tidewell_tools.{name}", *[str(a) for a in argv]]


def start(cmd: list[str]) -> subprocess.Popen:
    return subprocess.Popen(
        cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=tool_env(), stdin=subprocess.DEVNULL
    )


class MarkerListener(threading.Thread):
    """A stimulus program: receives the marker stream and notes when each marker arrived."""

    def __init__(self, name: str):
        super().__init__(daemon=True)
        self.stream_name, self.markers, self.stop = name, [], threading.Event()

    def run(self):
        found = []
        while not found and not self.stop.is_set():
            found = pylsl.resolve_byprop("name", self.stream_name, 1, 0.2)
        if not found:
            return
        inlet = pylsl.StreamInlet(found[0])
        inlet.open_stream(5.0)
        while not self.stop.is_set():
            value, stamp = inlet.pull_sample(timeout=0.05)
            if value is not None:
                self.markers.append((value[0], stamp, pylsl.local_clock()))


@contextlib.contextmanager
def playing(name: str, *options):
    """tidewell-play streaming under `name` until the block ends, then stopped by Ctrl-C."""
    player = start(tool("play", "--name", name, *options))
    try:
        yield player
    finally:
        player.send_signal(signal.SIGINT)
        player.communicate(timeout=10)


@contextlib.contextmanager
def listening(listener: threading.Thread):
    """Runs a listener (any thread with a `stop` event) for the block, and stops it once the
    markers pushed at the block's end have had time to arrive."""
    listener.start()
    try:
        yield listener
    finally:
        time.sleep(0.3)
        listener.stop.set()
        listener.join(5)
