"""How far ahead tidewell-live decides: the horizon chosen from measured arrival delays, set in a
configuration, and the processor that takes over once it is chosen."""

from __future__ import annotations

import numpy as np
import pytest

from tidewell_tools import config as cfg, live_horizon, synthetic

FS = 100.0


def covers(horizon_ms: float, delays_ms, latency_ms: float, fs: float) -> bool:
    """At least 99% of the chunks arrive before a pulse due this far after their first sample,
    less the one and a half samples by which the detector may put it sooner."""
    return np.mean(np.asarray(delays_ms) + latency_ms + 1500.0 / fs < horizon_ms) >= 0.99


@pytest.mark.parametrize(
    "delays, latency, fs, expected",
    [
        # 20-ms chunks arriving 1 ms after their last sample, one in a hundred 40 ms late.
        ([21.0] * 99 + [60.0], 0.0, 250.0, 30.0),
        # Two in a hundred late: 99% now includes one of them.
        ([21.0] * 98 + [60.0] * 2, 0.0, 250.0, 70.0),
        # A need that lands on a step (36 + 6 ms): the horizon lies strictly above it.
        ([36.0] * 200, 0.0, 250.0, 45.0),
        # The stimulator's latency moves every due time earlier by as much.
        ([21.0] * 100, 10.0, 250.0, 40.0),
        # A slower rate rounds to a longer sample.
        ([21.0] * 100, 0.0, 100.0, 40.0),
        # Arrival delay median 21 ms, p99 36 ms, as measured on a played night in 20-ms chunks.
        (list(np.linspace(20.0, 22.0, 99)) + [36.0], 0.0, 500.0, 30.0),
        (list(np.linspace(20.0, 36.0, 300)), 0.0, 500.0, 40.0),
    ],
)
def test_smallest_step_that_covers_99_percent_of_chunks(delays, latency, fs, expected):
    chosen = live_horizon.choose(delays, [20.0] * len(delays), latency, fs)
    assert chosen["ms"] == expected
    # The oracle: that horizon covers 99% of the chunks and the step below does not.
    assert covers(expected, delays, latency, fs) and not covers(expected - live_horizon.STEP_MS, delays, latency, fs)
    assert chosen["chunks_measured"] == len(delays) and chosen["chunk_ms_median"] == 20.0


def test_a_random_delay_sample_gets_the_smallest_covering_step():
    rng = np.random.default_rng(7)
    for fs in (100.0, 256.0, 1000.0):
        delays = 20.0 + rng.exponential(4.0, int(rng.integers(50, 400)))
        h = live_horizon.choose(delays, [20.0] * delays.size, 3.0, fs)["ms"]
        assert h % live_horizon.STEP_MS == 0
        assert covers(h, delays, 3.0, fs) and not covers(h - live_horizon.STEP_MS, delays, 3.0, fs)


def test_the_horizon_is_set_in_the_built_in_file_and_in_any_other(tmp_path):
    text = cfg.builtin_config_text(FS)
    changed = live_horizon.with_horizon(text, 45.0)
    # Only the value changes; the comments that explain the file stay.
    assert changed == text.replace("horizon_ms: 40.0", "horizon_ms: 45.0")
    flow = tmp_path / "flow.yaml"
    flow.write_text(
        text.replace(
            "phase_detectors:\n",
            "phase_detectors:\n    - {id: second, filter_id: wide, "
            "f_low: 0.5, f_high: 2.0, window_ms: 2000.0, target_phase_deg: 0.0, lead_ms: 0.0, "
            "horizon_ms: 0.0, amplitude_z_threshold: 0.5, amplitude_time_constant_ms: 60000.0}\n",
        )
    )
    live_horizon.rewrite(flow, 70.0)
    assert live_horizon.phase_horizons(flow) == [70.0, 70.0]
    assert sorted(f.name for f in tmp_path.iterdir()) == ["flow.yaml"]


def test_the_processor_that_takes_over_is_one_that_ran_at_the_chosen_horizon_from_the_start(tmp_path):
    from tidewell_tools import stream

    # 240 s: some 60 pulses, so that the share of them due 3 or 4 samples ahead (below) does not
    # turn on a single pulse whose phase estimate jumps at the crossing.
    night = synthetic.generate(duration_s=240.0, fs=FS)
    x = night.samples
    path = tmp_path / "config.yaml"
    path.write_text(cfg.builtin_config_text(FS))
    m = live_horizon.Measurement(path, FS, 0.0, stream.load_processor)
    provisional = stream.load_processor(path)
    chunk = 2  # 20 ms
    k = 0
    while not m.done():
        m.add(x[k : k + chunk], 11.0 + (k % 7))
        provisional.run_chunk(x[k : k + chunk].tolist())
        k += chunk
    assert k == int(live_horizon.MEASURE_S * FS)
    taken_over = m.processor()
    assert m.result["ms"] == 35.0 and live_horizon.phase_horizons(path) == [35.0]
    rest, _ = taken_over.run_chunk_columns(x[k:])

    # The oracle: a fresh processor from a file written by hand at 35 ms, over the whole night.
    by_hand = tmp_path / "by_hand.yaml"
    by_hand.write_text(cfg.builtin_config_text(FS).replace("horizon_ms: 40.0", "horizon_ms: 35.0"))
    whole, _ = stream.load_processor(by_hand).run_chunk_columns(x)
    for key in (
        "triggers:phase_up_state:triggered",
        "triggers:phase_up_state:trigger_index",
        "detectors:so_phase:phase_deg",
        "detectors:asleep:detected",
    ):
        np.testing.assert_array_equal(rest[key], whole[key][k:], err_msg=key)
    fired = np.flatnonzero(whole["triggers:phase_up_state:triggered"][k:] > 0)
    assert fired.size >= 10
    due = whole["triggers:phase_up_state:trigger_index"][k:][fired]
    # 35 ms at 100 Hz: a pulse is due 3.5 samples after the crossing that decides it, which the
    # deciding sample follows by up to one sample, on the nearest sample; a phase estimate that
    # jumps at the crossing now and then puts one a sample sooner.
    ahead = due - (fired + k)
    assert np.mean(np.isin(ahead, [3.0, 4.0])) >= 0.95 and ahead.min() >= 2.0


def test_a_delay_beyond_what_the_detector_can_look_ahead_is_capped_with_a_warning(tmp_path):
    from tidewell_tools import stream

    path = tmp_path / "config.yaml"
    path.write_text(cfg.builtin_config_text(FS))
    m = live_horizon.Measurement(path, FS, 150.0, stream.load_processor)
    for _ in range(int(live_horizon.MEASURE_S * FS / 2)):
        m.add(np.zeros(2), 650.0)
    m.processor()
    # One period of f_high (1.75 Hz) is 571.4 ms: 570 ms in whole steps.
    assert (m.result["ms"], m.result["capped_from_ms"]) == (570.0, 820.0)
    assert live_horizon.phase_horizons(path) == [570.0]
    assert live_horizon.describe(m.result).startswith("warning: a chunk's first sample arrived within 650.0 ms")
