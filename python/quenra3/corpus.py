"""Corpus analysis: every recording under a folder, on all cores of this machine or on a Dask cluster.

    python3 -m quenra3.corpus analyze IN_DIR -o OUT_DIR [--jobs N] [--scheduler ADDRESS]
                                      [--format npz|cache] [--f0-source tracker|bandpass|lowpass]
                                      [--f0-range LO:HI] [-q]

or, from Python, ``analyze_corpus(in_dir, out_dir, ...)``, which returns a `CorpusSummary`.

Layout. Every audio file under IN_DIR (any format soundfile reads, chosen by extension; names
starting with a dot are skipped, symbolic links to folders are not entered) gets its outputs in
the mirrored folder under OUT_DIR:

- ``--format npz`` (default): ``NAME.npz`` with the arrays ``f0`` (frames,), ``envelope`` and
  ``aperiodicity`` (frames, fft_size // 2 + 1) and the scalars ``sample_rate``, ``fft_size``,
  ``frame_period``; written with fixed zip timestamps, so equal analyses give equal bytes;
- ``--format cache``: the engine's four cache files, as ``Analysis.save(folder, NAME)`` writes them.

NAME is the input's name without its extension, or with it when two inputs of one folder share
a stem (``a.wav`` and ``a.flac`` give ``a.wav.npz`` and ``a.flac.npz``).

Resuming. Each output is written under a temporary name and renamed into place; the record
``NAME.source.json`` is written last, the same way, and holds the input's size and modification
time, the analysis options and the output names. An input counts as done when its record
matches and its outputs exist; anything else, including leftovers of a killed run, is redone.
Two runs on the same OUT_DIR at the same time are not supported.

Execution. The engine runs one analysis at a time per process. Locally a pool of ``--jobs``
processes (default: the cores this process may use) runs one file each at a time. With
``--scheduler`` the files go to a Dask distributed cluster whose workers read IN_DIR and write
OUT_DIR on a path they share; give each worker process one thread (``dask worker --nthreads 1
--nworkers N``), since a worker process with more threads still runs one analysis at a time.
A file that cannot be read or analysed is recorded with its reason and the run goes on; the
command exits with status 1 when any file failed.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import dataclasses
import json
import multiprocessing
import os
import secrets
import shutil
import stat
import sys
import threading
import time
import zipfile
from typing import Callable, Iterable, Iterator, Sequence, TextIO

import numpy as np

FORMATS = ("npz", "cache")
F0_SOURCES = ("tracker", "bandpass", "lowpass")
DEFAULT_F0_RANGE = (65.0, 1047.0)

AUDIO_EXTENSIONS = frozenset((
    ".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc",
    ".au", ".snd", ".caf", ".w64", ".rf64",
))

RECORD_SUFFIX = ".source.json"
PART_SUFFIX = ".part"  # temporary outputs are ".NAME.<random>.part"
LAYOUT_VERSION = 1  # bumped when the outputs change shape, so older results are redone

# Fixed zip member time, so that an npz depends on its arrays only.
_ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)

# One analysis at a time per process, whatever the number of threads the worker runs.
_ANALYSIS_LOCK = threading.Lock()

AnalyzeFunction = Callable[..., object]


@dataclasses.dataclass(frozen=True)
class Options:
    """What every file of a run is analysed and stored with."""

    format: str = "npz"
    f0_source: str = "tracker"
    f0_range: tuple[float, float] = DEFAULT_F0_RANGE

    def as_record(self) -> dict:
        return {"format": self.format, "f0_source": self.f0_source,
                "f0_range": list(self.f0_range), "layout": LAYOUT_VERSION}


@dataclasses.dataclass(frozen=True)
class Task:
    """One input file and where its outputs go (all paths absolute)."""

    source: str
    relative: str  # the input's path under IN_DIR, for records and reports
    out_root: str
    out_dir: str
    name: str
    options: Options
    analyze: AnalyzeFunction | None = None  # None: quenra3.analyze


@dataclasses.dataclass(frozen=True)
class Failure:
    path: str  # relative to IN_DIR
    reason: str


@dataclasses.dataclass(frozen=True)
class _Result:
    relative: str
    seconds: float  # of audio
    error: str | None = None


@dataclasses.dataclass
class CorpusSummary:
    """The outcome of a corpus run."""

    files: int = 0  # audio files found
    analysed: int = 0
    skipped: int = 0  # already done by an earlier run
    failures: list[Failure] = dataclasses.field(default_factory=list)
    seconds_of_audio: float = 0.0  # analysed and skipped files
    elapsed: float = 0.0  # wall-clock seconds of the run

    @property
    def hours_of_audio(self) -> float:
        return self.seconds_of_audio / 3600.0

    @property
    def ok(self) -> bool:
        return not self.failures

    def __str__(self) -> str:
        lines = [f"{self.files} files, {self.hours_of_audio:.3f} hours of audio: "
                 f"{self.analysed} analysed, {self.skipped} already done, "
                 f"{len(self.failures)} failed, in {self.elapsed:.1f} s"]
        lines += [f"failed: {display(f.path)}: {f.reason}" for f in self.failures]
        return "\n".join(lines)


def display(text: str) -> str:
    """A file name or message made safe to print: undecodable bytes and control characters escaped."""
    text = os.fsencode(text).decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else ascii(c)[1:-1] for c in text)


# ---------------------------------------------------------------------------------------------
# Discovery and the done records


def _walk_audio(in_root: str, out_root: str,
                unreadable: list[Failure]) -> Iterator[tuple[str, list[str]]]:
    """Yields (relative folder, sorted audio file names) for every folder under in_root; folders
    that cannot be listed are added to `unreadable`."""
    skip = os.path.realpath(out_root)

    def note(error: OSError) -> None:
        where = os.path.relpath(error.filename, in_root) if error.filename else in_root
        unreadable.append(Failure(where, "cannot list the folder: " + _reason(error, error.filename)))

    for folder, dirs, files in os.walk(in_root, onerror=note, followlinks=False):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and os.path.realpath(os.path.join(folder, d)) != skip)
        names = sorted(f for f in files if not f.startswith(".")
                       and os.path.splitext(f)[1].lower() in AUDIO_EXTENSIONS)
        if names:
            yield os.path.relpath(folder, in_root), names


def _output_names(names: Sequence[str]) -> list[str]:
    """Output base names of one folder's inputs: the stem, or the full name when stems collide."""
    stems = [os.path.splitext(n)[0] for n in names]
    counts: dict[str, int] = {}
    for s in stems:
        counts[s.casefold()] = counts.get(s.casefold(), 0) + 1
    return [s if counts[s.casefold()] == 1 else n for s, n in zip(stems, names)]


