"""tidewell-tune: a cohort whose best band is known, the calibration/held-back split, Dask runs, input errors."""

from __future__ import annotations

import csv
import json
import math
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import network_isolation_problem, tool_env
from tidewell_tools import replay as replay_tool, tune, tune_score, tune_space, tune_split
from tidewell_tools.synthetic import pink_noise

FS = 100.0
SO_HZ = 0.5
TRIALS = 40


# Dask opens sockets: only inside the loopback-only namespace of tests/run-isolated.
NOT_ISOLATED = network_isolation_problem()


def isolated() -> bool:
    return NOT_ISOLATED is None


needs_isolation = pytest.mark.skipif(not isolated(), reason=NOT_ISOLATED or "")


def so_recording(seed: int, duration_s: float = 240.0) -> np.ndarray:
    """Trains of 3 to 8 slow oscillations at 0.5 Hz (+-5% per cycle), 80-150 µV peak to peak, on pink noise.

    The best settings follow from the two band-pass sections: their phase shifts
    cancel at the geometric centre of the corners, so a band whose shift at 0.5 Hz
    is small (a narrow one centred on 0.5 Hz, or a wide one) puts the prediction
    "half a trough after the trough" on the up-state; the built-in band shifts
    0.5 Hz by 30 deg and fires that much early. A trough lasts about 1000 ms, so
    the built-in 1000 ms limit also drops half of them.
    """
    rng = np.random.default_rng(seed)
    n = int(duration_s * FS)
    x = pink_noise(n, FS, rng, rms_uv=8.0)
    pos = int(FS)
    while pos < n:
        for _ in range(int(rng.integers(3, 9))):
            m = int(round(FS / (SO_HZ * rng.uniform(0.95, 1.05))))
            if pos + m > n:
                break
            x[pos : pos + m] += 0.5 * rng.uniform(80.0, 150.0) * np.cos(np.pi / 2 + 2 * np.pi * np.arange(m) / m)
            pos += m
        pos += int(rng.uniform(1.0, 3.0) * FS)
    return x


def band_shift_deg(f_low: float, f_high: float) -> float:
    """The engine's band-pass (second-order Butterworth high- and low-pass sections) phase at SO_HZ, by SciPy."""
    from scipy import signal

    response = 1.0
    for corner, kind in ((f_low, "highpass"), (f_high, "lowpass")):
        b, a = signal.butter(2, corner, kind, fs=FS)
        response *= signal.freqz(b, a, worN=[SO_HZ], fs=FS)[1][0]
    return math.degrees(np.angle(response))


@pytest.fixture(scope="module")
def cohort(tmp_path_factory) -> list[Path]:
    folder = tmp_path_factory.mktemp("cohort")
    paths = []
    for seed in (1, 2):
        path = folder / f"so{seed}.npy"
        np.save(path, so_recording(seed))
        paths.append(path)
    return paths


def tune_args(recordings, out, *extra) -> list[str]:
    # R >= 0.8 rather than the default 0.9: 40 trials are few to find the narrow region above 0.9 on this noise.
    # The cohort is made to tell the wave-peak detector's good bands from its bad ones.
    return [
        *map(str, recordings),
        "--fs",
        str(FS),
        "--detector",
        "wave_peak",
        "--trials",
        str(TRIALS),
        "--seed",
        "3",
        "--min-r",
        "0.8",
        "--out",
        str(out),
        *extra,
    ]


def run_tool(capsys, argv) -> tuple[int, str, str]:
    code = tune.main([str(a) for a in argv])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def read_trials(path: Path) -> list[dict]:
    with path.open(newline="") as f:
        return list(csv.DictReader(f))


@pytest.fixture(scope="module")
def local_run(cohort, tmp_path_factory):
    """The cohort tuned on the default local cluster (two worker processes on this machine)."""
    if not isolated():
        pytest.skip(NOT_ISOLATED)
    out = tmp_path_factory.mktemp("local")
    assert tune.main(tune_args(cohort, out, "--workers", "2")) == 0
    return out, json.loads((out / "summary.json").read_text())


