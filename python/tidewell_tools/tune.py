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
with its own trigger. The kind's starting configuration (for the wave-peak
detector the built-in one, for the phase detector phase_config.yaml) is always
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
just as many land on the down-state. The constraints go to the TPE sampler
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
import copy
import csv
import logging
import math
import os
import sys
import tempfile
import time
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tidewell_tools import ToolError
from tidewell_tools.cli import Parser, add_scoring_options, run_reporting_errors
from tidewell_tools.phase import GroundTruth, phase_stats, timing_errors_ms, wrap_deg

PROG = "tidewell-tune"
CALIBRATION_SHARE = 0.6
WITHIN_DEG = 45.0


# --- what is searched -------------------------------------------------------------------


@dataclass(frozen=True)
class Param:
    """One searched setting: where it sits in the configuration and the values it may take."""

    name: str
    path: tuple  # keys from the top of the configuration down to the setting
    low: float = 0.0
    high: float = 0.0
    step: float = 0.0  # 0: a switch, true or false
    only_if: str = ""  # searched only while this switch is on; otherwise it has no effect

    def written(self, value):
        """The value as the configuration text holds it.

        Stepped values come back from the sampler as low + k * step with rounding
        noise (0.30000000000000004); the text is what runs.
        """
        return value if value is None or not self.step else round(float(value), 6)

    def suggest(self, trial, chosen: dict):
        if self.only_if and not chosen[self.only_if]:
            return None
        if not self.step:
            return trial.suggest_categorical(self.name, [True, False])
        return trial.suggest_float(self.name, self.low, self.high, step=self.step)


_FILTER = ("filters", "bandpass_filters", 0)
_WAVE_PEAK = ("detectors", "wave_peak_detectors", 0)
_TRIGGER = ("triggers", "pulse_triggers", 0)

# Steps keep the written configuration readable; they are far below what changes a pulse.
WAVE_PEAK_SPACE = (
    Param("f_low", _FILTER + ("f_low",), 0.1, 0.9, 0.01),
    Param("f_high", _FILTER + ("f_high",), 1.0, 5.0, 0.05),
    Param("z_score_threshold", _WAVE_PEAK + ("z_score_threshold",), 0.0, 3.0, 0.05),
    Param("check_sinusoidness", _WAVE_PEAK + ("check_sinusoidness",)),
    Param("sinusoidness_threshold", _WAVE_PEAK + ("sinusoidness_threshold",), 0.0, 0.95, 0.01,
          only_if="check_sinusoidness"),
    Param("min_wave_length_ms", _WAVE_PEAK + ("min_wave_length_ms",), 100.0, 600.0, 10.0),
    Param("max_wave_length_ms", _WAVE_PEAK + ("max_wave_length_ms",), 600.0, 2500.0, 10.0),
    Param("pulse_cooldown_ms", _TRIGGER + ("pulse_cooldown_ms",), 250.0, 4000.0, 50.0),
)

_PHASE = ("detectors", "phase_detectors", 0)

# The phase detector's band is named apart from the wave-peak filter's, so that `both` can
# search the two at once. The lead can also take back a detector's steady lateness. The
# horizon is left as the starting configuration has it: it is set by how early the host needs
# its pulses, not by where they land, and a search would drive it to 0. With lead and f_high
# at their largest, lead plus the 100-ms horizon stays below one period of f_high.
PHASE_SPACE = (
    Param("phase_f_low", _PHASE + ("f_low",), 0.2, 0.8, 0.01),
    Param("phase_f_high", _PHASE + ("f_high",), 1.0, 3.0, 0.05),
    Param("window_ms", _PHASE + ("window_ms",), 1000.0, 4000.0, 50.0),
    Param("amplitude_z_threshold", _PHASE + ("amplitude_z_threshold",), -1.0, 2.0, 0.05),
    Param("lead_ms", _PHASE + ("lead_ms",), 0.0, 200.0, 5.0),
)

SEARCH_SPACES = {"wave_peak": WAVE_PEAK_SPACE, "phase": PHASE_SPACE}


def search_space(detector: str) -> tuple[Param, ...]:
    kinds = ["wave_peak", "phase"] if detector == "both" else [detector]
    return tuple(p for k in kinds for p in SEARCH_SPACES[k])


