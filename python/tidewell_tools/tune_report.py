"""What tidewell-tune leaves behind: trials.csv, the Pareto figure and the text summary."""

from __future__ import annotations

import csv
import math
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.formats import percent, shown
from tidewell_tools.rundir import write_whole
from tidewell_tools.tune_score import WITHIN_DEG
from tidewell_tools.tune_search import Trial
from tidewell_tools.tune_split import CALIBRATION_SHARE


def write_trials(path: Path, trials: list[Trial], space) -> None:
    keys = [
        "within_45",
        "pulses",
        "per_minute",
        "resultant_length",
        "mean_error_deg",
        "within_45_share",
        "within_90_share",
    ]

    def write(partial: Path) -> None:
        with partial.open("w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(["trial", "feasible"] + keys + [p.name for p in space])
            for t in trials:
                w.writerow(
                    [t.number, int(t.feasible)]
                    + [_cell(t.figures[k]) for k in keys]
                    + ["" if t.values[p.name] is None else t.values[p.name] for p in space]
                )

    write_whole(path, write)


def _cell(v):
    if isinstance(v, float):
        return "" if not math.isfinite(v) else repr(v)
    return v


def draw_pareto(path: Path, trials: list[Trial], best: Trial, opts) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rate = np.array([t.figures["per_minute"] for t in trials])
    r = np.array([t.figures["resultant_length"] for t in trials], dtype=np.float64)
    ok = np.array([t.feasible for t in trials])
    fig, ax = plt.subplots(figsize=(7, 5))
    ax.scatter(rate[~ok], r[~ok], s=14, c="0.6", label="misses a floor")
    ax.scatter(rate[ok], r[ok], s=14, c="tab:blue", label="meets both floors")
    ax.scatter(rate[0], r[0], s=90, marker="s", facecolors="none", edgecolors="k", label="built-in (trial 0)")
    ax.scatter(rate[best.number], r[best.number], s=220, marker="*", c="tab:red", label=f"chosen (trial {best.number})")
    ax.axvline(opts.min_rate, color="0.3", lw=0.8, ls="--")
    ax.axhline(opts.min_r, color="0.3", lw=0.8, ls="--")
    ax.set_xlabel("pulses per minute of scored time (calibration parts)")
    ax.set_ylabel("resultant length R")
    ax.set_ylim(0, 1.02)
    ax.set_title(f"{len(trials)} trials; objective: pulses within +-{WITHIN_DEG:g} deg of {opts.target_deg:g} deg")
    ax.legend(loc="lower left", fontsize=8)
    fig.tight_layout()
    try:
        write_whole(path, lambda partial: fig.savefig(partial, dpi=110, format="png"))
    except OSError as e:
        raise ToolError(f"cannot write to {path.parent}: {e.strerror or e}")
    finally:
        plt.close(fig)


def summary_head(prog: str, opts, band, stages, nights, fs: float) -> dict:
    """What the summary says first: the tool, what was asked of the search, and the recordings."""
    return {
        "tool": prog,
        "detector": opts.detector,
        "objective": (
            f"pulses within +-{WITHIN_DEG:g} deg of {opts.target_deg:g} deg on the calibration parts, "
            f"subject to >= {opts.min_rate:g} pulses per minute of scored time and R >= {opts.min_r:g}"
            + (
                ""
                if opts.max_mean_error is None
                else f", and a mean error within +-{opts.max_mean_error:g} deg on each recording's calibration part"
            )
        ),
        "settings": {
            "trials": opts.trials,
            "batch": opts.batch,
            "seed": opts.seed,
            "target_deg": opts.target_deg,
            "min_rate_per_min": opts.min_rate,
            "min_r": opts.min_r,
            "max_mean_error_deg": opts.max_mean_error,
            "phase_band_hz": list(band),
            "latency_ms": opts.latency_ms,
            "chunk_ms": opts.chunk_ms,
            "stages": list(stages) if stages else None,
            "calibration_share": CALIBRATION_SHARE,
        },
        "recordings": [
            {
                "source": n.rec.source,
                "channel": n.rec.channel,
                "fs_hz": n.rec.fs,
                "duration_s": n.rec.duration_s,
                "calibration_min": float(n.calibration.sum()) / fs / 60.0,
                "held_back_min": float(n.held_back.sum()) / fs / 60.0,
                "search_sees_s": n.cut / fs,
            }
            for n in nights
        ],
    }


def _span(minutes: float) -> str:
    return f"{minutes * 60:.0f} s" if minutes < 2 else f"{minutes:.1f} min"


def format_summary(s: dict, files: dict[str, Path]) -> str:
    ch, bi = s["chosen"], s["built_in"]
    run_, st = s["run"], s["settings"]
    lines = [
        f"Recordings  {len(s['recordings'])}: "
        + ", ".join(
            f"{r['source']} ({_span(r['calibration_min'])} calibration + {_span(r['held_back_min'])} held back)"
            for r in s["recordings"]
        ),
        f"Search      {st['trials']} trials of {s['detector']} (seed {st['seed']}, batches of {st['batch']}) on "
        f"{run_['workers']} Dask workers ({run_['scheduler']}): {run_['search_s']:.1f} s",
        f"Objective   {s['objective']}",
        f"Chosen      trial {ch['trial']}"
        + ("" if ch["feasible"] else "  (no trial met both floors: the closest one)"),
    ]
    for name, v in ch["settings"].items():
        if v is not None:
            lines.append(f"  {name:<24}{v}")
    rows = [
        ("pulses per minute", "per_minute", lambda v: shown(v, ".1f")),
        ("pulses scored", "scored", lambda v: shown(v, "d")),
        ("within +-45 deg", "within_45_share", percent),
        ("within +-90 deg", "within_90_share", percent),
        ("resultant length R", "resultant_length", lambda v: shown(v, ".3f")),
        ("mean error deg", "mean_error_deg", lambda v: shown(v, "+.1f")),
    ]
    lines.append("")
    lines.append(f"{'':<22}{'calibration':>22}{'held back':>22}")
    lines.append(f"{'':<22}{'chosen':>11}{'built-in':>11}{'chosen':>11}{'built-in':>11}")
    for label, key, fmt in rows:
        cells = (
            [fmt(ch[p][key]) for p in ("calibration",)]
            + [fmt(bi["calibration"][key])]
            + [fmt(ch["held_back"][key]), fmt(bi["held_back"][key])]
        )
        lines.append(f"  {label:<20}" + "".join(f"{c:>11}" for c in cells))
    lines.append(
        "Each part   whether the chosen configuration meets the floors"
        + ("" if st.get("max_mean_error_deg") is None else " and the aim bound")
        + " on each recording:"
    )
    for r in ch["per_recording"]:
        lines.append(
            f"  {r['source']:<30}"
            + "  ".join(
                f"{label} {'holds' if r[part]['holds'] else 'fails'} (mean {shown(r[part]['mean_error_deg'], '+.1f')} deg)"
                for part, label in (("calibration", "calibration"), ("held_back", "held back"))
            )
        )
    delay = s["suggested_host_delay_ms"]
    lines.append("")
    lines.append(
        f"Host delay  suggested {shown(delay, '+.1f')} ms (calibration parts)"
        + ("; negative: the pulses are late, which no added delay can fix" if delay is not None and delay < 0 else "")
    )
    if s["leave_one_out"]:
        lines.append("Left out    each recording scored with a configuration tuned on the others:")
        for f in s["leave_one_out"]:
            a = f["all_scored"]
            lines.append(
                f"  {f['left_out']:<30} {shown(a['per_minute'], '.1f')}/min  R {shown(a['resultant_length'], '.3f')}  "
                f"within +-45 {percent(a['within_45_share'])}  mean {shown(a['mean_error_deg'], '+.1f')} deg"
            )
    lines.append("")
    for label, path in files.items():
        lines.append(f"{label:<11} {path}")
    return "\n".join(lines)
