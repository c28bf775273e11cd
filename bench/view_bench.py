"""What the browser view costs the live loop: marker lateness and decision latency p99 of
tidewell-live with the view open and headless Chromium drawing it, against without, in one run.

The two conditions alternate (without, with, without, with, ...) on one played recording, so
that whatever else the machine does falls on both alike; each condition's figures pool the
pulses of its runs. The page's frames per second are counted in the browser while it draws,
and the CPU time (user and system, in seconds per second of the run) of the live process, of
the view's own process and of all of Chromium's processes is read from /proc over the same span.

Everything opens sockets, so the script runs only inside the loopback-only namespace:

    tests/run-isolated .venv/bin/python bench/view_bench.py [--seconds 120] [--rounds 2] [--protocol FILE]
"""

import argparse
import csv
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np


def tool(name: str, *argv) -> list[str]:
    return [sys.executable, "-m", f"tidewell_tools.{name}", *[str(a) for a in argv]]


def browser():
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1400,1000",
    ):
        options.add_argument(arg)
    return webdriver.Chrome(
        service=webdriver.ChromeService(executable_path=shutil.which("chromedriver")), options=options
    )


TICK_S = os.sysconf("SC_CLK_TCK")


def descendants(pid: int) -> list[int]:
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            kids = [int(c) for t in Path(f"/proc/{p}/task").iterdir() for c in (t / "children").read_text().split()]
        except OSError:
            continue
        out += kids
        todo += kids
    return out


def cpu_s(pid: int) -> float | None:
    """User and system CPU seconds of this process so far; None once it has ended."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICK_S


def view_pid(live_pid: int) -> int | None:
    """The view's own process: the child of the live tool that multiprocessing spawned."""
    for child in descendants(live_pid):
        try:
            if b"spawn_main" in Path(f"/proc/{child}/cmdline").read_bytes():
                return child
        except OSError:
            pass
    return None


class CpuMeter:
    """CPU seconds per second of the live process, the view's process and the browser's processes."""

    def __init__(self, live_pid: int, driver=None):
        self._groups = {"live": lambda: [live_pid]}
        if driver is not None:
            view = view_pid(live_pid)
            self._groups["view process"] = lambda: [view] if view else []
            chrome = driver.service.process.pid
            self._groups["chromium"] = lambda: descendants(chrome)
        self._start = None

    def _read(self) -> dict:
        return {name: {p: cpu_s(p) for p in pids()} for name, pids in self._groups.items()}

    def begin(self) -> None:
        self._start, self._t0 = self._read(), time.monotonic()

    def per_second(self) -> dict | None:
        """Since begin(); None once the live or the view's process has ended (the run is over)."""
        now, dt = self._read(), time.monotonic() - self._t0
        if any(v is None for name in ("live", "view process") for v in now.get(name, {}).values()):
            return None
        out = {}
        for name, used in now.items():
            # A browser process that ended since the start stops counting; one that began counts from zero.
            spent = sum(v - (self._start[name].get(p) or 0.0) for p, v in used.items() if v is not None)
            out[name] = round(spent / dt, 3)
        return out


