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
per-frame edits. ``analyze`` reads a file as ``quenra analyze`` reads it and, like it, takes F0
from the host-side pitch tracker by default, so both give the same arrays and cache files, under
the same base name (``Analysis.base_name``); ``synthesize`` gives what ``quenra render`` writes
with ``--bits double`` for the same edits and ``channels`` as ``--channels``.

Threads and processes: the engine runs one analysis or rendering at a time per process. Calls
release the interpreter lock while the engine works and wait for each other, so other Python
threads keep running; for parallel work use processes (``quenra3.corpus``).

Noise and determinism: the engine draws the noise of its synthesis from one generator per
process. The analysis restarts it, so an analysis always gives the same values.
``synthesize`` restarts it too, so the same inputs always give the same samples, whatever ran
before in the process. The plug-in does not: there the generator continues from wherever the
process's last analysis or rendering left it, so a host that analyses and renders in one
process renders otherwise the first time than later. ``quenra render`` analyses in a separate
process and renders each recording in a process of its own, so its output always matches
``synthesize``, whether or not the cache files existed (not with ``--from``/``--to``, which
start the generator part-way, nor ``--rate``, ``--normalize`` or ``--dither``, which change
the samples after the engine).
"""

from __future__ import annotations

import math
import os
import re
import struct
import zlib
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


def _folder(folder, *, create: bool = False) -> str:
    folder = os.fspath(folder)
    if create:
        os.makedirs(folder, exist_ok=True)  # as quenra --cache makes its folder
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
        base_name: the base name of the cache files: the one ``quenra`` gives this analysis of
            a file (e.g. ``voice-tracker-1a2b3c4d``, ``voice``, ``voice-lowpass``), the one
            loaded, or None (samples, or an F0 array).

    The arrays may be changed in place or replaced (same shapes) before ``synthesize``.
    """

    __slots__ = ("f0", "envelope", "aperiodicity", "sample_rate", "fft_size", "frame_period",
                 "sample_count", "fingerprint", "_base", "_tracker_range")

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
        self._base = None
        self._tracker_range = None

    @property
    def base_name(self) -> Optional[str]:
        """The cache files' base name (see the class); the tracker's is named by a hash of the
        tracker's revision and F0 range, as ``quenra`` names it."""
        if self._base is None or self._tracker_range is None:
            return self._base
        return f"{self._base}-tracker-{_tracker_hash(*self._tracker_range)}"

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

    def save(self, folder, base: Optional[str] = None, *, source=None) -> list:
        """Writes the four cache files of the engine into ``folder``, so that the plug-in (or
        ``quenra``) opening the source recording with this folder and base name uses them.
        The folder is made when it does not exist.

        The names are ``base + "_" + 8 hex digits + "_f0.qnra"`` (and ``_sp``, ``_ap``, ``_st``).
        ``base`` defaults to ``self.base_name``: for an analysis of a file, ``quenra`` with
        ``--cache folder`` and the same F0 source then finds the files. The digits are the
        CRC-32 of the source file, from ``source`` (a path) when given, else
        ``self.fingerprint`` (for a file in a format the engine does not read, that of the
        float WAV ``quenra`` converts it to). Returns the four paths. Raises ValueError for
        values the engine would not store or when there is no base name, OSError when the
        files cannot be written.
        """
        folder = _folder(folder, create=True)
        if base is None and self.base_name is None:
            raise ValueError("save() needs a base name: this analysis has none (it is not of a file)")
        base = _check_base(base if base is not None else self.base_name)
        fingerprint = _ext.fingerprint(os.fspath(source)) if source is not None else self.fingerprint
        f0, envelope, aperiodicity = self._tracks()
        try:
            _ext.save(f0, envelope, aperiodicity, self.sample_rate, self.frame_period, self.fft_size, folder, base,
                      fingerprint)
        except RuntimeError as error:
            raise OSError(str(error)) from None
        return _cache_paths(folder, base, fingerprint)


# The revision of the host-side pitch tracker's output, from the tracker the extension is
# built with: it names the tracker's cache files as quenra names them.
_PITCH_TRACKER_REVISION = _ext.PITCH_TRACKER_REVISION


def _tracker_hash(low: float, high: float) -> str:
    """Eight hex digits of the 64-bit FNV-1a hash of the tracker's revision (32-bit) and its
    F0 range (two doubles), little-endian, folded to 32 bits: how ``quenra`` names the
    tracker's analysis, without tracking."""
    h = 0xCBF29CE484222325
    for byte in struct.pack("<idd", _PITCH_TRACKER_REVISION, float(low), float(high)):
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{(h ^ (h >> 32)) & 0xFFFFFFFF:08x}"


def _quenra_base(path, f0_source: str, default_range: bool, notes: Tuple[int, int]) -> str:
    """The base name ``quenra`` gives an analysis of path, but for the tracker's hash: the file
    name's stem (of the resolved path, as quenra resolves it) and the F0 source's suffix."""
    stem = os.path.basename(os.path.realpath(path))
    dot = stem.rfind(".")
    stem = stem[:dot] if dot > 0 else stem
    if f0_source == "lowpass":
        return stem + "-lowpass"
    if f0_source == "bandpass" and not default_range:
        return f"{stem}-notes{notes[0]}+{notes[1]}"
    return stem


def _cache_paths(folder: str, base: str, fingerprint: int) -> list:
    stem = f"{folder}{base}_{fingerprint:08x}_"
    return [stem + kind + ".qnra" for kind in ("f0", "sp", "ap", "st")]


class _AudioFile(NamedTuple):
    samples: np.ndarray        # what the engine analyses
    sample_rate: int
    fingerprint: int           # CRC-32 of the file the engine reads, which names the cache files
    tracker_samples: np.ndarray  # what the command line gives its pitch tracker