def _discover(in_root: str, out_root: str, options: Options, analyze: AnalyzeFunction | None,
              unreadable: list[Failure]) -> list[Task]:
    tasks = []
    for rel_dir, names in _walk_audio(in_root, out_root, unreadable):
        out_dir = os.path.normpath(os.path.join(out_root, rel_dir))
        for file_name, name in zip(names, _output_names(names)):
            relative = os.path.normpath(os.path.join(rel_dir, file_name))
            tasks.append(Task(os.path.join(in_root, relative), relative, out_root, out_dir,
                              name, options, analyze))
    return tasks


def _without_links(out_root: str, folder: str) -> bool:
    """Whether folder is reached from out_root without passing a symbolic link."""
    real_root = os.path.realpath(out_root)
    return os.path.realpath(folder) == os.path.normpath(
        os.path.join(real_root, os.path.relpath(folder, out_root)))


def _record_path(task: Task) -> str:
    return os.path.join(task.out_dir, task.name + RECORD_SUFFIX)


def _read_record(path: str) -> dict | None:
    try:
        with open(path, "rb") as f:
            record = json.loads(f.read(1 << 20))
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) else None


def _recorded_outputs(record: dict | None) -> list[str]:
    """The output names a record lists, keeping only plain names inside their folder."""
    outputs = record.get("outputs") if record else None
    if not isinstance(outputs, list):
        return []
    return [n for n in outputs if isinstance(n, str) and n not in ("", ".", "..")
            and os.path.basename(n) == n and "\0" not in n]


def _source_identity(path: str) -> dict:
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        raise ValueError("not a regular file")
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}


def _finished_seconds(task: Task) -> float | None:
    """Seconds of audio when an earlier run finished this task with the same input and options."""
    if not _without_links(task.out_root, task.out_dir):
        return None
    record = _read_record(_record_path(task))
    if record is None or record.get("options") != task.options.as_record():
        return None
    try:
        if record.get("source") != _source_identity(task.source):
            return None
    except (OSError, ValueError):
        return None
    outputs = _recorded_outputs(record)
    if not outputs or not all(os.path.isfile(os.path.join(task.out_dir, n)) for n in outputs):
        return None
    seconds = record.get("seconds")
    return float(seconds) if isinstance(seconds, (int, float)) else 0.0


