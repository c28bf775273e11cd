"""The search: Optuna's ask and tell in fixed batches, each candidate evaluated on Dask."""

from __future__ import annotations

import logging
import math
import sys
import warnings
from contextlib import contextmanager
from dataclasses import dataclass

from tidewell_tools import ToolError, tune_store
from tidewell_tools.cli import log
from tidewell_tools.tune_score import assess, evaluate, figures
from tidewell_tools.tune_space import builtin_values, render


@dataclass
class Trial:
    number: int
    values: dict  # searched name -> value as written (None: not searched in this trial)
    text: str
    figures: dict
    constraints: tuple[float, ...]  # <= 0 when met: rate floor, R floor and, when bounded, aim

    @property
    def feasible(self) -> bool:
        return all(c <= 0 for c in self.constraints)


# The names the constraints are told to the sampler by, in the order of Trial.constraints.
CONSTRAINT_NAMES = ("rate", "r", "aim")


def aim_error_deg(fig: dict) -> float:
    """How far the mean pulse lies from the target; a part without a scored pulse is as far off as can be."""
    m = fig["mean_error_deg"]
    return abs(m) if m is not None and math.isfinite(m) else 180.0


def constraints(
    fig: dict, min_rate: float, min_r: float, max_mean_error: float | None = None, per_part: list[dict] = ()
) -> tuple[float, ...]:
    """The floors on the pooled figures and, with ``max_mean_error``, the bound on the mean error
    of each part: an aim that is right only on average over the recordings is no aim."""
    r = fig["resultant_length"]
    floors = (min_rate - fig["per_minute"], min_r - (r if r is not None and math.isfinite(r) else 0.0))
    if max_mean_error is None:
        return floors
    return (*floors, max(aim_error_deg(f) for f in per_part or [fig]) - max_mean_error)


def shortfall(trial: Trial, min_rate: float, min_r: float, max_mean_error: float | None = None) -> float:
    """How far a trial misses the floors and the bound, each as a share of its own."""
    rate_c, r_c, *aim = trial.constraints
    share = (max(rate_c, 0.0) / min_rate if min_rate > 0 else 0.0) + (max(r_c, 0.0) / min_r if min_r > 0 else 0.0)
    return share + (max(aim[0], 0.0) / max_mean_error if aim and max_mean_error else 0.0)


def choose(trials: list[Trial], min_rate: float, min_r: float, max_mean_error: float | None = None) -> Trial:
    """The most pulses within +-45 deg among the trials that meet the floors and the aim bound.

    Ties go to the higher R, then to the earlier trial. When no trial meets them all,
    the one that misses them by the least is taken.
    """

    def r_of(t):
        r = t.figures["resultant_length"]
        return r if r is not None and math.isfinite(r) else 0.0

    feasible = [t for t in trials if t.feasible]
    if feasible:
        return min(feasible, key=lambda t: (-t.figures["within_45"], -r_of(t), t.number))
    return min(trials, key=lambda t: (shortfall(t, min_rate, min_r, max_mean_error), -t.figures["within_45"], t.number))