def _float_mono(path: str) -> Tuple[np.ndarray, int]:
    """The samples ``quenra`` reads from a file: libsndfile's float (32-bit) reading of each
    channel, the channels averaged in double precision and rounded to float again, returned as
    float64. These are what its pitch tracker sees, and what its converted WAV holds."""
    import soundfile

    data, rate = soundfile.read(path, dtype="float32", always_2d=True)
    mixed = data[:, 0].astype(np.float64)
    for channel in range(1, data.shape[1]):
        mixed += data[:, channel]
    if data.shape[1] > 1:
        mixed /= data.shape[1]
    return mixed.astype(np.float32).astype(np.float64), int(rate)


def _plain_wav_fingerprint(samples: np.ndarray, sample_rate: int) -> int:
    """CRC-32 of the 32-bit float mono WAV (``fmt `` and ``data`` chunks only) that ``quenra``
    writes for an input the engine cannot read, and whose fingerprint names the cache files."""
    body = samples.astype("<f4").tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " + \
        struct.pack("<IHHIIHH", 16, 3, 1, sample_rate, 4 * sample_rate, 4, 32) + b"data" + struct.pack("<I", len(body))
    return zlib.crc32(body, zlib.crc32(header))


def _read_audio(path) -> _AudioFile:
    """A file read as ``quenra`` reads it. A WAV file the engine reads is analysed from the
    engine's own reading (as the plug-in reads it) and fingerprinted as it is. Any other format
    is read through soundfile and analysed from the float WAV ``quenra`` converts it to, with
    that file's fingerprint. The tracker gets ``_float_mono`` in both cases; without soundfile,
    the engine's samples rounded to float, which is the same for mono files of 8 to 24 bits
    and of float samples."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"no audio file {path!r}")
    read = _ext.read_wave(path)
    if read is None:
        samples, rate = _float_mono(path)
        return _AudioFile(samples, rate, _plain_wav_fingerprint(samples, rate), samples)
    samples, rate = read
    try:
        tracker_samples, _ = _float_mono(path)
    except ImportError:
        tracker_samples = samples.astype(np.float32).astype(np.float64)
    return _AudioFile(samples, int(rate), _ext.fingerprint(path), tracker_samples)


def analyze(x, sample_rate: Optional[int] = None, *, f0_source="tracker", f0_range=_DEFAULT_F0_RANGE,
            f0_unit: str = "hz") -> Analysis:
    """Analyses mono samples (or an audio file) into F0, envelope and aperiodicity.

    Args:
        x: float64 (or float32) samples in -1 .. 1, one-dimensional; or the path of an audio
            file, in which case ``sample_rate`` is taken from the file. A file is read as
            ``quenra analyze`` reads it, so that both give the same analysis and cache files:
            WAV files the engine reads are analysed from the engine's own reading (as the
            plug-in does); other formats (any that soundfile reads) from the 32-bit float
            mono mix ``quenra`` converts them to, fingerprinted as that converted file; and
            the tracker gets that float mix of the file in both cases.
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
    tracker_samples = None
    path = None
    if isinstance(x, (str, os.PathLike)):
        if sample_rate is not None:
            raise TypeError("sample_rate is taken from the file; do not pass it with a path")
        path = x
        x, sample_rate, fingerprint, tracker_samples = _read_audio(path)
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
    f0, envelope, aperiodicity, rate, fft_size, period, _ = _ext.analyze(
        samples, rate, source, lowest_note, note_span, host_pitch, low, high, tracker_samples)
    a = Analysis(f0, envelope, aperiodicity, rate, fft_size=fft_size, frame_period=period,
                 sample_count=int(samples.shape[0]), fingerprint=fingerprint)
    if path is not None and host_pitch is None:
        a._base = _quenra_base(path, f0_source, (low, high) == _DEFAULT_F0_RANGE, (lowest_note, note_span))
        a._tracker_range = (low, high) if f0_source == "tracker" else None
    return a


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
    a = Analysis(f0, envelope, aperiodicity, rate, fft_size=fft_size, frame_period=period, fingerprint=fingerprint)
    a._base = base
    return a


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
               channels: Optional[int] = None, stereo: Optional[bool] = None) -> np.ndarray:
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
        channels: 2 returns the engine's two channels, (samples, 2); 1 their mean
            (L + R) / 2, (samples,), as ``quenra render --channels 1`` writes it. Default: 2
            when any pan is not 0, else 1, as ``quenra render`` chooses for a mono input
            (without pan both channels are the same, and so is their mean).
        stereo: the older form of ``channels``: True for 2, False for 1.

    Returns:
        float64 array of the output samples, (samples,) or (samples, 2).

    The engine's noise generator is restarted at each call, so the result depends only on
    the arguments (see the package documentation on determinism).
    """
    if stereo is not None:
        if channels is not None and channels != (2 if stereo else 1):
            raise ValueError(f"stereo={stereo} and channels={channels} disagree; give channels alone")
        channels = 2 if stereo else 1
    if channels not in (None, 1, 2):
        raise ValueError(f"channels must be 1 or 2, not {channels!r}")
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
    if channels is None:
        channels = 2 if np.any(pans != 0) else 1
    out = _ext.render(f0, envelope, aperiodicity, a.sample_rate, a.frame_period, a.fft_size,
                      _per_frame(pitch_cents, "pitch_cents", frames), _per_frame(formant_cents, "formant_cents", frames),
                      _per_frame(breath, "breath", frames), _per_frame(gain_db, "gain_db", frames), pans,
                      bool(harmonic_cut), stretch, anchor_source, anchor_output, output_length)
    if channels == 2:
        return out
    return 0.5 * (out[:, 0] + out[:, 1])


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