def base_config(fs: float, detector: str = "wave_peak") -> dict:
    """The starting configuration at this rate, which every candidate changes.

    For the wave-peak detector it is the built-in configuration, for the phase detector its
    own (phase_config.yaml); `both` runs the two side by side, each with its trigger.
    """
    import yaml

    from tidewell_tools.config import PHASE_TEMPLATE_NAME, TEMPLATE_NAME, builtin_config_text

    if detector == "both":
        cfg, phase = base_config(fs, "wave_peak"), base_config(fs, "phase")
        cfg["filters"]["bandpass_filters"] += phase["filters"]["bandpass_filters"]
        cfg["detectors"]["phase_detectors"] = phase["detectors"]["phase_detectors"]
        cfg["triggers"]["pulse_triggers"] += phase["triggers"]["pulse_triggers"]
        return cfg
    name = PHASE_TEMPLATE_NAME if detector == "phase" else TEMPLATE_NAME
    return yaml.safe_load(builtin_config_text(fs, name))


def _node(cfg: dict, path: tuple):
    for key in path[:-1]:
        cfg = cfg[key]
    return cfg


def builtin_values(base: dict, space) -> dict:
    return {p.name: _node(base, p.path)[p.path[-1]] for p in space}


def render(base: dict, space, values: dict) -> str:
    """The YAML text of a candidate: the built-in configuration with the searched values in place."""
    import yaml

    cfg = copy.deepcopy(base)
    for p in space:
        v = p.written(values.get(p.name))
        if v is not None:
            _node(cfg, p.path)[p.path[-1]] = v
    return yaml.safe_dump(cfg, sort_keys=False, default_flow_style=False)


# --- recordings and their split ---------------------------------------------------------


@dataclass
class Night:
    """One recording on the client: the whole of it, its offline phase and its two parts."""

    rec: object  # recording.Recording
    truth: GroundTruth
    calibration: np.ndarray  # bool per sample
    held_back: np.ndarray
    cut: int  # the first held-back sample; the search sees only samples before it


@dataclass
class Part:
    """What the search is given of one recording: nothing from the held-back part on."""

    name: str
    samples: np.ndarray
    truth: GroundTruth  # computed on these samples alone
    mask: np.ndarray  # the scored calibration samples


def split_scored(scored: np.ndarray, share: float = CALIBRATION_SHARE) -> tuple[np.ndarray, np.ndarray, int]:
    """Splits the scored samples into the first ``share`` of them and the rest.

    Returns both masks and the index of the first held-back sample (the length
    of the recording when nothing is held back).
    """
    idx = np.flatnonzero(scored)
    k = int(math.floor(share * idx.size))
    calibration = np.zeros(scored.shape, dtype=bool)
    held_back = np.zeros(scored.shape, dtype=bool)
    calibration[idx[:k]] = True
    held_back[idx[k:]] = True
    cut = int(idx[k]) if k < idx.size else int(scored.size)
    return calibration, held_back, cut


def prepare(rec, stage_mask: np.ndarray, band: tuple[float, float]) -> Night:
    from tidewell_tools.phase import ground_truth

    truth = ground_truth(rec.samples, rec.fs, band)
    scored = stage_mask & np.isfinite(truth.analytic)
    calibration, held_back, cut = split_scored(scored)
    return Night(rec=rec, truth=truth, calibration=calibration, held_back=held_back, cut=cut)


def search_part(night: Night, band: tuple[float, float]) -> Part:
    from tidewell_tools.phase import ground_truth

    rec = night.rec
    samples = rec.samples[: night.cut].copy()
    truth = ground_truth(samples, rec.fs, band)
    mask = night.calibration[: night.cut] & np.isfinite(truth.analytic)
    return Part(name=rec.source, samples=samples, truth=truth, mask=mask)


# --- replaying and scoring one candidate ------------------------------------------------


def load_candidate(config_text: str):
    """Builds a processor from a configuration text the way every host does: from a file."""
    from tidewell_tools import stream

    with tempfile.TemporaryDirectory(prefix="tidewell-tune-") as d:
        path = Path(d) / "config.yaml"
        path.write_text(config_text, encoding="utf-8")
        return stream.load_processor(path)


