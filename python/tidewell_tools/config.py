"""The built-in configuration and the effective configuration file of a run."""

from __future__ import annotations

import contextlib
from importlib import resources
from pathlib import Path
from string import Template

from tidewell_tools import ToolError

TEMPLATE_NAME = "default_config.yaml"
# The phase-tracking detector's configuration, in the same form.
PHASE_TEMPLATE_NAME = "phase_config.yaml"


def builtin_config_text(fs: float, name: str = TEMPLATE_NAME) -> str:
    template = resources.files("tidewell_tools").joinpath(name).read_text(encoding="utf-8")
    # repr keeps every digit of the rate, so the engine reads back exactly this fs.
    return Template(template).substitute(fs=repr(float(fs)))


def write_effective_config(out_dir: Path, fs: float, user_config: Path | None) -> Path:
    """Writes the configuration the run uses into the output folder.

    The module reads configurations from a path, and keeping the file next to
    the results makes every run reproducible from its output folder alone.
    """
    path = out_dir / "config.yaml"
    if user_config is None:
        path.write_text(builtin_config_text(fs), encoding="utf-8")
    else:
        path.write_bytes(user_config.read_bytes())
    return path


def prepare_output(out_dir: Path, fs: float, user_config: Path | None) -> tuple[Path, str]:
    """Creates the output folder and writes the effective configuration into it.

    Returns the configuration's path and how a summary names it.
    """
    from tidewell_tools.rundir import remove_if_empty

    made = [] if out_dir.exists() else [out_dir]
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
        path = write_effective_config(out_dir, fs, user_config)
    except OSError as e:
        with contextlib.suppress(OSError):
            (out_dir / "config.yaml").unlink()  # a full disk leaves it empty or cut short
        remove_if_empty(made)
        raise ToolError(f"cannot write to {out_dir}: {e.strerror or e}")
    if user_config is not None:
        return path, f"{user_config} (copied to {path})"
    return path, f"built-in, fs {fs:g} Hz ({path})"
