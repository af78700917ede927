"""The corpus runner: local pool and Dask cluster giving the same bytes, resuming after a kill,
failures with their reasons, both output formats, and output paths that stay under OUT_DIR.

The main cases run twice: with the engine's own quenra3.analyze, and with a deterministic
stand-in analysis written here, which is fast and can raise or kill its worker on cue."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import soundfile

import quenra3
import quenra3.corpus as corpus
from conftest import voice

# distributed's event loop setup on this Python's tornado.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


# ---------------------------------------------------------------------------------------------
# Stand-in analysis: a pure function of the samples and the options, with a cache-style save.


class StandInAnalysis:
    FFT_SIZE = 64

    def __init__(self, x: np.ndarray, sample_rate: int, f0_range):
        hop = sample_rate // 200
        frames = len(x) // hop + 1
        padded = np.zeros(frames * hop + self.FFT_SIZE)
        padded[:len(x)] = x
        rows = np.stack([padded[i * hop:i * hop + self.FFT_SIZE] for i in range(frames)])
        power = np.abs(np.fft.rfft(rows * np.hanning(self.FFT_SIZE), axis=1)) ** 2
        self.envelope = power + 1e-12
        self.aperiodicity = power / (power.sum(axis=1, keepdims=True) + 1e-12)
        self.f0 = np.clip(np.sqrt(power.sum(axis=1)) * 100.0, *f0_range)
        self.sample_rate = sample_rate
        self.fft_size = self.FFT_SIZE
        self.frame_period = 5.0

    def save(self, folder, base):
        for suffix, array in (("f0", self.f0), ("sp", self.envelope), ("ap", self.aperiodicity),
                              ("st", np.array([self.frame_period, self.sample_rate]))):
            array.astype("<f8").tofile(os.path.join(folder, f"{base}_{suffix}.qnra"))


def stand_in_analyze(path, *, f0_source="tracker", f0_range=(65.0, 1047.0)):
    name = os.path.basename(path)
    if name.startswith("raise"):
        raise ValueError("the analysis refused this recording")
    if name.startswith("crash"):
        os._exit(3)  # a worker process dying mid-analysis
    x, sample_rate = soundfile.read(os.fsencode(path), dtype="float64", always_2d=True)
    return StandInAnalysis(x.mean(axis=1), sample_rate, f0_range)


def slow_analyze(path, **options):
    """The engine at a pace that lets a test kill a run midway."""
    time.sleep(0.25)
    return quenra3.analyze(path, **options)


_running = []


def exclusive_analyze(path, **options):
    """The stand-in, failing when another analysis runs in the same process at the same time."""
    _running.append(path)
    try:
        time.sleep(0.05)
        if len(_running) > 1:
            raise RuntimeError("two analyses at once in one process")
        return stand_in_analyze(path, **options)
    finally:
        _running.remove(path)


ANALYZERS = [
    pytest.param(stand_in_analyze, id="stand-in"),
    pytest.param(None, id="engine"),
]


def direct(analyze, path, **options):
    return (analyze or quenra3.analyze)(path, **options)


# ---------------------------------------------------------------------------------------------
# Fixtures: short generated voices


def write_voice(path, seconds, sample_rate=16000, f0=120.0, seed=0, **kwargs):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    samples = voice(sample_rate, seconds, f0_low=f0, f0_high=1.5 * f0, seed=seed)
    soundfile.write(os.fsencode(path), samples, sample_rate, **kwargs)


@pytest.fixture
def small_corpus(tmp_path):
    """Five recordings in three folders and three formats, 0.3 to 0.6 s each."""
    root = tmp_path / "in"
    write_voice(str(root / "a.wav"), 0.5, f0=110.0)
    write_voice(str(root / "b.flac"), 0.3, f0=180.0, seed=1)
    write_voice(str(root / "sub" / "c.wav"), 0.6, sample_rate=22050, f0=140.0, seed=2)
    write_voice(str(root / "sub" / "deeper" / "d.ogg"), 0.4, f0=220.0, seed=3)
    write_voice(str(root / "sub" / "e.aiff"), 0.3, f0=95.0, seed=4)
    (root / "notes.txt").write_text("not audio")
    return root


def tree_bytes(root):
    """Every file under root, by relative path, with its bytes."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def outputs_of(out_root):
    return sorted(p for p in tree_bytes(out_root) if not p.endswith(corpus.RECORD_SUFFIX))


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                  processes=True, dashboard_address="127.0.0.1:0") as local:
        yield local.scheduler_address