def trigger_indices(processor, samples: np.ndarray, chunk_samples: int) -> np.ndarray:
    """The due sample of every firing, in firing order.

    The search runs the engine in blocks of whole chunks, as the replay tool does after its
    timed chunks: every sample's results are those of a replay in chunk-sized calls.
    """
    from tidewell_tools.stream import TRIGGER_PREFIX, TRIGGER_SUFFIX, run_blocks

    fired, due = [], []
    for start, columns, _ in run_blocks(processor, samples, chunk_samples):
        for key, column in columns.items():
            if key.startswith(TRIGGER_PREFIX) and key.endswith(TRIGGER_SUFFIX):
                at = np.flatnonzero(column > 0.0)
                if at.size:
                    fired.append(start + at)
                    due.append(columns[key[: -len(TRIGGER_SUFFIX)] + ":trigger_index"][at])
    if not fired:
        return np.empty(0)
    order = np.argsort(np.concatenate(fired), kind="stable")
    return np.concatenate(due)[order]


@dataclass
class Tally:
    """The pulses of one run that fall in one part of one recording."""

    pulses: int  # firings whose due sample lies in the part
    minutes: float  # length of the part
    phase_deg: np.ndarray  # offline phase of each of those pulses
    timing_ms: np.ndarray | None = None  # distance to the nearest target crossing, + late


def tally(due: np.ndarray, truth: GroundTruth, mask: np.ndarray, latency_ms: float,
          target_crossings: np.ndarray | None = None) -> Tally:
    fs = truth.fs
    inside = (due >= 0) & (due < mask.size)
    due = due[inside]
    due = due[mask[due.astype(np.int64)]]
    positions = due + latency_ms / 1000.0 * fs
    timing = None if target_crossings is None else timing_errors_ms(positions, target_crossings, fs)
    return Tally(
        pulses=int(due.size),
        minutes=float(mask.sum()) / fs / 60.0,
        phase_deg=np.degrees(truth.phase_at(positions)),
        timing_ms=timing,
    )


def evaluate(config_text: str, part: Part, chunk_samples: int, latency_ms: float) -> Tally:
    """One search task: a candidate replayed over the search part of one recording."""
    processor = load_candidate(config_text)
    return tally(trigger_indices(processor, part.samples, chunk_samples), part.truth, part.mask, latency_ms)


def figures(tallies: list[Tally], target_deg: float) -> dict:
    """Pooled figures of several parts: every pulse counts once, minutes add up."""
    pulses = sum(t.pulses for t in tallies)
    minutes = sum(t.minutes for t in tallies)
    phase = np.concatenate([t.phase_deg for t in tallies]) if tallies else np.empty(0)
    stats = phase_stats(phase, target_deg)
    err = np.abs(wrap_deg(phase[np.isfinite(phase)] - target_deg))
    return {
        "minutes": minutes,
        "pulses": pulses,
        "per_minute": pulses / minutes if minutes > 0 else 0.0,
        "scored": stats.n,
        "within_45": int(np.sum(err <= WITHIN_DEG)),
        "resultant_length": stats.resultant_length,
        "mean_error_deg": stats.mean_error_deg,
        "circular_sd_deg": stats.circular_sd_deg,
        "within_45_share": stats.within_45,
        "within_90_share": stats.within_90,
    }


# --- the search -------------------------------------------------------------------------


@dataclass
class Trial:
    number: int
    values: dict  # searched name -> value as written (None: not searched in this trial)
    text: str
    figures: dict
    constraints: tuple[float, float]  # <= 0 when met: rate floor, R floor

    @property
    def feasible(self) -> bool:
        return all(c <= 0 for c in self.constraints)


def constraints(fig: dict, min_rate: float, min_r: float) -> tuple[float, float]:
    r = fig["resultant_length"]
    return (min_rate - fig["per_minute"], min_r - (r if r is not None and math.isfinite(r) else 0.0))


def shortfall(trial: Trial, min_rate: float, min_r: float) -> float:
    """How far a trial misses the floors, each as a share of its floor."""
    rate_c, r_c = trial.constraints
    return (max(rate_c, 0.0) / min_rate if min_rate > 0 else 0.0) + (max(r_c, 0.0) / min_r if min_r > 0 else 0.0)


