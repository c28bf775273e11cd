"""tidewell-replay: the tool end to end, its input errors, and its phase measurement."""

from __future__ import annotations

import csv
import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.signal import butter, hilbert, sosfiltfilt

from conftest import REPO, tool_env
from tidewell_tools import replay as replay_tool, synthetic
from tidewell_tools.phase import ground_truth, phase_stats, timing_errors_ms
from tidewell_tools.report import REQUIRED_EVENT_COLUMNS
from tidewell_tools.stream import chunk_length, replay

DATA = Path(__file__).resolve().parents[2] / ".." / "shared" / "data"
REAL_EEG = DATA / "yasa_N3_30s_100Hz_frontal.csv"


@pytest.fixture(scope="module")
def engine():
    # The replay is only meaningful on the real extension module; a missing
    # module is a failed install, not a reason to skip.
    import tidewell

    return tidewell


@pytest.fixture(scope="module")
def short_synthetic(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "synthetic_40s.npy"
    np.save(path, synthetic.generate(duration_s=40.0, fs=250.0, seed=3).samples)
    return path


def read_events(path: Path) -> tuple[list[str], list[dict]]:
    with path.open(newline="") as f:
        reader = csv.DictReader(f)
        return list(reader.fieldnames), list(reader)


def check_phases_against_scipy(rows: list[dict], x: np.ndarray, fs: float) -> np.ndarray:
    """Checks each scored pulse's phase against one computed here with SciPy alone (a 4th-order
    Butterworth band of 0.5-2 Hz run forwards and backwards, the angle of the Hilbert transform,
    5 s discarded at each edge); returns the scored phases."""
    sos = butter(4, [0.5, 2.0], btype="bandpass", fs=fs, output="sos")
    angle = np.degrees(np.angle(hilbert(sosfiltfilt(sos, x - x.mean()))))
    edge = int(round(5.0 * fs))
    scored = []
    for row in rows:
        due = int(row["trigger_index"])
        if edge <= due < x.size - edge:
            assert float(row["phase_deg"]) == pytest.approx(angle[due], abs=0.01), row
            scored.append(float(row["phase_deg"]))
        else:
            assert row["phase_deg"] == "", row
    return np.array(scored)


def run_cli(capsys, *argv) -> tuple[int, str, str]:
    code = replay_tool.main([str(a) for a in argv])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def console_command() -> list[str]:
    script = Path(sys.executable).with_name("tidewell-replay")
    return [str(script)] if script.exists() else [sys.executable, "-m", "tidewell_tools.replay"]


# --- end to end -------------------------------------------------------------------------


def test_end_to_end_on_short_synthetic_recording(engine, short_synthetic, tmp_path):
    out = tmp_path / "out"
    env = tool_env()
    proc = subprocess.run(
        # The wave-peak configuration: the checks below read the half-wave each pulse follows.
        console_command() + [str(short_synthetic), "--fs", "250", "--detector", "wave_peak", "--out", str(out)],
        capture_output=True,
        text=True,
        env=env,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr
    # stderr is not a terminal here, so no progress bar may appear on it.
    assert proc.stderr == ""
    assert f"Figure      {out / 'replay.png'}" in proc.stdout
    assert (out / "replay.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (out / "config.yaml").read_text().count("fs: 250.0") == 1

    columns, rows = read_events(out / "events.csv")
    assert columns[: len(REQUIRED_EVENT_COLUMNS)] == REQUIRED_EVENT_COLUMNS
    assert rows, "the wave-peak configuration fires on 40 s of slow oscillations"
    for row in rows:
        assert int(row["trigger_index"]) >= int(row["fire_index"]) > int(row["wave_start_index"])
        assert int(row["wave_end_index"]) == int(row["fire_index"])
        if row["phase_deg"]:
            assert abs(float(row["timing_error_ms"])) <= 1000.0
    scored = check_phases_against_scipy(rows, np.load(short_synthetic), 250.0)

    summary = json.loads((out / "summary.json").read_text())
    assert summary["pulses"]["total"] == len(rows)
    assert summary["recording"]["n_samples"] == 10000
    assert summary["replay"]["chunk_samples"] == 5
    assert summary["replay"]["n_chunks"] == 2000
    assert summary["pulses"]["scored"] == scored.size
    # The resultant length of the pulse phases, from the events themselves.
    r = abs(np.mean(np.exp(1j * np.radians(scored))))
    assert summary["accuracy"]["resultant_length"] == pytest.approx(r, abs=1e-4)
    lat = summary["speed"]["chunk_latency_us"]
    assert lat["chunks_timed"] == 2000 and lat["median"] > 0


def test_latency_moves_every_pulse_by_the_same_time(engine, short_synthetic, tmp_path, capsys):
    base, late = tmp_path / "base", tmp_path / "late"
    assert run_cli(capsys, short_synthetic, "--fs", 250, "--out", base)[0] == 0
    assert run_cli(capsys, short_synthetic, "--fs", 250, "--out", late, "--latency-ms", 40)[0] == 0
    _, a = read_events(base / "events.csv")
    _, b = read_events(late / "events.csv")
    assert [r["trigger_index"] for r in a] == [r["trigger_index"] for r in b]
    assert [round(float(r["pulse_time_s"]) + 0.04, 4) for r in a] == [float(r["pulse_time_s"]) for r in b]


def test_builtin_default_targets_the_up_state(engine, tmp_path, capsys):
    code, out, err = run_cli(capsys, "--out", tmp_path)
    assert code == 0, err
    s = json.loads((tmp_path / "summary.json").read_text())
    acc, pulses = s["accuracy"], s["pulses"]
    print(
        f"\nsynthetic default: {pulses['total']} pulses, mean error {acc['mean_error_deg']:+.1f} deg, "
        f"R {acc['resultant_length']:.3f}, circular SD {acc['circular_sd_deg']:.1f} deg, "
        f"within 45 {acc['within_45_deg']:.0%}, RTF {s['speed']['real_time_factor']:.0f}"
    )
    assert s["recording"]["fs_hz"] == 250.0 and s["recording"]["duration_s"] == 180.0
    assert pulses["total"] >= 20
    assert abs(acc["mean_error_deg"]) < 30.0
    assert acc["resultant_length"] > 0.7


def test_edf_channel_is_selected_by_name(engine, tmp_path, capsys):
    edf = tmp_path / "night.edf"
    write_edf(edf, fs=250.0, seconds=20)
    code, out, err = run_cli(capsys, edf, "--channel", "EOG", "--out", tmp_path / "out")
    assert code == 0, err
    s = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert (s["recording"]["channel"], s["recording"]["fs_hz"], s["recording"]["unit"]) == ("EOG", 250.0, "uV")
    assert s["recording"]["n_samples"] == 5000


def test_reference_replays_the_difference_of_the_channels(engine, tmp_path, capsys):
    edf = tmp_path / "night.edf"
    write_edf(edf, fs=250.0, seconds=20)
    assert run_cli(capsys, edf, "--channel", "Fpz-Cz", "--reference", "EOG", "--out", tmp_path / "ref")[0] == 0
    # The oracle: NumPy's difference of the two channels as read one by one, replayed as a file.
    from tidewell_tools.recording import read_recording

    diff = read_recording(edf, channel="Fpz-Cz").samples - read_recording(edf, channel="EOG").samples
    np.save(tmp_path / "diff.npy", diff)
    assert run_cli(capsys, tmp_path / "diff.npy", "--fs", 250, "--out", tmp_path / "diff")[0] == 0
    _, referenced = read_events(tmp_path / "ref" / "events.csv")
    _, replayed = read_events(tmp_path / "diff" / "events.csv")
    assert referenced and referenced == replayed
    s = json.loads((tmp_path / "ref" / "summary.json").read_text())
    assert (s["recording"]["derivation"], s["recording"]["reference"]) == ("Fpz-Cz - EOG", ["EOG"])
    parameters = json.loads((tmp_path / "ref" / "closed_loop.json").read_text())
    assert parameters["derivation"] == "Fpz-Cz - EOG"


def test_hypnogram_scores_only_pulses_due_in_the_chosen_stages(engine, short_synthetic, tmp_path, capsys):
    # 40 s at 250 Hz: W for the first 10 s, S3 (= N3) to 25 s, REM to the end. The run without a
    # hypnogram is the oracle: its pulses due in 10-25 s are the N3 pulses.
    hyp = tmp_path / "hyp.csv"
    hyp.write_text("onset_s,duration_s,stage\n0,10,W\n10,15,S3\n25,15,REM\n")
    all_out, n3_out, nr_out = tmp_path / "all", tmp_path / "n3", tmp_path / "nr"
    assert run_cli(capsys, short_synthetic, "--fs", 250, "--out", all_out)[0] == 0
    code, stdout, err = run_cli(capsys, short_synthetic, "--fs", 250, "--out", n3_out, "--hypnogram", hyp)
    assert code == 0, err
    assert (
        run_cli(capsys, short_synthetic, "--fs", 250, "--out", nr_out, "--hypnogram", hyp, "--stages", "R,N3")[0] == 0
    )

    _, base = read_events(all_out / "events.csv")
    columns, rows = read_events(n3_out / "events.csv")
    assert columns[-1] == "stage" and len(rows) == len(base)
    due = [int(r["trigger_index"]) / 250.0 for r in base]
    expected_stage = ["W" if t < 10 else "N3" if t < 25 else "R" for t in due]
    assert [r["stage"] for r in rows] == expected_stage
    n3 = [r for r, st in zip(base, expected_stage) if st == "N3"]
    assert n3, "the synthetic recording has pulses in 10-25 s"

    s = json.loads((n3_out / "summary.json").read_text())
    assert s["stages"] == {"hypnogram": "hyp.csv", "scored": ["N3"], "scored_minutes": 0.25, "pulses": len(n3)}
    assert s["pulses"]["total"] == len(base)
    assert s["pulses"]["per_minute"] == pytest.approx(len(n3) / 0.25)
    assert s["pulses"]["scored"] == sum(1 for r in n3 if r["phase_deg"])
    phases = np.array([float(r["phase_deg"]) for r in n3 if r["phase_deg"]])
    assert s["accuracy"]["resultant_length"] == pytest.approx(
        phase_stats(phases).resultant_length, abs=1e-5
    )  # phases rounded to 0.01 deg
    assert "Stages      N3 scored (0.2 min), from hypnogram hyp.csv" in stdout
    assert f"Pulses      {len(base)}; {len(n3)} due in N3 ({len(n3) / 0.25:.1f} per minute of N3)" in stdout

    s = json.loads((nr_out / "summary.json").read_text())
    assert s["stages"]["scored"] == ["N3", "R"] and s["stages"]["scored_minutes"] == 0.5
    assert s["stages"]["pulses"] == sum(st != "W" for st in expected_stage)


def test_without_hypnogram_outputs_have_no_stage_fields(engine, short_synthetic, tmp_path, capsys):
    code, stdout, _ = run_cli(capsys, short_synthetic, "--fs", 250, "--out", tmp_path)
    assert code == 0
    columns, _ = read_events(tmp_path / "events.csv")
    assert columns == REQUIRED_EVENT_COLUMNS + [
        "detector_id",
        "fire_time_s",
        "pulse_time_s",
        "lead_ms",
        "phase_error_deg",
    ]
    assert "stages" not in json.loads((tmp_path / "summary.json").read_text())
    assert "Stages" not in stdout


def test_real_eeg_accuracy(engine, tmp_path, capsys, record_property):
    if not REAL_EEG.is_file():
        pytest.skip(f"real EEG not present at {REAL_EEG}")
    code, out, err = run_cli(capsys, REAL_EEG, "--fs", 100, "--out", tmp_path)
    assert code == 0, err
    s = json.loads((tmp_path / "summary.json").read_text())
    acc, pulses, speed = s["accuracy"], s["pulses"], s["speed"]
    figures = {
        "pulses": pulses["total"],
        "scored": pulses["scored"],
        "mean_error_deg": acc["mean_error_deg"],
        "resultant_length": acc["resultant_length"],
        "circular_sd_deg": acc["circular_sd_deg"],
        "within_45_deg": acc["within_45_deg"],
        "within_90_deg": acc["within_90_deg"],
        "mean_timing_error_ms": acc["timing_error_ms"]["mean"],
        "real_time_factor": speed["real_time_factor"],
    }
    for k, v in figures.items():
        record_property(k, v)
    with capsys.disabled():
        print("\nreal EEG (yasa N3, 30 s, 100 Hz): " + ", ".join(f"{k}={v:.3g}" for k, v in figures.items()))
    assert s["recording"]["n_samples"] == 3000
    assert pulses["scored"] >= 1
    _, rows = read_events(tmp_path / "events.csv")
    assert check_phases_against_scipy(rows, np.loadtxt(REAL_EEG, skiprows=1), 100.0).size == pulses["scored"]


# --- bad input ----------------------------------------------------------------------------


def write_edf(path: Path, fs: float, seconds: int) -> None:
    import edfio

    t = np.arange(int(fs * seconds)) / fs
    eeg = 60.0 * np.cos(2 * np.pi * 0.8 * t)
    eog = 40.0 * np.cos(2 * np.pi * 0.9 * t + 1.0)
    edfio.Edf(
        [
            edfio.EdfSignal(eeg, fs, label="Fpz-Cz", physical_dimension="uV"),
            edfio.EdfSignal(eog, fs, label="EOG", physical_dimension="uV"),
        ]
    ).write(path)


def make_inputs(d: Path) -> None:
    (d / "header_only.csv").write_text("uV\n")
    (d / "letters.csv").write_text("uV\n1.0\n2.5\nabc\n3\n")
    (d / "two_columns.csv").write_text("1.0\n2.0,3.0\n")
    (d / "not_finite.txt").write_text("1.0\nnan\n")
    (d / "good.csv").write_text("uV\n" + "\n".join(str(v) for v in np.sin(np.arange(3000) / 10.0)) + "\n")
    np.save(d / "empty.npy", np.zeros(0))
    np.save(d / "good.npy", np.zeros(100))
    np.save(d / "matrix.npy", np.zeros((3, 100)))
    write_edf(d / "two_channels.edf", fs=250.0, seconds=2)
    template = (REPO / "python" / "tidewell_tools" / "wave_peak_config.yaml").read_text()
    (d / "fs1000.yaml").write_text(template.replace("$fs", "1000.0"))
    (d / "no_triggers.yaml").write_text(
        "processor:\n  verbose: false\n  fs: 100.0\n  channel: 0\n  enable_debug_logging: false\n"
        "filters:\n  bandpass_filters: []\ndetectors:\n  wave_peak_detectors: []\n"
    )


BAD_INPUT = [
    pytest.param(
        ["--reference", "M1"],
        "--reference applies to files with several channels (such as EDF); no recording was given",
        id="reference-without-recording",
    ),
    pytest.param(
        ["{d}/two_channels.edf", "--reference", "EOG,"],
        "--reference must name channels separated by commas, got 'EOG,'",
        id="reference-empty-item",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--protocol", "{d}/no_triggers.yaml"],
        "protocol {d}/no_triggers.yaml: unknown field 'processor'; the fields are condition, clicks, click_interval_ms, "
        "refractory_ms, on_s, off_s, start_after_s, max_pulses",
        id="protocol-that-is-a-config",
    ),
    pytest.param(["{d}/missing.csv", "--fs", "100"], "recording not found: {d}/missing.csv", id="missing-file"),
    pytest.param(
        ["{d}/two_channels.edf", "--channel", "Cz"],
        "channel 'Cz' not found in two_channels.edf; channels: Fpz-Cz, EOG",
        id="unknown-channel",
    ),
    pytest.param(["{d}/header_only.csv", "--fs", "100"], "recording is empty: {d}/header_only.csv", id="empty-text"),
    pytest.param(["{d}/empty.npy", "--fs", "100"], "recording is empty: {d}/empty.npy", id="empty-npy"),
    pytest.param(["{d}/letters.csv", "--fs", "100"], "letters.csv, line 4: not a number: 'abc'", id="non-numeric-line"),
    pytest.param(
        ["{d}/two_columns.csv", "--fs", "100"],
        "two_columns.csv, line 2: expected a single column of numbers, got '2.0,3.0'",
        id="two-columns",
    ),
    pytest.param(
        ["{d}/not_finite.txt", "--fs", "100"], "not_finite.txt, line 2: not a finite number: 'nan'", id="nan-line"
    ),
    pytest.param(
        ["{d}/matrix.npy", "--fs", "100"],
        "matrix.npy holds an array of shape (3, 100); expected one channel (1-D)",
        id="npy-several-channels",
    ),
    pytest.param(
        ["{d}/good.csv"],
        "--fs is required for good.csv: text and .npy files do not carry a sampling rate",
        id="text-without-fs",
    ),
    pytest.param(
        ["{d}/good.npy"],
        "--fs is required for good.npy: text and .npy files do not carry a sampling rate",
        id="npy-without-fs",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "250", "--config", "{d}/fs1000.yaml"],
        "config {d}/fs1000.yaml has processor.fs 1000 Hz but the recording is sampled at 250 Hz",
        id="config-fs-mismatch",
    ),
    pytest.param(
        ["{d}/two_channels.edf", "--fs", "100"],
        "--fs 100 Hz does not match the sampling rate in two_channels.edf (250 Hz for channel 'Fpz-Cz')",
        id="edf-fs-mismatch",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--config", "{d}/no_triggers.yaml"],
        "bad config {d}/no_triggers.yaml: Failed to parse config file: missing field `triggers`",
        id="config-rejected-by-engine",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--config", "{d}/absent.yaml"],
        "config file not found: {d}/absent.yaml",
        id="config-missing",
    ),
    pytest.param(["{d}/good.csv", "--fs", "0"], "--fs must be a positive number of Hz, got 0", id="zero-fs"),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--phase-band", "2", "0.5"],
        "--phase-band needs 0 < LO < HI, got 2 0.5",
        id="band-reversed",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--phase-band", "0.5", "60"],
        "--phase-band upper edge 60 Hz must lie below half the sampling rate (50 Hz)",
        id="band-above-nyquist",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--stages", "N3"],
        "--stages needs --hypnogram: without one every sample is scored",
        id="stages-without-hypnogram",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--hypnogram", "{d}/good.csv", "--stages", "N3,deep"],
        "--stages expects stages from W, N1, N2, N3, R separated by commas (S3/S4 count as N3), got 'N3,deep'",
        id="unknown-stage",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--hypnogram", "{d}/good.csv"],
        "hypnogram good.csv: expected the columns onset_s, duration_s, stage in its first line, got 'uV'",
        id="hypnogram-without-columns",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--chunk-ms", "0"],
        "--chunk-ms must be a positive number of milliseconds, got 0",
        id="zero-chunk",
    ),
    pytest.param(
        ["{d}/good.csv", "--fs", "100", "--plot-window", "40", "50"],
        "--plot-window starts at 40 s, after the recording ends (30.000 s)",
        id="window-after-end",
    ),
]


@pytest.mark.parametrize(("argv", "message"), BAD_INPUT)
def test_bad_input_gets_one_line_and_exit_status(engine, tmp_path, capsys, argv, message):
    make_inputs(tmp_path)
    out = tmp_path / "out"
    code, stdout, stderr = run_cli(capsys, *[a.format(d=tmp_path) for a in argv], "--out", out)
    assert code == 1
    assert stdout == ""
    assert stderr == f"tidewell-replay: error: {message.format(d=tmp_path)}\n"
    assert not out.exists(), "a rejected run leaves no output folder behind"


def test_usage_error_is_one_line(capsys):
    with pytest.raises(SystemExit) as exc:
        replay_tool.main(["--chunk-ms", "fast"])
    assert exc.value.code == 2
    assert capsys.readouterr().err == (
        "tidewell-replay: error: argument --chunk-ms: invalid float value: 'fast' (see tidewell-replay --help)\n"
    )


# --- phase measurement against known answers -----------------------------------------------


@pytest.mark.parametrize(
    ("freq", "fs", "phase0", "offset"),
    [
        pytest.param(1.0, 250.0, 0.3, 0.0, id="1Hz-at-250Hz"),
        pytest.param(0.6, 100.0, -2.0, 50.0, id="0.6Hz-with-dc-offset"),
        pytest.param(1.8, 250.0, 2.5, 0.0, id="1.8Hz-near-band-edge"),
        pytest.param(0.75, 100.0, math.pi, -20.0, id="0.75Hz-starting-on-trough"),
    ],
)
def test_offline_phase_of_a_pure_sinusoid(freq, fs, phase0, offset):
    n = int(40 * fs)
    t = np.arange(n) / fs
    true = 2 * np.pi * freq * t + phase0
    truth = ground_truth(80.0 * np.cos(true) + offset, fs, (0.5, 2.0))
    measured = np.isfinite(truth.phase)
    # Five seconds are discarded at each edge and everything between is measured.
    assert np.flatnonzero(measured)[[0, -1]].tolist() == [int(5 * fs), n - int(5 * fs) - 1]
    err = np.degrees(np.angle(np.exp(1j * (truth.phase[measured] - true[measured]))))
    assert np.max(np.abs(err)) < 2.0


def test_positive_peaks_and_fractional_phase_of_a_cosine():
    fs, freq = 250.0, 1.0
    t = np.arange(int(30 * fs)) / fs
    truth = ground_truth(np.cos(2 * np.pi * freq * t), fs, (0.5, 2.0))
    # cos(2 pi t) peaks at whole seconds, i.e. every 250 samples; 5 s are discarded at each
    # edge. Half a sample is 0.7 deg, the edge effect left next to the discarded part.
    peaks = truth.crossings(0.0)
    np.testing.assert_allclose(peaks, 250.0 * np.arange(5, 25), atol=0.5)
    # Troughs are the crossings of 180 deg, half a period later.
    np.testing.assert_allclose(truth.crossings(math.pi), 250.0 * np.arange(5, 25) + 125.0, atol=0.5)
    # A quarter period after a peak the phase is +90 deg; between samples too.
    np.testing.assert_allclose(
        np.degrees(truth.phase_at(np.array([2500 + 62.5, 2500 - 31.25]))), [90.0, -45.0], atol=1.0
    )
    assert np.isnan(truth.phase_at(np.array([100.0, 7400.0]))).all()


@pytest.mark.parametrize(
    ("positions", "expected_ms"),
    [
        pytest.param([125.0], [100.0], id="25-samples-late"),
        pytest.param([340.0], [-40.0], id="10-samples-early"),
        pytest.param([225.0], [500.0], id="halfway-takes-the-earlier-peak"),
        pytest.param([100.0, 350.5], [0.0, 2.0], id="on-peak-and-half-a-sample-late"),
        pytest.param([float("nan")], [float("nan")], id="unscored"),
    ],
)
def test_timing_error_to_nearest_peak(positions, expected_ms):
    # Peaks at samples 100 and 350 at 250 Hz: one sample is 4 ms.
    np.testing.assert_allclose(timing_errors_ms(np.array(positions), np.array([100.0, 350.0]), 250.0), expected_ms)


@pytest.mark.parametrize(
    ("phases", "target", "mean", "r", "csd", "w45", "w90"),
    [
        pytest.param([0.0, 0.0, 0.0], 0.0, 0.0, 1.0, 0.0, 1.0, 1.0, id="all-on-target"),
        # Mean of unit vectors at 0 and 90 deg: length cos 45 = 0.70711; sqrt(-2 ln R) = sqrt(ln 2) rad.
        pytest.param([0.0, 90.0], 0.0, 45.0, 0.70711, 47.702, 0.5, 1.0, id="quarter-apart"),
        # -10 and +10 around the trough: R = cos 10 deg = 0.98481, sqrt(-2 ln R) = 0.17497 rad.
        pytest.param([170.0, -170.0], 180.0, 0.0, 0.98481, 10.025, 1.0, 1.0, id="wrapping-at-180"),
        # Errors -30, +30, 0: R = (2 cos 30 + 1) / 3 = 0.91068, sqrt(-2 ln R) = 0.43258 rad.
        pytest.param([60.0, 120.0, 90.0], 90.0, 0.0, 0.91068, 24.785, 1.0, 1.0, id="target-90"),
        # Errors +50 and +100 against target 0: mean direction 75, R = cos 25 deg = 0.90631,
        # sqrt(-2 ln R) = 0.44357 rad.
        pytest.param([50.0, 100.0, float("nan")], 0.0, 75.0, 0.90631, 25.414, 0.0, 0.5, id="late-and-unscored"),
    ],
)
def test_circular_statistics(phases, target, mean, r, csd, w45, w90):
    s = phase_stats(np.array(phases), target)
    assert s.mean_error_deg == pytest.approx(mean, abs=1e-9)
    assert s.resultant_length == pytest.approx(r, abs=1e-5)
    assert s.circular_sd_deg == pytest.approx(csd, abs=1e-3)
    assert (s.within_45, s.within_90) == (w45, w90)


def test_synthetic_recording_phase_matches_offline_estimate():
    # The generator keeps the phase it drew the slow oscillations with: an oracle
    # that does not share any code with the offline Hilbert estimate.
    syn = synthetic.generate(duration_s=120.0, fs=250.0, seed=11)
    truth = ground_truth(syn.samples, syn.fs, (0.5, 2.0))
    both = np.isfinite(syn.so_phase) & np.isfinite(truth.phase)
    assert both.sum() > 0.3 * len(syn.samples)
    err = np.angle(np.exp(1j * (truth.phase[both] - syn.so_phase[both])))
    assert abs(np.degrees(np.angle(np.mean(np.exp(1j * err))))) < 10.0
    assert np.abs(np.mean(np.exp(1j * err))) > 0.9


def test_synthetic_recording_is_seeded_and_in_range():
    a = synthetic.generate(duration_s=60.0, seed=5)
    b = synthetic.generate(duration_s=60.0, seed=5)
    np.testing.assert_array_equal(a.samples, b.samples)
    assert len(a.samples) == 15000 and a.fs == 250.0
    assert not np.array_equal(a.samples, synthetic.generate(duration_s=60.0, seed=6).samples)
    # Slow-oscillation bursts alternate with background only.
    in_burst = np.isfinite(a.so_phase)
    assert 0.2 < in_burst.mean() < 0.9


# --- the replay loop against a scripted processor -------------------------------------------


@pytest.mark.parametrize(
    ("chunk_ms", "fs", "samples"),
    [
        pytest.param(20.0, 250.0, 5, id="20ms-at-250Hz"),
        pytest.param(20.0, 100.0, 2, id="20ms-at-100Hz"),
        pytest.param(1.0, 100.0, 1, id="shorter-than-a-sample"),
        pytest.param(10.0, 1000.0, 10, id="10ms-at-1kHz"),
    ],
)
def test_chunk_length(chunk_ms, fs, samples):
    assert chunk_length(chunk_ms, fs) == samples


class ScriptedProcessor:
    """Returns prepared per-sample results, recording the chunk lengths it is handed."""

    filter_ids, detector_ids, trigger_ids = ["f:1"], ["a", "b"], ["t"]
    components = (
        {"category": "filters", "kind": "bandpass_filters", "id": "f:1", "keys": ("filters:f:1:filtered_sample",)},
        *(
            {
                "category": "detectors",
                "kind": "wave_peak_detectors",
                "id": d,
                "keys": tuple(
                    f"detectors:{d}:{k}"
                    for k in (
                        "statistics:z_score",
                        "detected",
                        "wave_start_index",
                        "wave_end_index",
                        "predicted_next_maxima_index",
                        "peak_z_score_amplitude",
                        "sinusoidness",
                    )
                ),
            }
            for d in ("a", "b")
        ),
        {
            "category": "triggers",
            "kind": "pulse_triggers",
            "id": "t",
            "keys": ("triggers:t:triggered", "triggers:t:trigger_index"),
        },
    )

    def __init__(self, extra: dict[int, dict[str, float]]):
        self.extra, self.index, self.chunks = extra, 0, []

    def run_chunk(self, data):
        self.chunks.append(len(data))
        out = []
        for x in data:
            r = {
                "global:index": float(self.index),
                "global:raw_sample": x,
                "filters:f:1:filtered_sample": 2.0 * x,
                "detectors:a:statistics:z_score": 0.0,
                "detectors:b:statistics:z_score": 0.0,
                "triggers:t:triggered": 0.0,
            }
            r.update(self.extra.get(self.index, {}))
            out.append(r)
            self.index += 1
        return out, None


def detection(det: str, start: int, end: int, pred: int, peak: float) -> dict[str, float]:
    p = f"detectors:{det}:"
    return {
        p + "detected": 1.0,
        p + "wave_start_index": float(start),
        p + "wave_end_index": float(end),
        p + "predicted_next_maxima_index": float(pred),
        p + "peak_z_score_amplitude": peak,
        p + "sinusoidness": 0.9,
    }


def test_firing_is_paired_with_the_detector_whose_prediction_it_carries():
    at_7 = {**detection("a", 2, 7, 9, 1.5), **detection("b", 3, 7, 10, 2.5)}
    at_7.update({"triggers:t:triggered": 1.0, "triggers:t:trigger_index": 10.0})
    at_8 = {"detectors:a:detected": 0.0, "detectors:a:peak_z_score_amplitude": 0.4}
    proc = ScriptedProcessor({7: at_7, 8: at_8})
    result = replay(proc, np.arange(12, dtype=float), chunk_samples=5, progress=False)
    assert proc.chunks == [5, 5, 2]
    assert result.detector_ids == ["a", "b"] and result.trigger_ids == ["t"]
    # An id containing ":" survives the key parsing.
    np.testing.assert_array_equal(result.filters["f:1"], 2.0 * np.arange(12))
    assert [(d.detector_id, d.wave_start_index) for d in result.detections] == [("a", 2), ("b", 3)]
    assert result.waves_ended == 3
    (f,) = result.firings
    assert (f.fire_index, f.trigger_id, f.trigger_index, f.detector_id) == (7, "t", 10.0, "b")
    assert (f.wave_start_index, f.wave_end_index, f.peak_z_score_amplitude) == (3.0, 7.0, 2.5)
    assert len(result.chunk_ns) == 3


class MinimalDetectorProcessor(ScriptedProcessor):
    """A detector kind that writes nothing but its decision and its prediction."""

    components = (
        {
            "category": "detectors",
            "kind": "minimal_detectors",
            "id": "m",
            "keys": ("detectors:m:detected", "detectors:m:predicted_next_maxima_index"),
        },
        ScriptedProcessor.components[-1],
    )


def test_replay_tool_takes_a_detector_without_half_wave_keys(tmp_path, capsys, monkeypatch):
    from tidewell_tools import stream

    fs = 100.0
    x = 50.0 * np.sin(2 * np.pi * 1.0 * np.arange(2000) / fs)
    np.save(tmp_path / "sine.npy", x)
    decision = {
        "detectors:m:detected": 1.0,
        "detectors:m:predicted_next_maxima_index": 1025.0,
        "triggers:t:triggered": 1.0,
        "triggers:t:trigger_index": 1025.0,
    }
    monkeypatch.setattr(stream, "load_processor", lambda path: MinimalDetectorProcessor({1000: decision}))
    code, out, err = run_cli(capsys, str(tmp_path / "sine.npy"), "--fs", str(fs), "--out", str(tmp_path / "out"))
    assert (code, err) == (0, "")
    _, (row,) = read_events(tmp_path / "out" / "events.csv")
    assert (row["fire_index"], row["trigger_index"], row["detector_id"]) == ("1000", "1025", "m")
    assert (row["wave_start_index"], row["sinusoidness"]) == ("", "")
    # The 1-Hz sine peaks a quarter period into every second: sample 1025 is a peak.
    assert float(row["phase_deg"]) == pytest.approx(0.0, abs=2.0)