def _remove_leftovers(out_root: str, out_dirs: Iterable[str]) -> None:
    """Removes the temporary outputs a killed run left behind (never through a link)."""
    for folder in out_dirs:
        if not _without_links(out_root, folder):
            continue
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            if not (entry.name.startswith(".") and entry.name.endswith(PART_SUFFIX)):
                continue
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path, ignore_errors=True)
            else:
                try:
                    os.unlink(entry.path)
                except OSError:
                    pass


# ---------------------------------------------------------------------------------------------
# One file, in a worker process


def _checked_out_dir(task: Task) -> str:
    """Creates the task's output folder level by level under OUT_DIR, refusing symbolic links on
    the way, so that no output lands outside OUT_DIR."""
    folder = os.path.realpath(task.out_root)
    for part in os.path.relpath(task.out_dir, task.out_root).split(os.sep):
        if part in ("", os.curdir):
            continue
        folder = os.path.join(folder, part)
        try:
            os.mkdir(folder)
        except FileExistsError:
            pass
        if os.path.islink(folder):
            raise ValueError(f"{display(folder)} is a symbolic link; outputs stay under OUT_DIR")
        if not os.path.isdir(folder):
            raise ValueError(f"{display(folder)} is not a folder")
    return folder


def _part_name(folder: str, name: str = "") -> str:
    return os.path.join(folder, f".{name + '.' if name else ''}{secrets.token_hex(6)}{PART_SUFFIX}")