def choose(trials: list[Trial], min_rate: float, min_r: float) -> Trial:
    """The most pulses within +-45 deg among the trials that meet both floors.

    Ties go to the higher R, then to the earlier trial. When no trial meets the
    floors, the one that misses them by the least is taken.
    """
    def r_of(t):
        r = t.figures["resultant_length"]
        return r if r is not None and math.isfinite(r) else 0.0

    feasible = [t for t in trials if t.feasible]
    if feasible:
        return min(feasible, key=lambda t: (-t.figures["within_45"], -r_of(t), t.number))
    return min(trials, key=lambda t: (shortfall(t, min_rate, min_r), -t.figures["within_45"], t.number))


def search(client, part_futures: list, space, base: dict, opts, desc: str) -> list[Trial]:
    import optuna
    from tqdm import tqdm

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", optuna.exceptions.ExperimentalWarning)
        sampler = optuna.samplers.TPESampler(seed=opts.seed, multivariate=True, constant_liar=True)
    study = optuna.create_study(direction="maximize", sampler=sampler)
    # The built-in configuration goes first: the search starts from what works.
    study.enqueue_trial(builtin_values(base, space))

    trials: list[Trial] = []
    bar = tqdm(total=opts.trials, desc=desc, unit="trial", file=sys.stderr, disable=not sys.stderr.isatty(), leave=False)
    with bar, warnings.catch_warnings():
        warnings.simplefilter("ignore", optuna.exceptions.ExperimentalWarning)
        while len(trials) < opts.trials:
            asked = [study.ask() for _ in range(min(opts.batch, opts.trials - len(trials)))]
            batch = []
            for t in asked:
                values: dict = {}
                for p in space:
                    values[p.name] = p.suggest(t, values)
                batch.append((t, values, render(base, space, values)))
            futures = [
                [client.submit(evaluate, text, pf, opts.chunk_samples, opts.latency_ms) for pf in part_futures]
                for _, _, text in batch
            ]
            results = client.gather(futures)
            # Told in the order asked, whichever task finished first.
            for (t, values, text), tallies in zip(batch, results):
                fig = figures(tallies, opts.target_deg)
                cons = constraints(fig, opts.min_rate, opts.min_r)
                t.set_constraint("rate", cons[0])
                t.set_constraint("r", cons[1])
                study.tell(t, fig["within_45"])
                written = {p.name: p.written(values[p.name]) for p in space}
                trials.append(Trial(number=t.number, values=written, text=text, figures=fig, constraints=cons))
            bar.update(len(batch))
    return trials


@contextmanager
def dask_client(scheduler: str | None, workers: int):
    from distributed import Client, LocalCluster

    if scheduler:
        try:
            client = Client(scheduler, timeout="30s")
        except (OSError, TimeoutError, ValueError) as e:
            raise ToolError(f"cannot reach the Dask scheduler at {scheduler}: {e}")
        with client:
            yield client
        return
    with LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=logging.ERROR,
    ) as cluster, Client(cluster) as client:
        yield client


# --- the whole run ----------------------------------------------------------------------


def assess(text: str, night: Night, chunk_samples: int, latency_ms: float) -> dict[str, Tally]:
    """A configuration replayed over a whole recording, as a night would run, scored on each part."""
    due = trigger_indices(load_candidate(text), night.rec.samples, chunk_samples)
    return {
        part: tally(due, night.truth, mask, latency_ms)
        for part, mask in (("calibration", night.calibration), ("held_back", night.held_back))
    }


def host_delay_ms(tallies: list[Tally]) -> float | None:
    """The delay that moves the mean pulse onto the target (negative: the pulses are late)."""
    t = np.concatenate([x.timing_ms for x in tallies])
    t = t[np.isfinite(t)]
    return -float(t.mean()) if t.size else None


