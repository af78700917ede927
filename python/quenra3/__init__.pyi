"""Type hints of the quenra3 package (see the module's docstrings for the behaviour)."""

import os
from typing import List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

FRAME_PERIOD_MS: float
HAVE_PITCH_TRACKER: bool

_Path = Union[str, os.PathLike]
_Samples = npt.ArrayLike
_PerFrame = Union[float, npt.ArrayLike]

class Analysis:
    f0: np.ndarray
    envelope: np.ndarray
    aperiodicity: np.ndarray
    sample_rate: int
    fft_size: int
    frame_period: float
    sample_count: Optional[int]
    fingerprint: int
    def __init__(
        self,
        f0: npt.ArrayLike,
        envelope: npt.ArrayLike,
        aperiodicity: npt.ArrayLike,
        sample_rate: int,
        *,
        fft_size: Optional[int] = ...,
        frame_period: float = ...,
        sample_count: Optional[int] = ...,
        fingerprint: int = ...,
    ) -> None: ...
    @property
    def frame_count(self) -> int: ...
    @property
    def base_name(self) -> Optional[str]: ...
    def save(self, folder: _Path, base: Optional[str] = ..., *, source: Optional[_Path] = ...) -> List[str]: ...

class PitchTrack(NamedTuple):
    f0: np.ndarray
    voicing: np.ndarray

def analyze(
    x: Union[_Samples, _Path],
    sample_rate: Optional[int] = ...,
    *,
    f0_source: Union[str, npt.ArrayLike] = ...,
    f0_range: Tuple[float, float] = ...,
    f0_unit: str = ...,
) -> Analysis: ...
def load(folder: _Path, base: str, *, source: Optional[_Path] = ..., fingerprint: Optional[int] = ...) -> Analysis: ...
def synthesize(
    analysis: Union[Analysis, Tuple[npt.ArrayLike, npt.ArrayLike, npt.ArrayLike, int]],
    *,
    pitch_cents: _PerFrame = ...,
    formant_cents: _PerFrame = ...,
    breath: _PerFrame = ...,
    harmonic_cut: bool = ...,
    gain_db: _PerFrame = ...,
    pan: _PerFrame = ...,
    time_map: Union[None, float, npt.ArrayLike] = ...,
    length: Optional[int] = ...,
    channels: Optional[int] = ...,
    stereo: Optional[bool] = ...,
) -> np.ndarray: ...
def track_pitch(x: _Samples, sample_rate: int, f0_range: Sequence[float] = ...) -> PitchTrack: ...