def _fsync_file(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_atomically(folder: str, name: str, write: Callable[[object], None],
                      durable: bool = True) -> None:
    """Writes folder/name through a temporary file renamed into place, so it is whole or absent.
    durable: the data reaches the disk before the rename, so that no crash of the machine can
    leave the name on an empty file (not needed for the record: a damaged one is redone)."""
    part = _part_name(folder, name)
    fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            if durable:
                f.flush()
                os.fsync(f.fileno())
        os.replace(part, os.path.join(folder, name))
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise


def npz_arrays(analysis) -> dict[str, np.ndarray]:
    """The arrays an npz output holds, in their stored types."""
    return {
        "f0": np.ascontiguousarray(analysis.f0, dtype=np.float64),
        "envelope": np.ascontiguousarray(analysis.envelope, dtype=np.float64),
        "aperiodicity": np.ascontiguousarray(analysis.aperiodicity, dtype=np.float64),
        "sample_rate": np.array(analysis.sample_rate, dtype=np.int64),
        "fft_size": np.array(analysis.fft_size, dtype=np.int64),
        "frame_period": np.array(analysis.frame_period, dtype=np.float64),
    }


def _write_npz_to(f, arrays: dict[str, np.ndarray]) -> None:
    """np.savez's layout (stored .npy members) with fixed member times."""
    with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        for key, array in arrays.items():
            info = zipfile.ZipInfo(key + ".npy", date_time=_ZIP_EPOCH)
            info.create_system, info.external_attr = 3, 0o644 << 16  # the same on every system
            with archive.open(info, "w", force_zip64=True) as member:
                np.lib.format.write_array(member, array, allow_pickle=False)


def _save_npz(analysis, folder: str, name: str) -> list[str]:
    file_name = name + ".npz"
    arrays = npz_arrays(analysis)
    _write_atomically(folder, file_name, lambda f: _write_npz_to(f, arrays))
    return [file_name]


def _save_cache(analysis, folder: str, name: str) -> list[str]:
    """Saves into a temporary folder beside the outputs, then renames each file into place. The
    folder's name is short: the engine bounds the length of cache paths."""
    part = _part_name(folder)
    os.mkdir(part)
    try:
        analysis.save(part, name)
        written = sorted(os.listdir(part))
        if not written:
            raise RuntimeError("the analysis saved no cache files")
        for file_name in written:
            _fsync_file(os.path.join(part, file_name))
        for file_name in written:
            os.replace(os.path.join(part, file_name), os.path.join(folder, file_name))
    finally:
        shutil.rmtree(part, ignore_errors=True)
    return written


_SAVERS = {"npz": _save_npz, "cache": _save_cache}


def _default_analyze() -> AnalyzeFunction:
    from quenra3 import analyze  # imported in the worker, where the extension is loaded
    return analyze


def _audio_seconds(path: str) -> float:
    import soundfile
    try:
        info = soundfile.info(os.fsencode(path))  # bytes: also names that are not valid UTF-8
    except soundfile.LibsndfileError as error:
        raise ValueError(f"not readable as audio: {error.error_string}") from None
    if info.frames <= 0 or info.samplerate <= 0:
        raise ValueError("the file holds no samples")
    return info.frames / info.samplerate


def _analyze_file(task: Task) -> float:
    """Analyses one file, writes its outputs and then its record; returns its seconds of audio."""
    identity = _source_identity(task.source)  # before reading: a change meanwhile gets redone
    seconds = _audio_seconds(task.source)
    folder = _checked_out_dir(task)
    analyze = task.analyze or _default_analyze()
    options = task.options
    analysis = analyze(task.source, f0_source=options.f0_source, f0_range=options.f0_range)
    record_name = task.name + RECORD_SUFFIX
    earlier = _recorded_outputs(_read_record(os.path.join(folder, record_name)))
    outputs = _SAVERS[options.format](analysis, folder, task.name)
    record = {"source_path": task.relative, "source": identity, "options": options.as_record(),
              "seconds": seconds, "outputs": outputs}
    text = json.dumps(record, indent=1, sort_keys=True).encode() + b"\n"
    _write_atomically(folder, record_name, lambda f: f.write(text), durable=False)
    for stale in set(earlier) - set(outputs) - {record_name}:
        try:
            os.unlink(os.path.join(folder, stale))
        except OSError:
            pass
    return seconds


def _reason(error: BaseException, source: str | None = None) -> str:
    """One line saying what went wrong; the path only when it is not the input's own."""
    if isinstance(error, OSError) and error.strerror:
        where = os.fsdecode(error.filename) if error.filename is not None else source
        return display(error.strerror + ("" if where == source else f": {where}"))
    return display(str(error).strip() or type(error).__name__)


def run_task(task: Task) -> _Result:
    """Runs one task; every error becomes the result's reason. Safe to call from many threads."""
    try:
        with _ANALYSIS_LOCK:
            return _Result(task.relative, _analyze_file(task))
    except Exception as error:  # a failing file never ends the run
        return _Result(task.relative, 0.0, _reason(error, task.source))


# ---------------------------------------------------------------------------------------------
# Progress


def _clock(seconds: float) -> str:
    seconds = max(0, int(round(seconds)))
    hours, rest = divmod(seconds, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}" if hours else f"{rest // 60}:{rest % 60:02d}"


class _Progress:
    """A count and the time left on stderr: a bar on a terminal, plain lines otherwise."""

    PLAIN_INTERVAL = 5.0  # s between plain lines
    BAR_INTERVAL = 0.1  # s between bar redraws

    def __init__(self, stream: TextIO | None, total: int):
        self.stream = stream
        self.total = total
        self.done = 0
        self.start = time.monotonic()
        self.last = float("-inf")
        self.bar = bool(stream) and hasattr(stream, "isatty") and stream.isatty()

    def note(self, text: str) -> None:
        if self.stream:
            self._clear()
            print(text, file=self.stream, flush=True)
            self.last = float("-inf")
            self.update()

    def advance(self) -> None:
        self.done += 1
        self.update()

    def update(self) -> None:
        if not self.stream or not self.total:
            return
        now = time.monotonic()
        final = self.done == self.total
        if not final and now - self.last < (self.BAR_INTERVAL if self.bar else self.PLAIN_INTERVAL):
            return
        self.last = now
        status = f"{self.done}/{self.total} files, {self._left(now)}"
        if self.bar:
            width = max(10, min(40, shutil.get_terminal_size().columns - len(status) - 4))
            filled = width * self.done // self.total
            self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {status}\x1b[K")
            if final:
                self.stream.write("\n")
            self.stream.flush()
        else:
            print(status, file=self.stream, flush=True)

    def _left(self, now: float) -> str:
        if self.done == self.total:
            return f"done in {_clock(now - self.start)}"
        if not self.done:
            return "time left unknown"
        return f"{_clock((now - self.start) / self.done * (self.total - self.done))} left"

    def _clear(self) -> None:
        if self.bar and self.done < self.total:
            self.stream.write("\r\x1b[K")


# ---------------------------------------------------------------------------------------------
# Execution: local process pool and Dask


def _mp_context():
    """Forkserver where there is one (workers forked from a server that has already imported
    the package, saving each worker that import), else spawn."""
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["quenra3"])  # ignored once it runs
    return context


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _run_pool(tasks: Sequence[Task], jobs: int, report: Callable[[_Result], None]) -> list[Task]:
    """Runs the tasks on `jobs` processes, a few queued ahead of each. A process that dies breaks
    the pool for every task in flight; those are returned, and the rest go on in a new pool."""
    queue = collections.deque(tasks)
    lost: list[Task] = []
    context = _mp_context()
    while True:
        running: dict[concurrent.futures.Future, Task] = {}
        broken = False
        with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) as pool:
            try:
                while True:
                    while not broken and queue and len(running) < 2 * jobs:
                        task = queue.popleft()
                        try:
                            running[pool.submit(run_task, task)] = task
                        except concurrent.futures.process.BrokenProcessPool:
                            queue.appendleft(task)  # never started: it goes to the next pool
                            broken = True
                    if not running:
                        break
                    done, _ = concurrent.futures.wait(
                        running, return_when=concurrent.futures.FIRST_COMPLETED)
                    for future in done:
                        task = running.pop(future)
                        try:
                            report(future.result())
                        except concurrent.futures.process.BrokenProcessPool:
                            lost.append(task)
                            broken = True
                        except Exception as error:  # e.g. a task that cannot be pickled
                            report(_Result(task.relative, 0.0, _reason(error)))
            except BaseException:
                pool.shutdown(wait=False, cancel_futures=True)
                raise
        if not queue:
            return lost


def _run_local(tasks: Sequence[Task], jobs: int, report: Callable[[_Result], None]) -> None:
    suspects = _run_pool(tasks, jobs, report)
    for task in suspects:  # each alone, so that a crash names its own file
        if _run_pool([task], 1, report):
            report(_Result(task.relative, 0.0, "the worker process died during the analysis"))


def _run_dask(tasks: Sequence[Task], address: str, report: Callable[[_Result], None],
              progress: _Progress) -> None:
    from distributed import Client, as_completed

    with Client(address, set_as_default=False) as client:
        threads = client.nthreads()
        if not threads:
            raise RuntimeError(f"the cluster at {display(address)} has no workers")
        if max(threads.values()) > 1:
            progress.note(f"quenra3.corpus: workers with up to {max(threads.values())} threads run "
                          "one analysis at a time each; start them with --nthreads 1")
        futures = client.map(run_task, tasks, pure=False)
        owner = {future.key: task for future, task in zip(futures, tasks)}
        for future in as_completed(futures, loop=client.loop):
            try:
                report(future.result())
            except Exception as error:  # a worker that died on this file more than once
                report(_Result(owner[future.key].relative, 0.0, _reason(error)))
            future.release()


# ---------------------------------------------------------------------------------------------
# The run


def _check_options(options: Options) -> None:
    if options.format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}")
    if options.f0_source not in F0_SOURCES:
        raise ValueError(f"f0_source must be one of {', '.join(F0_SOURCES)}")
    low, high = options.f0_range
    if not (0 < low < high < float("inf")):
        raise ValueError("f0_range must be two frequencies with 0 < low < high")


