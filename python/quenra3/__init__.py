"""quenra3: speech analysis and resynthesis with numpy arrays.

Analyse a recording into F0, spectral envelope and band aperiodicity on a 5 ms grid, change
the arrays, and synthesise it again, with the same engine, and the same results, as the
quenra3 plug-in and the ``quenra`` command line::

    import quenra3
    a = quenra3.analyze("voice.wav", f0_source="bandpass")
    y = quenra3.synthesize(a, pitch_cents=300, formant_cents=-100)

Results match the plug-in exactly: ``analyze`` computes the values the plug-in stores in its
four cache files for the same samples and settings (``Analysis.save`` writes those files, and
``load`` reads them), and ``synthesize`` renders the samples the plug-in renders for the same
per-frame edits.

Threads and processes: the engine runs one analysis or rendering at a time per process. Calls
release the interpreter lock while the engine works and wait for each other, so other Python
threads keep running; for parallel work use processes (``quenra3.corpus``).

Noise and determinism: the engine draws the noise of its synthesis from one generator per
process. The analysis restarts it, so an analysis always gives the same values.
``synthesize`` restarts it too, so the same inputs always give the same samples, whatever ran
before in the process. The plug-in does not: there the generator continues from wherever the
process's last analysis or rendering left it, so its output matches ``synthesize`` when it
renders in a process that has not analysed or rendered before, e.g. ``quenra render`` on a
recording whose cache files exist.
"""

from __future__ import annotations

import math
import os
import re
from typing import NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _quenra3 as _ext

__all__ = [
    "Analysis",
    "PitchTrack",
    "analyze",
    "load",
    "synthesize",
    "track_pitch",
    "FRAME_PERIOD_MS",
    "HAVE_PITCH_TRACKER",
]

FRAME_PERIOD_MS = 5.0
"""Frame period of every analysis, in milliseconds (200 frames per second)."""

HAVE_PITCH_TRACKER: bool = bool(_ext.HAVE_PITCH_TRACKER)
"""Whether this build includes the host-side pitch tracker (``f0_source="tracker"``)."""

_DEFAULT_F0_RANGE = (65.0, 1047.0)


# ---------------------------------------------------------------------------------------------
# Argument checks: each turns a bad argument into an exception that says what is wrong.
# ---------------------------------------------------------------------------------------------

def _float_array(values, name: str, ndim: int, *, integers: bool = True, finite: bool = True) -> np.ndarray:
    """``values`` as a C-contiguous float64 array of ``ndim`` dimensions, without a copy when it
    is one already. float32 (and, where ``integers``, integer) arrays are converted; other
    dtypes are refused. ``finite=False`` leaves the check of the values to the engine's layer,
    which names the first bad value (samples and tracks: the large arrays, scanned once)."""
    array = np.asarray(values)
    kind = array.dtype.kind
    if kind == "f" or (integers and kind in "iu"):
        if array.dtype != np.float64:
            array = array.astype(np.float64)
    else:
        hint = " (scale integer PCM to -1 .. 1 first, e.g. x / 32768)" if kind in "iu" else ""
        raise TypeError(f"{name} must be a float32 or float64 array, not {array.dtype}{hint}")
    if array.ndim != ndim:
        shape = "one-dimensional" if ndim == 1 else f"{ndim}-dimensional"
        hint = " (mono samples; mix channels first, e.g. x.mean(axis=1))" if name == "samples" else ""
        raise ValueError(f"{name} must be {shape}, not of shape {array.shape}{hint}")
    if array.size == 0:
        raise ValueError(f"{name} is empty")
    if finite and not np.isfinite(array).all():
        index = np.flatnonzero(~np.isfinite(array.ravel()))[0]
        raise ValueError(f"{name} holds NaN or infinity (first at flat index {index})")
    return np.ascontiguousarray(array)


def _sample_rate(sample_rate) -> int:
    if isinstance(sample_rate, (bool, np.bool_)) or not isinstance(sample_rate, (int, np.integer, float, np.floating)):
        raise TypeError(f"sample_rate must be a number of Hz, not {type(sample_rate).__name__}")
    if not float(sample_rate).is_integer() or not 1 <= sample_rate <= 2**31 - 1:
        raise ValueError(f"sample_rate must be a whole, positive number of Hz, not {sample_rate}")
    return int(sample_rate)


