"""analyze, Analysis.save and load against the plug-in's cache files for the same recording."""

import shutil

import numpy as np
import pytest

import quenra3

def cache_base(folder, pattern):
    """The base name of the one cache set in folder whose name matches pattern (a glob)."""
    found = [p.name[: -len("_00000000_st.qnra")] for p in folder.glob(pattern + "_*_st.qnra")]
    assert len(found) == 1, found
    return found[0]


# (f0_source, f0_range), the quenra options that make the same analysis, and the base name
# quenra gives it (a glob: the tracker's names end in a hash of its revision and range).
CASES = [
    ("tracker", (65, 1047), [], "take-tracker-????????"),
    ("tracker", (100, 400), ["--f0-range", "100:400"], "take-tracker-????????"),
    ("bandpass", (65, 1047), ["--estimator", "bandpass"], "take"),
    ("bandpass", (100, 400), ["--estimator", "bandpass", "--f0-range", "100:400"], "take-notes43+25"),
    ("lowpass", (65, 1047), ["--estimator", "lowpass"], "take-lowpass"),
]


@pytest.mark.parametrize("source, f0_range, options, base", CASES)
def test_analysis_equals_the_plugin_cache_files(source, f0_range, options, base, recording, quenra, tmp_path):
    if source == "tracker" and not quenra3.HAVE_PITCH_TRACKER:
        pytest.skip("built without the pitch tracker")
    wav, _ = recording
    quenra("analyze", wav, "--cache", tmp_path, *options)
    base = cache_base(tmp_path, base)
    plugin = quenra3.load(tmp_path, base, source=wav)

    a = quenra3.analyze(wav, f0_source=source, f0_range=f0_range)
    bins = a.fft_size // 2 + 1
    assert (a.sample_rate, a.fft_size, a.frame_period) == (16000, 1024, 5.0)
    assert a.f0.shape == (160,) and a.envelope.shape == (160, bins) and a.aperiodicity.shape == (160, bins)
    assert a.f0.dtype == a.envelope.dtype == a.aperiodicity.dtype == np.float64
    assert np.count_nonzero(a.f0) > 80, "the voiced frames should be found"
    for name in ("f0", "envelope", "aperiodicity"):
        assert np.array_equal(getattr(a, name), getattr(plugin, name)), name

    # Samples in memory give the same analysis, and saving writes the plug-in's bytes.
    _, samples = recording
    b = quenra3.analyze(samples, 16000, f0_source=source, f0_range=f0_range)
    assert np.array_equal(b.envelope, a.envelope) and np.array_equal(b.f0, a.f0)
    assert a.base_name == base
    saved = tmp_path / "saved"  # made by save, as quenra --cache makes its folder
    for path in a.save(saved):
        original = tmp_path / path.rsplit("/", 1)[1]
        assert original.read_bytes() == open(path, "rb").read(), path


# Files that quenra reads otherwise than a plain double reading would. The engine analyses a WAV
# of two unlike channels of doubles itself, and quenra's tracker gets its float reading of the
# mean. Three channels are more than the engine reads: quenra analyses its float WAV of their
# mean (which a double mean of 24-bit values does not equal), fingerprinted as that file.
FILES = [("take.wav", "WAV", "DOUBLE", 2), ("take.flac", "FLAC", "PCM_24", 3)]