def analyze_corpus(in_dir: str | os.PathLike, out_dir: str | os.PathLike, *,
                   jobs: int | None = None, scheduler: str | None = None,
                   format: str = "npz", f0_source: str = "tracker",
                   f0_range: tuple[float, float] = DEFAULT_F0_RANGE,
                   progress: TextIO | None = None,
                   analyze: AnalyzeFunction | None = None) -> CorpusSummary:
    """Analyses every audio file under `in_dir` into the mirrored folder under `out_dir`.

    jobs: local processes (default: the cores available); scheduler: the address of a Dask
    distributed scheduler instead of the local pool; format: "npz" or "cache"; f0_source and
    f0_range: as for quenra3.analyze; progress: a stream for progress lines (None: silent);
    analyze: a picklable stand-in for quenra3.analyze(path, f0_source=, f0_range=).
    Files already done by an earlier run with the same options are skipped. Raises ValueError for
    bad options and NotADirectoryError when in_dir is not a folder; a file that fails is recorded
    in the summary's failures and does not stop the run.
    """
    start = time.monotonic()
    options = Options(format, f0_source, (float(f0_range[0]), float(f0_range[1])))
    _check_options(options)
    if scheduler is None:
        jobs = available_cores() if jobs is None else int(jobs)
        if jobs < 1:
            raise ValueError("jobs must be at least 1")
    in_root = os.path.abspath(os.fspath(in_dir))
    out_root = os.path.abspath(os.fspath(out_dir))
    if not os.path.isdir(in_root):
        raise NotADirectoryError(f"not a folder: {display(in_root)}")
    os.makedirs(out_root, exist_ok=True)

    summary = CorpusSummary()
    tasks = _discover(in_root, out_root, options, analyze, summary.failures)
    summary.files = len(tasks)
    todo = []
    for task in tasks:
        seconds = _finished_seconds(task)
        if seconds is None:
            todo.append(task)
        else:
            summary.skipped += 1
            summary.seconds_of_audio += seconds
    out_dirs = sorted({t.out_dir for t in tasks})
    _remove_leftovers(out_root, out_dirs)

    meter = _Progress(progress, len(todo))
    where = f"the cluster at {scheduler}" if scheduler else f"{min(jobs, len(todo))} processes"
    meter.note(f"quenra3.corpus: {summary.files} files, {summary.skipped} already done, "
               + (f"{len(todo)} to analyse on {display(where)}" if todo else "none to analyse"))

    def report(result: _Result) -> None:
        if result.error is None:
            summary.analysed += 1
            summary.seconds_of_audio += result.seconds
        else:
            summary.failures.append(Failure(result.relative, result.error))
            meter.note(f"failed: {display(result.relative)}: {result.error}")
        meter.advance()

    if todo and scheduler:
        _run_dask(todo, scheduler, report, meter)
    elif todo:
        _run_local(todo, min(jobs, len(todo)), report)
    _remove_leftovers(out_root, out_dirs)  # of workers that died while writing
    summary.failures.sort(key=lambda f: f.path)
    summary.elapsed = time.monotonic() - start
    return summary


