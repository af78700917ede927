"""The editor's server with the real engine: `quenra edit` started on a synthesised recording
and driven over HTTP. Run with Debian's python3:

    QUENRA=build/release/quenra /usr/bin/python3 -m pytest tests/host/edit
"""
import http.client
import json
import os
import re
import signal
import subprocess
import time

import numpy as np
import pytest
import soundfile

QUENRA = os.path.abspath(os.environ.get("QUENRA", "build/release/quenra"))
FS = 44100


def voice(seconds, f0=150.0):
    """Harmonics of a gliding F0 through two formant peaks, faded in and out."""
    t = np.arange(int(seconds * FS)) / FS
    freq = f0 * (1.0 + 0.2 * t / seconds)
    phase = 2 * np.pi * np.cumsum(freq) / FS
    x = np.zeros_like(t)
    for k in range(1, 30):
        a = sum(1.0 / (1.0 + ((k * f0 - fc) / bw) ** 2) for fc, bw in ((700, 150), (1800, 250)))
        x += (a + 0.05) / k * np.sin(k * phase)
    fade = np.clip(np.minimum(t - 0.05, seconds - 0.05 - t) / 0.05, 0, 1)
    return (0.3 * x / np.max(np.abs(x)) * fade).astype(np.float32)


class Editor:
    """A running `quenra edit` and requests to it."""

    def __init__(self, recording, wait=True):
        self.process = subprocess.Popen([QUENRA, "edit", str(recording), "--port", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        assert match, f"no address in {line!r}"
        self.port = int(match.group(1))
        self.statuses = []
        if wait:
            self.wait_ready()

    def wait_ready(self):
        for _ in range(600):
            status = self.json("GET", "/api/status")[1]
            self.statuses.append(status)
            if status["state"] != "analysing":
                assert status["state"] == "ready", status
                return status
            time.sleep(0.02)
        raise AssertionError("the analysis did not finish")

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        all_headers = {"Host": f"127.0.0.1:{self.port}"}
        all_headers.update(headers or {})
        data = body if isinstance(body, (bytes, str)) or body is None else json.dumps(body)
        connection.request(method, path, body=data, headers=all_headers)
        response = connection.getresponse()
        payload = response.read()
        connection.close()
        return response.status, payload, response.getheader("Content-Type")

    def json(self, method, path, body=None, headers=None):
        status, payload, _ = self.request(method, path, body, headers)
        return status, json.loads(payload)

    def render(self, start, count, source=False):
        status, payload, _ = self.request("GET", f"/api/render?start={start}&count={count}" + ("&source=1" if source else ""))
        assert status == 200, payload
        return np.frombuffer(payload, dtype="<f4").reshape(-1, 2)

    def stop(self, how=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(how)
            self.process.wait(timeout=30)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def folder(tmp_path):
    """A recording analysed beforehand. The engine draws the noise of its aperiodic part from a
    process-wide generator that only an analysis resets, so a program renders the same samples
    as another only from the same generator state: here, both start rendering from its seeds."""
    soundfile.write(tmp_path / "voice.wav", voice(1.5), FS, subtype="PCM_16")
    subprocess.run([QUENRA, "analyze", str(tmp_path / "voice.wav")], check=True, capture_output=True)
    return tmp_path


@pytest.fixture
def editor(folder):
    e = Editor(folder / "voice.wav")
    yield e
    e.stop()


def test_analysis_reports_progress_and_the_track(tmp_path):
    soundfile.write(tmp_path / "long.wav", voice(10.0), FS, subtype="PCM_16")
    e = Editor(tmp_path / "long.wav", wait=False)
    try:
        ready = e.wait_ready()
        progress = [s["progress"] for s in e.statuses if s["state"] == "analysing"]
        assert progress, "the analysis was never seen running"
        assert progress == sorted(progress) and all(0 <= p < 100 for p in progress)
        assert ready["progress"] == 100
        assert ready["frames"] == int(ready["samples"] * 200 / ready["sample_rate"])
        track = e.json("GET", "/api/track")[1]
        f0 = np.array(track["f0"])
        assert len(f0) == ready["frames"] and len(track["level_db"]) == ready["frames"]
        voiced = f0[f0 > 0]
        # The glide runs 150 -> 180 Hz.
        assert 0.8 * len(f0) < len(voiced) and 150 < np.median(voiced) < 180
    finally:
        e.stop()


EDITS = [
    {"field": "pitch_shift", "from": 40, "values": [200] * 60},
    {"field": "pitch_shift", "from": 100, "values": list(range(200, 0, -10))},
    {"field": "formant_shift", "from": 150, "values": [-300] * 50},
    {"field": "aperiodicity_edit", "from": 30, "values": [5000] * 40},
    {"field": "gain_db", "from": 200, "values": [-6.5] * 50},
    {"field": "pan", "from": 0, "values": [-0.25] * 120},
    {"field": "level_db", "from": 60, "values": [3.0 * np.sin(i / 7) for i in range(80)]},
]


def apply_edits(e):
    for edit in EDITS:
        status, answer = e.json("POST", "/api/edits", edit)
        assert status == 200, answer


def test_rendered_blocks_and_export_equal_quenra_render(editor, folder):
    apply_edits(editor)
    edits_file = folder / "voice.edits.json"
    reference = folder / "reference.wav"
    subprocess.run([QUENRA, "render", str(folder / "voice.wav"), "--edits", str(edits_file), "-o", str(reference),
                    "--bits", "float"], check=True, capture_output=True)
    expected, rate = soundfile.read(reference, dtype="float32")
    assert rate == FS
    samples = expected.shape[0]

    # Contiguous blocks of the odd sizes a player asks for, from the start.
    blocks, start = [], 0
    for count in [1000, 4096, 333] * 1000:
        if start >= samples:
            break
        blocks.append(editor.render(start, count))
        start += blocks[-1].shape[0]
    rendered = np.concatenate(blocks)
    assert rendered.shape == expected.shape
    assert np.array_equal(rendered, expected)
    assert not np.array_equal(rendered[:, 0], rendered[:, 1])  # the pan reached the engine

    # A block rendered after a jump starts on a running synthesizer: from its first samples on,
    # as loud as the continuous rendering there (its pulses may sit elsewhere).
    middle = editor.render(30000, 4096)
    rms = lambda x: float(np.sqrt(np.mean(np.square(x))))
    for a, b in [(0, 256), (256, 1024), (1024, 4096)]:
        assert 0.7 < rms(middle[a:b]) / rms(expected[30000 + a:30000 + b]) < 1.4, (a, b)

    # A new server loads the saved edits; its export is quenra render's file byte for byte (in
    # 16 bits: float files carry a time stamp).
    editor.stop()
    subprocess.run([QUENRA, "render", str(folder / "voice.wav"), "--edits", str(edits_file), "-o", str(reference)],
                   check=True, capture_output=True)
    again = Editor(folder / "voice.wav")
    try:
        status, answer = again.json("POST", "/api/export", {"path": "exported.wav"})
        assert status == 200, answer
        assert answer["path"] == str(folder / "exported.wav")
        assert (folder / "exported.wav").read_bytes() == reference.read_bytes()
    finally:
        again.stop()


def test_edit_file_survives_a_killed_server_and_is_loaded_again(folder):
    e = Editor(folder / "voice.wav")
    apply_edits(e)
    before = e.json("GET", "/api/edits")[1]["edits"]
    first_block = e.render(0, 8192)
    e.stop(signal.SIGKILL)
    assert not [p for p in folder.iterdir() if p.name.startswith(".quenra-edits-")]
    saved = json.loads((folder / "voice.edits.json").read_text())
    assert saved == before

    again = Editor(folder / "voice.wav")
    try:
        assert again.json("GET", "/api/edits")[1]["edits"] == before
        assert np.array_equal(again.render(0, 8192), first_block)
    finally:
        again.stop()


def test_an_unreadable_edit_file_is_kept_aside_before_it_is_replaced(folder):
    (folder / "voice.edits.json").write_text('{"frames": [{"frame": 3, "pitch_shif": 100}]}')
    e = Editor(folder / "voice.wav")
    try:
        status = e.json("GET", "/api/status")[1]
        assert "not loaded" in status["note"]
        assert e.json("POST", "/api/edits", EDITS[0])[0] == 200
        assert "pitch_shif" in (folder / "voice.edits.json.orig").read_text()
        assert "pitch_shift" in (folder / "voice.edits.json").read_text()
    finally:
        e.stop()


def test_an_edit_that_cannot_be_saved_is_a_server_error_and_saved_with_the_next(editor, folder):
    (folder / "voice.edits.json").mkdir()  # the edit file cannot be replaced while this is here
    status, answer = editor.json("POST", "/api/edits", EDITS[0])
    assert status == 500 and "cannot save" in answer["error"]
    (folder / "voice.edits.json").rmdir()
    assert editor.json("POST", "/api/edits", EDITS[2])[0] == 200
    saved = json.loads((folder / "voice.edits.json").read_text())["frames"]
    assert {"from": 40, "to": 100, "pitch_shift": 200} in saved and {"from": 150, "to": 200, "formant_shift": -300} in saved


BAD_REQUESTS = [
    ("GET", "/api/render?start=-1&count=10", None, 400),
    ("GET", "/api/render?start=0&count=0", None, 400),
    ("GET", "/api/render?start=0&count=100000000", None, 400),
    ("GET", "/api/render?start=66150&count=10", None, 400),
    ("GET", "/api/render?start=1e3&count=10", None, 400),
    ("GET", "/api/render?count=10", None, 400),
    ("GET", "/api/render?start=0&count=10&source=2", None, 400),
    ("GET", "/api/waveform?start=0&end=100&columns=0", None, 400),
    ("GET", "/api/waveform?start=50&end=50&columns=10", None, 400),
    ("GET", "/api/tile?from=0&to=0&columns=10&rows=10&ap_rows=4&low=3000&high=9000", None, 400),
    ("GET", "/api/tile?from=0&to=100&columns=10&rows=100000&ap_rows=4&low=3000&high=9000", None, 400),
    ("GET", "/api/tile?from=0&to=100&columns=10&rows=10&ap_rows=4&low=9000&high=3000", None, 400),
    ("GET", "/api/tile?from=0&to=100&columns=10&rows=10&ap_rows=4&low=nan&high=9000", None, 400),
    ("POST", "/api/edits", "not json", 400),
    ("POST", "/api/edits", [1, 2], 400),
    ("POST", "/api/edits", {"field": "pitch", "from": 0, "values": [1]}, 400),
    ("POST", "/api/edits", {"field": "pitch_shift", "from": 290, "values": [1] * 20}, 400),
    ("POST", "/api/edits", {"field": "pitch_shift", "from": -1, "values": [1]}, 400),
    ("POST", "/api/edits", {"field": "pitch_shift", "from": 0.5, "values": [1]}, 400),
    ("POST", "/api/edits", {"field": "pitch_shift", "from": 0, "values": []}, 400),
    ("POST", "/api/edits", {"field": "pitch_shift", "from": 0, "values": [1e9]}, 400),
    ("POST", "/api/edits", {"field": "pan", "from": 0, "values": [0.5, 2]}, 400),
    ("POST", "/api/edits", {"field": "gain_db", "from": 0, "values": ["loud"]}, 400),
    ("POST", "/api/edits/load", {"path": "broken.json"}, 400),
    ("POST", "/api/edits/load", {"path": 7}, 400),
    ("POST", "/api/export", {"path": "out.mp9"}, 400),
    ("POST", "/api/export", {"path": "out.wav", "bits": "13"}, 400),
    ("GET", "/nothing.html", None, 404),
]


def test_bad_requests_get_a_4xx_with_a_message_and_change_nothing(editor, folder):
    apply_edits(editor)
    (folder / "broken.json").write_text('{"frames": [{"frame": 9999, "pitch_shift": 1}]}')
    saved = (folder / "voice.edits.json").read_bytes()
    for method, path, body, expected in BAD_REQUESTS:
        status, payload, content_type = editor.request(method, path, body)
        assert status == expected, (method, path, body, payload)
        assert content_type.startswith("application/json")
        message = json.loads(payload)["error"]
        assert isinstance(message, str) and message, (path, body)
    assert (folder / "voice.edits.json").read_bytes() == saved
    assert not (folder / "out.wav").exists()
    assert editor.json("GET", "/api/status")[1]["state"] == "ready"


def test_clients_that_go_away_mid_request_leave_the_server_running(editor):
    import socket
    for raw in [b"GET /api/render?start=0&count=65536 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                b"POST /api/edits HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100000\r\n\r\n{\"field\": \"pitch_shift\", \"from\": 0, \"values\": [1, 2",
                b"GET /api/tile?from=0&to=300&columns=4096&rows=1024&ap_rows=256&low=100&high=15000 HTTP/1.1\r\n"
                b"Host: 127.0.0.1:%d\r\n\r\n"]:
        with socket.create_connection(("127.0.0.1", editor.port)) as s:
            s.sendall(raw.replace(b"%d", str(editor.port).encode()))
    time.sleep(0.3)
    assert editor.json("GET", "/api/status")[1]["state"] == "ready"
    assert editor.process.poll() is None
    assert editor.render(0, 4096).shape == (4096, 2)


def test_requests_not_addressed_to_the_loopback_page_are_refused(editor):
    status, answer = editor.json("GET", "/api/status", headers={"Host": f"attacker.example:{editor.port}"})
    assert status == 403 and answer["error"]
    status, answer = editor.json("POST", "/api/edits", EDITS[0], headers={"Origin": "http://attacker.example"})
    assert status == 403 and answer["error"]
    status, answer = editor.json("POST", "/api/edits", EDITS[0], headers={"Origin": f"http://127.0.0.1:{editor.port}"})
    assert status == 200, answer


@pytest.mark.parametrize("path", ["../outside.wav", "/tmp/outside-quenra-edit.wav", "sub/inside-sub.wav",
                                  "link.wav", "voice.wav", "voice.edits.json", "cache", "."])
def test_export_paths_outside_the_folder_or_onto_its_files_are_refused(editor, folder, path):
    apply_edits(editor)
    (folder / "sub").mkdir()
    os.symlink("/tmp/outside-quenra-link.wav", folder / "link.wav")
    cache = next(p for p in folder.iterdir() if p.name.endswith("_f0.qnra"))
    if path == "cache":
        path = cache.name
    before = {p.name: p.stat().st_mtime_ns for p in folder.iterdir() if p.is_file()}
    status, answer = editor.json("POST", "/api/export", {"path": path})
    assert status == 400 and answer["error"], (path, answer)
    assert not os.path.exists("/tmp/outside-quenra-edit.wav") and not os.path.exists("/tmp/outside-quenra-link.wav")
    assert not (folder.parent / "outside.wav").exists() and not (folder / "sub" / "inside-sub.wav").exists()
    assert {p.name: p.stat().st_mtime_ns for p in folder.iterdir() if p.is_file()} == before


def test_load_reads_only_files_of_the_folder(editor, folder, tmp_path_factory):
    elsewhere = tmp_path_factory.mktemp("elsewhere") / "other.edits.json"
    elsewhere.write_text('{"frames": [{"from": 0, "to": 10, "pitch_shift": 100}]}')
    for path in [str(elsewhere), f"../{elsewhere.parent.name}/{elsewhere.name}", "/etc/passwd", "missing.json"]:
        status, answer = editor.json("POST", "/api/edits/load", {"path": path})
        assert status == 400 and answer["error"], path
    (folder / "other.edits.json").write_text(elsewhere.read_text())
    status, answer = editor.json("POST", "/api/edits/load", {"path": "other.edits.json"})
    assert status == 200, answer
    assert answer["edits"]["frames"] == [{"from": 0, "to": 10, "pitch_shift": 100}]
    assert json.loads((folder / "voice.edits.json").read_text())["frames"] == answer["edits"]["frames"]


def listening_sockets(port):
    """Local addresses (hex, as the kernel lists them) listening on a TCP port."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                address, hex_port = fields[1].split(":")
                if int(hex_port, 16) == port and fields[3] == "0A":
                    found.append((table, address))
    return found


def test_only_the_loopback_address_is_bound(editor):
    assert listening_sockets(editor.port) == [("/proc/net/tcp", "0100007F")]


def test_stops_cleanly_on_sigterm(folder):
    e = Editor(folder / "voice.wav")
    e.process.send_signal(signal.SIGTERM)
    assert e.process.wait(timeout=30) == 0
    e.stop()
