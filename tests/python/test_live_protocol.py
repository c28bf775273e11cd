"""tidewell-live with a study protocol and a re-referenced channel, over Lab Streaming Layer.

Runs only inside the loopback-only network namespace of tests/run-isolated.
"""

from __future__ import annotations

import csv
import json
import threading
import time

import numpy as np
import pytest

from conftest import network_isolation_problem

_problem = network_isolation_problem()
if _problem:
    pytest.skip(_problem, allow_module_level=True)

import pylsl  # noqa: E402
from live_support import listening, playing, start, tool  # noqa: E402
from test_live import FS, finish  # noqa: E402

from tidewell_tools import live as live_tool, replay as replay_tool  # noqa: E402

RUN_S = 45.0
# Two clicks 300 ms apart, a 3-s pause, 10-s ON and 5-s OFF blocks after 12 s (by when the
# recorder has usually found the marker streams): on the synthetic night the start and the
# blocks withhold some detections within 45 s.
PROTOCOL = "clicks: 2\nclick_interval_ms: 300\nrefractory_ms: 3000\non_s: 10\noff_s: 5\nstart_after_s: 12\n"


class Recorder(threading.Thread):
    """A recorder that keeps several marker streams: one thread, one inlet per stream name."""

    def __init__(self, names):
        super().__init__(daemon=True)
        self.markers = {n: [] for n in names}
        self.stop = threading.Event()
        self.connected = threading.Event()

    def run(self):
        inlets = {}
        while len(inlets) < len(self.markers) and not self.stop.is_set():
            for info in pylsl.resolve_byprop("type", "Markers", 0, 0.5):
                if info.name() in self.markers and info.name() not in inlets:
                    inlets[info.name()] = pylsl.StreamInlet(info)
                    inlets[info.name()].open_stream(5.0)
        self.connected_at = pylsl.local_clock()
        self.connected.set()
        while not self.stop.is_set():
            for name, inlet in inlets.items():
                value, stamp = inlet.pull_sample(timeout=0.0)
                if value is not None:
                    self.markers[name].append((value[0], stamp))
            time.sleep(0.002)


def read_csv(path, delimiter=","):
    with path.open(newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f, delimiter=delimiter))


@pytest.fixture(scope="module")
def protocol_runs(tmp_path_factory):
    """A stimulation and a sham night side by side on one played stream, with listeners on all
    four marker streams."""
    d = tmp_path_factory.mktemp("protocol")
    names = {"stim": "test-proto-a", "sham": "test-proto-b"}
    recorder = Recorder([n for name in names.values() for n in (name, name + "-sham")])
    runs = {}
    with listening(recorder), playing("test-proto-eeg"):
        lives = {}
        for condition, name in names.items():
            (d / f"{condition}.yaml").write_text(PROTOCOL + f"condition: {condition}\n", encoding="utf-8")
            # At the replay's built-in horizon, which the replay below decides at; measuring it
            # is tested with the built-in configuration in test_live.
            lives[condition] = start(
                tool(
                    "live",
                    "--stream",
                    "test-proto-eeg",
                    "--markers",
                    name,
                    "--duration",
                    RUN_S,
                    "--protocol",
                    d / f"{condition}.yaml",
                    "--out",
                    d / condition,
                    "--horizon-ms",
                    40,
                )
            )
        for condition, proc in lives.items():
            runs[condition] = finish(proc, d / condition, RUN_S + 60)
    for run in runs.values():
        assert run.code == 0, run.stderr
    assert recorder.connected.is_set(), "the recorder found all four marker streams"
    return d, names, runs, recorder.markers, recorder.connected_at


@pytest.mark.parametrize("condition", ["stim", "sham"])
def test_live_protocol_sends_what_a_replay_predicts(protocol_runs, tmp_path, capsys, condition):
    d, names, runs, markers, connected_at = protocol_runs
    run = runs[condition]
    events = run.events
    sent = [e for e in events if e["status"] == "sent"]
    assert len({e["train"] for e in sent}) >= 2 and {e["click"] for e in sent} == {"1", "2"}
    assert {e["reason"] for e in events if e["status"] == "withheld"} >= {"off_block", "before_start"}

    # The markers go to the condition's own stream, and none to the other.
    own, other = (names[condition], names[condition] + "-sham")[:: 1 if condition == "stim" else -1]
    # Markers pushed before the recorder had found the streams are not seen; all others are.
    seen = [e for e in sent if float(e["pushed_time"]) > connected_at + 0.1]
    got = markers[own][len(markers[own]) - len(seen) :]
    assert [m[0] for m in got] == [e["trigger_id"] for e in seen]
    np.testing.assert_allclose([m[1] for m in got], [float(e["due_time"]) for e in seen], atol=2e-6)
    assert markers[other] == []

    # A replay of the samples received, with the same protocol, decides the same clicks.
    np.save(tmp_path / "received.npy", run.received["samples"])
    assert (
        replay_tool.main(
            [
                str(tmp_path / "received.npy"),
                "--fs",
                str(FS),
                "--out",
                str(tmp_path / "replay"),
                "--protocol",
                str(d / f"{condition}.yaml"),
            ]
        )
        == 0
    )
    capsys.readouterr()
    replayed = read_csv(tmp_path / "replay" / "events.csv")
    keys = ("fire_index", "trigger_index", "condition", "train", "click", "block", "reason")
    assert [tuple(e[k] for k in keys) for e in events] == [tuple(r[k] for k in keys) for r in replayed]
    # Live only misses what was already due; everything else has the replay's status.
    assert all(e["status"] in (r["status"], "missed") for e, r in zip(events, replayed))
    assert run.summary["pulses"]["missed"] == 0

    bids = read_csv(run.out / "events.tsv", "\t")
    assert {r["trial_type"] for r in bids} == {condition} and len(bids) == len(events)
    assert json.loads((run.out / "closed_loop.json").read_text())["protocol"]["condition"] == condition
    # The console names both marker streams on either night and never the condition.
    for line in run.stdout.splitlines() + run.stderr.splitlines():
        for shown in (str(run.out), *names.values()):  # the run's folder and the marker streams' names
            line = line.replace(shown, "")
        assert condition not in line or line.startswith("Markers"), line


