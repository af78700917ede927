"""synthesize against `quenra render` (the plug-in's Synthesize through the command line),
sample for sample, and its determinism, threading and errors."""

import threading
import time

import numpy as np
import pytest
import soundfile

import quenra3

# quenra render options and the same edits as synthesize arguments.
EDITS = [
    ([], {}),
    (["--pitch", "300", "--formant", "-100"], {"pitch_cents": 300, "formant_cents": -100}),
    (["--breath", "3000", "--harmonic-cut", "--gain", "-6", "--pan", "-0.4"],
     {"breath": 3000, "harmonic_cut": True, "gain_db": -6, "pan": -0.4}),
    (["--breath", "-4000", "--pan", "0.7"], {"breath": -4000, "pan": 0.7}),
    (["--stretch", "1.5", "--pitch", "-200"], {"time_map": 1.5, "pitch_cents": -200}),
    (["--stretch", "0.6"], {"time_map": 0.6}),
]


# quenra render's --channels and synthesize's channels= (None: the defaults of both).
LAYOUTS = [(None, None), (["--channels", "1"], 1), (["--channels", "2"], 2)]


@pytest.fixture(scope="module")
def cached(recording, quenra, tmp_path_factory):
    """The recording with its cache files made by quenra's default analysis (the pitch
    tracker), and the same analysis from the package's default."""
    folder = tmp_path_factory.mktemp("cache")
    wav, _ = recording
    quenra("analyze", wav, "--cache", folder)
    return wav, folder, quenra3.analyze(wav)


def render(quenra, wav, folder, out, *options):
    quenra("render", wav, "-o", out, "--bits", "double", "--cache", folder, *options)
    rendered, rate = soundfile.read(str(out), dtype="float64")
    assert rate == 16000
    return rendered


@pytest.mark.parametrize("layout, channels", LAYOUTS)
@pytest.mark.parametrize("options, edits", EDITS)
def test_synthesize_renders_the_samples_of_quenra_render(options, edits, layout, channels, cached, quenra, tmp_path):
    wav, folder, analysis = cached
    rendered = render(quenra, wav, folder, tmp_path / "out.wav", *options, *(layout or []))
    y = quenra3.synthesize(analysis, channels=channels, **edits)
    assert y.shape == rendered.shape
    assert np.sqrt(np.mean(y**2)) > 0.01, "the rendering should not be silent"
    assert np.array_equal(y, rendered)


def test_mono_is_the_mean_of_the_two_channels(cached):
    _, _, a = cached
    both = quenra3.synthesize(a, pan=0.5, channels=2)
    assert not np.array_equal(both[:, 0], both[:, 1])
    assert np.array_equal(quenra3.synthesize(a, pan=0.5, channels=1), 0.5 * (both[:, 0] + both[:, 1]))
    assert np.array_equal(quenra3.synthesize(a, pan=0.5, stereo=False), quenra3.synthesize(a, pan=0.5, channels=1))
    centred = quenra3.synthesize(a, channels=2)
    assert np.array_equal(centred[:, 0], centred[:, 1]) and np.array_equal(quenra3.synthesize(a), centred[:, 0])


def test_renders_that_analyse_first_match_too(recording, quenra, tmp_path):
    """quenra analyses in a child process, so the render that made the cache files gives the
    same samples as every later one, and as synthesize."""
    wav, _ = recording
    first = render(quenra, wav, tmp_path, tmp_path / "first.wav", "--breath", "5000")
    assert len(list(tmp_path.glob("take-tracker-*_st.qnra"))) == 1, "the render should have analysed"
    again = render(quenra, wav, tmp_path, tmp_path / "again.wav", "--breath", "5000")
    assert np.array_equal(first, again)
    assert np.array_equal(quenra3.synthesize(quenra3.analyze(wav), breath=5000), first)


def test_per_frame_edits_equal_quenra_curves(cached, quenra, tmp_path):
    wav, folder, analysis = cached
    frames = analysis.frame_count
    cents = np.round(400 * np.sin(np.arange(frames) / 20))
    curve = tmp_path / "pitch.txt"
    curve.write_text("".join(f"{i / 200!r} {c:g}\n" for i, c in enumerate(cents)))
    rendered = render(quenra, wav, folder, tmp_path / "out.wav", "--pitch-curve", curve)
    y = quenra3.synthesize(analysis, pitch_cents=cents)
    assert y.ndim == 1 and np.array_equal(y, rendered)


