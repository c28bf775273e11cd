"""tidewell-replay with a phase-tracking detector: pulses without half-waves, next to a wave-peak detector."""

from __future__ import annotations

import csv
import json
import math
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
if not any((Path(p) / "tidewell_tools").is_dir() for p in sys.path if p):
    sys.path.insert(0, str(REPO / "python"))

from tidewell_tools import replay as replay_tool, synthetic  # noqa: E402
from tidewell_tools.stream import load_processor, replay  # noqa: E402

FS = 250.0

# Both kinds side by side, each with its own trigger.
BOTH_KINDS = f"""\
processor: {{verbose: false, fs: {FS!r}, channel: 0, enable_debug_logging: false}}
filters:
  bandpass_filters:
    - {{id: so_band, f_low: 0.25, f_high: 3.0}}
    - {{id: wide, f_low: 0.05, f_high: 30.0}}
detectors:
  wave_peak_detectors:
    - {{id: so_trough, filter_id: so_band, z_score_threshold: 1.5, sinusoidness_threshold: 0.6,
       check_sinusoidness: true, wave_polarity: downwave, min_wave_length_ms: 250.0, max_wave_length_ms: 1000.0}}
  phase_detectors:
    - {{id: so_phase, filter_id: wide, f_low: 0.45, f_high: 1.75, window_ms: 2000.0, target_phase_deg: 0.0,
       lead_ms: 0.0, horizon_ms: 0.0, amplitude_z_threshold: 0.5, amplitude_time_constant_ms: 60000.0,
       min_frequency_hz: 0.5, max_frequency_hz: 2.0}}
triggers:
  pulse_triggers:
    - {{id: on_phase, activation_detector_id: so_phase, inhibition_detector_id: '',
       inhibition_cooldown_ms: 0.0, pulse_cooldown_ms: 0.0}}
    - {{id: on_trough, activation_detector_id: so_trough, inhibition_detector_id: '',
       inhibition_cooldown_ms: 0.0, pulse_cooldown_ms: 1500.0}}
"""


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("phase")
    path, config = folder / "synthetic_60s.npy", folder / "both.yaml"
    np.save(path, synthetic.generate(duration_s=60.0, fs=FS, seed=5).samples)
    config.write_text(BOTH_KINDS, encoding="utf-8")
    return path, config


def test_each_firing_carries_its_own_detectors_columns(recording):
    path, config = recording
    result = replay(load_processor(config), np.load(path), chunk_samples=5, progress=False)
    assert result.detector_ids == ["so_phase", "so_trough"]
    assert result.trigger_ids == ["on_phase", "on_trough"]
    assert list(result.filters) == ["so_band", "wide"]
    # The tracked phase of the phase detector, every sample, in degrees.
    assert list(result.phases) == ["so_phase"]
    tracked = result.phases["so_phase"]
    assert np.isfinite(tracked).all() and np.abs(tracked).max() <= 180.0

    by_trigger = {t: [f for f in result.firings if f.trigger_id == t] for t in result.trigger_ids}
    assert len(by_trigger["on_phase"]) >= 20 and len(by_trigger["on_trough"]) >= 5
    for f in by_trigger["on_phase"]:
        assert f.detector_id == "so_phase"
        assert f.trigger_index >= f.fire_index
        assert all(math.isnan(v) for v in (f.wave_start_index, f.wave_end_index, f.peak_z_score_amplitude))
    for f in by_trigger["on_trough"]:
        assert f.detector_id == "so_trough"
        assert f.wave_start_index < f.wave_end_index == f.fire_index
    # Phase detections have no half-wave; every wave-peak detection has one.
    kinds = {d.detector_id: d.wave_start_index is None for d in result.detections}
    assert kinds == {"so_phase": True, "so_trough": False}


def test_replay_tool_end_to_end(recording, tmp_path, capsys):
    path, config = recording
    code = replay_tool.main([str(path), "--fs", str(FS), "--config", str(config), "--out", str(tmp_path)])
    captured = capsys.readouterr()
    assert code == 0, captured.err
    summary = json.loads((tmp_path / "summary.json").read_text())
    with (tmp_path / "events.csv").open(newline="") as f:
        rows = list(csv.DictReader(f))
    phase_rows = [r for r in rows if r["trigger_id"] == "on_phase"]
    assert phase_rows and all(r["detector_id"] == "so_phase" for r in phase_rows)
    assert all(r["wave_start_index"] == r["wave_end_index"] == r["sinusoidness"] == "" for r in phase_rows)
    assert summary["detections"]["per_detector"]["so_phase"] == len(phase_rows)
    assert summary["pulses"]["per_trigger"] == {
        "on_phase": len(phase_rows),
        "on_trough": len(rows) - len(phase_rows),
    }
    assert (tmp_path / "replay.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def events(folder: Path) -> list[tuple[int, int]]:
    with (folder / "events.csv").open(newline="") as f:
        return [(int(r["fire_index"]), int(r["trigger_index"])) for r in csv.DictReader(f)]


@pytest.mark.parametrize("horizon_ms", [None, 0.0, 100.0])
def test_the_built_in_is_the_phase_file_at_the_horizon_a_20_ms_chunk_host_needs(
    recording, tmp_path, capsys, horizon_ms
):
    path, _ = recording
    template = (REPO / "python" / "tidewell_tools" / "phase_config.yaml").read_text()
    expected_ms = 40.0 if horizon_ms is None else horizon_ms
    by_hand = tmp_path / "by_hand.yaml"
    by_hand.write_text(template.replace("$fs", repr(FS)).replace("horizon_ms: 40.0", f"horizon_ms: {expected_ms!r}"))
    extra = [] if horizon_ms is None else ["--horizon-ms", str(horizon_ms)]
    assert replay_tool.main([str(path), "--fs", str(FS), "--out", str(tmp_path / "builtin"), *extra]) == 0
    assert (
        replay_tool.main([str(path), "--fs", str(FS), "--config", str(by_hand), "--out", str(tmp_path / "file")]) == 0
    )
    capsys.readouterr()
    builtin = events(tmp_path / "builtin")
    assert len(builtin) >= 8 and builtin == events(tmp_path / "file")
    # Each pulse is due one horizon after the crossing that decides it, which the deciding
    # sample follows by less than one sample: 10 samples at 250 Hz for 40 ms.
    ahead = {due - fire for fire, due in builtin}
    whole = round(expected_ms / 1000.0 * FS)
    assert ahead <= {max(whole - 1, 0), whole} and whole in ahead
    summary = json.loads((tmp_path / "builtin" / "summary.json").read_text())
    assert summary["pulses"]["per_trigger"] == {"phase_up_state": len(builtin)}
