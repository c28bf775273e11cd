"""How the tools write numbers: blank or "n/a" for what could not be measured, null in JSON."""

from __future__ import annotations

import math

import numpy as np


def cell(v, digits: int | None = None) -> str | int | float:
    """A CSV cell: blank when there is no finite value, a whole number without ``digits``."""
    if v is None or not math.isfinite(v):
        return ""
    return int(v) if digits is None else round(float(v), digits)


def shown(v, spec: str) -> str:
    """A figure of a text summary, "n/a" when it could not be measured."""
    return "n/a" if v is None else format(v, spec)


def percent(v) -> str:
    return "n/a" if v is None else f"{100.0 * v:.0f}%"


def json_ready(v):
    """JSON has no NaN or infinity; a value that could not be measured is null."""
    if isinstance(v, dict):
        return {k: json_ready(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [json_ready(x) for x in v]
    if isinstance(v, (float, np.floating)):
        return float(v) if math.isfinite(v) else None
    if isinstance(v, np.integer):
        return int(v)
    return v