# ---------------------------------------------------------------------------------------------
# Command line


def _f0_range(text: str) -> tuple[float, float]:
    try:
        low, high = (float(v) for v in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError("expected LO:HI in Hz, e.g. 65:1047") from None
    if not (0 < low < high < float("inf")):
        raise argparse.ArgumentTypeError("expected 0 < LO < HI")
    return low, high


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("expected a whole number of at least 1")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m quenra3.corpus",
                                     description="Analyse a corpus of recordings.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    analyze = commands.add_parser(
        "analyze", help="analyse every audio file under IN_DIR into OUT_DIR",
        description="Analyse every audio file under IN_DIR into the mirrored folders of OUT_DIR. "
                    "Files done by an earlier run are skipped; exit status 1 when any file failed.")
    analyze.add_argument("in_dir", metavar="IN_DIR")
    analyze.add_argument("-o", "--output", required=True, metavar="OUT_DIR")
    analyze.add_argument("--jobs", "-j", type=_positive, metavar="N",
                         help=f"local processes (default: the cores available, {available_cores()})")
    analyze.add_argument("--scheduler", metavar="ADDRESS",
                         help="run on the Dask cluster of this scheduler (e.g. tcp://host:8786)")
    analyze.add_argument("--format", choices=FORMATS, default="npz",
                         help="npz arrays (default) or the engine's four cache files")
    analyze.add_argument("--f0-source", choices=F0_SOURCES, default="tracker",
                         help="F0 estimator (default: tracker)")
    analyze.add_argument("--f0-range", type=_f0_range, default=DEFAULT_F0_RANGE, metavar="LO:HI",
                         help="F0 search range in Hz (default: 65:1047)")
    analyze.add_argument("-q", "--quiet", action="store_true", help="no progress")
    return parser


def main(argv: Sequence[str] | None = None, *, analyze: AnalyzeFunction | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.jobs is not None and args.scheduler:
        parser.error("--jobs sets the local pool; a cluster's workers set their own")
    try:
        summary = analyze_corpus(args.in_dir, args.output, jobs=args.jobs,
                                 scheduler=args.scheduler, format=args.format,
                                 f0_source=args.f0_source, f0_range=args.f0_range,
                                 progress=None if args.quiet else sys.stderr, analyze=analyze)
    except KeyboardInterrupt:
        print("quenra3.corpus: interrupted; run again to continue", file=sys.stderr)
        return 130
    except (OSError, ValueError, RuntimeError) as error:
        print(f"quenra3.corpus: {_reason(error)}", file=sys.stderr)
        return 2
    print(summary)
    return 0 if summary.ok else 1


if __name__ == "__main__":
    # Run through the imported module, so that workers unpickle quenra3.corpus names.
    from quenra3.corpus import main as _main
    sys.exit(_main())
