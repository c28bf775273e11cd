"""tidewell-live and tidewell-play over Lab Streaming Layer, end to end.

Every test here opens LSL streams, so the module runs only inside the loopback-only
network namespace of tests/run-isolated (make test-python runs pytest through it).

Bounds used below:

- Marker lateness (push time minus due time) at most LATENESS_BOUND_MS = 15 ms. The
  scheduler thread sleeps on a condition until the due time; waking costs well under a
  millisecond on an idle machine, and it then needs the interpreter lock, which the live
  host hands over within its 0.5 ms switch interval (the processing loop releases it while
  it waits for samples anyway). What remains is the operating system's scheduling delay
  on a loaded machine: this project's two-core build machines run other jobs beside the
  tests, where single delays of about 10 ms were seen. The measured median is about 0.5 ms.
- Per-pulse phase agreement with the replay within PHASE_TOL_DEG: a pulse pushed late by
  the lateness bound moves by at most 360 deg x 2 Hz (the top of the phase band) x 15 ms
  = 10.8 deg.
"""

from __future__ import annotations

import csv
import json
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
from scipy.signal import butter, hilbert, sosfiltfilt
from test_live_markers import in_thread

from conftest import network_isolation_problem, tool_env
from tidewell_tools.live_markers import request_prompt_wakeup

_problem = network_isolation_problem()
if _problem:
    pytest.skip(_problem, allow_module_level=True)

import pylsl  # noqa: E402
from live_support import MarkerListener, listening, playing, start, tool  # noqa: E402

from tidewell_tools import live as live_tool, play, replay as replay_tool, synthetic  # noqa: E402

FS = 250.0
MAIN_S = 60.0
LATENESS_BOUND_MS = 15.0
PHASE_TOL_DEG = 360.0 * 2.0 * LATENESS_BOUND_MS / 1000.0


def granted_wakeup() -> str:
    """What this host grants a thread that asks as the marker scheduler does (on a thread that then ends)."""
    return in_thread(request_prompt_wakeup)


def read_csv(path: Path) -> list[dict]:
    with path.open(newline="") as f:
        return list(csv.DictReader(f))


@dataclass
class LiveRun:
    out: Path
    code: int
    stdout: str
    stderr: str

    @property
    def summary(self) -> dict:
        return json.loads((self.out / "summary.json").read_text())

    @property
    def events(self) -> list[dict]:
        return read_csv(self.out / "events.csv")

    @property
    def received(self):
        return np.load(self.out / "received.npz")


def finish(proc: subprocess.Popen, out: Path, timeout: float) -> LiveRun:
    stdout, stderr = proc.communicate(timeout=timeout)
    return LiveRun(out, proc.returncode, stdout, stderr)


# --- the loop against the played synthetic default ------------------------------------------


@pytest.fixture(scope="module")
def main_run(tmp_path_factory):
    """tidewell-play of the synthetic default, tidewell-live on it for 60 s, and a marker listener."""
    out = tmp_path_factory.mktemp("live") / "out"
    with listening(MarkerListener("test-main-pulses")) as listener, playing("test-main-eeg"):
        live = start(
            tool(
                "live", "--stream", "test-main-eeg", "--markers", "test-main-pulses", "--duration", MAIN_S, "--out", out
            )
        )
        run = finish(live, out, MAIN_S + 60)
    assert run.code == 0, run.stderr
    return run, listener.markers