def test_changed_arrays_and_tuples_render(cached):
    _, _, a = cached
    y = quenra3.synthesize(a)
    quiet = quenra3.synthesize((a.f0, a.envelope * 0.01, a.aperiodicity, a.sample_rate))
    assert quiet.shape == y.shape
    # A hundredth of the power is a tenth of the amplitude.
    assert np.sqrt(np.mean(quiet**2)) == pytest.approx(0.1 * np.sqrt(np.mean(y**2)), rel=0.05)
    whispered = quenra3.synthesize((np.zeros_like(a.f0), a.envelope, a.aperiodicity, a.sample_rate))
    assert np.all(np.isfinite(whispered)) and np.abs(whispered).max() > 0


def test_time_map_anchors_set_the_output_length(cached):
    _, _, a = cached
    anchors = np.array([[0.0, 0.0], [0.4, 0.8], [0.8, 1.0]])  # slow first half, faster second half
    y = quenra3.synthesize(a, time_map=anchors)
    assert y.shape == (16000,)
    assert quenra3.synthesize(a, time_map=anchors, length=1234).shape == (1234,)


def test_synthesis_is_the_same_whatever_ran_before(cached):
    wav, _, a = cached
    first = quenra3.synthesize(a, breath=5000)
    quenra3.analyze(wav, f0_source="lowpass")  # moves the engine's noise generator
    quenra3.synthesize(a, pitch_cents=100)
    assert np.array_equal(quenra3.synthesize(a, breath=5000), first)


def test_other_threads_run_while_the_engine_works(recording):
    _, samples = recording
    long = np.tile(samples, 15)  # 12 s
    done = threading.Event()
    ticks = []

    def work():
        quenra3.analyze(long, 16000, f0_source="bandpass")
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    while not done.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    assert len(ticks) > 20, "the interpreter lock should be released during the analysis"


BAD_SYNTHESES = [
    ({"pitch_cents": np.zeros(5)}, ValueError, "pitch_cents has 5 values"),
    ({"pan": 1.5}, ValueError, "outside -1 .. 1"),
    ({"gain_db": np.nan}, ValueError, "NaN or infinity"),
    ({"formant_cents": 1e12}, ValueError, "fit 32 bits"),
    ({"time_map": -1.0}, ValueError, "stretch"),
    ({"time_map": np.array([[0.0, 0.0], [0.5, 0.4], [0.4, 0.9]])}, ValueError, "increase strictly"),
    ({"length": -3}, ValueError, "length"),
    ({"channels": 3}, ValueError, "channels must be 1 or 2"),
    ({"channels": 1, "stereo": True}, ValueError, "disagree"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_SYNTHESES)
def test_bad_edits_raise_a_clear_exception(kwargs, error, message, cached):
    _, _, a = cached
    with pytest.raises(error, match=message):
        quenra3.synthesize(a, **kwargs)


def test_bad_tracks_raise_a_clear_exception(cached):
    _, _, a = cached
    nan_envelope = a.envelope.copy()
    nan_envelope[3, 7] = np.nan
    bad_aperiodicity = a.aperiodicity.copy()
    bad_aperiodicity[2, 1] = 1.5
    cases = [
        ((a.f0, nan_envelope, a.aperiodicity, 16000), ValueError, "envelope at frame 3, bin 7 is NaN"),
        ((a.f0, a.envelope, bad_aperiodicity, 16000), ValueError, "aperiodicity at frame 2, bin 1"),
        ((a.f0[:-1], a.envelope, a.aperiodicity, 16000), ValueError, "envelope has shape"),
        ((a.f0, a.envelope[:, :-1], a.aperiodicity[:, :-1], 16000), ValueError, "no analysis has"),
        ((a.f0, a.envelope, a.aperiodicity, 0), ValueError, "sample_rate"),
    ]
    for tracks, error, message in cases:
        with pytest.raises(error, match=message):
            quenra3.synthesize(tracks)
    with pytest.raises(TypeError, match="Analysis or a tuple"):
        quenra3.synthesize(a.f0)