def read_nights(opts) -> tuple[list[Night], tuple[str, ...] | None]:
    """The recordings and their splits, and the scored stages (None: without hypnograms all time counts)."""
    from tidewell_tools.phase import check_band
    from tidewell_tools.recording import read_recording

    if opts.hypnogram and len(opts.hypnogram) != len(opts.recording):
        raise ToolError(
            f"--hypnogram must be given once per recording: {len(opts.recording)} recordings, {len(opts.hypnogram)} hypnograms"
        )
    if opts.stages is not None and not opts.hypnogram:
        raise ToolError("--stages needs --hypnogram: without one every sample is scored")
    stages = None
    if opts.hypnogram:
        from tidewell_tools.hypnogram import parse_stages, read_hypnogram

        stages = parse_stages("N3" if opts.stages is None else opts.stages)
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
    from tidewell_tools.report import _clean, write_summary

    space = search_space(opts.detector)
    stream.import_engine()  # fail before reading a long recording
    nights, stages = read_nights(opts)
    fs = nights[0].rec.fs
    band = nights[0].truth.band
    opts.chunk_samples = stream.chunk_length(opts.chunk_ms, fs)
    base = base_config(fs, opts.detector)
    builtin_text = render(base, space, {})

    out = opts.out
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise ToolError(f"cannot write to {out}: {e.strerror or e}")

    parts = [search_part(n, band) for n in nights]
    for n, part in zip(nights, parts):
        # The search's own offline phase drops 5 s before the held-back part as well.
        if not part.mask.any():
            raise ToolError(_too_short(n.rec.source, stages))
    t0 = time.perf_counter()
    with dask_client(opts.scheduler, opts.workers) as client:
        n_workers = len(client.scheduler_info()["workers"])
        part_futures = client.scatter(parts, broadcast=True)
        trials = search(client, part_futures, space, base, opts, "search")
        search_s = time.perf_counter() - t0
        folds = []
        if len(nights) > 1 and opts.leave_one_out:
            for i, night in enumerate(nights):
                others = part_futures[:i] + part_futures[i + 1 :]
                fold = choose(search(client, others, space, base, opts, f"without {night.rec.source}"),
                              opts.min_rate, opts.min_r)
                t = assess(fold.text, night, opts.chunk_samples, opts.latency_ms)
                folds.append({
                    "left_out": night.rec.source,
                    "trial": fold.number,
                    "settings": fold.values,
                    "feasible": fold.feasible,
                    "all_scored": figures([t["calibration"], t["held_back"]], opts.target_deg),
                })
    total_s = time.perf_counter() - t0

    best = choose(trials, opts.min_rate, opts.min_r)
    chosen = [assess(best.text, n, opts.chunk_samples, opts.latency_ms) for n in nights]
    builtin = [assess(builtin_text, n, opts.chunk_samples, opts.latency_ms) for n in nights]

    def side_by_side(runs):
        return {part: figures([r[part] for r in runs], opts.target_deg) for part in ("calibration", "held_back")}

    # Like the configuration, the delay comes from what the search saw alone.
    target_rad = math.radians(opts.target_deg)
    delay = host_delay_ms([
        tally(trigger_indices(load_candidate(best.text), p.samples, opts.chunk_samples), p.truth, p.mask,
              opts.latency_ms, p.truth.crossings(target_rad))
        for p in parts
    ])
    summary = _clean({
        "tool": PROG,
        "detector": opts.detector,
        "objective": (
            f"pulses within +-{WITHIN_DEG:g} deg of {opts.target_deg:g} deg on the calibration parts, "
            f"subject to >= {opts.min_rate:g} pulses per minute of scored time and R >= {opts.min_r:g}"
        ),
        "settings": {
            "trials": opts.trials, "batch": opts.batch, "seed": opts.seed, "target_deg": opts.target_deg,
            "min_rate_per_min": opts.min_rate, "min_r": opts.min_r, "phase_band_hz": list(band),
            "latency_ms": opts.latency_ms, "chunk_ms": opts.chunk_ms, "stages": list(stages) if stages else None,
            "calibration_share": CALIBRATION_SHARE,
        },
        "recordings": [
            {
                "source": n.rec.source, "channel": n.rec.channel, "fs_hz": n.rec.fs, "duration_s": n.rec.duration_s,
                "calibration_min": float(n.calibration.sum()) / fs / 60.0,
                "held_back_min": float(n.held_back.sum()) / fs / 60.0,
                "search_sees_s": n.cut / fs,
            }
            for n in nights
        ],
        "chosen": {
            "trial": best.number, "feasible": best.feasible, "settings": best.values,
            **side_by_side(chosen),
            "per_recording": [{"source": n.rec.source, **side_by_side([r])} for n, r in zip(nights, chosen)],
        },
        "built_in": {"trial": 0, **side_by_side(builtin)},
        "suggested_host_delay_ms": delay,
        "leave_one_out": folds or None,
        "run": {"workers": n_workers, "scheduler": opts.scheduler or "local", "search_s": search_s, "total_s": total_s},
    })

    files = {"Config": out / "config.yaml", "Trials": out / "trials.csv", "Summary": out / "summary.json",
             "Figure": out / "pareto.png"}
    header = (
        f"# Tuned by {PROG}: trial {best.number} of {opts.trials} (seed {opts.seed}) on "
        f"{', '.join(n.rec.source for n in nights)}.\n"
        f"# Suggested host delay: {_num(delay, '+.1f')} ms.\n"
    )
    try:
        files["Config"].write_text(header + best.text, encoding="utf-8")
        write_trials(files["Trials"], trials, space)
        write_summary(files["Summary"], summary)
    except OSError as e:
        raise ToolError(f"cannot write to {out}: {e.strerror or e}")
    draw_pareto(files["Figure"], trials, best, opts)
    print(format_summary(summary, files))
    return summary