def test_markers_arrive_at_their_due_time(main_run):
    run, markers = main_run
    s = run.summary
    print(f"\n{run.stdout}")
    assert "Stopped     --duration 60 s reached" in run.stdout
    assert s["stream"]["samples_received"] == MAIN_S * FS == len(run.received["samples"])
    assert (s["stream"]["samples_lost"], s["stream"]["samples_out_of_order"], s["stream"]["gaps"]) == (0, 0, [])
    sent = [e for e in run.events if e["status"] == "sent"]
    # The synthetic default fires about 13 times a minute, each pulse one measured horizon ahead.
    assert len(sent) >= 8
    # A pulse is missed only when its chunk arrived so late (the player or the machine stalled)
    # that even a decision within the lateness bound came after its due time: the loop itself
    # never makes one miss.
    missed = [e for e in run.events if e["status"] == "missed"]
    assert s["pulses"]["missed"] == len(missed) <= 2
    for e in missed:
        assert 0.0 <= float(e["decision_latency_ms"]) <= LATENESS_BOUND_MS
    assert s["markers"]["pushed_without_consumer"] == 0
    assert s["markers"]["thread_scheduling"] == granted_wakeup()
    # Every marker reached the listener, names its trigger and carries its due time.
    assert [m[0] for m in markers] == [e["trigger_id"] for e in sent]
    np.testing.assert_allclose([m[1] for m in markers], [float(e["due_time"]) for e in sent], atol=2e-6)
    lateness = np.array([float(e["lateness_ms"]) for e in sent])
    assert np.all(lateness >= 0.0), "a marker went out before it was due"
    assert lateness.max() <= LATENESS_BOUND_MS
    assert s["marker_lateness_ms"]["max"] == pytest.approx(lateness.max(), abs=1e-3)
    # ...and arrived there within the same bound (both processes share the machine's clock).
    arrival_ms = (np.array([m[2] for m in markers]) - [float(e["due_time"]) for e in sent]) * 1000.0
    assert arrival_ms.max() <= LATENESS_BOUND_MS


def test_the_horizon_is_measured_and_no_pulse_goes_out_before(main_run):
    run, _ = main_run
    h = run.summary["horizon"]
    assert h["chosen"] == "measured" and h["chunks_measured"] >= 50
    # The player sends 20-ms chunks: each chunk's first sample is at least that old on arrival.
    # The horizon is the next 5-ms step above that plus 1.5 samples (6 ms at 250 Hz).
    p99 = h["first_sample_to_arrival_ms_p99"]
    assert 20.0 <= p99 and p99 + 6.0 < h["ms"] <= p99 + 11.0
    assert f"horizon_ms: {h['ms']!r}" in (run.out / "config.yaml").read_text()
    assert "measuring the arrival delay over the first 5 s" in run.stderr
    assert f"Horizon     horizon {h['ms']:g} ms, the smallest 5-ms step above" in run.stdout
    start = h["from_sample"]
    assert start == pytest.approx(5.0 * FS, abs=FS * 0.2)
    events = run.events
    before = [e for e in events if int(e["fire_index"]) < start]
    assert all((e["status"], e["reason"]) == ("withheld", "measuring_delay") for e in before)
    assert not any(e["reason"] == "measuring_delay" for e in events if int(e["fire_index"]) >= start)
    assert run.summary["pulses"]["withheld_measuring"] == len(before)


def offline_phase_deg(samples: np.ndarray, positions: np.ndarray) -> np.ndarray:
    """Phase at fractional sample positions, from scipy directly: 0.5-2 Hz zero-phase Butterworth, Hilbert."""
    sos = butter(4, (0.5, 2.0), btype="bandpass", fs=FS, output="sos")
    z = hilbert(sosfiltfilt(sos, samples - samples.mean()))
    edge = int(5 * FS)
    z[:edge], z[-edge:] = np.nan, np.nan
    lo = np.floor(positions).astype(int)
    w = positions - lo
    return np.degrees(np.angle(z[lo] * (1 - w) + z[lo + 1] * w))


