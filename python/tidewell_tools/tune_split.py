"""The split of every recording's scored time into a calibration part and a held-back part."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from tidewell_tools.phase import GroundTruth

CALIBRATION_SHARE = 0.6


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