# ---------------------------------------------------------------------------------------------
# Local pool and Dask cluster


@pytest.mark.parametrize("analyze", ANALYZERS)
@pytest.mark.parametrize("format", ["npz", "cache"])
def test_local_and_cluster_write_the_same_bytes(small_corpus, tmp_path, cluster, analyze, format):
    local_out, cluster_out = tmp_path / "local", tmp_path / "cluster"
    local = corpus.analyze_corpus(small_corpus, local_out, jobs=2, format=format, analyze=analyze)
    remote = corpus.analyze_corpus(small_corpus, cluster_out, scheduler=cluster, format=format,
                                   analyze=analyze)

    for summary in (local, remote):
        assert (summary.files, summary.analysed, summary.skipped, summary.failures) == (5, 5, 0, [])
        assert summary.seconds_of_audio == pytest.approx(0.5 + 0.3 + 0.6 + 0.4 + 0.3, abs=1e-3)
    local_files = tree_bytes(local_out)
    assert local_files == tree_bytes(cluster_out)
    folders = {os.path.dirname(p) for p in local_files}
    assert folders == {"", "sub", os.path.join("sub", "deeper")}


def test_a_worker_with_two_threads_runs_one_analysis_at_a_time(small_corpus, tmp_path, capsys):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, host="127.0.0.1",
                                  processes=True, dashboard_address="127.0.0.1:0") as local:
        summary = corpus.analyze_corpus(small_corpus, tmp_path / "out", analyze=exclusive_analyze,
                                        scheduler=local.scheduler_address, progress=sys.stderr)
    assert (summary.analysed, summary.failures) == (5, [])
    assert "--nthreads 1" in capsys.readouterr().err


@pytest.mark.parametrize("analyze", ANALYZERS)
def test_npz_holds_the_analysis(small_corpus, tmp_path, analyze):
    out = tmp_path / "out"
    options = {"f0_source": "bandpass", "f0_range": (80.0, 600.0)}
    summary = corpus.analyze_corpus(small_corpus, out, jobs=2, analyze=analyze, **options)
    assert summary.ok and summary.analysed == 5

    expected_names = ["a.npz", "b.npz", "sub/c.npz", "sub/deeper/d.npz", "sub/e.npz"]
    assert outputs_of(out) == [os.path.normpath(p) for p in expected_names]
    for source, output in [("a.wav", "a.npz"), ("sub/c.wav", "sub/c.npz")]:
        analysis = direct(analyze, str(small_corpus / source), **options)
        with np.load(out / output, allow_pickle=False) as stored:
            assert sorted(stored.files) == sorted(
                ["f0", "envelope", "aperiodicity", "sample_rate", "fft_size", "frame_period"])
            for key in ("f0", "envelope", "aperiodicity"):
                assert stored[key].dtype == np.float64
                np.testing.assert_array_equal(stored[key], getattr(analysis, key))
            assert stored["envelope"].shape == (len(analysis.f0), analysis.fft_size // 2 + 1)
            assert int(stored["sample_rate"]) == analysis.sample_rate
            assert int(stored["fft_size"]) == analysis.fft_size
            assert float(stored["frame_period"]) == analysis.frame_period


@pytest.mark.parametrize("analyze", ANALYZERS)
def test_cache_format_is_what_save_writes(small_corpus, tmp_path, analyze):
    out = tmp_path / "out"
    summary = corpus.analyze_corpus(small_corpus, out, jobs=2, format="cache", analyze=analyze)
    assert summary.ok and summary.analysed == 5

    reference = tmp_path / "reference"
    reference.mkdir()
    direct(analyze, str(small_corpus / "sub" / "c.wav")).save(str(reference), "c")
    saved = tree_bytes(reference)
    assert len(saved) == 4
    produced = tree_bytes(out / "sub")
    for name, data in saved.items():
        assert produced[name] == data


# ---------------------------------------------------------------------------------------------
# Resuming


def run_cli(args, slow=False, **kwargs):
    """`python3 -m quenra3.corpus ARGS` in a fresh interpreter with this test's path; slow: the
    same command line with slow_analyze in place of the engine."""
    tests = os.path.dirname(os.path.abspath(__file__))
    code = ["-c", "import sys, test_corpus, quenra3.corpus as c; "
                  "sys.exit(c.main(sys.argv[1:], analyze=test_corpus.slow_analyze))"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + [p for p in sys.path if p]))
    command = [sys.executable, *(code if slow else ["-m", "quenra3.corpus"]), *map(str, args)]
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            **kwargs)