def test_live_phases_agree_with_a_replay_of_the_same_samples(main_run, tmp_path, capsys):
    run, _ = main_run
    received = run.received
    samples, lsl_time = received["samples"], received["lsl_time"]
    npy = tmp_path / "received.npy"
    np.save(npy, samples)
    # At the horizon the live host chose, which its folder's config.yaml holds.
    assert (
        replay_tool.main(
            [str(npy), "--fs", str(FS), "--config", str(run.out / "config.yaml"), "--out", str(tmp_path / "replay")]
        )
        == 0
    )
    # The engine is deterministic: from the sample on which the processor at the chosen horizon
    # took over, the live host fires on exactly the replay's samples. Before it, the firings
    # of the provisional one were all withheld (test_the_horizon_is_measured...).
    start = run.summary["horizon"]["from_sample"]
    replayed_all = read_csv(tmp_path / "replay" / "events.csv")
    replayed = [r for r in replayed_all if int(r["fire_index"]) >= start]
    live = [e for e in run.events if int(e["fire_index"]) >= start]
    assert [(e["fire_index"], e["trigger_index"]) for e in live] == [
        (e["fire_index"], e["trigger_index"]) for e in replayed
    ]

    # Where each sent marker landed among the received samples, against the replay's phase.
    sent = [(e, r) for e, r in zip(live, replayed) if e["status"] == "sent" and r["phase_deg"]]
    assert len(sent) >= 5
    pushed = np.array([float(e["pushed_time"]) for e, _ in sent])
    positions = np.interp(pushed, lsl_time, np.arange(len(lsl_time)))
    live_phase = offline_phase_deg(samples, positions)
    replay_phase = np.array([float(r["phase_deg"]) for _, r in sent])
    diff = (live_phase - replay_phase + 180.0) % 360.0 - 180.0
    assert np.all(np.abs(diff) <= PHASE_TOL_DEG)

    # The evaluation puts the same two side by side, through the replay tool's scoring.
    capsys.readouterr()
    assert live_tool.main(["--evaluate", str(run.out)]) == 0
    with capsys.disabled():
        print(f"\nper-pulse live - replay phase: max |diff| {np.abs(diff).max():.2f} deg over {len(sent)} pulses")
        print(capsys.readouterr().out)
    e = json.loads((run.out / "evaluation.json").read_text())
    ref = json.loads((tmp_path / "replay" / "summary.json").read_text())
    assert e["replay"]["accuracy"]["mean_error_deg"] == pytest.approx(ref["accuracy"]["mean_error_deg"], abs=1e-9)
    assert e["live"]["pulses"]["scored"] == len(sent)
    assert abs(e["live"]["accuracy"]["mean_error_deg"] - e["replay"]["accuracy"]["mean_error_deg"]) <= PHASE_TOL_DEG

    # With a hypnogram both sides score only the pulses due in the chosen stages: here the
    # first half of the received samples is N3 and the rest N2.
    half_s = len(lsl_time) / 2 / FS
    hypnogram = tmp_path / "stages.csv"
    hypnogram.write_text(f"onset_s,duration_s,stage\n0,{half_s},N3\n{half_s},{half_s},N2\n")
    assert live_tool.main(["--evaluate", str(run.out), "--hypnogram", str(hypnogram)]) == 0
    staged = json.loads((run.out / "evaluation.json").read_text())
    assert staged["stages"]["scored"] == ["N3"]
    first_half = [r for r in replayed_all if r["phase_deg"] and float(r["trigger_index"]) < len(lsl_time) / 2]
    assert staged["replay"]["pulses"]["scored"] == len(first_half) < e["replay"]["pulses"]["scored"]
    assert staged["live"]["pulses"]["scored"] <= staged["replay"]["pulses"]["scored"]
    assert e["firings_in_both"] == sum(1 for x in live if x["status"] == "sent")


# --- faults ----------------------------------------------------------------------------------


class ScriptedPlayer(threading.Thread):
    """An amplifier app with faults: plays the synthetic recording on one timeline, sample k
    stamped T0 + k / fs, and at given sample numbers drops the outlet for a while (its
    samples are lost), holds samples back and sends them in a burst, or sends an empty chunk."""

    def __init__(self, name: str, seconds: float, faults: dict[int, tuple[str, float]]):
        super().__init__(daemon=True)
        self.stream_name, self.n, self.faults = name, int(seconds * FS), faults
        self.samples = synthetic.generate(duration_s=seconds + 1.0, fs=FS).samples
        self.outlet = play.make_outlet(name, FS, name, "Fpz")
        self.t0 = None
        self.started = threading.Event()

    def run(self):
        chunk = 5
        self.outlet.wait_for_consumers(20.0)
        t0 = self.t0 = pylsl.local_clock()
        self.started.set()
        k = 0
        while k < self.n:
            kind, seconds = self.faults.get(k, ("", 0.0))
            if kind == "drop":
                del self.outlet
                time.sleep(seconds)
                self.outlet = play.make_outlet(self.stream_name, FS, self.stream_name, "Fpz")
                k = int((pylsl.local_clock() - t0) * FS) // chunk * chunk
            elif kind == "hold":
                time.sleep(seconds)
            elif kind == "empty":
                self.outlet.push_chunk([])
            end = min(k + chunk, self.n)
            wait = t0 + end / FS - pylsl.local_clock()
            if wait > 0:
                time.sleep(wait)
            self.outlet.push_chunk(self.samples[k:end].reshape(-1, 1).tolist(), t0 + (end - 1) / FS)
            k = end
        del self.outlet  # the app ends: its stream leaves the network


