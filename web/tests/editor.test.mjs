// The editor page in a real browser: Debian's chromium, headless, driven over its DevTools
// protocol. Loads a generated recording into `quenra edit`, drags the F0 curve of a selection
// up by 300 cents, plays (timing the click to the first sound), exports the WAV and measures
// its pitch against the original's.
//
//   QUENRA=build/release/quenra node web/tests/editor.test.mjs
// CHROMIUM names the browser (default: chromium on PATH); EDITOR_SCREENSHOT where the
// screenshot goes (default out/editor/editor.png).
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

const SHIFT_CENTS = 300;
const FS = 44100;

function fail(text) {
  console.error(`editor test: FAIL: ${text}`);
  process.exitCode = 1;
}

// A voiced recording of known pitch: harmonics of an F0 gliding 140 -> 190 Hz with a slow
// vibrato, shaped by three formant peaks, with short silences at both ends.
function writeRecording(file, seconds) {
  const n = Math.round(seconds * FS);
  const pcm = Buffer.alloc(44 + 2 * n);
  let phase = 0;
  const formants = [[700, 130], [1200, 150], [2600, 250]];
  for (let s = 0; s < n; s++) {
    const t = s / FS;
    const f0 = 140 + 50 * t / seconds + 4 * Math.sin(2 * Math.PI * 5 * t);
    phase += 2 * Math.PI * f0 / FS;
    let v = 0;
    for (let k = 1; k * f0 < 5000; k++) {
      let a = 0;
      for (const [fc, bw] of formants) a += 1 / (1 + ((k * f0 - fc) / bw) ** 2);
      v += (a + 0.05) / k * Math.sin(k * phase);
    }
    const env = Math.min(1, Math.max(0, (t - 0.1) / 0.05), Math.max(0, (seconds - 0.1 - t) / 0.05));
    pcm.writeInt16LE(Math.round(Math.max(-1, Math.min(1, 0.25 * v * env)) * 32767), 44 + 2 * s);
  }
  const header = [['RIFF', 4], [36 + 2 * n, 4, 'u32'], ['WAVE', 4], ['fmt ', 4], [16, 4, 'u32'], [1, 2, 'u16'],
                  [1, 2, 'u16'], [FS, 4, 'u32'], [2 * FS, 4, 'u32'], [2, 2, 'u16'], [16, 2, 'u16'], ['data', 4],
                  [2 * n, 4, 'u32']];
  let o = 0;
  for (const [v, size, kind] of header) {
    if (kind === 'u32') pcm.writeUInt32LE(v, o); else if (kind === 'u16') pcm.writeUInt16LE(v, o); else pcm.write(v, o, 'latin1');
    o += size;
  }
  fs.writeFileSync(file, pcm);
}

// The first channel of a 16-bit PCM WAV file as floats.
function readWav(file) {
  const b = fs.readFileSync(file);
  let o = 12, channels = 0, bits = 0, rate = 0;
  while (o + 8 <= b.length) {
    const id = b.toString('latin1', o, o + 4), size = b.readUInt32LE(o + 4);
    if (id === 'fmt ') { channels = b.readUInt16LE(o + 10); rate = b.readUInt32LE(o + 12); bits = b.readUInt16LE(o + 22); }
    if (id === 'data') {
      if (bits !== 16) throw new Error(`${file}: expected 16-bit PCM, got ${bits} bits`);
      const frames = Math.floor(size / (2 * channels)), out = new Float32Array(frames);
      for (let i = 0; i < frames; i++) out[i] = b.readInt16LE(o + 8 + 2 * channels * i) / 32768;
      return {rate, samples: out};
    }
    o += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

// Median F0 of the voiced middle of a signal: normalised autocorrelation over 40 ms windows,
// the best lag in 60 .. 500 Hz refined by a parabola.
function medianPitch({rate, samples}) {
  const win = Math.round(0.04 * rate), minLag = Math.floor(rate / 500), maxLag = Math.ceil(rate / 60);
  const found = [];
  for (let start = Math.round(0.3 * rate); start + win + maxLag < samples.length - 0.3 * rate; start += win) {
    let best = 0, bestLag = 0;
    const r = [];
    for (let lag = minLag; lag <= maxLag; lag++) {
      let xy = 0, xx = 0, yy = 0;
      for (let i = 0; i < win; i++) {
        const x = samples[start + i], y = samples[start + i + lag];
        xy += x * y; xx += x * x; yy += y * y;
      }
      r[lag] = xy / Math.sqrt(xx * yy + 1e-12);
      if (r[lag] > best) { best = r[lag]; bestLag = lag; }
    }
    if (best < 0.8 || bestLag <= minLag || bestLag >= maxLag) continue;
    const [a, c, e] = [r[bestLag - 1], r[bestLag], r[bestLag + 1]];
    const lag = bestLag + 0.5 * (a - e) / (a - 2 * c + e);
    found.push(rate / lag);
  }
  found.sort((x, y) => x - y);
  return found.length ? found[Math.floor(found.length / 2)] : 0;
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], {encoding: 'utf8'}).trim();
}