def write_trials(path: Path, trials: list[Trial], space) -> None:
    keys = ["within_45", "pulses", "per_minute", "resultant_length", "mean_error_deg", "within_45_share", "within_90_share"]
    with path.open("w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["trial", "feasible"] + keys + [p.name for p in space])
        for t in trials:
            w.writerow([t.number, int(t.feasible)] + [_cell(t.figures[k]) for k in keys]
                       + ["" if t.values[p.name] is None else t.values[p.name] for p in space])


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
        fig.savefig(path, dpi=110)
    except OSError as e:
        raise ToolError(f"cannot write to {path.parent}: {e.strerror or e}")
    finally:
        plt.close(fig)


def _num(v, spec: str) -> str:
    return "n/a" if v is None else format(v, spec)


def _span(minutes: float) -> str:
    return f"{minutes * 60:.0f} s" if minutes < 2 else f"{minutes:.1f} min"


def _pct(v) -> str:
    return "n/a" if v is None else f"{100.0 * v:.0f}%"


def format_summary(s: dict, files: dict[str, Path]) -> str:
    ch, bi = s["chosen"], s["built_in"]
    run_, st = s["run"], s["settings"]
    lines = [
        f"Recordings  {len(s['recordings'])}: "
        + ", ".join(f"{r['source']} ({_span(r['calibration_min'])} calibration + {_span(r['held_back_min'])} held back)"
                    for r in s["recordings"]),
        f"Search      {st['trials']} trials of {s['detector']} (seed {st['seed']}, batches of {st['batch']}) on "
        f"{run_['workers']} Dask workers ({run_['scheduler']}): {run_['search_s']:.1f} s",
        f"Objective   {s['objective']}",
        f"Chosen      trial {ch['trial']}" + ("" if ch["feasible"] else "  (no trial met both floors: the closest one)"),
    ]
    for name, v in ch["settings"].items():
        if v is not None:
            lines.append(f"  {name:<24}{v}")
    rows = [
        ("pulses per minute", "per_minute", lambda v: _num(v, ".1f")),
        ("pulses scored", "scored", lambda v: _num(v, "d")),
        ("within +-45 deg", "within_45_share", _pct),
        ("within +-90 deg", "within_90_share", _pct),
        ("resultant length R", "resultant_length", lambda v: _num(v, ".3f")),
        ("mean error deg", "mean_error_deg", lambda v: _num(v, "+.1f")),
    ]
    lines.append("")
    lines.append(f"{'':<22}{'calibration':>22}{'held back':>22}")
    lines.append(f"{'':<22}{'chosen':>11}{'built-in':>11}{'chosen':>11}{'built-in':>11}")
    for label, key, fmt in rows:
        cells = [fmt(ch[p][key]) for p in ("calibration",)] + [fmt(bi["calibration"][key])] \
            + [fmt(ch["held_back"][key]), fmt(bi["held_back"][key])]
        lines.append(f"  {label:<20}" + "".join(f"{c:>11}" for c in cells))
    delay = s["suggested_host_delay_ms"]
    lines.append("")
    lines.append(f"Host delay  suggested {_num(delay, '+.1f')} ms (calibration parts)"
                 + ("; negative: the pulses are late, which no added delay can fix" if delay is not None and delay < 0 else ""))
    if s["leave_one_out"]:
        lines.append("Left out    each recording scored with a configuration tuned on the others:")
        for f in s["leave_one_out"]:
            a = f["all_scored"]
            lines.append(
                f"  {f['left_out']:<30} {_num(a['per_minute'], '.1f')}/min  R {_num(a['resultant_length'], '.3f')}  "
                f"within +-45 {_pct(a['within_45_share'])}  mean {_num(a['mean_error_deg'], '+.1f')} deg"
            )
    lines.append("")
    for label, path in files.items():
        lines.append(f"{label:<11} {path}")
    return "\n".join(lines)


# --- command line -----------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG,
        description=(
            "Search the settings of a tidewell configuration on a lab's own recordings: each candidate is "
            "replayed as tidewell-replay does and scored on the first 60%% of each recording's scored time; "
            "the chosen one is reported on the held-back 40%% as well."
        ),
    )
    p.add_argument("recording", nargs="+", metavar="RECORDING", type=Path,
                   help="recordings in the forms tidewell-replay reads (all at one sampling rate)")
    p.add_argument("--hypnogram", metavar="FILE", type=Path, action="append",
                   help="sleep stages of a recording (CSV onset_s,duration_s,stage or EDF+ annotations), once per "
                        "recording in the same order (default: all time is scored)")
    p.add_argument("--stages", metavar="LIST",
                   help="comma-separated stages to score, from W, N1, N2, N3, R (S3/S4 count as N3); "
                        "needs --hypnogram (default: N3)")
    p.add_argument("--detector", choices=["wave_peak", "phase", "both"], default="wave_peak",
                   help="which detector's settings to search (default: wave_peak)")
    p.add_argument("--trials", metavar="N", type=int, default=200, help="number of candidates (default: 200)")
    p.add_argument("--seed", metavar="N", type=int, default=0, help="seed of the TPE sampler (default: 0)")
    p.add_argument("--batch", metavar="N", type=int, default=8,
                   help="candidates asked and evaluated together; the choice depends on it, not on the workers (default: 8)")
    p.add_argument("--min-rate", metavar="PER_MIN", type=float, default=10.0,
                   help="fewest pulses per minute of scored time a candidate may give (default: 10)")
    p.add_argument("--min-r", metavar="R", type=float, default=0.9,
                   help="lowest resultant length R a candidate may give (default: 0.9, the bar the built-in configuration is held to)")
    p.add_argument("--no-leave-one-out", dest="leave_one_out", action="store_false",
                   help="skip the leave-one-recording-out searches of a cohort")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="an existing Dask scheduler (default: a local cluster with one worker per core)")
    p.add_argument("--workers", metavar="N", type=int, default=os.cpu_count() or 1,
                   help="workers of the local cluster (default: one per core)")
    p.add_argument("--fs", metavar="HZ", type=float, help="sampling rate of text or .npy recordings")
    p.add_argument("--channel", metavar="NAME", help="channel of multi-channel recordings")
    p.add_argument("--chunk-ms", metavar="MS", type=float, default=20.0,
                   help="length of each chunk handed to run_chunk (default: 20)")
    add_scoring_options(p)
    p.add_argument("--out", metavar="DIR", type=Path, default=Path("tune-output"),
                   help="output folder (default: tune-output/)")
    return p


def check_options(opts) -> None:
    for option, value in (("--target-deg", opts.target_deg), ("--latency-ms", opts.latency_ms),
                          ("--min-rate", opts.min_rate), ("--min-r", opts.min_r)):
        if not math.isfinite(value):
            raise ToolError(f"{option} must be a finite number, got {value}")
    for option, value in (("--trials", opts.trials), ("--batch", opts.batch), ("--workers", opts.workers)):
        if value < 1:
            raise ToolError(f"{option} must be at least 1, got {value}")
    if opts.min_rate < 0:
        raise ToolError(f"--min-rate must not be negative, got {opts.min_rate:g}")
    if not 0 <= opts.min_r <= 1:
        raise ToolError(f"--min-r must lie between 0 and 1, got {opts.min_r:g}")


def main(argv: list[str] | None = None) -> int:
    opts = build_parser().parse_args(argv)

    def work():
        check_options(opts)
        run(opts)

    return run_reporting_errors(PROG, work)


if __name__ == "__main__":
    sys.exit(main())