@pytest.mark.skipif(not quenra3.HAVE_PITCH_TRACKER, reason="built without the pitch tracker")
@pytest.mark.parametrize("name, container, subtype, channels", FILES)
def test_files_are_read_as_quenra_reads_them(name, container, subtype, channels, quenra, tmp_path):
    import soundfile

    from conftest import voice

    voices = [voice(22050, 0.6, 180 + 2 * c, 260 - 5 * c, seed=3 + c) * (1 - 0.2 * c) for c in range(channels)]
    path = tmp_path / name
    soundfile.write(str(path), np.stack(voices, axis=1), 22050, subtype=subtype, format=container)
    cache = tmp_path / "cache"
    quenra("analyze", path, "--cache", cache)
    base = cache_base(cache, "take-tracker-????????")
    plugin = quenra3.load(cache, base)

    a = quenra3.analyze(path)
    for field in ("f0", "envelope", "aperiodicity"):
        assert np.array_equal(getattr(a, field), getattr(plugin, field)), field
    assert a.fingerprint == plugin.fingerprint and a.base_name == base
    saved = tmp_path / "saved"
    saved.mkdir()
    for written in a.save(saved):
        assert (cache / written.rsplit("/", 1)[1]).read_bytes() == open(written, "rb").read(), written


@pytest.mark.skipif(not quenra3.HAVE_PITCH_TRACKER, reason="built without the pitch tracker")
def test_tracker_names_follow_its_range_not_its_track(quenra, tmp_path):
    import soundfile

    from conftest import voice

    names = []
    for k, (low, high) in enumerate([(65, 1047), (65, 1047), (100, 400)]):
        folder = tmp_path / str(k)
        folder.mkdir()
        path = folder / "take.wav"
        soundfile.write(str(path), voice(16000, 0.4, 150 + 40 * k, 200 + 30 * k, seed=k), 16000)
        quenra("analyze", path, "--cache", folder, "--f0-range", f"{low}:{high}")
        base = cache_base(folder, "take-tracker-????????")
        assert quenra3.analyze(path, f0_range=(low, high)).base_name == base
        names.append(base)
    # Other recordings of one range share the name (their fingerprints tell them apart).
    assert names[0] == names[1] and names[2] != names[0], names


def test_host_pitch_arrays_become_the_f0_track(recording):
    _, samples = recording
    frames = 160
    hz = np.where(np.arange(frames) % 50 < 10, 0.0, 140.0 + np.arange(frames) * 0.25)
    a = quenra3.analyze(samples, 16000, f0_source=hz)
    assert np.array_equal(a.f0, hz)
    # Whole cents are converted as the engine converts a host's FramePitch answers.
    cents = np.where(hz > 0, 6900 + np.round(1200 * np.log2(np.maximum(hz, 1) / 440)), 0)
    c = quenra3.analyze(samples, 16000, f0_source=cents, f0_unit="cents")
    np.testing.assert_allclose(c.f0[hz > 0], 440 * 2 ** ((cents[hz > 0] - 6900) / 1200), rtol=1e-12)
    assert np.all(c.f0[hz == 0] == 0)
    # Frames past the end of the array are unvoiced.
    short = quenra3.analyze(samples, 16000, f0_source=hz[:100])
    assert np.all(short.f0[100:] == 0) and np.array_equal(short.f0[:100], hz[:100])


@pytest.mark.skipif(not quenra3.HAVE_PITCH_TRACKER, reason="built without the pitch tracker")
def test_tracker_feeds_whole_cents_as_host_pitch(recording):
    _, samples = recording
    track = quenra3.track_pitch(samples, 16000)
    assert track.f0.shape == track.voicing.shape == (160,)
    assert np.all((track.voicing >= 0) & (track.voicing <= 1))
    voiced = track.f0 > 0
    assert voiced.sum() > 80
    cents = np.where(voiced, 6900 + np.floor(1200 * np.log2(np.where(voiced, track.f0, 440) / 440) + 0.5), 0)
    default = quenra3.analyze(samples, 16000)
    by_cents = quenra3.analyze(samples, 16000, f0_source=cents, f0_unit="cents")
    assert np.array_equal(default.f0, by_cents.f0)
    assert np.array_equal(default.envelope, by_cents.envelope)