# --- the split ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scored, calibration, cut",
    [
        # 10 scored samples: the first 6 calibrate.
        ("1111111111", "1111110000", 6),
        # Scored time in two stretches: 60% of its 10 samples end inside the second stretch.
        ("0011110000111111", "0011110000110000", 12),
        # 60% of 7 samples is 4.2: the calibration part gets 4, never a share of the held-back one.
        ("1010101010101", "1010101000000", 8),
    ],
)
def test_calibration_is_the_first_sixty_percent_of_scored_time(scored, calibration, cut):
    s = np.array([c == "1" for c in scored])
    cal, held, first_held = tune_split.split_scored(s)
    assert "".join("1" if v else "0" for v in cal) == calibration
    assert np.array_equal(held, s & ~cal)
    assert first_held == cut
    assert not cal[cut:].any() and held[cut]


def test_search_part_holds_nothing_from_the_held_back_part():
    from tidewell_tools.recording import Recording

    x = so_recording(5, duration_s=120.0)
    scored = np.ones(x.size, dtype=bool)
    scored[: int(30 * FS)] = False  # the first half minute is not of the scored stages
    rec = Recording(samples=x, fs=FS, source="so5")
    night = tune_split.prepare(rec, scored, (0.5, 2.0))
    part = tune_split.search_part(night, (0.5, 2.0))
    held = np.flatnonzero(night.held_back)
    assert part.samples.size == night.cut == held[0]
    assert len(part.truth.analytic) == part.mask.size == night.cut
    assert not (part.mask & ~night.calibration[: night.cut]).any()
    # The offline phase of the search is blind to what follows: changing the held-back samples changes nothing.
    poisoned = Recording(samples=np.where(night.held_back, 1e4, x), fs=FS, source="so5")
    again = tune_split.search_part(tune_split.prepare(poisoned, scored, (0.5, 2.0)), (0.5, 2.0))
    assert np.array_equal(again.samples, part.samples)
    assert np.array_equal(again.truth.analytic, part.truth.analytic, equal_nan=True)


@pytest.mark.parametrize(
    "values",
    [
        {},  # the built-in configuration
        {
            "f_low": 0.2,
            "f_high": 1.25,
            "check_sinusoidness": False,
            "max_wave_length_ms": 2000.0,
            "pulse_cooldown_ms": 250.0,
        },
    ],
)
def test_search_fires_where_the_replay_tool_fires(values):
    """Large engine calls in the search, 20-ms chunks in the replay tool: the same firings to the sample."""
    from tidewell_tools.stream import replay

    x = so_recording(4, duration_s=180.0)
    text = tune_space.render(tune_space.base_config(FS), tune_space.WAVE_PEAK_SPACE, values)
    chunk = 2  # 20 ms at 100 Hz
    due = tune_score.trigger_indices(tune_score.load_candidate(text), x, chunk)
    firings = replay(tune_score.load_candidate(text), x, chunk, progress=False).firings
    assert len(firings) > 10
    assert due.tolist() == [f.trigger_index for f in firings]


def test_hypnogram_decides_the_scored_time(tmp_path):
    """Wake, then N3, then N2, then N3 again: only N3 is split, 60% of it calibrates."""
    x = so_recording(6, duration_s=150.0)
    rec_path, hyp_path = tmp_path / "night.npy", tmp_path / "night.csv"
    np.save(rec_path, x)
    hyp_path.write_text("onset_s,duration_s,stage\n0,30,W\n30,60,N3\n90,30,N2\n120,30,S4\n", encoding="utf-8")
    opts = tune.build_parser().parse_args([str(rec_path), "--fs", str(FS), "--hypnogram", str(hyp_path)])
    (night,), stages = tune.read_nights(opts)
    assert stages == ("N3",)
    n3 = np.zeros(x.size, dtype=bool)
    n3[int(30 * FS) : int(90 * FS)] = True
    n3[int(120 * FS) : int(145 * FS)] = True  # the offline phase drops the last 5 s
    assert np.array_equal(night.calibration | night.held_back, n3)
    assert night.calibration.sum() == int(0.6 * n3.sum())
    # 60% of 85 s of N3 is 51 s: the calibration part ends 51 s into the first N3 stretch.
    assert night.cut == int(81 * FS)
    assert not night.calibration[night.cut :].any()