def timeline_index(run: LiveRun, t0: float) -> np.ndarray:
    return np.round((run.received["lsl_time"] - t0) * FS).astype(int)


def check_reconnect(run: LiveRun, player: ScriptedPlayer):
    s = run.summary["stream"]
    assert "gap in the stream before received sample" in run.stderr and "the stream is back" in run.stderr
    assert len(s["gaps"]) == 1
    k = timeline_index(run, player.t0)
    # The count is true: every sample of the player's timeline between the first and the
    # last one received is either received or counted as lost, and only the gap is missing.
    assert s["samples_received"] + s["samples_lost"] == k[-1] - k[0] + 1
    at = s["gaps"][0]["at_sample"]
    assert np.all(np.diff(k)[np.arange(len(k) - 1) != at - 1] == 1)
    assert k[at] - k[at - 1] - 1 == s["samples_lost"] >= 0.9 * FS
    assert list(run.received["stretch_starts"]) == [0, at]
    # The evaluation takes the offline phase of each stretch on its own, never across the gap.
    ev = subprocess.run(tool("live", "--evaluate", run.out), capture_output=True, text=True, env=tool_env())
    assert ev.returncode == 0, ev.stderr
    measured = json.loads((run.out / "evaluation.json").read_text())["ground_truth"]["measured_s"]
    assert measured == pytest.approx(max(at / FS - 10.0, 0.0) + max((s["samples_received"] - at) / FS - 10.0, 0.0))


def check_bursts(run: LiveRun, player: ScriptedPlayer):
    s = run.summary
    assert (s["stream"]["samples_lost"], s["stream"]["samples_out_of_order"]) == (0, 0)
    assert np.all(np.diff(timeline_index(run, player.t0)) == 1)
    events = run.events
    assert events, "the configuration fires on these 10 s"
    for e in events:
        due, decided = float(e["due_time"]), float(e["decided_time"])
        # Held samples reach the host late; a pulse already due when decided is missed, not sent late.
        assert e["status"] == ("missed" if due <= decided else "sent"), e
        if e["status"] == "sent":
            assert 0.0 <= float(e["lateness_ms"]) <= LATENESS_BOUND_MS
        else:
            assert e["pushed_time"] == ""
    assert s["pulses"]["missed"] + s["pulses"]["sent"] == len(events)
    assert s["stream"]["arrival_delay_ms"]["max"] >= 500.0  # the held samples were seen arriving late


def check_complete(run: LiveRun, player: ScriptedPlayer):
    s = run.summary
    assert (s["stream"]["samples_lost"], s["stream"]["gaps"]) == (0, [])
    k = timeline_index(run, player.t0)
    assert np.all(np.diff(k) == 1)


def check_interrupted(run: LiveRun, player: ScriptedPlayer):
    check_complete(run, player)
    s = run.summary
    assert s["stopped"] == "stopped by signal (Ctrl-C)"
    assert "Stopped     stopped by signal (Ctrl-C)" in run.stdout
    assert 1.5 * FS <= s["stream"]["samples_received"] < 4.0 * FS


FAULTS = [
    # name, seconds played, faults at sample numbers, extra live options, SIGINT s after connecting, check
    ("stream disappears and returns", 13.0, {2750: ("drop", 1.0)}, ["--idle-timeout", 4], None, check_reconnect),
    # A horizon given: measured, it would cover the held samples and nothing would be missed.
    (
        "late and bursty samples",
        10.0,
        {k: ("hold", 0.6) for k in range(500, 2500, 250)},
        ["--latency-ms", 150, "--horizon-ms", 300],
        None,
        check_bursts,
    ),
    ("empty chunks", 4.0, {k: ("empty", 0.0) for k in range(0, 1000, 50)}, [], None, check_complete),
    ("Ctrl-C in the middle of a run", 6.0, {}, [], 2.0, check_interrupted),
]