def tree_names(root):
    """Every file under root, by relative path, without opening any: safe while a run is still
    writing and renaming there."""
    return [os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names]


def records(out_root):
    return sorted(p for p in tree_names(out_root) if p.endswith(corpus.RECORD_SUFFIX))


def wait_for_group_to_end(group, seconds=10.0):
    """Waits until no process of the group is left: a killed worker may still be finishing a
    rename on another core when its runner has already been reaped."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)


def test_resume_after_a_killed_run(tmp_path):
    root, out = tmp_path / "in", tmp_path / "out"
    count = 16
    for i in range(count):
        write_voice(str(root / f"part{i % 2}" / f"v{i:02d}.wav"), 0.3, f0=100.0 + 10 * i, seed=i)

    run = run_cli(["analyze", root, "-o", out, "--jobs", "2"], slow=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while len(records(out)) < 4 and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
    finally:
        os.killpg(run.pid, signal.SIGKILL)  # the runner and its workers, as a crash would
        run.communicate()
        wait_for_group_to_end(run.pid)
    finished = records(out)
    assert 4 <= len(finished) < count, "the run was not killed midway"
    before = {p: os.stat(out / p) for p in tree_bytes(out)}

    summary = corpus.analyze_corpus(root, out, jobs=2)
    assert (summary.skipped, summary.analysed, summary.failures) == (
        len(finished), count - len(finished), [])
    for path in finished:  # untouched: same file, same time
        for name in [path, path.replace(corpus.RECORD_SUFFIX, ".npz")]:
            now = os.stat(out / name)
            assert (now.st_ino, now.st_mtime_ns) == (before[name].st_ino, before[name].st_mtime_ns)
    assert len(records(out)) == count
    assert not [p for p in tree_bytes(out) if p.endswith(corpus.PART_SUFFIX)]
    for i in range(count):
        analysis = quenra3.analyze(str(root / f"part{i % 2}" / f"v{i:02d}.wav"))
        with np.load(out / f"part{i % 2}" / f"v{i:02d}.npz") as stored:
            np.testing.assert_array_equal(stored["envelope"], analysis.envelope)


def rewrite(path):
    write_voice(str(path), 0.35, f0=300.0)


def touch(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


@pytest.mark.parametrize("change, options, redone", [
    (None, {}, 0),
    (lambda i, o: rewrite(i / "a.wav"), {}, 1),
    (lambda i, o: touch(i / "sub" / "c.wav"), {}, 1),
    (lambda i, o: os.unlink(o / "b.npz"), {}, 1),
    (lambda i, o: (o / "sub" / "deeper" / ("d" + corpus.RECORD_SUFFIX)).write_text("{garbage"), {}, 1),
    (lambda i, o: (o / ".a.npz.0123456789ab.part").write_bytes(b"x"), {}, 0),
    (None, {"f0_range": (70.0, 800.0)}, 5),
    (None, {"f0_source": "lowpass"}, 5),
    (None, {"format": "cache"}, 5),
], ids=["unchanged", "rewritten", "touched", "output-deleted", "record-corrupt",
        "stray-part-file", "f0-range", "f0-source", "format"])
def test_rerun_redoes_what_changed(small_corpus, tmp_path, change, options, redone):
    out = tmp_path / "out"
    assert corpus.analyze_corpus(small_corpus, out, jobs=2, analyze=stand_in_analyze).analysed == 5
    if change:
        change(small_corpus, out)
    summary = corpus.analyze_corpus(small_corpus, out, jobs=2, analyze=stand_in_analyze, **options)
    assert (summary.analysed, summary.skipped, summary.failures) == (redone, 5 - redone, [])
    assert not [p for p in tree_bytes(out) if p.endswith(corpus.PART_SUFFIX)]
    again = corpus.analyze_corpus(small_corpus, out, jobs=2, analyze=stand_in_analyze, **options)
    assert (again.analysed, again.skipped) == (0, 5)


def test_a_changed_input_is_analysed_anew(small_corpus, tmp_path):
    out = tmp_path / "out"
    corpus.analyze_corpus(small_corpus, out, jobs=1, analyze=stand_in_analyze)
    rewrite(small_corpus / "a.wav")
    corpus.analyze_corpus(small_corpus, out, jobs=1, analyze=stand_in_analyze)
    with np.load(out / "a.npz") as stored:
        np.testing.assert_array_equal(
            stored["f0"], stand_in_analyze(str(small_corpus / "a.wav")).f0)


# ---------------------------------------------------------------------------------------------
# Failures, odd names and paths


def test_failures_are_recorded_with_reasons(small_corpus, tmp_path):
    (small_corpus / "empty.wav").write_bytes(b"")
    soundfile.write(str(small_corpus / "no_samples.wav"), np.zeros(0), 16000)
    (small_corpus / "text.flac").write_text("this is not a recording\n")
    os.symlink(tmp_path / "missing.wav", small_corpus / "dangling.wav")
    os.mkfifo(small_corpus / "pipe.wav")
    write_voice(str(small_corpus / "raise.wav"), 0.3)
    write_voice(str(small_corpus / "sub" / "crash.wav"), 0.3)
    out = tmp_path / "out"

    summary = corpus.analyze_corpus(small_corpus, out, jobs=3, analyze=stand_in_analyze)

    reasons = {f.path: f.reason for f in summary.failures}
    assert sorted(reasons) == sorted(["dangling.wav", "empty.wav", "no_samples.wav", "pipe.wav",
                                      "raise.wav", os.path.join("sub", "crash.wav"), "text.flac"])
    assert reasons["dangling.wav"] == "No such file or directory"
    assert reasons["text.flac"].startswith("not readable as audio: ")
    assert reasons["empty.wav"].startswith("not readable as audio: ")
    assert "no samples" in reasons["no_samples.wav"]
    assert "not a regular file" in reasons["pipe.wav"]
    assert reasons["raise.wav"] == "the analysis refused this recording"
    assert "died" in reasons[os.path.join("sub", "crash.wav")]
    assert (summary.files, summary.analysed, summary.ok) == (12, 5, False)
    assert len(records(out)) == 5
    assert not [p for p in tree_bytes(out) if p.endswith(corpus.PART_SUFFIX)]


def test_command_line_reports_and_exit_status(small_corpus, tmp_path):
    bad = "bad\nname\x1b[2J.wav"  # a newline and a terminal escape in a name
    (small_corpus / bad).write_text("garbage")
    run = run_cli(["analyze", small_corpus, "-o", tmp_path / "out", "-j", "2"])
    stdout, stderr = (s.decode() for s in run.communicate(timeout=120))
    assert run.returncode == 1
    assert "6 files" in stdout and "5 analysed" in stdout and "1 failed" in stdout
    failed = [line for line in stdout.splitlines() if line.startswith("failed: ")]
    assert len(failed) == 1 and "\\n" in failed[0] and "\x1b" not in stdout + stderr
    assert "6/6 files, done in" in stderr  # the plain progress lines
    assert "Warning" not in stderr

    quiet = run_cli(["analyze", small_corpus, "-o", tmp_path / "out", "-q"])
    stdout, stderr = (s.decode() for s in quiet.communicate(timeout=120))
    assert quiet.returncode == 1 and "5 already done" in stdout and "files, " not in stderr


@pytest.mark.parametrize("args, message", [
    (["analyze", "{missing}", "-o", "{out}"], "not a folder"),
    (["analyze", "{corpus}", "-o", "{out}", "--f0-range", "300:100"], "0 < LO < HI"),
    (["analyze", "{corpus}", "-o", "{out}", "--jobs", "0"], "at least 1"),
    (["analyze", "{corpus}", "-o", "{out}", "--jobs", "2", "--scheduler", "tcp://127.0.0.1:1"],
     "--jobs"),
])
def test_command_line_rejects_bad_arguments(small_corpus, tmp_path, args, message):
    values = {"missing": tmp_path / "missing", "out": tmp_path / "out", "corpus": small_corpus}
    run = run_cli([a.format(**values) for a in args])
    _, stderr = run.communicate(timeout=60)
    assert run.returncode == 2 and message in stderr.decode()


def test_outputs_stay_under_out_dir(tmp_path):
    root, out, elsewhere = tmp_path / "in", tmp_path / "out", tmp_path / "elsewhere"
    elsewhere.mkdir()
    odd = ["-dash.wav", "ünï cødé.wav", "new\nline.wav", os.fsdecode(b"bytes\xff.wav"),
           "a.wav", "a.flac", "x..wav"]
    for i, name in enumerate(odd):
        write_voice(os.path.join(root, name), 0.3, seed=i)
    write_voice(str(root / "trap" / "t.wav"), 0.3)
    write_voice(str(root / "trap" / "deeper" / "u.wav"), 0.3)
    write_voice(str(tmp_path / "outside" / "x.wav"), 0.3)
    os.symlink(tmp_path / "outside" / "x.wav", root / "linked.wav")  # read through the link
    os.symlink(tmp_path / "outside", root / "linked_dir")  # not entered
    os.symlink(root, root / "loop")  # not entered
    write_voice(str(root / ".hidden.wav"), 0.3)
    out.mkdir()
    os.symlink(elsewhere, out / "trap")  # a link planted in OUT_DIR
    (elsewhere / ".t.npz.0123456789ab.part").write_bytes(b"not ours")

    summary = corpus.analyze_corpus(root, out, jobs=2, analyze=stand_in_analyze)

    assert summary.files == len(odd) + 3
    assert [f.path for f in summary.failures] == [os.path.join("trap", "deeper", "u.wav"),
                                                  os.path.join("trap", "t.wav")]
    assert all("symbolic link" in f.reason for f in summary.failures)
    assert os.listdir(elsewhere) == [".t.npz.0123456789ab.part"]
    expected = {"-dash.npz", "ünï cødé.npz", "new\nline.npz", os.fsdecode(b"bytes\xff.npz"),
                "a.wav.npz", "a.flac.npz", "x..npz", "linked.npz"}
    assert set(outputs_of(out)) == expected
    for name in expected:
        with np.load(out / name) as stored:
            assert stored["f0"].ndim == 1


def test_display_escapes_what_a_terminal_would_act_on():
    assert corpus.display("plain ünï.wav") == "plain ünï.wav"
    assert corpus.display("a\nb\x1b[2J\tc") == "a\\nb\\x1b[2J\\tc"
    assert corpus.display(os.fsdecode(b"x\xffy")) == "x\\xffy"
