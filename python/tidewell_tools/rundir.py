"""One run, one folder: a run never writes among another run's outputs.

Without ``--out`` a run gets a fresh folder named after the time it started, inside the
tool's default folder (``live-output/2026-12-16T22-31-05/``); an explicit ``--out`` must be
new or empty. A run that fails before it wrote anything removes the folder it made, so a
failed start leaves nothing that looks like a run.
"""

from __future__ import annotations

import contextlib
import os
import time
from pathlib import Path

from tidewell_tools import ToolError


def claim(out: Path | None, parent: Path, option: str = "--out") -> tuple[Path, list[Path]]:
    """Creates the run's folder; returns it and the folders this call created, innermost first."""
    if out is not None:
        try:
            if out.exists() and not out.is_dir():
                raise ToolError(f"{option} {out} is not a folder")
            if out.is_dir() and any(out.iterdir()):
                raise ToolError(f"{option} {out} is not empty: a run writes only into a new or empty folder")
            made = [out] if not out.exists() else []
            out.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise ToolError(f"cannot create {out}: {e.strerror or e}")
        return out, made
    stamp = time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime())
    made = [] if parent.exists() else [parent]
    try:
        parent.mkdir(parents=True, exist_ok=True)
        for n in range(1, 1000):
            # mkdir without exist_ok claims the name even against a run started in the same second.
            folder = parent / (stamp if n == 1 else f"{stamp}-{n}")
            with contextlib.suppress(FileExistsError):
                folder.mkdir()
                return folder, [folder] + made
    except OSError as e:
        raise ToolError(f"cannot create a run folder in {parent}: {e.strerror or e}")
    raise ToolError(f"cannot create a run folder in {parent}: too many runs started at {stamp}")


def write_whole(path: Path, write) -> None:
    """Writes path through write(partial_path) and moves it into place only once complete.

    A full disk, a kill or an error mid-write then leaves the earlier file or none, never a
    file cut short that a reader would take for a result.
    """
    partial = path.with_name(path.name + ".partial")
    try:
        write(partial)
        os.replace(partial, path)
    finally:
        partial.unlink(missing_ok=True)


def write_text_whole(path: Path, text: str) -> None:
    write_whole(path, lambda partial: partial.write_text(text, encoding="utf-8"))


def remove_if_empty(made: list[Path]) -> None:
    """Removes the folders a run created, innermost first, where nothing was written into them."""
    for folder in made:
        try:
            os.rmdir(folder)  # fails, as it should, on a folder that holds anything
        except OSError:
            return
