"""tidewell-tune: calibrate a configuration on a lab's own recordings.

Where the pulses land depends on the configuration as much as on the detector,
and every sleeper's slow oscillations have their own amplitude and frequency.
The tool searches the settings of the built-in configuration with Optuna's
seeded TPE sampler, replays every candidate as ``tidewell-replay`` does (its YAML
text written to a file and built by the engine, the recording streamed from its
first sample in whole 20-ms chunks, which fire on exactly the same samples) and
scores it with the same offline phase (``phase``).

What is searched is a table per detector kind (``SEARCH_SPACES``): for the
wave-peak detector the band corners of its band-pass filter, the z-score and
sinusoidness thresholds, whether sinusoidness is checked, the half-wave length
limits and the pulse cooldown; for the phase-tracking detector its band, window,
envelope gate and lead; ``--detector both`` searches the two side by side, each
with its own trigger; the phase detector's is the default, as in the other tools.
The kind's starting configuration (wave_peak_config.yaml or phase_config.yaml) is always
the first trial, so the search never ends below the starting point on the data
it sees; the figures call it "built-in".

The objective is the number of pulses within +-45 deg of the target, subject to
at least ``--min-rate`` pulses per minute of the scored stages and a resultant
length R of at least ``--min-r``. The count rewards accuracy and dose together:
R alone is maximised by a configuration that fires only on the few cleanest
waves of the night, and the rate alone by one that fires on every wiggle.
Counting the well-placed pulses favours the configuration that delivers the
most useful stimulation, the rate floor keeps the dose a protocol asks for, and
the R floor stops a configuration from buying its count with scatter: one that
fires on everything lands many pulses within +-45 deg by sheer number while
just as many land on the down-state. With the phase detector a third bound,
``--max-mean-error-deg``, holds the mean error on each recording's calibration
part: a tight spread around the wrong phase, or a good aim on average over
recordings that are each off the other way, is no calibration. Its target
phase and lead are searched, so it can aim. The constraints go to the TPE sampler
itself (``Trial.set_constraint``), which then learns where the feasible region is
instead of seeing an arbitrary penalty.

Honest figures: the scored time of every recording (the ``--stages`` of its
hypnogram, or all of it without one, where the offline phase is measured) is
split into a calibration part, the first 60%, and a held-back part, the rest.
The search is handed only the samples before the first held-back sample, with
the offline phase computed on those samples alone (the zero-phase filter would
otherwise carry held-back samples into the calibration phases). The chosen
configuration is then replayed over each whole recording, as a live night would
run, and scored on both parts side by side, next to the built-in configuration.
With several recordings every recording is also left out once: a search on the
calibration parts of the others chooses a configuration that is scored on all
of the left-out recording's scored time.

Candidates are evaluated on Dask distributed, one task per candidate and
recording: by default on a LocalCluster with one single-threaded worker process
per core bound to 127.0.0.1, or on an existing cluster (``--scheduler``). The
search parts are scattered to every worker once. Optuna's ask/tell runs in
batches of a fixed size (``--batch``, not the number of workers): a batch is
asked in order, evaluated in parallel, and told in the order it was asked.
The engine is deterministic to the bit, so the same seed chooses the same
configuration on a laptop and on a cluster of any size.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError, rundir, tune_store
from tidewell_tools.cli import (
    Interrupted,
    Parser,
    add_chunk_ms_option,
    add_run_folder_option,
    add_scoring_options,
    add_stages_option,
    check_latency_ms,
    run_reporting_errors,
    scored_stages,
)
from tidewell_tools.formats import json_ready, shown
from tidewell_tools.tune_report import draw_pareto, format_summary, summary_head, write_trials
from tidewell_tools.tune_score import assess, figures, host_delay_ms, load_candidate, tally, trigger_indices
from tidewell_tools.tune_search import choose, constraints, dask_client, leave_one_out, search
from tidewell_tools.tune_space import base_config, render, search_space
from tidewell_tools.tune_split import Night, prepare, search_part

PROG = "tidewell-tune"
DEFAULT_OUT = Path("tune-output")
# Bounds beyond which a count is a typing error rather than a plan.
MAX_TRIALS, MAX_BATCH, MAX_WORKERS = 1_000_000, 10_000, 4096


def read_nights(opts) -> tuple[list[Night], tuple[str, ...] | None]:
    """The recordings and their splits, and the scored stages (None: without hypnograms all time counts)."""
    from tidewell_tools.hypnogram import read_hypnogram
    from tidewell_tools.phase import check_band
    from tidewell_tools.recording import read_recording

    if opts.hypnogram and len(opts.hypnogram) != len(opts.recording):
        raise ToolError(
            f"--hypnogram must be given once per recording: {len(opts.recording)} recordings, {len(opts.hypnogram)} hypnograms"
        )
    stages = scored_stages(opts.stages, opts.hypnogram) if opts.stages is not None or opts.hypnogram else None
    nights = []
    for k, path in enumerate(opts.recording):
        rec = read_recording(path, fs=opts.fs, channel=opts.channel)
        if nights and not math.isclose(rec.fs, nights[0].rec.fs, rel_tol=1e-9):
            raise ToolError(
                f"{path.name} is sampled at {rec.fs:g} Hz but {nights[0].rec.source} at {nights[0].rec.fs:g} Hz; "
                "one configuration needs one rate"
            )
        if stages is None:
            stage_mask = np.ones(rec.samples.size, dtype=bool)
        else:
            stage_mask = read_hypnogram(opts.hypnogram[k], rec.fs, rec.samples.size).mask(stages)
        night = prepare(rec, stage_mask, check_band(tuple(opts.phase_band), rec.fs))
        if not night.calibration.any() or not night.held_back.any():
            raise ToolError(_too_short(path.name, stages))
        nights.append(night)
    return nights, stages


def _too_short(name: str, stages) -> str:
    what = f"{', '.join(stages)} time" if stages is not None else "time"
    return (
        f"{name} has too little scored {what} to split into a calibration and a held-back part "
        "(the offline phase drops 5 s at each edge of what it measures)"
    )


def run(opts) -> dict:
    from tidewell_tools import stream

    space = search_space(opts.detector)
    stream.import_engine()  # fail before reading a long recording
    nights, stages = read_nights(opts)
    fs = nights[0].rec.fs
    band = nights[0].truth.band
    opts.chunk_samples = stream.chunk_length(opts.chunk_ms, fs)
    base = base_config(fs, opts.detector)
    builtin_text = render(base, space, {})

    if opts.resume:
        out, made = opts.out, []
        if opts.storage is None and not (out / tune_store.DB_FILE).is_file():
            raise ToolError(f"--resume: {out} holds no {tune_store.DB_FILE} of an earlier run")
    else:
        out, made = rundir.claim(opts.out, DEFAULT_OUT)
    try:
        return _search_and_report(opts, out, space, nights, stages, fs, band, base, builtin_text)
    except BaseException:
        rundir.remove_if_empty(made)  # a run that failed before writing anything leaves no folder
        raise


def _search_and_report(opts, out, space, nights, stages, fs, band, base, builtin_text) -> dict:
    from tidewell_tools.report import write_summary

    parts = [search_part(n, band) for n in nights]
    for n, part in zip(nights, parts):
        # The search's own offline phase drops 5 s before the held-back part as well.
        if not part.mask.any():
            raise ToolError(_too_short(n.rec.source, stages))
    t0 = time.perf_counter()
    settings = {
        "seed": opts.seed,
        "batch": opts.batch,
        "detector": opts.detector,
        "min_rate": opts.min_rate,
        "min_r": opts.min_r,
        "max_mean_error_deg": opts.max_mean_error,
        "target_deg": opts.target_deg,
        "latency_ms": opts.latency_ms,
        "chunk_ms": opts.chunk_ms,
        "recordings": [n.rec.source for n in nights],
        "stages": list(stages) if stages else None,
        "phase_band_hz": list(band),
    }
    url = tune_store.storage_url(opts.storage, out)
    with tune_store.Interrupt() as interrupt, dask_client(opts.scheduler, opts.workers) as client:
        store = tune_store.Store(url, out.resolve().name, settings, opts.resume, interrupt)
        n_workers = len(client.scheduler_info()["workers"])
        part_futures = client.scatter(parts, broadcast=True)
        trials = search(client, part_futures, space, base, opts, "search", store)
        search_s = time.perf_counter() - t0
        folds = [] if store.stopped else leave_one_out(client, part_futures, nights, space, base, opts, store)
    total_s = time.perf_counter() - t0
    if not trials:
        raise _stopped(store.stopped, 0, opts, out, "no trial finished, so nothing is written")
    partial = None
    if store.stopped:
        partial = {
            "stopped": store.stopped,
            "trials_finished": len(trials),
            "trials_asked_for": opts.trials,
            "leave_one_out_finished": len(folds),
        }

    best = choose(trials, opts.min_rate, opts.min_r, opts.max_mean_error)
    chosen = [assess(best.text, n, opts.chunk_samples, opts.latency_ms) for n in nights]
    builtin = [assess(builtin_text, n, opts.chunk_samples, opts.latency_ms) for n in nights]

    def side_by_side(runs):
        return {part: figures([r[part] for r in runs], opts.target_deg) for part in ("calibration", "held_back")}

    def holds(parts):
        # Whether each part meets what the search asked of the calibration parts.
        for fig in parts.values():
            fig["holds"] = all(c <= 0 for c in constraints(fig, opts.min_rate, opts.min_r, opts.max_mean_error))
        return parts

    # Like the configuration, the delay comes from what the search saw alone.
    target_rad = math.radians(opts.target_deg)
    delay = host_delay_ms(
        [
            tally(
                trigger_indices(load_candidate(best.text), p.samples, opts.chunk_samples),
                p.truth,
                p.mask,
                opts.latency_ms,
                p.truth.crossings(target_rad),
            )
            for p in parts
        ]
    )
    summary = json_ready(
        {
            **summary_head(PROG, opts, band, stages, nights, fs),
            "chosen": {
                "trial": best.number,
                "feasible": best.feasible,
                "settings": best.values,
                **side_by_side(chosen),
                "per_recording": [{"source": n.rec.source, **holds(side_by_side([r]))} for n, r in zip(nights, chosen)],
            },
            "built_in": {"trial": 0, **side_by_side(builtin)},
            "suggested_host_delay_ms": delay,
            "leave_one_out": folds or None,
            "run": {
                "workers": n_workers,
                "scheduler": opts.scheduler or "local",
                "search_s": search_s,
                "total_s": total_s,
                "storage": url,
            },
            **({"partial": partial} if partial else {}),
        }
    )

    files = {
        "Config": out / "config.yaml",
        "Trials": out / "trials.csv",
        "Summary": out / "summary.json",
        "Figure": out / "pareto.png",
    }
    header = (
        f"# Tuned by {PROG}: trial {best.number} of {opts.trials} (seed {opts.seed}) on "
        f"{', '.join(n.rec.source for n in nights)}.\n"
        f"# Suggested host delay: {shown(delay, '+.1f')} ms.\n"
    )
    if partial:
        header += (
            f"# Partial: the search stopped ({store.stopped}) after {len(trials)} of {opts.trials} trials; "
            f"continue it with --resume --out {out}.\n"
        )
    try:
        rundir.write_text_whole(files["Config"], header + best.text)
        write_trials(files["Trials"], trials, space)
        write_summary(files["Summary"], summary)
    except OSError as e:
        raise ToolError(f"cannot write to {out}: {e.strerror or e}")
    draw_pareto(files["Figure"], trials, best, opts)
    print(format_summary(summary, files))
    if partial:
        raise _stopped(store.stopped, len(trials), opts, out, "the outputs of those are written, marked partial")
    return summary


def _stopped(reason: str, done: int, opts, out: Path, outputs: str) -> ToolError:
    text = f"after {done} of {opts.trials} trials; {outputs}; continue with --resume --out {out}"
    if reason == "interrupted":
        return Interrupted(text)
    return ToolError(f"{reason} {text}")


# --- command line -----------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG,
        description=(
            "Search the settings of a tidewell configuration on a lab's own recordings: each candidate is "
            "replayed as tidewell-replay does and scored on the first 60% of each recording's scored time; "
            "the chosen one is reported on the held-back 40% as well."
        ),
    )
    p.add_argument(
        "recording",
        nargs="+",
        metavar="RECORDING",
        type=Path,
        help="recordings in the forms tidewell-replay reads (all at one sampling rate)",
    )
    p.add_argument(
        "--hypnogram",
        metavar="FILE",
        type=Path,
        action="append",
        help="sleep stages of a recording (CSV onset_s,duration_s,stage or EDF+ annotations), once per "
        "recording in the same order (default: all time is scored)",
    )
    add_stages_option(p)
    p.add_argument(
        "--detector",
        choices=["wave_peak", "phase", "both"],
        default="phase",
        help="which detector's settings to search (default: phase, the built-in configuration's)",
    )
    p.add_argument("--trials", metavar="N", type=int, default=200, help="number of candidates (default: 200)")
    p.add_argument("--seed", metavar="N", type=int, default=0, help="seed of the TPE sampler (default: 0)")
    p.add_argument(
        "--batch",
        metavar="N",
        type=int,
        default=8,
        help="candidates asked and evaluated together; the choice depends on it, not on the workers (default: 8)",
    )
    p.add_argument(
        "--min-rate",
        metavar="PER_MIN",
        type=float,
        default=10.0,
        help="fewest pulses per minute of scored time a candidate may give (default: 10)",
    )
    p.add_argument(
        "--min-r",
        metavar="R",
        type=float,
        default=0.9,
        help="lowest resultant length R a candidate may give (default: 0.9, the bar the built-in configuration is held to)",
    )
    p.add_argument(
        "--max-mean-error-deg",
        metavar="DEG",
        type=float,
        default=20.0,
        help="largest mean error a candidate with the phase detector may give on each recording's "
        "calibration part (default: 20); the wave-peak detector's aim follows from its band and is "
        "only reported",
    )
    p.add_argument(
        "--no-leave-one-out",
        dest="leave_one_out",
        action="store_false",
        help="skip the leave-one-recording-out searches of a cohort",
    )
    p.add_argument(
        "--scheduler",
        metavar="tcp://HOST:PORT",
        help="an existing Dask scheduler (default: a local cluster with one worker per core)",
    )
    p.add_argument(
        "--workers",
        metavar="N",
        type=int,
        default=os.cpu_count() or 1,
        help="workers of the local cluster (default: one per core)",
    )
    p.add_argument("--fs", metavar="HZ", type=float, help="sampling rate of text or .npy recordings")
    p.add_argument("--channel", metavar="NAME", help="channel of multi-channel recordings")
    add_chunk_ms_option(p)
    add_scoring_options(p)
    add_run_folder_option(p, DEFAULT_OUT)
    p.add_argument(
        "--storage",
        metavar="URL",
        help=f"Optuna storage of the trials, such as a lab's database server "
        f"(default: the SQLite file {tune_store.DB_FILE} in the output folder)",
    )
    p.add_argument(
        "--resume",
        action="store_true",
        help="continue the run in --out (the same recordings and options) from its finished trials",
    )
    return p


def check_options(opts) -> None:
    for option, value in (("--target-deg", opts.target_deg), ("--min-rate", opts.min_rate), ("--min-r", opts.min_r)):
        if not math.isfinite(value):
            raise ToolError(f"{option} must be a finite number, got {value}")
    check_latency_ms(opts.latency_ms)
    for option, value, most in (
        ("--trials", opts.trials, MAX_TRIALS),
        ("--batch", opts.batch, MAX_BATCH),
        ("--workers", opts.workers, MAX_WORKERS),
    ):
        if value < 1:
            raise ToolError(f"{option} must be at least 1, got {value}")
        if value > most:
            raise ToolError(f"{option} must be at most {most}, got {value}")
    if not 0 <= opts.seed < 2**32:
        raise ToolError(f"--seed must lie between 0 and {2**32 - 1}, got {opts.seed}")
    if opts.resume and opts.out is None:
        raise ToolError("--resume needs --out, the folder of the run to continue")
    if opts.min_rate < 0:
        raise ToolError(f"--min-rate must not be negative, got {opts.min_rate:g}")
    if not 0 <= opts.min_r <= 1:
        raise ToolError(f"--min-r must lie between 0 and 1, got {opts.min_r:g}")
    if not (math.isfinite(opts.max_mean_error_deg) and 0 < opts.max_mean_error_deg <= 180):
        raise ToolError(f"--max-mean-error-deg must lie above 0 and at most 180, got {opts.max_mean_error_deg:g}")
    # Only the phase detector can aim: its target and lead move every pulse alike.
    opts.max_mean_error = None if opts.detector == "wave_peak" else opts.max_mean_error_deg


def main(argv: list[str] | None = None) -> int:
    opts = build_parser().parse_args(argv)

    def work():
        check_options(opts)
        run(opts)

    return run_reporting_errors(PROG, work)


if __name__ == "__main__":
    sys.exit(main())