def _f0_range(f0_range) -> Tuple[float, float]:
    try:
        low, high = (float(v) for v in f0_range)
    except (TypeError, ValueError):
        raise TypeError(f"f0_range must be a pair (low_hz, high_hz), not {f0_range!r}") from None
    if not (np.isfinite(low) and np.isfinite(high) and 0 < low < high):
        raise ValueError(f"f0_range must satisfy 0 < low < high, not {f0_range!r}")
    return low, high


def _note_range(low: float, high: float) -> Tuple[int, int]:
    """The plug-in takes its F0 range as a range of notes (69 = 440 Hz): the notes that cover
    the range, as ``quenra --f0-range`` gives them. The default range stands for the
    plug-in's default notes 36 .. 84 (65.4 .. 1046.5 Hz), which ``quenra`` uses without
    ``--f0-range``."""
    if (low, high) == _DEFAULT_F0_RANGE:
        return 36, 48
    lowest = math.floor(69.0 + 12.0 * math.log2(low / 440.0))
    highest = math.ceil(69.0 + 12.0 * math.log2(high / 440.0))
    return lowest, max(1, highest - lowest)


def _check_base(base: str) -> str:
    if not isinstance(base, str) or not base:
        raise ValueError("base must be a non-empty file name stem")
    if "/" in base or os.sep in base or (os.altsep and os.altsep in base) or "\0" in base:
        raise ValueError(f"base must be a file name stem without separators, not {base!r}")
    return base


def _folder(folder) -> str:
    folder = os.fspath(folder)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no folder {folder!r}")
    return folder if folder.endswith(os.sep) else folder + os.sep


# ---------------------------------------------------------------------------------------------
# Analysis
# ---------------------------------------------------------------------------------------------