def test_evaluating_a_protocol_run_counts_and_shows_every_click(protocol_runs, monkeypatch, capsys):
    """Both sides count every click sent and score each train by its first click; the finished
    run's view puts the measured phase on first clicks only."""
    run = protocol_runs[2]["stim"]
    sent = [e for e in run.events if e["status"] == "sent"]
    shown = {}
    monkeypatch.setattr("tidewell_tools.view.finished.serve_finished", lambda state, *_: shown.update(state=state))
    assert live_tool.main(["--evaluate", str(run.out), "--view", "0"]) == 0
    capsys.readouterr()
    e = json.loads((run.out / "evaluation.json").read_text())
    # Live missed nothing here and sent what the replay sends (checked above), so the counts agree.
    assert e["live"]["pulses"]["total"] == len(sent) == e["replay"]["pulses"]["total"]
    first_clicks = [x for x in sent if x["click"] == "1"]
    assert e["live"]["pulses"]["scored"] == len(first_clicks) == e["replay"]["pulses"]["trains"]
    assert abs(e["live"]["accuracy"]["mean_error_deg"] - e["replay"]["accuracy"]["mean_error_deg"]) <= 45.0
    pulses = [p for p in shown["state"].pulses if p["status"] == "sent"]
    assert len(pulses) == len(sent)
    assert all((p["phase_deg"] is None) == (x["click"] != "1") for p, x in zip(pulses, sent))


class ThreeChannelPlayer(threading.Thread):
    """An amplifier with C3, M1 and M2: sample k is stamped T0 + k / fs."""

    def __init__(self, name: str, seconds: float):
        super().__init__(daemon=True)
        info = pylsl.StreamInfo(name, "EEG", 3, FS, "float32", name)
        channels = info.desc().append_child("channels")
        for label in ("C3", "M1", "M2"):
            channels.append_child("channel").append_child_value("label", label)
        self.outlet = pylsl.StreamOutlet(info, chunk_size=0, max_buffered=60)
        rng = np.random.default_rng(5)
        n = int(seconds * FS)
        t = np.arange(n) / FS
        self.data = np.column_stack(
            [80 * np.sin(2 * np.pi * 0.9 * t) + rng.normal(0, 5, n), rng.normal(0, 20, n), 10 + rng.normal(0, 20, n)]
        ).astype(np.float32)
        self.t0 = None

    def run(self):
        self.outlet.wait_for_consumers(20.0)
        self.t0 = t0 = pylsl.local_clock()
        for k in range(0, len(self.data), 5):
            wait = t0 + (k + 5) / FS - pylsl.local_clock()
            if wait > 0:
                time.sleep(wait)
            self.outlet.push_chunk(self.data[k : k + 5].tolist(), t0 + (k + 4) / FS)


def test_live_reference_subtracts_the_mean_of_the_channels(tmp_path):
    player = ThreeChannelPlayer("test-ref-eeg", 12.0)
    player.start()
    run = finish(
        start(
            tool(
                "live",
                "--stream",
                "test-ref-eeg",
                "--channel",
                "C3",
                "--reference",
                "M1,2",
                "--duration",
                8,
                "--out",
                tmp_path,
            )
        ),
        tmp_path,
        60,
    )
    player.join(20)
    assert run.code == 0, run.stderr
    k = np.round((run.received["lsl_time"] - player.t0) * FS).astype(int)
    c3, m1, m2 = player.data[k].astype(np.float64).T
    np.testing.assert_array_equal(run.received["samples"], c3 - (m1 + m2) / 2.0)
    assert run.summary["stream"]["derivation"] == "C3 - mean(M1, M2)"
    assert "channel C3 - mean(M1, M2)" in run.stdout
