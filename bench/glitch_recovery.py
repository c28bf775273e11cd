"""How long pulses stay away after a glitch in deep sleep, and how much of that the glitch causes.

Each glitch of the gate's glitch table (a 1-s NaN burst, a single inf, a 0.5-s 5-mV movement, a
2-s flat line, 2 s clipped at +-1 mV) is put into N3 of synthetic nights (synthetic.generate_night)
at several positions, and the built-in configuration (phase_config.yaml) runs over the 20 minutes
before it and the 70 s from it. Per glitch it prints the time from the glitch's end to the first
pulse due after it ("recovery"), when the gate opened again, and when the same stretch without the
glitch first offers a pulse once the gate is open again ("clean"). Their difference ("excess") is
what the glitch costs beyond the gate's artefact hold: a recovery as long as the clean one is the
recording's own gap between slow-wave trains the detector accepts.

--dc-offset adds a constant to every sample, as a DC-coupled amplifier records it.

    .venv/bin/python bench/glitch_recovery.py [--rates 100 250 1000] [--seeds 1 2 3] [--positions 4] [--dc-offset UV]
"""

from __future__ import annotations

import argparse
import math
import tempfile
from pathlib import Path

import numpy as np

from tidewell_tools import config as cfg, stream
from tidewell_tools.synthetic import GLITCHES as KINDS, generate_night, glitched

BEFORE_S, AFTER_S = 1200.0, 70.0
TRIGGERED, TRIGGER_INDEX = "triggers:phase_up_state:triggered", "triggers:phase_up_state:trigger_index"
GATED = "detectors:asleep:detected"


def positions(stages: np.ndarray, fs: float, count: int) -> list[int]:
    """Samples inside N3, a minute or more after a stretch of N3 of at least 150 s begins and 75 s before it ends."""
    n3 = np.diff(np.r_[0, (stages == "N3").astype(np.int8), 0])
    found = []
    for a, b in zip(np.flatnonzero(n3 == 1), np.flatnonzero(n3 == -1)):
        found += [int(a + s * fs) for s in (60, 200, 400, 700) if a + (s + 75) * fs <= b]
    if len(found) > count:
        found = [found[k] for k in np.linspace(0, len(found) - 1, count).round().astype(int)]
    return found


def run(config: Path, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The due samples of the pulses, and where the gate withheld."""
    columns, _ = stream.load_processor(config).run_chunk_columns(np.ascontiguousarray(x))
    if TRIGGER_INDEX not in columns:  # it never fired
        return np.zeros(0), columns[GATED] > 0.0
    return columns[TRIGGER_INDEX][columns[TRIGGERED] > 0.0], columns[GATED] > 0.0


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rates", type=float, nargs="+", default=[100.0, 250.0, 1000.0])
    p.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    p.add_argument("--positions", type=int, default=4, help="glitch positions per night")
    p.add_argument("--hours", type=float, default=3.0)
    p.add_argument("--dc-offset", type=float, default=0.0, metavar="UV")
    args = p.parse_args()
    excess = {k: [] for k in KINDS}
    recovery = {k: [] for k in KINDS}
    print(
        f"{'Hz':>5} {'seed':>4} {'at s':>7} {'glitch':<13} {'during':>6} {'recovery':>8} {'gate open':>9} {'clean':>6} {'excess':>6}"
    )
    with tempfile.TemporaryDirectory() as tmp:
        for fs in args.rates:
            config = Path(tmp) / f"{fs:g}.yaml"
            config.write_text(cfg.builtin_config_text(fs, cfg.PHASE_TEMPLATE_NAME), encoding="utf-8")
            for seed in args.seeds:
                night = generate_night(duration_s=args.hours * 3600.0, fs=fs, seed=seed)
                for at in positions(night.stage_per_sample(), fs, args.positions):
                    start = max(0, at - int(BEFORE_S * fs))
                    base = night.samples[start : at + int(AFTER_S * fs)] + args.dc_offset
                    clean_due, _ = run(config, base)
                    for kind in KINDS:
                        x, n = glitched(base, at - start, kind, fs, np.nanmedian(base))
                        due, gated = run(config, x)
                        end = at - start + n
                        opened = np.flatnonzero(~gated[end:])
                        reopen = end + (opened[0] if opened.size else len(gated))
                        after, offered = due[due >= end], clean_due[clean_due >= reopen]
                        rec = (after.min() - end) / fs if after.size else math.inf
                        clean = (offered.min() - end) / fs if offered.size else math.inf
                        during = int(np.count_nonzero((due >= at - start) & (due < end)))
                        recovery[kind].append(rec)
                        excess[kind].append(rec - clean)
                        print(
                            f"{fs:5g} {seed:4d} {at / fs:7.0f} {kind:<13} {during:6d} {rec:8.2f} "
                            f"{(reopen - end) / fs:9.2f} {clean:6.2f} {rec - clean:6.2f}",
                            flush=True,
                        )
    print()
    for kind in KINDS:
        r, e = np.array(recovery[kind]), np.array(excess[kind])
        print(
            f"{kind:<13} recovery median {np.median(r):.1f} s, max {r.max():.1f} s; "
            f"excess median {np.median(e):.1f} s, max {e.max():.1f} s, over 2 s in {np.mean(e > 2.0):.0%}"
        )


if __name__ == "__main__":
    main()