def test_recordings_at_two_rates_are_refused(tmp_path, capsys):
    mne = pytest.importorskip("mne")
    paths = []
    for fs in (100.0, 200.0):
        info = mne.create_info(["Fpz"], fs, "eeg")
        path = tmp_path / f"at_{fs:g}_raw.fif"
        mne.io.RawArray(np.zeros((1, int(60 * fs))), info, verbose="error").save(path, verbose="error")
        paths.append(path)
    code, out, err = run_tool(capsys, [*paths, "--out", tmp_path / "out"])
    assert code == 1 and out == ""
    assert (
        err
        == f"tidewell-tune: error: {paths[1].name} is sampled at 200 Hz but {paths[0].name} at 100 Hz; one configuration needs one rate\n"
    )


@needs_isolation
def test_search_never_sees_held_back_samples(cohort, local_run, tmp_path, capsys):
    """The cohort run again with every held-back sample replaced by large noise: the search is unchanged.

    The run has one worker where the first had two: the choice does not depend on the number of workers either.
    """
    out, summary = local_run
    poisoned = []
    rng = np.random.default_rng(0)
    for path, rec in zip(cohort, summary["recordings"]):
        x = np.load(path)
        cut = int(round(rec["search_sees_s"] * FS))
        x[cut:] = rng.normal(scale=500.0, size=x.size - cut)
        p = tmp_path / path.name
        np.save(p, x)
        poisoned.append(p)
    code, _, err = run_tool(capsys, tune_args(poisoned, tmp_path / "out", "--workers", "1", "--no-leave-one-out"))
    assert code == 0, err
    again = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert read_trials(tmp_path / "out" / "trials.csv") == read_trials(out / "trials.csv")
    assert (tmp_path / "out" / "config.yaml").read_text() == (out / "config.yaml").read_text()
    # The poison did reach the figures of the held-back parts, which the final replay scores.
    assert again["chosen"]["held_back"] != summary["chosen"]["held_back"]


# --- the search on a cohort ---------------------------------------------------------------------


@needs_isolation
def test_cohort_with_known_best_band(local_run, cohort, tmp_path, capsys):
    out, s = local_run
    chosen, builtin = s["chosen"], s["built_in"]
    settings = chosen["settings"]
    # What decides the aim is the band's phase shift at the oscillation's frequency, not
    # where its centre lies: a wide band shifts little anywhere inside it.
    assert abs(band_shift_deg(settings["f_low"], settings["f_high"])) < 15.0
    assert band_shift_deg(0.25, 3.0) > 25.0  # the built-in band
    assert chosen["feasible"]
    for part in ("calibration", "held_back"):
        assert abs(chosen[part]["mean_error_deg"]) < 15.0
        assert chosen[part]["per_minute"] >= 10.0
        assert chosen[part]["resultant_length"] >= 0.8
        # Trough of ~1000 ms, band centred 0.37 Hz too high: the built-in fires too rarely and too early.
        assert chosen[part]["within_45"] > 2 * builtin[part]["within_45"]
        assert builtin[part]["mean_error_deg"] < -15.0
    # Two recordings: each is left out once and scored with a configuration tuned on the other.
    assert [f["left_out"] for f in s["leave_one_out"]] == ["so1.npy", "so2.npy"]
    for fold in s["leave_one_out"]:
        assert fold["all_scored"]["pulses"] > 0

    trials = read_trials(out / "trials.csv")
    assert len(trials) == TRIALS and trials[0]["trial"] == "0"
    # Trial 0 is the built-in configuration.
    assert float(trials[0]["f_low"]) == 0.25 and float(trials[0]["max_wave_length_ms"]) == 1000.0
    best = trials[chosen["trial"]]
    assert int(best["within_45"]) == max(int(t["within_45"]) for t in trials if t["feasible"] == "1")
    assert (out / "pareto.png").stat().st_size > 0
    assert "suggested_host_delay_ms" in s

    # config.yaml runs as it is in the replay tool and gives the same pulses on a recording.
    code = replay_tool.main(
        [str(cohort[0]), "--fs", str(FS), "--config", str(out / "config.yaml"), "--out", str(tmp_path / "replay")]
    )
    capsys.readouterr()
    assert code == 0
    replayed = json.loads((tmp_path / "replay" / "summary.json").read_text())
    per_recording = chosen["per_recording"][0]
    assert replayed["pulses"]["total"] >= per_recording["calibration"]["pulses"] + per_recording["held_back"]["pulses"]