class Analysis:
    """F0, spectral envelope and band aperiodicity of a recording, one row per 5 ms frame.

    Attributes:
        f0: float64 array (frames,), Hz; 0 marks an unvoiced frame.
        envelope: float64 array (frames, fft_size // 2 + 1), power per FFT bin.
        aperiodicity: float64 array (frames, fft_size // 2 + 1), 0 (periodic) .. 1 (noise).
        sample_rate: Hz of the analysed samples.
        fft_size: FFT size the rows belong to (from the sample rate: 2048 at 44100 Hz).
        frame_period: milliseconds between frames (always 5.0).
        sample_count: number of analysed samples, or None when unknown (loaded from files).
        fingerprint: the CRC-32 of the source file that names the cache files (0 when the
            analysis did not come from a file).

    The arrays may be changed in place or replaced (same shapes) before ``synthesize``.
    """

    __slots__ = ("f0", "envelope", "aperiodicity", "sample_rate", "fft_size", "frame_period",
                 "sample_count", "fingerprint")

    def __init__(self, f0, envelope, aperiodicity, sample_rate: int, *, fft_size: Optional[int] = None,
                 frame_period: float = FRAME_PERIOD_MS, sample_count: Optional[int] = None,
                 fingerprint: int = 0) -> None:
        self.f0 = np.asarray(f0)
        self.envelope = np.asarray(envelope)
        self.aperiodicity = np.asarray(aperiodicity)
        self.sample_rate = int(sample_rate)
        self.fft_size = int(fft_size) if fft_size is not None else 2 * (self.envelope.shape[-1] - 1)
        self.frame_period = float(frame_period)
        self.sample_count = sample_count
        self.fingerprint = int(fingerprint)

    @property
    def frame_count(self) -> int:
        """Number of frames."""
        return int(self.f0.shape[0])

    def __repr__(self) -> str:
        return (f"Analysis({self.frame_count} frames of {self.frame_period:g} ms, {self.sample_rate} Hz, "
                f"FFT size {self.fft_size})")

    def _tracks(self):
        f0 = _float_array(self.f0, "f0", 1, finite=False)
        envelope = _float_array(self.envelope, "envelope", 2, finite=False)
        aperiodicity = _float_array(self.aperiodicity, "aperiodicity", 2, finite=False)
        rows = (f0.shape[0], self.fft_size // 2 + 1)
        for name, array in (("envelope", envelope), ("aperiodicity", aperiodicity)):
            if array.shape != rows:
                raise ValueError(f"{name} has shape {array.shape}; {rows} expected "
                                 f"(frames of f0, fft_size // 2 + 1 bins)")
        return f0, envelope, aperiodicity

    def save(self, folder, base: str, *, source=None) -> list:
        """Writes the four cache files of the engine into ``folder``, so that the plug-in (or
        ``quenra``) opening the source recording with this folder and base name uses them.

        The names are ``base + "_" + 8 hex digits + "_f0.qnra"`` (and ``_sp``, ``_ap``, ``_st``):
        the digits are the CRC-32 of the source file, from ``source`` (a path) when given, else
        ``self.fingerprint``. The plug-in fingerprints the WAV file it reads: for a recording in
        another format, ``quenra`` reads a converted WAV in its cache folder, whose path is the
        ``source`` to give. Returns the four paths. Raises ValueError for values the engine
        would not store, OSError when the files cannot be written.
        """
        folder = _folder(folder)
        base = _check_base(base)
        fingerprint = _ext.fingerprint(os.fspath(source)) if source is not None else self.fingerprint
        f0, envelope, aperiodicity = self._tracks()
        try:
            _ext.save(f0, envelope, aperiodicity, self.sample_rate, self.frame_period, self.fft_size, folder, base,
                      fingerprint)
        except RuntimeError as error:
            raise OSError(str(error)) from None
        return _cache_paths(folder, base, fingerprint)


def _cache_paths(folder: str, base: str, fingerprint: int) -> list:
    stem = f"{folder}{base}_{fingerprint:08x}_"
    return [stem + kind + ".qnra" for kind in ("f0", "sp", "ap", "st")]


def _read_audio(path) -> Tuple[np.ndarray, int, int]:
    """Samples, sample rate and fingerprint of an audio file: WAV files the engine reads come
    through the engine's own reader (as the plug-in reads them); other formats through
    soundfile, mixed to mono by averaging the channels."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"no audio file {path!r}")
    read = _ext.read_wave(path)
    if read is not None:
        samples, rate = read
    else:
        import soundfile

        data, rate = soundfile.read(path, dtype="float64", always_2d=True)
        samples = np.ascontiguousarray(data.mean(axis=1)) if data.shape[1] > 1 else np.ascontiguousarray(data[:, 0])
    return samples, int(rate), _ext.fingerprint(path)


def analyze(x, sample_rate: Optional[int] = None, *, f0_source="tracker", f0_range=_DEFAULT_F0_RANGE,
            f0_unit: str = "hz") -> Analysis:
    """Analyses mono samples (or an audio file) into F0, envelope and aperiodicity.

    Args:
        x: float64 (or float32) samples in -1 .. 1, one-dimensional; or the path of an audio
            file (any format soundfile reads; WAV files the engine reads itself, as the
            plug-in does), in which case ``sample_rate`` is taken from the file.
        sample_rate: Hz of ``x`` (166 to 1536000); required for samples.
        f0_source: where F0 comes from:
            ``"tracker"`` (default): the host-side pitch tracker, fed to the engine as host
            pitch in whole cents, as the command line does;
            ``"bandpass"``: the engine's band-pass estimator, searching ``f0_range``;
            ``"lowpass"``: the engine's low-pass estimator (fixed 40 .. 800 Hz);
            an array: host pitch per 5 ms frame, in Hz (``f0_unit="hz"``) or in cents on the
            absolute scale (``f0_unit="cents"``, 6900 = 440 Hz); 0 is unvoiced, frames past
            its end are unvoiced.
        f0_range: (low, high) Hz. The band-pass estimator searches the notes that cover it,
            as ``quenra --f0-range LOW:HIGH`` does; the default stands for the plug-in's
            default notes 36 .. 84 (65.4 .. 1046.5 Hz). The tracker searches it as given.
        f0_unit: ``"hz"`` or ``"cents"``, for an array ``f0_source``.

    Returns:
        An ``Analysis`` whose values equal the plug-in's cache files for the same samples.

    Raises:
        TypeError: wrong argument types (e.g. integer or complex samples).
        ValueError: empty, two-dimensional or non-finite samples, a sample rate the engine
            does not analyse, a recording shorter than one frame, a bad F0 array or range.
        RuntimeError: the tracker is not part of this build (``HAVE_PITCH_TRACKER``).
    """
    fingerprint = 0
    if isinstance(x, (str, os.PathLike)):
        if sample_rate is not None:
            raise TypeError("sample_rate is taken from the file; do not pass it with a path")
        x, sample_rate, fingerprint = _read_audio(x)
    elif sample_rate is None:
        raise TypeError("analyze() needs sample_rate for an array of samples")
    samples = _float_array(x, "samples", 1, integers=False, finite=False)
    rate = _sample_rate(sample_rate)
    low, high = _f0_range(f0_range)
    lowest_note, note_span = _note_range(low, high)
    host_pitch = None
    if isinstance(f0_source, str):
        sources = {"tracker": _ext.SOURCE_TRACKER, "bandpass": _ext.SOURCE_BANDPASS, "lowpass": _ext.SOURCE_LOWPASS}
        if f0_source not in sources:
            raise ValueError(f"f0_source must be 'tracker', 'bandpass', 'lowpass' or an array, not {f0_source!r}")
        source = sources[f0_source]
    else:
        if f0_unit not in ("hz", "cents"):
            raise ValueError(f"f0_unit must be 'hz' or 'cents', not {f0_unit!r}")
        host_pitch = _float_array(f0_source, "f0_source", 1)
        source = _ext.SOURCE_HOST_HZ if f0_unit == "hz" else _ext.SOURCE_HOST_CENTS
    f0, envelope, aperiodicity, rate, fft_size, period = _ext.analyze(
        samples, rate, source, lowest_note, note_span, host_pitch, low, high)
    return Analysis(f0, envelope, aperiodicity, rate, fft_size=fft_size, frame_period=period,
                    sample_count=int(samples.shape[0]), fingerprint=fingerprint)


def load(folder, base: str, *, source=None, fingerprint: Optional[int] = None) -> Analysis:
    """Reads an analysis from the engine's four cache files in ``folder``.

    The set is ``base + "_" + fingerprint + "_*.qnra"``: the fingerprint is the CRC-32 of
    ``source`` (a path) when given, else ``fingerprint``, else that of the only set with this
    base name in the folder. Raises FileNotFoundError when there is no such set (or several to
    choose from), ValueError for a damaged or incomplete one.
    """
    folder = _folder(folder)
    base = _check_base(base)
    if source is not None:
        fingerprint = _ext.fingerprint(os.fspath(source))
    elif fingerprint is None:
        pattern = re.compile(re.escape(base) + r"_([0-9a-f]{8})_st\.qnra")
        found = sorted(m.group(1) for m in map(pattern.fullmatch, os.listdir(folder)) if m)
        if len(found) != 1:
            what = "no cache set" if not found else f"{len(found)} cache sets ({', '.join(found)})"
            raise FileNotFoundError(f"{what} named {base!r} in {folder!r}; pass source= or fingerprint=")
        fingerprint = int(found[0], 16)
    if not os.path.isfile(_cache_paths(folder, base, fingerprint)[3]):
        raise FileNotFoundError(f"no cache set {_cache_paths(folder, base, fingerprint)[3]!r}")
    try:
        f0, envelope, aperiodicity, rate, fft_size, period = _ext.load(folder, base, fingerprint)
    except RuntimeError as error:
        raise ValueError(str(error)) from None
    return Analysis(f0, envelope, aperiodicity, rate, fft_size=fft_size, frame_period=period,
                    fingerprint=fingerprint)


# ---------------------------------------------------------------------------------------------
# Synthesis
# ---------------------------------------------------------------------------------------------

def _per_frame(value, name: str, frames: int) -> np.ndarray:
    """A scalar or a (frames,) array as a contiguous float64 array of one value per frame."""
    array = np.asarray(value)
    if array.ndim == 0:
        array = _float_array(array.reshape(1), name, 1)
        return np.full(frames, array[0])
    array = _float_array(array, name, 1)
    if array.shape[0] != frames:
        raise ValueError(f"{name} has {array.shape[0]} values; one per frame ({frames}) or a scalar expected")
    return array


def _time_map(time_map, sample_rate: int, source_samples: int):
    """(stretch, anchor_source, anchor_output, output_length) for the engine."""
    if time_map is None:
        return 1.0, None, None, source_samples
    if np.ndim(time_map) == 0:
        stretch = float(time_map)
        if not (np.isfinite(stretch) and stretch > 0):
            raise ValueError(f"a time stretch must be a finite factor above 0, not {time_map!r}")
        return stretch, None, None, int(np.floor(source_samples * stretch + 0.5))
    anchors = _float_array(time_map, "time_map", 2)
    if anchors.shape[1] != 2 or anchors.shape[0] < 2:
        raise ValueError(f"time_map anchors must have shape (n >= 2, 2), not {anchors.shape}")
    source = np.ascontiguousarray(anchors[:, 0] * sample_rate)
    output = np.ascontiguousarray(anchors[:, 1] * sample_rate)
    if not (np.all(np.diff(source) > 0) and np.all(np.diff(output) > 0)):
        raise ValueError("time_map anchors must increase strictly in source and output time")
    end = np.interp(source_samples, source, output) if source_samples <= source[-1] else \
        output[-1] + (source_samples - source[-1]) * (output[-1] - output[-2]) / (source[-1] - source[-2])
    return 1.0, source, output, max(int(np.floor(end + 0.5)), 0)


def synthesize(analysis: Union[Analysis, Tuple], *, pitch_cents=0.0, formant_cents=0.0, breath=0.0,
               harmonic_cut: bool = False, gain_db=0.0, pan=0.0, time_map=None, length: Optional[int] = None,
               stereo: Optional[bool] = None) -> np.ndarray:
    """Renders an analysis with edits, sample for sample as the plug-in renders it.

    Args:
        analysis: an ``Analysis``, or a tuple ``(f0, envelope, aperiodicity, sample_rate)``.
        pitch_cents: pitch shift in cents (+1200 = an octave up), a scalar or one value per
            frame; whole cents (the plug-in's records hold whole cents; fractions round half
            away from zero).
        formant_cents: formant shift in cents, scalar or per frame (whole cents).
        breath: aperiodicity edit in ten-thousandths, scalar or per frame: the noise share of
            each bin scaled by 10^(breath / 10000); with ``harmonic_cut`` the periodic share
            is scaled by (10000 - breath) / 10000 instead.
        harmonic_cut: the plug-in's harmonic-cut mode of the aperiodicity edit.
        gain_db: gain in dB, scalar or per frame (interpolated between frames).
        pan: -1 (left) .. 1 (right), scalar or per frame.
        time_map: None (output time = source time); a number (time stretch: 2 plays twice as
            long at the same pitch); or an (n, 2) array of (source_seconds, output_seconds)
            anchors, strictly increasing, mapped piecewise linearly and continued with the
            end slopes.
        length: output samples; default: the analysed samples mapped through the time map.
        stereo: return (samples, 2) when True, (samples,) when False; default: stereo when
            any pan is not 0.

    Returns:
        float64 array of the output samples, (samples,) or (samples, 2).

    The engine's noise generator is restarted at each call, so the result depends only on
    the arguments (see the package documentation on determinism).
    """
    if isinstance(analysis, Analysis):
        a = analysis
    elif isinstance(analysis, tuple) and len(analysis) == 4:
        a = Analysis(*analysis[:3], sample_rate=_sample_rate(analysis[3]))
    else:
        raise TypeError("synthesize() takes an Analysis or a tuple (f0, envelope, aperiodicity, sample_rate)")
    f0, envelope, aperiodicity = a._tracks()
    frames = f0.shape[0]
    source_samples = a.sample_count if a.sample_count is not None else \
        int(np.floor(frames * a.sample_rate / 200.0 + 0.5))
    stretch, anchor_source, anchor_output, output_length = _time_map(time_map, a.sample_rate, source_samples)
    if length is not None:
        if int(length) != length or length < 0:
            raise ValueError(f"length must be a whole number of samples, 0 or more, not {length!r}")
        output_length = int(length)
    pans = _per_frame(pan, "pan", frames)
    out = _ext.render(f0, envelope, aperiodicity, a.sample_rate, a.frame_period, a.fft_size,
                      _per_frame(pitch_cents, "pitch_cents", frames), _per_frame(formant_cents, "formant_cents", frames),
                      _per_frame(breath, "breath", frames), _per_frame(gain_db, "gain_db", frames), pans,
                      bool(harmonic_cut), stretch, anchor_source, anchor_output, output_length)
    if stereo is None:
        stereo = bool(np.any(pans != 0))
    return out if stereo else np.ascontiguousarray(out[:, 0])


# ---------------------------------------------------------------------------------------------
# Pitch tracker
# ---------------------------------------------------------------------------------------------

class PitchTrack(NamedTuple):
    """F0 per 5 ms frame (Hz, 0 = unvoiced) and the strength of the periodicity found (0 .. 1)."""

    f0: np.ndarray
    voicing: np.ndarray


def track_pitch(x, sample_rate: int, f0_range: Sequence[float] = _DEFAULT_F0_RANGE) -> PitchTrack:
    """Tracks the F0 of mono samples with the host-side pitch tracker.

    Frame i is centred on sample round(i * 0.005 * sample_rate); one frame per 5 ms frame of
    the engine's grid, trunc(len(x) * 200 / sample_rate) frames. Raises RuntimeError when the
    tracker is not part of this build, ValueError/TypeError for bad arguments as ``analyze``.
    """
    samples = _float_array(x, "samples", 1, integers=False)
    rate = _sample_rate(sample_rate)
    low, high = _f0_range(f0_range)
    f0, voicing = _ext.track_pitch(samples, rate, low, high)
    return PitchTrack(f0, voicing)