def run_live(out: Path, seconds: float, view: bool, args) -> tuple[list[dict], float | None, dict]:
    cmd = tool(
        "live",
        "--stream",
        "bench-view-eeg",
        "--markers",
        "bench-view-pulses",
        "--duration",
        seconds,
        "--out",
        out,
        *(["--config", args.config] if args.config else []),
        *(["--protocol", args.protocol] if args.protocol else []),
        *(["--view", "0"] if view else []),
    )
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    err: list[str] = []
    reader = threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)
    reader.start()
    fps = None
    cpu = {}
    if not view:
        meter = CpuMeter(proc.pid)
        time.sleep(5.0)
        meter.begin()
        t0 = time.monotonic()
        while proc.poll() is None and time.monotonic() - t0 < seconds - 10:
            time.sleep(1.0)
            cpu = meter.per_second() or cpu
    else:
        while not any("view on" in line for line in err):
            if proc.poll() is not None:
                raise SystemExit("".join(err))
            time.sleep(0.1)
        url = re.search(r"view on (http://\S+)", next(line for line in err if "view on" in line)).group(1)
        driver = browser()
        try:
            driver.get(url)
            time.sleep(5.0)
            meter = CpuMeter(proc.pid, driver)
            meter.begin()
            f0, t0 = driver.execute_script("return window.tidewellFrames"), time.monotonic()
            # Counted while the stream runs: the page stops redrawing once the run has ended.
            while proc.poll() is None and time.monotonic() - t0 < seconds - 10:
                time.sleep(1.0)
                fps = (driver.execute_script("return window.tidewellFrames") - f0) / (time.monotonic() - t0)
                cpu = meter.per_second() or cpu
        finally:
            driver.quit()
    proc.communicate(timeout=seconds + 120)
    reader.join(5)
    if proc.returncode != 0:
        raise SystemExit("".join(err))
    with (out / "events.csv").open(newline="") as f:
        return [e for e in csv.DictReader(f) if e["status"] in ("sent", "missed")], fps, cpu


def p99(values) -> float:
    return float(np.percentile(np.asarray(values, dtype=np.float64), 99)) if values else float("nan")


def figures(events: list[dict]) -> dict:
    """With a few dozen pulses a p99 is close to the largest value: the maximum is shown beside it."""
    sent = [e for e in events if e["status"] == "sent"]
    lateness = [float(e["lateness_ms"]) for e in sent]
    return {
        "pulses": len(sent),
        "missed": len(events) - len(sent),
        "marker_lateness_p99_ms": p99(lateness),
        "marker_lateness_median_ms": float(np.median(lateness)) if sent else None,
        "marker_lateness_max_ms": max(lateness, default=None),
        "decision_latency_p99_ms": p99([float(e["decision_latency_ms"]) for e in events]),
    }


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=120.0, help="length of each run (default: 120)")
    p.add_argument("--rounds", type=int, default=2, help="runs of each condition (default: 2)")
    p.add_argument("--config", help="configuration of the live runs (default: the built-in one)")
    p.add_argument(
        "--protocol",
        help="study protocol of the live runs; trains of several clicks give a p99 more markers to stand on",
    )
    args = p.parse_args()
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        print("view_bench: run it through tests/run-isolated", file=sys.stderr)
        return 1
    player = subprocess.Popen(tool("play", "--name", "bench-view-eeg", "--loop"), stdin=subprocess.DEVNULL)
    pooled = {False: [], True: []}
    fps = []
    rounds = []
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for r in range(args.rounds):
                for view in (False, True):
                    load = os.getloadavg()[0]
                    events, f, cpu = run_live(Path(tmp) / f"{r}-{view}", args.seconds, view, args)
                    pooled[view] += events
                    if f is not None:
                        fps.append(f)
                    # The machine's own load (other programs) says how far a round can be trusted.
                    rounds.append({"round": r + 1, "view": view, "load_1min": [load, os.getloadavg()[0]]})
                    rounds[-1].update(figures(events))
                    rounds[-1]["cpu_s_per_s"] = cpu
    finally:
        player.terminate()
        player.wait(10)
    result = {"with view" if view else "without": figures(events) for view, events in pooled.items()}
    result["page frames per second"] = min(fps) if fps else None
    for view in (False, True):
        runs = [r["cpu_s_per_s"] for r in rounds if r["view"] == view and r["cpu_s_per_s"]]
        result["with view" if view else "without"]["cpu_s_per_s"] = {
            k: round(float(np.mean([c[k] for c in runs])), 3) for k in (runs[0] if runs else {})
        }
    # What one frame costs the browser, the figure that says whether the page can draw ten a
    # second within its third of a core.
    with_view = [r for r in rounds if r["view"] and r["cpu_s_per_s"].get("chromium") is not None]
    if with_view and fps:
        result["chromium CPU ms per frame"] = round(
            1000 * float(np.mean([r["cpu_s_per_s"]["chromium"] for r in with_view])) / float(np.mean(fps)), 1
        )
    result["rounds"] = rounds
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