def test_load_finds_the_only_set_and_refuses_to_guess(recording, tmp_path):
    wav, samples = recording
    a = quenra3.analyze(samples, 16000, f0_source="lowpass")
    with pytest.raises(ValueError, match="needs a base name"):
        a.save(tmp_path)  # samples have no file name to name the files by
    a.save(tmp_path, "take", source=wav)
    loaded = quenra3.load(tmp_path, "take")
    assert loaded.base_name == "take"
    assert loaded.fingerprint == quenra3.load(tmp_path, "take", source=wav).fingerprint != 0
    assert np.array_equal(loaded.aperiodicity, a.aperiodicity)
    a.save(tmp_path, "take")  # fingerprint 0: a second set of the same name
    with pytest.raises(FileNotFoundError, match="2 cache sets"):
        quenra3.load(tmp_path, "take")
    with pytest.raises(FileNotFoundError, match="no cache set"):
        quenra3.load(tmp_path, "other")
    # A damaged set is refused, not read.
    st = tmp_path / f"take_{loaded.fingerprint:08x}_st.qnra"
    st.write_bytes(st.read_bytes()[:10])
    with pytest.raises(ValueError, match="damaged or incomplete"):
        quenra3.load(tmp_path, "take", source=wav)


def test_input_arrays_are_used_in_place(recording):
    _, samples = recording
    assert quenra3._float_array(samples, "samples", 1) is samples
    a = quenra3.analyze(samples, 16000, f0_source="lowpass")
    again = quenra3.Analysis(a.f0, a.envelope, a.aperiodicity, a.sample_rate)
    assert again.envelope is a.envelope
    assert a.envelope.flags.c_contiguous and not a.envelope.flags.owndata  # the engine's own vector


def test_audio_files_other_than_wav_are_read_with_soundfile(recording, tmp_path):
    import soundfile

    _, samples = recording
    stereo = np.stack([samples, samples], axis=1)
    soundfile.write(str(tmp_path / "take.flac"), stereo, 16000, subtype="PCM_16")
    a = quenra3.analyze(tmp_path / "take.flac", f0_source="lowpass")
    b = quenra3.analyze(samples, 16000, f0_source="lowpass")
    assert np.array_equal(a.f0, b.f0)


BAD_ANALYSES = [
    ((np.zeros(1000, dtype=np.int16), 16000), {}, TypeError, "int16.*32768"),
    ((np.zeros(1000, dtype=np.complex128), 16000), {}, TypeError, "complex128"),
    ((np.array([]), 16000), {}, ValueError, "empty"),
    ((np.zeros((800, 2)), 16000), {}, ValueError, "one-dimensional.*mean"),
    ((np.r_[np.zeros(500), np.nan, np.zeros(500)], 16000), {}, ValueError, "sample 500 is NaN"),
    ((np.zeros(1000), 0), {}, ValueError, "sample_rate"),
    ((np.zeros(1000), 16000.5), {}, ValueError, "whole"),
    ((np.zeros(1000), "16000"), {}, TypeError, "sample_rate"),
    ((np.zeros(1000), 100), {"f0_source": "bandpass"}, ValueError, "does not analyse audio at 100 Hz"),
    ((np.zeros(50), 16000), {"f0_source": "bandpass"}, ValueError, "shorter than one 5 ms frame"),
    ((np.zeros(1000), 16000), {"f0_source": "yin"}, ValueError, "f0_source"),
    ((np.zeros(1000), 16000), {"f0_source": np.array([100.0, -3.0])}, ValueError, "frame 1"),
    ((np.zeros(1000), 16000), {"f0_source": np.array([100.0, np.inf])}, ValueError, "NaN or infinity"),
    ((np.zeros(1000), 16000), {"f0_range": (300, 100)}, ValueError, "low < high"),
    ((np.zeros(1000),), {}, TypeError, "sample_rate"),
]


@pytest.mark.parametrize("args, kwargs, error, message", BAD_ANALYSES)
def test_bad_analysis_input_raises_a_clear_exception(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        quenra3.analyze(*args, **kwargs)