@pytest.fixture
def dask_cluster(tmp_path):
    """A scheduler and two single-threaded workers on 127.0.0.1, as separate processes."""
    if not isolated():
        pytest.skip(NOT_ISOLATED)
    env = tool_env()
    file = tmp_path / "scheduler.json"
    dask = [sys.executable, "-m", "dask"]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
    procs = [
        subprocess.Popen(
            dask + ["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file", str(file)],
            **quiet,
        )
    ]
    try:
        deadline = time.monotonic() + 60
        while not file.exists():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.2)
        for _ in range(2):
            procs.append(
                subprocess.Popen(
                    dask
                    + [
                        "worker",
                        "--scheduler-file",
                        str(file),
                        "--host",
                        "127.0.0.1",
                        "--nthreads",
                        "1",
                        "--no-dashboard",
                    ],
                    **quiet,
                )
            )
        address = json.loads(file.read_text())["address"]
        from distributed import Client

        with Client(address, timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@needs_isolation
def test_cluster_chooses_what_the_local_run_chooses(cohort, local_run, dask_cluster, tmp_path, capsys):
    out, summary = local_run
    # tmp_path holds the scheduler's file, and a run writes only into a new or empty folder.
    mine = tmp_path / "out"
    code, _, err = run_tool(capsys, tune_args(cohort, mine, "--scheduler", dask_cluster, "--no-leave-one-out"))
    assert code == 0, err
    assert (mine / "config.yaml").read_text() == (out / "config.yaml").read_text()
    assert read_trials(mine / "trials.csv") == read_trials(out / "trials.csv")
    assert json.loads((mine / "summary.json").read_text())["run"]["scheduler"] == dask_cluster


# --- input errors ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "argv, message",
    [
        (["missing.npy", "--fs", "100"], "recording not found"),
        (["{a}", "--fs", "100", "--trials", "0"], "--trials must be at least 1"),
        (["{a}", "--fs", "100", "--min-r", "1.5"], "--min-r must lie between 0 and 1"),
        (["{a}", "--fs", "100", "--min-rate", "nan"], "--min-rate must be a finite number"),
        (["{a}", "{a}", "--fs", "100", "--hypnogram", "{a}"], "--hypnogram must be given once per recording"),
        (["{a}", "--fs", "100", "--stages", "N2"], "--stages needs --hypnogram"),
        (["{short}", "--fs", "100"], "too little scored time"),
        # 18 s: 8 s are measured, but the search's own phase of the first 9.8 s measures nothing.
        (["{brief}", "--fs", "100"], "too little scored time"),
        (["{a}", "--fs", "100", "--phase-band", "2", "1"], "--phase-band needs 0 < LO < HI"),
    ],
)
def test_bad_input_is_one_line_and_exit_1(argv, message, tmp_path, capsys):
    a = tmp_path / "a.npy"
    np.save(a, so_recording(9, duration_s=40.0))
    short, brief = tmp_path / "short.npy", tmp_path / "brief.npy"
    np.save(short, so_recording(9, duration_s=9.0))
    np.save(brief, so_recording(9, duration_s=18.0))
    argv = [s.format(a=a, short=short, brief=brief) for s in argv] + ["--out", str(tmp_path / "out")]
    code, out, err = run_tool(capsys, argv)
    assert code == 1
    assert out == ""
    assert err.startswith("tidewell-tune: error: ") and message in err
    assert err.count("\n") == 1 and "Traceback" not in err
