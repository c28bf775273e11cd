"""The built-in configuration and the effective configuration file of a run."""

from __future__ import annotations

import contextlib
from importlib import resources
from pathlib import Path
from string import Template

from tidewell_tools import ToolError

PHASE_TEMPLATE_NAME = "phase_config.yaml"
WAVE_PEAK_TEMPLATE_NAME = "wave_peak_config.yaml"
# The configurations a tool runs without --config, by the detector --detector names. The phase
# detector is the built-in one: it leads the wave-peak detector on every recording measured.
TEMPLATES = {"phase": PHASE_TEMPLATE_NAME, "wave_peak": WAVE_PEAK_TEMPLATE_NAME}
BUILTIN_DETECTOR = "phase"
TEMPLATE_NAME = TEMPLATES[BUILTIN_DETECTOR]


def add_detector_option(parser) -> None:
    parser.add_argument(
        "--detector",
        choices=sorted(TEMPLATES),
        default=None,
        help=f"which built-in configuration runs without --config: phase (default; "
        f"{PHASE_TEMPLATE_NAME}) or wave_peak ({WAVE_PEAK_TEMPLATE_NAME})",
    )


def template_for(detector: str | None, user_config: Path | None) -> str:
    """The built-in configuration's file name; --detector chooses among them, so it does not go with --config."""
    if detector is not None and user_config is not None:
        raise ToolError("--detector chooses a built-in configuration; it cannot be used with --config")
    return TEMPLATES[detector or BUILTIN_DETECTOR]


def builtin_config_text(fs: float, name: str = TEMPLATE_NAME) -> str:
    template = resources.files("tidewell_tools").joinpath(name).read_text(encoding="utf-8")
    # repr keeps every digit of the rate, so the engine reads back exactly this fs.
    return Template(template).substitute(fs=repr(float(fs)))


def write_effective_config(out_dir: Path, fs: float, user_config: Path | None, name: str = TEMPLATE_NAME) -> Path:
    """Writes the configuration the run uses into the output folder.

    The module reads configurations from a path, and keeping the file next to
    the results makes every run reproducible from its output folder alone.
    """
    path = out_dir / "config.yaml"
    if user_config is None:
        path.write_text(builtin_config_text(fs, name), encoding="utf-8")
    else:
        path.write_bytes(user_config.read_bytes())
    return path


def prepare_output(out_dir: Path, fs: float, user_config: Path | None, name: str = TEMPLATE_NAME) -> tuple[Path, str]:
    """Creates the output folder and writes the effective configuration into it.

    Returns the configuration's path and how a summary names it.
    """
    from tidewell_tools.rundir import remove_if_empty

    made = [] if out_dir.exists() else [out_dir]
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
        path = write_effective_config(out_dir, fs, user_config, name)
    except OSError as e:
        with contextlib.suppress(OSError):
            (out_dir / "config.yaml").unlink()  # a full disk leaves it empty or cut short
        remove_if_empty(made)
        raise ToolError(f"cannot write to {out_dir}: {e.strerror or e}")
    if user_config is not None:
        return path, f"{user_config} (copied to {path})"
    return path, f"built-in {name}, fs {fs:g} Hz ({path})"