@pytest.mark.parametrize("name, seconds, faults, options, interrupt_s, check", FAULTS, ids=[f[0] for f in FAULTS])
def test_faults(tmp_path, name, seconds, faults, options, interrupt_s, check):
    stream = "test-fault-eeg"
    player = ScriptedPlayer(stream, seconds, faults)
    player.start()
    out = tmp_path / "out"
    live = start(
        tool(
            "live", "--stream", stream, "--markers", "test-fault-pulses", "--out", out, "--idle-timeout", 1.5, *options
        )
    )
    if interrupt_s is not None:
        assert player.started.wait(30), "tidewell-live did not connect"
        time.sleep(interrupt_s)
        live.send_signal(signal.SIGINT)
    run = finish(live, out, seconds + 30)
    player.join(10)
    print(f"\n{name}:\n{run.stderr}{run.stdout}")
    assert run.code == 0, run.stderr
    assert "Traceback" not in run.stderr
    # No stimulus program listened: the markers went out all the same, and the run said so.
    assert "nothing listens to marker stream 'test-fault-pulses'" in run.stderr
    assert run.summary["markers"]["pushed_without_consumer"] == run.summary["pulses"]["sent"]
    # The outputs are complete and agree with each other.
    assert len(run.events) == run.summary["pulses"]["total"]
    assert len(run.received["samples"]) == run.summary["stream"]["samples_received"] > 0
    assert f"Summary     {out / 'summary.json'}" in run.stdout
    check(run, player)


# --- input errors ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def idle_stream():
    outlet = play.make_outlet("test-idle-eeg", FS, "test-idle-eeg", "Fpz")
    yield outlet
    del outlet


BAD_CONFIG_FS = (
    "processor:\n  verbose: false\n  fs: 500.0\n  channel: 0\n  enable_debug_logging: false\n"
    "filters:\n  bandpass_filters: []\ndetectors:\n  wave_peak_detectors: []\ntriggers:\n  pulse_triggers: []\n"
)

ERRORS = [
    (
        "stream not found",
        ["--stream", "nothere", "--resolve-timeout", 0.5],
        (
            "no LSL stream named 'nothere' found within 0.5 s; streams seen: ",
            "'test-idle-eeg' (EEG, 1 ch, 250 Hz, source id 'test-idle-eeg')",
        ),
    ),
    (
        "config rate differs",
        ["--stream", "test-idle-eeg", "--config", "{fs500}"],
        "has processor.fs 500 Hz but stream 'test-idle-eeg' runs at 250 Hz",
    ),
    ("config malformed", ["--stream", "test-idle-eeg", "--config", "{broken}"], "bad config"),
    ("config missing", ["--stream", "test-idle-eeg", "--config", "{tmp}/none.yaml"], "config file not found"),
    (
        "channel missing",
        ["--stream", "test-idle-eeg", "--channel", "Cz"],
        "channel 'Cz' not found in stream 'test-idle-eeg', which has 1 channel(s): 'Fpz'",
    ),
    ("bad duration", ["--duration", "-1"], "--duration must be a positive number of seconds"),
]


@pytest.mark.parametrize("options, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_input_errors(idle_stream, tmp_path, options, message):
    (tmp_path / "fs500.yaml").write_text(BAD_CONFIG_FS)
    (tmp_path / "broken.yaml").write_text("processor: [\n")
    files = {"fs500": tmp_path / "fs500.yaml", "broken": tmp_path / "broken.yaml", "tmp": tmp_path}
    argv = [str(o).format(**files) for o in options]
    proc = subprocess.run(
        tool("live", *argv, "--out", tmp_path / "out"), capture_output=True, text=True, env=tool_env(), timeout=30
    )
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr.startswith("tidewell-live: error: ") and proc.stderr.count("\n") == 1, proc.stderr
    for part in (message,) if isinstance(message, str) else message:
        assert part in proc.stderr