async function startEditor(quenra, recording, port = 0) {
  const child = spawn(quenra, ['edit', recording, '--port', String(port)], {stdio: ['ignore', 'pipe', 'inherit']});
  const url = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const m = text.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (m) resolve(m[0]);
    });
    child.on('exit', (code) => reject(new Error(`quenra edit ended with ${code}`)));
    setTimeout(() => reject(new Error('quenra edit printed no address')), 20000);
  });
  return {child, url};
}

async function main() {
  const quenra = path.resolve(process.env.QUENRA || 'build/release/quenra');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quenra-editor-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quenra-chromium-'));
  const recording = path.join(work, 'voice.wav');
  writeRecording(recording, 2.0);
  const screenshot = path.resolve(process.env.EDITOR_SCREENSHOT || 'out/editor/editor.png');
  let {child, url} = await startEditor(quenra, recording);
  // A fresh profile folder (the --user-data-dir), removed afterwards.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    viewport: {width: 1280, height: 860},
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  try {
    const page = browser.pages()[0] || await browser.newPage();
    page.on('pageerror', (e) => fail(`page error: ${e.message}`));
    await page.goto(url);
    await page.waitForSelector('body[data-ready="1"]', {timeout: 30000});
    await page.waitForFunction(() => state.tile !== null, null, {timeout: 10000});

    // Select 0.5 .. 1.5 s across the waveform, then drag the curve inside it up by 300 cents.
    const wave = await page.locator('#wave').boundingBox();
    const frames = await page.evaluate(() => state.frames);
    const xOf = (frame, box) => box.x + frame / frames * box.width;
    await page.mouse.move(xOf(100, wave), wave.y + wave.height / 2);
    await page.mouse.down();
    await page.mouse.move(xOf(200, wave), wave.y + wave.height / 2, {steps: 5});
    await page.mouse.move(xOf(300, wave), wave.y + wave.height / 2, {steps: 5});
    await page.mouse.up();
    const sel = await page.evaluate(() => state.sel);
    if (!sel || sel[0] > 102 || sel[1] < 298) fail(`selection ${JSON.stringify(sel)} is not about frames 100..300`);

    const pitchBox = await page.locator('#pitch').boundingBox();
    const grab = await page.evaluate(() => {
      const c = document.getElementById('pitch');
      return {y: centsToY(editedCents(200), c.height) / c.height, pxPerCent: 1 / (state.high - state.low)};
    });
    const y0 = pitchBox.y + grab.y * pitchBox.height;
    const dy = SHIFT_CENTS * grab.pxPerCent * pitchBox.height;
    await page.mouse.move(xOf(200, pitchBox), y0);
    await page.mouse.down();
    for (let k = 1; k <= 10; k++) await page.mouse.move(xOf(200 + k, pitchBox), y0 - dy * k / 10);
    await page.mouse.up();
    await page.waitForFunction(() => outbox.length === 0 && !sending);
    const shift = await page.evaluate(() => state.layers.pitch_shift[200]);
    if (Math.abs(shift - SHIFT_CENTS) > 8) fail(`the drag shifted frame 200 by ${shift} cents, not ${SHIFT_CENTS}`);
    const edits = JSON.parse(fs.readFileSync(path.join(work, 'voice.edits.json'), 'utf8'));
    if (!edits.frames.some((e) => 'pitch_shift' in e)) fail('voice.edits.json holds no pitch edit');

    // Undo takes the drag back out of the page and the edit file, redo puts it in again.
    const savedPitch = () => JSON.parse(fs.readFileSync(path.join(work, 'voice.edits.json'), 'utf8'))
      .frames.filter((e) => 'pitch_shift' in e).length;
    await page.click('#undo');
    await page.waitForFunction(() => outbox.length === 0 && !sending);
    if (await page.evaluate(() => state.layers.pitch_shift.some((v) => v !== 0)) || savedPitch() !== 0) {
      fail('undo left a pitch edit behind');
    }
    await page.click('#redo');
    await page.waitForFunction(() => outbox.length === 0 && !sending);
    if (await page.evaluate(() => state.layers.pitch_shift[200]) !== shift || savedPitch() === 0) fail('redo lost the drag');

    // Drawing: a new pitch curve over frames 30 .. 60 at one note, and a level envelope over
    // frames 320 .. 360 (both outside the stretch measured below).
    await page.selectOption('#tool', 'draw');
    const target = await page.evaluate(() => Math.round(editedCents(45) / 100) * 100 + 200);
    const yTarget = pitchBox.y + (await page.evaluate((c) => centsToY(c, 1) , target)) * pitchBox.height;
    await page.mouse.move(xOf(30, pitchBox), yTarget);
    await page.mouse.down();
    await page.mouse.move(xOf(45, pitchBox), yTarget, {steps: 4});
    await page.mouse.move(xOf(60, pitchBox), yTarget, {steps: 4});
    await page.mouse.up();
    const drawn = await page.evaluate(() => editedCents(45));
    if (Math.abs(drawn - target) > 15) fail(`the drawn curve is at ${drawn} cents at frame 45, not ${target}`);
    const levelBox = await page.locator('#level').boundingBox();
    await page.mouse.move(xOf(320, levelBox), levelBox.y + 0.75 * levelBox.height);
    await page.mouse.down();
    await page.mouse.move(xOf(360, levelBox), levelBox.y + 0.75 * levelBox.height, {steps: 6});
    await page.mouse.up();
    await page.waitForFunction(() => outbox.length === 0 && !sending);
    const level = await page.evaluate(() => state.layers.level_db[340]);
    if (!(level < -15 && level > -30)) fail(`the drawn level at frame 340 is ${level} dB`);
    await page.selectOption('#tool', 'drag');

    // An edit drops only the rendered blocks it touches: 20 frames (0.1 s) lie in two or three
    // of the recording's 22 blocks.
    const kept = await page.evaluate(async () => {
      player.cache.clear();
      for (let s = 0; s < state.samples; s += BLOCK) await player.block(s, Math.min(BLOCK, state.samples - s), false);
      const before = player.cache.size;
      const group = [];
      change('pitch_shift', 380, new Float64Array(20).fill(50), group);
      commit(group);
      return [before, player.cache.size];
    });
    await page.waitForFunction(() => outbox.length === 0 && !sending);
    console.log(`editor test: an edit of 20 frames left ${kept[1]} of ${kept[0]} rendered blocks`);
    if (kept[0] !== 22 || kept[0] - kept[1] < 1 || kept[0] - kept[1] > 3) fail(`the edit left ${kept[1]} of ${kept[0]} blocks`);

    // Play from the cursor: the page measures the click to the first sound.
    await page.click('#play');
    await page.waitForFunction(() => window.quenraPlayLatencyMs !== undefined, null, {timeout: 10000});
    const latency = await page.evaluate(() => window.quenraPlayLatencyMs);
    console.log(`editor test: click to sound ${latency.toFixed(1)} ms`, await page.evaluate(() => window.quenraPlayLatencyParts));
    if (!(latency < 100)) fail(`click to sound took ${latency.toFixed(1)} ms`);
    await page.waitForTimeout(300);
    await page.click('#play');
    // The same without the block rendered ahead (a click at once after moving the cursor).
    await page.evaluate(() => { state.cursor = 250; player.primed = null; clearTimeout(player.primeTimer); delete window.quenraPlayLatencyMs; });
    await page.click('#play');
    await page.waitForFunction(() => window.quenraPlayLatencyMs !== undefined, null, {timeout: 10000});
    const cold = await page.evaluate(() => window.quenraPlayLatencyMs);
    console.log(`editor test: click to sound, block not rendered ahead: ${cold.toFixed(1)} ms`,
                await page.evaluate(() => window.quenraPlayLatencyParts));
    if (!(cold < 100)) fail(`click to sound without the block rendered ahead took ${cold.toFixed(1)} ms`);
    await page.click('#play');

    await page.fill('#export-name', 'voice.edited.wav');
    await page.click('#export');
    await page.waitForFunction(() => window.quenraExported !== undefined, null, {timeout: 20000});
    fs.mkdirSync(path.dirname(screenshot), {recursive: true});
    await page.screenshot({path: screenshot});

    // The pitch of the edited middle, against the original's, over the same stretch.
    const cut = (wav) => ({rate: wav.rate, samples: wav.samples.subarray(Math.round(0.55 * wav.rate), Math.round(1.45 * wav.rate))});
    const before = medianPitch(cut(readWav(recording)));
    const after = medianPitch(cut(readWav(path.join(work, 'voice.edited.wav'))));
    const cents = 1200 * Math.log2(after / before);
    console.log(`editor test: pitch ${before.toFixed(1)} Hz -> ${after.toFixed(1)} Hz (${cents.toFixed(1)} cents)`);
    if (!(Math.abs(cents - SHIFT_CENTS) < 25)) fail(`the exported pitch moved ${cents.toFixed(1)} cents, not ${SHIFT_CENTS}`);

    // An edit made while the server is stopped is kept by the page and saved once it is back.
    child.kill('SIGTERM');
    await new Promise((resolve) => child.on('exit', resolve));
    await page.fill('#sel-formant', '200');
    await page.click('#apply-fields');
    await page.waitForFunction(() => outbox.length === 1);
    ({child, url} = await startEditor(quenra, recording, Number(new URL(url).port)));
    await page.waitForFunction(() => outbox.length === 0 && !sending, null, {timeout: 15000});
    const saved = JSON.parse(fs.readFileSync(path.join(work, 'voice.edits.json'), 'utf8')).frames;
    if (!saved.some((e) => e.formant_shift === 200) || !saved.some((e) => 'pitch_shift' in e)) {
      fail('the edit made while the server was stopped did not reach the edit file');
    }
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    fs.rmSync(profile, {recursive: true, force: true});
    if (!process.exitCode) fs.rmSync(work, {recursive: true, force: true});
  }
  if (!process.exitCode) console.log('editor test: ok');
}

main().catch((e) => { fail(e.stack || String(e)); });