def search(client, part_futures: list, space, base: dict, opts, desc: str, store) -> list[Trial]:
    """The trials of one search, continued from what ``store`` holds of it.

    Stops early, with the trials finished and stored so far, on Ctrl-C, when the Dask
    scheduler is lost or when the storage fails; ``store.stopped`` then says which.
    """
    import optuna
    from tqdm import tqdm

    def suggest(t) -> dict:
        values: dict = {}
        for p in space:
            values[p.name] = p.suggest(t, values)
        return values

    try:
        study = store.study(desc)
        done = tune_store.finished(study)
    except tune_store.failures() as e:
        store.stopped = tune_store.failed(e)
        return []
    trials = [
        Trial(
            number=i,
            text=render(base, space, t.user_attrs["values"]),
            values=t.user_attrs["written"],
            figures=t.user_attrs["figures"],
            constraints=tuple(t.user_attrs["constraints"]),
        )
        for i, t in enumerate(done)
    ]
    memory = tune_store.memory_study(opts.seed, opts.batch, done, builtin_values(base, space), suggest)

    bar = tqdm(
        total=opts.trials,
        initial=len(trials),
        desc=desc,
        unit="trial",
        file=sys.stderr,
        disable=not sys.stderr.isatty(),
        leave=False,
    )
    with bar, warnings.catch_warnings():
        warnings.simplefilter("ignore", optuna.exceptions.ExperimentalWarning)
        while len(trials) < opts.trials and not store.stopped:
            asked = [memory.ask() for _ in range(min(opts.batch, opts.trials - len(trials)))]
            batch = []
            for t in asked:
                values = suggest(t)
                batch.append((t, values, render(base, space, values)))
            futures = [
                [client.submit(evaluate, text, pf, opts.chunk_samples, opts.latency_ms) for pf in part_futures]
                for _, _, text in batch
            ]
            results, store.stopped = tune_store.gather(client, futures, store.interrupt)
            if results is None:
                break
            # Told in the order asked, whichever task finished first.
            for (t, values, text), tallies in zip(batch, results):
                fig = figures(tallies, opts.target_deg)
                cons = constraints(
                    fig,
                    opts.min_rate,
                    opts.min_r,
                    opts.max_mean_error,
                    [figures([x], opts.target_deg) for x in tallies],
                )
                for name, value in zip(CONSTRAINT_NAMES, cons):
                    t.set_constraint(name, value)
                written = {p.name: p.written(values[p.name]) for p in space}
                memory.tell(t, fig["within_45"])
                try:
                    tune_store.keep(
                        study,
                        t,
                        fig["within_45"],
                        {"values": values, "written": written, "figures": fig, "constraints": cons},
                    )
                except tune_store.failures() as e:
                    store.stopped = tune_store.failed(e)
                    break
                trials.append(Trial(number=len(trials), values=written, text=text, figures=fig, constraints=cons))
            bar.update(len(batch))
            log.debug(
                f"{desc}: {len(trials)} of {opts.trials} trials, {sum(t.feasible for t in trials)} meeting both floors"
            )
    return trials


def leave_one_out(client, part_futures: list, nights, space, base: dict, opts, store) -> list[dict]:
    """With several recordings, each left out once: the configuration a search on the others'
    calibration parts chooses, scored on all of the left-out recording's scored time."""
    folds = []
    if len(nights) < 2 or not opts.leave_one_out:
        return folds
    for i, night in enumerate(nights):
        others = part_futures[:i] + part_futures[i + 1 :]
        fold_trials = search(client, others, space, base, opts, f"without {night.rec.source}", store)
        if store.stopped:
            break
        fold = choose(fold_trials, opts.min_rate, opts.min_r, opts.max_mean_error)
        t = assess(fold.text, night, opts.chunk_samples, opts.latency_ms)
        folds.append(
            {
                "left_out": night.rec.source,
                "trial": fold.number,
                "settings": fold.values,
                "feasible": fold.feasible,
                "all_scored": figures([t["calibration"], t["held_back"]], opts.target_deg),
            }
        )
    return folds


@contextmanager
def silenced(name: str):
    """Every logger of the package `name` drops all records while the block runs. Each module's
    logger is set on its own, since the package sets levels for some of them itself, which a
    level on its top logger would not override."""
    loggers = [logging.getLogger(name)] + [
        logger
        for full_name, logger in logging.root.manager.loggerDict.items()
        if full_name.startswith(name + ".") and isinstance(logger, logging.Logger)
    ]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


@contextmanager
def dask_client(scheduler: str | None, workers: int):
    from distributed import Client, LocalCluster

    if scheduler:
        # The tool says itself, in one line, when the scheduler is lost; distributed's own records
        # of the closing connections and the failed reconnections, tracebacks and all, would bury
        # that line.
        with silenced("distributed"):
            try:
                client = Client(scheduler, timeout="30s")
            except (OSError, TimeoutError, ValueError) as e:
                raise ToolError(f"cannot reach the Dask scheduler at {scheduler}: {e}")
            with client:
                yield client
        return
    # The workers start with Ctrl-C ignored, a setting they keep: a Ctrl-C at the terminal
    # reaches every process of the group, and only this one decides what it means.
    with tune_store.ignoring_ctrl_c():
        cluster = LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        )
    with cluster, Client(cluster) as client:
        yield client
