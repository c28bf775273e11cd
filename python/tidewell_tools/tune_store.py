"""Where tidewell-tune keeps its trials: Optuna's storage, so a run survives being stopped.

Every finished trial is kept, with what the outputs need of it (the values searched,
the figures, the constraints) as user attributes, in Optuna's storage: by
default a SQLite file in the output folder, or a lab's database given with ``--storage``,
which the workers of a cluster can share. ``--resume`` continues a run from there.

A resumed run reaches the trials an uninterrupted one would (see ``memory_study``).
Only finished trials reach the storage: a batch cut short is asked again. A storage
that fails mid-run stops the search like Ctrl-C, with the trials it holds written out.
"""

from __future__ import annotations

import contextlib
import signal
import threading
import warnings
from pathlib import Path

from tidewell_tools import ToolError

DB_FILE = "trials.db"


def storage_url(storage: str | None, out: Path) -> str:
    return storage or f"sqlite:///{(out / DB_FILE).resolve()}"


def connect(url: str):
    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    try:
        return optuna.storages.RDBStorage(url)
    except Exception as e:  # SQLAlchemy and the database drivers raise many kinds
        raise ToolError(f"cannot open the trial storage {url}: {_one_line(e)}")


def failures() -> tuple[type[Exception], ...]:
    """What the storage raises when its database fails under a running search (a full disk,
    a damaged file, a server gone): the search then stops as on Ctrl-C, its outputs written."""
    import optuna
    import sqlalchemy.exc

    return optuna.exceptions.StorageInternalError, sqlalchemy.exc.SQLAlchemyError


def failed(e: Exception) -> str:
    # Optuna wraps a failed commit in a message of its own, and SQLAlchemy adds the statement
    # to the database's own reason (``orig``), which is what a user can act on.
    cause = e.__cause__ or e
    return f"the trial storage failed ({_one_line(getattr(cause, 'orig', None) or cause)})"


def open_study(storage, url: str, name: str, settings: dict, resume: bool):
    """The study of one search, fresh or (with ``resume``) as an earlier run left it."""
    import optuna

    existing = {s.study_name for s in optuna.get_all_study_summaries(storage, include_best_trial=False)}
    if name in existing and not resume:
        raise ToolError(
            f"the trial storage {url} already holds the study {name!r}; "
            "give --resume to continue it, or another --out or --storage"
        )
    if name not in existing:
        study = optuna.create_study(storage=storage, study_name=name, direction="maximize")
        study.set_user_attr("settings", settings)
        return study
    study = optuna.load_study(storage=storage, study_name=name)
    stored = study.user_attrs.get("settings", {})
    differ = [k for k in settings if stored.get(k) != settings[k]]
    if differ:
        raise ToolError(
            f"--resume: the stored run {name!r} was started with other settings "
            f"({', '.join(differ)}); start it again with the same ones"
        )
    return study


def finished(study) -> list:
    """The finished trials, in the order they were asked."""
    from optuna.trial import TrialState

    return sorted(study.get_trials(deepcopy=False, states=(TrialState.COMPLETE,)), key=lambda t: t.number)


def memory_study(seed: int, batch: int, done: list, first_values: dict, suggest):
    """The in-memory study the sampler runs on, where an uninterrupted run's was after ``done``.

    The sampler's random state lives in memory only. It is brought back by asking what the
    run asked, batch by batch, and telling each trial what the stored one was told: the
    same seed and the same history draw the same numbers, so a resumed run goes on exactly
    as one that was never stopped. Finished trials are copied to the storage (``keep``).
    """
    import optuna

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", optuna.exceptions.ExperimentalWarning)
        sampler = optuna.samplers.TPESampler(seed=seed, multivariate=True, constant_liar=True)
        memory = optuna.create_study(direction="maximize", sampler=sampler)
        # The built-in configuration goes first: the search starts from what works.
        memory.enqueue_trial(first_values)
        for start in range(0, len(done), batch):
            told = done[start : start + batch]
            asked = [memory.ask() for _ in told]
            for t in asked:
                suggest(t)
            for t, stored in zip(asked, told):
                for name, value in zip(("rate", "r", "aim"), stored.user_attrs["constraints"]):
                    t.set_constraint(name, value)
                memory.tell(t, stored.value)
    return memory


def keep(study, trial, value: float, attrs: dict) -> None:
    """Copies a finished trial of the in-memory study into the storage, with what the outputs need."""
    import optuna

    study.add_trial(
        optuna.trial.create_trial(params=trial.params, distributions=trial.distributions, value=value, user_attrs=attrs)
    )


class Interrupt:
    """Ctrl-C as a flag that the search checks between its steps.

    A KeyboardInterrupt raised inside Dask's event loop or in the middle of telling a
    trial leaves tracebacks of every thread and a half-written batch; a flag stops the
    search where it can stop cleanly.
    """

    def __init__(self):
        self.event = threading.Event()
        self._previous = None

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            self._previous = signal.signal(signal.SIGINT, lambda *_: self.event.set())
        return self

    def __exit__(self, *exc):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        return False

    def __bool__(self) -> bool:
        return self.event.is_set()


def _one_line(e: Exception) -> str:
    from tidewell_tools.recording import one_line

    return one_line(e)


def gather(client, futures: list[list], interrupt: Interrupt):
    """The results of a batch, or None and why the batch will not finish: Ctrl-C or a lost scheduler.

    Waiting in short steps lets Ctrl-C stop the batch at once; an error of a task itself
    is no loss of the scheduler and goes on as it is.
    """
    import asyncio
    import concurrent.futures

    from distributed import wait

    flat = [f for row in futures for f in row]
    while not interrupt:
        try:
            wait(flat, timeout=0.25)
        except TimeoutError:
            continue
        except (OSError, asyncio.CancelledError, concurrent.futures.CancelledError) as e:
            return None, f"the Dask scheduler was lost ({_one_line(e)})"
        try:
            return client.gather(futures), None
        except (OSError, asyncio.CancelledError, concurrent.futures.CancelledError) as e:
            return None, f"the Dask scheduler was lost ({_one_line(e)})"
    with contextlib.suppress(Exception):
        client.cancel(flat)
    return None, "interrupted"


@contextlib.contextmanager
def ignoring_ctrl_c():
    """SIGINT ignored for a while (in the main thread; elsewhere nothing changes)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


class Store:
    """The studies of one tuning run, and why its search stopped early (None while it has not)."""

    def __init__(self, url: str, run_name: str, settings: dict, resume: bool, interrupt: Interrupt):
        self.url, self.run_name, self.settings, self.resume = url, run_name, settings, resume
        self.interrupt = interrupt
        self.stopped: str | None = None
        self._storage = None

    def study(self, search: str):
        # Connected once: a later search of the run meets a failed database in failures().
        if self._storage is None:
            self._storage = connect(self.url)
        return open_study(self._storage, self.url, f"{self.run_name}: {search}", self.settings, self.resume)
