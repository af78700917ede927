// The page of `quenra edit`: shows one recording (waveform, envelope with the F0 curve on a
// note scale, aperiodicity, level), edits it per 5 ms frame and plays it through the engine,
// block by block, while it plays. Every edit goes to the server at once, which saves the edit
// file; edits the server did not take are kept here and sent again.
'use strict';

const FRAMES_PER_SECOND = 200;
const BLOCK = 4096;             // samples per rendered block (the cache's unit)
const FIRST_BLOCK = 1024;       // the first request after a click: short, so sound starts soon
const LOOKAHEAD_S = 0.3;        // audio scheduled ahead of the playhead
const CACHED_BLOCKS = 1024;     // rendered blocks kept (about 32 MB, 95 s at 44.1 kHz)
const DRAG_RADIUS = 16;         // frames a drag moves on each side of the grabbed frame
const EDGE = 10;                // frames over which an edit fades into its neighbours
const SEND_INTERVAL_MS = 60;    // a drag sends its stretch at most this often
const LEVEL_TOP_DB = 12, LEVEL_BOTTOM_DB = -36;
const FIELDS = ['pitch_shift', 'formant_shift', 'aperiodicity_edit', 'gain_db', 'pan', 'level_db'];

const $ = (id) => document.getElementById(id);
const state = {
  ready: false, fs: 0, samples: 0, frames: 0,
  f0: null, level: null, srcCents: null, layers: {},
  view: {start: 0, end: 1}, low: 4800, high: 8400,
  cursor: 0, sel: null,           // frames; sel = [a, b)
  undo: [], redo: [],
  tile: null, wave: null,
};

// ---------------------------------------------------------------------------------------------
// Server requests

function message(text, warn = false) {
  $('message').textContent = text;
  $('message').className = warn ? 'warn' : '';
}

async function getJson(url) {
  const res = await fetch(url);
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

async function postJson(url, body) {
  const res = await fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  const answer = await res.json();
  if (!res.ok) {
    const error = new Error(answer.error || res.statusText);
    error.refused = res.status < 500;  // a refusal: sending it again will not help
    throw error;
  }
  return answer;
}

// Edits are sent in order; one the server cannot be reached for stays queued and is retried.
const outbox = [];
let sending = false;
function sendEdit(field, from, values) {
  outbox.push({field, from, values: Array.from(values)});
  flushOutbox();
}
async function flushOutbox() {
  if (sending) return;
  sending = true;
  while (outbox.length) {
    try {
      const answer = await postJson('/api/edits', outbox[0]);
      outbox.shift();
      message(`saved (${answer.version} changes)`);
    } catch (e) {
      if (e.refused) {
        outbox.shift();
        message(`edit refused: ${e.message}`, true);
        continue;
      }
      message(`the server cannot be reached; ${outbox.length} edit(s) kept here and sent when it answers`, true);
      sending = false;
      setTimeout(flushOutbox, 1000);
      return;
    }
  }
  sending = false;
}

// ---------------------------------------------------------------------------------------------
// Edit model: six per-frame layers, changed through changes {field, from, before, after}

function centsOf(hz) { return hz > 0 ? Math.round(6900 + 1200 * Math.log2(hz / 440)) : 0; }
function noteName(cents) {
  const names = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
  const note = Math.round(cents / 100);
  return names[((note % 12) + 12) % 12] + (Math.floor(note / 12) - 1);
}
function editedCents(i) {
  return state.srcCents[i] > 0 ? state.srcCents[i] + state.layers.pitch_shift[i] : 0;
}

function loadLayers(doc) {
  const layers = {};
  for (const f of FIELDS) layers[f] = new Float64Array(state.frames);
  for (const entry of doc.frames || []) {
    const from = 'frame' in entry ? entry.frame : (entry.from ?? 0);
    const to = 'frame' in entry ? entry.frame + 1 : Math.min(entry.to ?? state.frames, state.frames);
    for (const f of FIELDS) if (f in entry) layers[f].fill(entry[f], from, to);
  }
  return layers;
}

// Applies new values to a stretch of a layer: records the change for undo, invalidates the
// audio it touches and sends it. `group` collects the changes of one gesture.
function change(field, from, after, group) {
  const to = from + after.length;
  const before = state.layers[field].slice(from, to);
  state.layers[field].set(after, from);
  group.push({field, from, before, after: Float64Array.from(after)});
  player.invalidate(from, to);
  sendEdit(field, from, after);
}

function commit(group) {
  if (!group.length) return;
  state.undo.push(group);
  state.redo = [];
  updateButtons();
  draw();
}

function replay(group, forward) {
  const list = forward ? group : [...group].reverse();
  for (const c of list) {
    const values = forward ? c.after : c.before;
    state.layers[c.field].set(values, c.from);
    player.invalidate(c.from, c.from + values.length);
    sendEdit(c.field, c.from, values);
  }
}
function undo() { const g = state.undo.pop(); if (g) { replay(g, false); state.redo.push(g); } updateButtons(); draw(); }
function redo() { const g = state.redo.pop(); if (g) { replay(g, true); state.undo.push(g); } updateButtons(); draw(); }
function updateButtons() {
  $('undo').disabled = !state.undo.length;
  $('redo').disabled = !state.redo.length;
}

// Weight of frame i for an edit of [a, b): 1 inside, a raised cosine over EDGE frames outside.
function weight(i, a, b) {
  const d = i < a ? a - i : i >= b ? i - b + 1 : 0;
  return d >= EDGE ? 0 : d === 0 ? 1 : 0.5 + 0.5 * Math.cos(Math.PI * d / EDGE);
}
function snapTarget(cents) { return Math.round(cents / 100) * 100; }

// Adds `shift` cents to [a, b) (faded at the edges) on top of the given starting layer.
function shiftedPitch(start, a, b, shift) {
  const from = Math.max(0, a - EDGE + 1), to = Math.min(state.frames, b + EDGE - 1);
  const out = new Float64Array(to - from);
  for (let i = from; i < to; i++) out[i - from] = Math.round(start[i] + weight(i, a, b) * shift);
  return {from, values: out};
}

// ---------------------------------------------------------------------------------------------
// Geometry

const canvases = ['wave', 'pitch', 'aper', 'level'].map($);
function fitCanvases() {
  for (const c of canvases) c.width = Math.max(200, Math.floor(c.clientWidth));
}
const W = () => $('pitch').width;
function frameToX(f) { return (f - state.view.start) / (state.view.end - state.view.start) * W(); }
function xToFrame(x) { return state.view.start + x / W() * (state.view.end - state.view.start); }
function centsToY(c, h) { return (state.high - c) / (state.high - state.low) * h; }
function yToCents(y, h) { return state.high - y / h * (state.high - state.low); }
function eventX(e) { const r = e.target.getBoundingClientRect(); return (e.clientX - r.left) * e.target.width / r.width; }
function eventY(e) { const r = e.target.getBoundingClientRect(); return (e.clientY - r.top) * e.target.height / r.height; }

function setView(start, end) {
  const span = Math.min(state.frames, Math.max(20, end - start));
  start = Math.max(0, Math.min(state.frames - span, start));
  state.view = {start, end: start + span};
  draw();
  requestPictures();
}
function zoom(factor, centre = (state.view.start + state.view.end) / 2) {
  const {start, end} = state.view;
  setView(centre - (centre - start) * factor, centre + (end - centre) * factor);
}

function zoomCents(factor, centre) {
  const top = centsOf(state.fs / 2);
  const span = Math.max(600, Math.min(top - 1200, (state.high - state.low) * factor));
  let low = centre - (centre - state.low) / (state.high - state.low) * span;
  low = Math.max(1200, Math.min(top - span, low));
  state.low = Math.round(low);
  state.high = Math.round(low + span);
  draw();
  requestPictures();
}

// ---------------------------------------------------------------------------------------------
// Pictures: the server returns them downsampled to the visible width; until a new one arrives
// the last one is drawn stretched over the frames it covers.

let pictureTimer = 0, pictureSerial = 0;
function requestPictures() {
  clearTimeout(pictureTimer);
  pictureTimer = setTimeout(fetchPictures, 80);
}
async function fetchPictures() {
  const serial = ++pictureSerial;
  const from = Math.floor(state.view.start), to = Math.min(state.frames, Math.ceil(state.view.end));
  const columns = Math.min(4096, W());
  const rows = $('pitch').height, apRows = $('aper').height;
  const s0 = Math.floor(from * state.fs / FRAMES_PER_SECOND);
  const s1 = Math.min(state.samples, Math.ceil(to * state.fs / FRAMES_PER_SECOND));
  try {
    const [tile, wave] = await Promise.all([
      fetch(`/api/tile?from=${from}&to=${to}&columns=${columns}&rows=${rows}&ap_rows=${apRows}` +
            `&low=${state.low}&high=${state.high}`).then((r) => r.arrayBuffer()),
      fetch(`/api/waveform?start=${s0}&end=${Math.max(s1, s0 + 1)}&columns=${columns}`).then((r) => r.arrayBuffer()),
    ]);
    if (serial !== pictureSerial) return;
    state.tile = {from, to, image: await tileImages(new Uint8Array(tile), columns, rows, apRows)};
    state.wave = {from, to, minmax: new Float32Array(wave)};
    draw();
  } catch (e) {
    message(`pictures: ${e.message}`, true);
  }
}

// Black through purple, red and orange to pale yellow, in five stops.
const ENVELOPE_STOPS = [[0, 0, 4], [60, 15, 110], [180, 40, 100], [245, 125, 30], [252, 250, 190]];
const envelopeShades = Array.from({length: 256}, (_, v) => {
  const x = v / 255 * (ENVELOPE_STOPS.length - 1), k = Math.min(ENVELOPE_STOPS.length - 2, Math.floor(x)), t = x - k;
  return ENVELOPE_STOPS[k].map((c, j) => Math.round(c + t * (ENVELOPE_STOPS[k + 1][j] - c)));
});
function shadeEnvelope(v) { return envelopeShades[v]; }
async function tileImages(pixels, columns, rows, apRows) {
  const make = (offset, h, shade) => {
    const img = new ImageData(columns, Math.max(1, h));
    for (let i = 0; i < columns * h; i++) {
      const [r, g, b] = shade(pixels[offset + i]);
      img.data[4 * i] = r; img.data[4 * i + 1] = g; img.data[4 * i + 2] = b; img.data[4 * i + 3] = 255;
    }
    return createImageBitmap(img);
  };
  return {
    envelope: await make(0, rows, shadeEnvelope),
    aperiodicity: await make(columns * rows, apRows, (v) => [v * 0.35, v * 0.85, v * 0.6]),
  };
}

// ---------------------------------------------------------------------------------------------
// Drawing

function drawPicture(ctx, bitmap, from, to, h) {
  if (!bitmap) return;
  const x0 = frameToX(from), x1 = frameToX(to);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(bitmap, x0, 0, x1 - x0, h);
}

function drawOverlay(ctx, h) {
  if (state.sel) {
    ctx.fillStyle = 'rgba(120,170,255,0.18)';
    const a = frameToX(state.sel[0]), b = frameToX(state.sel[1]);
    ctx.fillRect(a, 0, b - a, h);
  }
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(Math.round(frameToX(state.cursor)), 0, 1, h);
  if (player.playing) {
    ctx.fillStyle = '#ffb347';
    ctx.fillRect(Math.round(frameToX(player.position() * FRAMES_PER_SECOND / state.fs)), 0, 2, h);
  }
}

// The frames to draw a curve through: every frame when zoomed in, else about two per pixel.
function visibleFrames() {
  const a = Math.max(0, Math.floor(state.view.start)), b = Math.min(state.frames, Math.ceil(state.view.end) + 1);
  const step = Math.max(1, Math.floor((b - a) / (2 * W())));
  return {a, b, step};
}

function drawCurve(ctx, valueAt, toY, style, width) {
  const {a, b, step} = visibleFrames();
  ctx.strokeStyle = style; ctx.lineWidth = width;
  ctx.beginPath();
  let open = false;
  for (let i = a; i < b; i += step) {
    const v = valueAt(i);
    if (v === null) { open = false; continue; }
    const x = frameToX(i + 0.5), y = toY(v);
    if (open) ctx.lineTo(x, y); else ctx.moveTo(x, y);
    open = true;
  }
  ctx.stroke();
}

function drawWave() {
  const c = $('wave'), ctx = c.getContext('2d'), h = c.height;
  ctx.clearRect(0, 0, c.width, h);
  if (state.wave) {
    const {from, to, minmax} = state.wave, n = minmax.length / 2;
    const x0 = frameToX(from), dx = (frameToX(to) - x0) / n;
    ctx.fillStyle = '#6fa8dc';
    for (let i = 0; i < n; i++) {
      const lo = minmax[2 * i], hi = minmax[2 * i + 1];
      ctx.fillRect(x0 + i * dx, h / 2 - hi * h / 2, Math.max(1, dx), Math.max(1, (hi - lo) * h / 2));
    }
  }
  drawOverlay(ctx, h);
}

function drawPitch() {
  const c = $('pitch'), ctx = c.getContext('2d'), h = c.height;
  ctx.clearRect(0, 0, c.width, h);
  if (state.tile) drawPicture(ctx, state.tile.image.envelope, state.tile.from, state.tile.to, h);
  ctx.font = '10px system-ui';
  for (let n = Math.ceil(state.low / 100); n * 100 <= state.high; n++) {
    const y = Math.round(centsToY(n * 100, h)) + 0.5;
    ctx.fillStyle = n % 12 === 0 ? 'rgba(255,255,255,0.28)' : 'rgba(255,255,255,0.07)';
    ctx.fillRect(0, y, c.width, 1);
    if (n % 12 === 0) { ctx.fillStyle = '#cfd5df'; ctx.fillText(noteName(n * 100), 3, y - 2); }
  }
  const toY = (v) => centsToY(v, h);
  ctx.setLineDash([4, 3]);
  drawCurve(ctx, (i) => state.srcCents[i] > 0 ? state.srcCents[i] : null, toY, 'rgba(255,255,255,0.8)', 1);
  ctx.setLineDash([]);
  drawCurve(ctx, (i) => state.srcCents[i] > 0 ? editedCents(i) : null, toY, 'rgba(0,0,0,0.7)', 5);
  drawCurve(ctx, (i) => state.srcCents[i] > 0 ? editedCents(i) : null, toY, '#5ff0ff', 2.5);
  drawOverlay(ctx, h);
}

function drawAper() {
  const c = $('aper'), ctx = c.getContext('2d');
  ctx.clearRect(0, 0, c.width, c.height);
  if (state.tile) drawPicture(ctx, state.tile.image.aperiodicity, state.tile.from, state.tile.to, c.height);
  drawOverlay(ctx, c.height);
}

function levelToY(db, h) { return (LEVEL_TOP_DB - db) / (LEVEL_TOP_DB - LEVEL_BOTTOM_DB) * h; }
function drawLevel() {
  const c = $('level'), ctx = c.getContext('2d'), h = c.height;
  ctx.clearRect(0, 0, c.width, h);
  ctx.fillStyle = 'rgba(255,255,255,0.15)';
  ctx.fillRect(0, Math.round(levelToY(0, h)), c.width, 1);
  // The source level (dBFS, 0 at the top to -80 at the bottom) as a faint guide.
  drawCurve(ctx, (i) => state.level[i], (v) => Math.min(h, -v / 80 * h), 'rgba(111,168,220,0.45)', 1);
  const total = (i) => state.layers.level_db[i] + state.layers.gain_db[i];
  drawCurve(ctx, total, (v) => levelToY(v, h), '#7be0a0', 2);
  drawOverlay(ctx, h);
}

let drawQueued = false;
function draw() {
  if (drawQueued || !state.ready) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    drawWave(); drawPitch(); drawAper(); drawLevel();
    const s = state.sel;
    $('selection-info').textContent = s
      ? `selection ${(s[0] / FRAMES_PER_SECOND).toFixed(3)}–${(s[1] / FRAMES_PER_SECOND).toFixed(3)} s (${s[1] - s[0]} frames)`
      : `cursor ${(state.cursor / FRAMES_PER_SECOND).toFixed(3)} s`;
    if (player.playing) draw();
  });
}

// ---------------------------------------------------------------------------------------------
// Playback: blocks rendered by the engine through the server, cached per block and scheduled
// back to back on Web Audio. An edit drops the cached blocks it touches.

const player = {
  ctx: null, playing: false, serial: 0, cache: new Map(), sources: [], timeline: [],
  latency: null,

  blockKey(start, count, original) { return `${original ? 'o' : 'e'}${start}:${count}`; },

  invalidate(fromFrame, toFrame) {
    // The synthesizer reaches a little ahead and the gains are interpolated between frames.
    const a = (fromFrame - 4) * this.fs() / FRAMES_PER_SECOND, b = (toFrame + 4) * this.fs() / FRAMES_PER_SECOND;
    for (const [key, block] of this.cache) {
      if (!block.original && block.start < b && block.start + block.count > a) this.cache.delete(key);
    }
    const p = this.primed;
    if (p && !p.original && p.block.start < b && p.block.start + p.block.count > a) this.primed = null;
    this.prime();
  },
  fs() { return state.fs; },

  // The audio context is made when the page is ready (a browser keeps it suspended until the
  // first click resumes it), and the first block at the cursor is rendered ahead, so that a
  // click on play waits for neither.
  makeContext() {
    if (!this.ctx) this.ctx = new AudioContext({sampleRate: state.fs, latencyHint: 'interactive'});
  },
  primed: null,
  primeTimer: 0,
  prime() {
    clearTimeout(this.primeTimer);
    this.primeTimer = setTimeout(async () => {
      if (this.playing || !state.ready) return;
      const start = this.startSample();
      const req = this.nextRequest(start, true);
      const original = $('original').checked;
      try {
        const block = await this.fetchBlock(req.start, req.count, original);
        this.primed = {block, original};
      } catch (e) { /* played without it */ }
    }, 30);
  },
  startSample() {
    const loop = $('loop').checked && state.sel;
    return Math.floor((loop ? state.sel[0] : state.cursor) * state.fs / FRAMES_PER_SECOND);
  },

  async fetchBlock(start, count, original) {
    const res = await fetch(`/api/render?start=${start}&count=${count}${original ? '&source=1' : ''}`);
    if (!res.ok) throw new Error((await res.json()).error);
    const data = new Float32Array(await res.arrayBuffer());
    return {start, count: data.length / 2, original, data};
  },

  async block(start, count, original) {
    const p = this.primed;
    if (p && p.block.start === start && p.block.count === count && p.original === original) return p.block;
    const key = this.blockKey(start, count, original);
    if (this.cache.has(key)) return this.cache.get(key);
    const block = await this.fetchBlock(start, count, original);
    this.cache.set(key, block);
    // The oldest blocks go first (a Map keeps the order of insertion).
    while (this.cache.size > CACHED_BLOCKS) this.cache.delete(this.cache.keys().next().value);
    return block;
  },

  // The next request after `sample`: up to the next block boundary, then whole blocks.
  nextRequest(sample, first) {
    const boundary = (Math.floor(sample / BLOCK) + 1) * BLOCK;
    if (sample % BLOCK === 0 && !first) return {start: sample, count: BLOCK};
    return {start: sample, count: Math.min(boundary - sample, first ? FIRST_BLOCK : BLOCK)};
  },

  async play(fromSample, clickTime) {
    this.stop();
    this.makeContext();
    if (this.ctx.state !== 'running') this.ctx.resume();
    const serial = ++this.serial;
    this.playing = true;
    $('play').textContent = '■ Stop';
    const loop = $('loop').checked && state.sel;
    const loopA = loop ? Math.floor(state.sel[0] * state.fs / FRAMES_PER_SECOND) : 0;
    const loopB = loop ? Math.floor(state.sel[1] * state.fs / FRAMES_PER_SECOND) : state.samples;
    let sample = loop ? loopA : fromSample, first = true, when = 0;
    this.primed = this.primed && this.primed.block.start === sample ? this.primed : null;
    while (this.playing && serial === this.serial) {
      if (sample >= loopB) {
        if (!loop) break;
        sample = loopA;
      }
      const ahead = when - this.ctx.currentTime;
      if (!first && ahead > LOOKAHEAD_S) {
        await new Promise((r) => setTimeout(r, (ahead - LOOKAHEAD_S) * 1000 + 5));
        continue;
      }
      const req = this.nextRequest(sample, first);
      req.count = Math.min(req.count, loopB - sample);
      let block;
      try {
        block = await this.block(req.start, req.count, $('original').checked);
      } catch (e) {
        message(`playback: ${e.message}`, true);
        break;
      }
      if (serial !== this.serial) return;
      const buffer = this.ctx.createBuffer(2, block.count, state.fs);
      const left = buffer.getChannelData(0), right = buffer.getChannelData(1);
      for (let s = 0; s < block.count; s++) { left[s] = block.data[2 * s]; right[s] = block.data[2 * s + 1]; }
      const source = this.ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(this.ctx.destination);
      if (when < this.ctx.currentTime) when = this.ctx.currentTime;
      source.start(when);
      this.sources.push(source);
      this.timeline.push({when, sample: block.start, count: block.count});
      if (first && clickTime !== undefined) {
        // From the click to the first sample leaving the output: the wait here, the time until
        // the block starts, and the output's own latency.
        const out = (this.ctx.baseLatency || 0) + (this.ctx.outputLatency || 0);
        this.latency = performance.now() - clickTime + (when - this.ctx.currentTime + out) * 1000;
        window.quenraPlayLatencyParts = {wait: performance.now() - clickTime, scheduled: (when - this.ctx.currentTime) * 1000,
                                         base: (this.ctx.baseLatency || 0) * 1000, output: (this.ctx.outputLatency || 0) * 1000};
        window.quenraPlayLatencyMs = this.latency;
      }
      when += block.count / state.fs;
      sample = block.start + block.count;
      first = false;
      while (this.sources.length > 64) this.sources.shift();
      while (this.timeline.length > 64) this.timeline.shift();
    }
    this.primed = null;
    if (serial === this.serial) {
      const end = when - this.ctx.currentTime;
      setTimeout(() => { if (serial === this.serial) this.stop(); }, Math.max(0, end * 1000));
    }
  },

  stop() {
    this.serial++;
    this.playing = false;
    for (const s of this.sources) { try { s.stop(); } catch (e) { /* not started */ } }
    this.sources = [];
    this.timeline = [];
    $('play').textContent = '▶ Play';
    this.prime();
    draw();
  },

  // The sample playing now.
  position() {
    if (!this.ctx) return 0;
    const t = this.ctx.currentTime;
    let best = this.timeline[0];
    for (const e of this.timeline) if (e.when <= t) best = e;
    if (!best) return 0;
    return best.sample + Math.min(best.count, Math.max(0, (t - best.when) * state.fs));
  },
};

function togglePlay(e) {
  if (player.playing) { player.stop(); return; }
  player.play(Math.floor(state.cursor * state.fs / FRAMES_PER_SECOND), e && e.timeStamp !== undefined ? e.timeStamp : performance.now());
}

// ---------------------------------------------------------------------------------------------
// Pointer gestures

function frameAt(e) { return Math.max(0, Math.min(state.frames - 1, Math.floor(xToFrame(eventX(e))))); }

function gesture(canvas, handlers) {
  canvas.addEventListener('pointerdown', (e) => {
    if (!state.ready || e.button !== 0) return;
    canvas.setPointerCapture(e.pointerId);
    const startX = eventX(e);
    let moved = false;
    const g = handlers.start(e);
    const move = (ev) => {
      if (Math.abs(eventX(ev) - startX) > 3 || moved) moved = true;
      if (moved && g.move) g.move(ev);
    };
    const up = (ev) => {
      canvas.removeEventListener('pointermove', move);
      canvas.removeEventListener('pointerup', up);
      if (!moved) {
        state.cursor = frameAt(ev);
        state.sel = null;
        if (g.cancel) g.cancel();
        player.prime();
        draw();
        return;
      }
      if (g.end) g.end(ev);
      player.prime();
    };
    canvas.addEventListener('pointermove', move);
    canvas.addEventListener('pointerup', up);
  });
}

function selectGesture(e) {
  const a = frameAt(e);
  return {
    move(ev) {
      const b = frameAt(ev);
      state.sel = [Math.min(a, b), Math.max(a, b) + 1];
      state.cursor = state.sel[0];
      draw();
    },
  };
}

// Dragging the curve: the grabbed stretch (the selection when grabbed inside it, else
// DRAG_RADIUS frames each side) follows the pointer, its edges faded into the neighbours.
function dragGesture(e) {
  const h = $('pitch').height;
  const f = frameAt(e);
  const inSel = state.sel && f >= state.sel[0] && f < state.sel[1];
  const a = inSel ? state.sel[0] : Math.max(0, f - DRAG_RADIUS);
  const b = inSel ? state.sel[1] : Math.min(state.frames, f + DRAG_RADIUS + 1);
  const start = state.layers.pitch_shift.slice();
  const y0 = eventY(e);
  const group = [];
  let pending = null, timer = 0;
  const flush = () => {
    timer = 0;
    if (!pending) return;
    const {from, values} = pending;
    pending = null;
    change('pitch_shift', from, values, group);
    draw();
  };
  return {
    move(ev) {
      let shift = yToCents(eventY(ev), h) - yToCents(y0, h);
      if ($('snap').checked && state.srcCents[f] > 0) {
        const here = state.srcCents[f] + start[f];
        shift = snapTarget(here + shift) - here;
      }
      pending = shiftedPitch(start, a, b, shift);
      // Shown at once; sent at most every SEND_INTERVAL_MS, each time only the dragged stretch.
      state.layers.pitch_shift.set(pending.values, pending.from);
      draw();
      if (!timer) timer = setTimeout(flush, SEND_INTERVAL_MS);
    },
    end() {
      clearTimeout(timer);
      flush();
      collapse(group, start);
      commit(group);
    },
    cancel() { clearTimeout(timer); state.layers.pitch_shift.set(start); },
  };
}

// The many sends of one drag become one undo step: from the layer before to the layer after.
function collapse(group, before) {
  if (group.length < 2) return;
  const field = group[0].field;
  const from = Math.min(...group.map((c) => c.from));
  const to = Math.max(...group.map((c) => c.from + c.after.length));
  const after = state.layers[field].slice(from, to);
  group.splice(0, group.length, {field, from, before: before.slice(from, to), after});
}

// Painting a layer: every frame the pointer passes takes the value under it, interpolated
// between successive pointer positions; store(i, value) writes frame i of the layer.
function paintGesture(e, field, valueAtY, store) {
  const start = state.layers[field].slice();
  const group = [];
  let last = null, lo = Infinity, hi = -Infinity;
  const paint = (ev) => {
    const here = {f: frameAt(ev), v: valueAtY(eventY(ev))};
    const [a, b] = !last || last.f <= here.f ? [last || here, here] : [here, last];
    for (let i = a.f; i <= b.f; i++) store(i, b.f === a.f ? here.v : a.v + (b.v - a.v) * (i - a.f) / (b.f - a.f));
    lo = Math.min(lo, a.f); hi = Math.max(hi, b.f + 1);
    last = here;
    draw();
  };
  paint(e);
  return {
    move: paint,
    end() {
      const after = state.layers[field].slice(lo, hi);
      state.layers[field].set(start.subarray(lo, hi), lo);
      change(field, lo, after, group);
      commit(group);
    },
    cancel() { state.layers[field].set(start); },
  };
}

// Drawing a new curve: the target pitch of every voiced frame the pointer passes.
function drawGesture(e) {
  const h = $('pitch').height;
  return paintGesture(e, 'pitch_shift', (y) => yToCents(y, h), (i, cents) => {
    if (state.srcCents[i] <= 0) return;
    const target = $('snap').checked ? snapTarget(cents) : cents;
    state.layers.pitch_shift[i] = Math.round(target - state.srcCents[i]);
  });
}

// Drawing the level envelope in the level lane (what it shows is level and gain together).
function levelGesture(e) {
  const h = $('level').height;
  return paintGesture(e, 'level_db', (y) => LEVEL_TOP_DB - y / h * (LEVEL_TOP_DB - LEVEL_BOTTOM_DB), (i, db) => {
    state.layers.level_db[i] = Math.max(-120, Math.min(24, Math.round((db - state.layers.gain_db[i]) * 10) / 10));
  });
}

// ---------------------------------------------------------------------------------------------
// Selection tools

function selection() {
  if (!state.sel) { message('select a stretch first (drag across the waveform)', true); return null; }
  return state.sel;
}

function applyCents() {
  const s = selection(); if (!s) return;
  const cents = Number($('sel-cents').value);
  if (!Number.isFinite(cents)) return;
  const group = [];
  const {from, values} = shiftedPitch(state.layers.pitch_shift, s[0], s[1], cents);
  change('pitch_shift', from, values, group);
  commit(group);
}

function applySnap() {
  const s = selection(); if (!s) return;
  const values = state.layers.pitch_shift.slice(s[0], s[1]);
  for (let i = s[0]; i < s[1]; i++) {
    if (state.srcCents[i] > 0) values[i - s[0]] = snapTarget(editedCents(i)) - state.srcCents[i];
  }
  const group = [];
  change('pitch_shift', s[0], values, group);
  commit(group);
}

function setField(field, value, group) {
  const s = state.sel;
  const now = state.layers[field].subarray(s[0], s[1]);
  if (now.every((v) => v === value)) return;
  change(field, s[0], new Float64Array(s[1] - s[0]).fill(value), group);
}

function applyFields() {
  const s = selection(); if (!s) return;
  const group = [];
  const read = (id, lo, hi) => Math.max(lo, Math.min(hi, Number($(id).value) || 0));
  setField('formant_shift', Math.round(read('sel-formant', -2400, 2400)), group);
  setField('aperiodicity_edit', Math.round(read('sel-breath', -20000, 20000)), group);
  setField('gain_db', read('sel-gain', -120, 24), group);
  setField('pan', read('sel-pan', -1, 1), group);
  commit(group);
}

function resetSelection() {
  const s = selection(); if (!s) return;
  const group = [];
  for (const f of FIELDS) setField(f, 0, group);
  commit(group);
}

async function exportWav() {
  const path = $('export-name').value.trim();
  message('rendering…');
  try {
    await waitForOutbox();
    const answer = await postJson('/api/export', {path});
    message(`exported ${answer.path}`);
    window.quenraExported = answer.path;
  } catch (e) {
    message(`export: ${e.message}`, true);
  }
}

async function loadEdits() {
  try {
    await waitForOutbox();
    const answer = await postJson('/api/edits/load', {path: $('load-name').value.trim()});
    const layers = loadLayers(answer.edits);
    const group = FIELDS.map((f) => ({field: f, from: 0, before: state.layers[f].slice(), after: layers[f]}));
    state.layers = layers;
    player.cache.clear();
    commit(group);
    message(`loaded ${$('load-name').value}`);
  } catch (e) {
    message(`load: ${e.message}`, true);
  }
}

async function waitForOutbox() {
  while (outbox.length) await new Promise((r) => setTimeout(r, 50));
}

// ---------------------------------------------------------------------------------------------
// Start-up

function wire() {
  gesture($('wave'), {start: selectGesture});
  gesture($('aper'), {start: selectGesture});
  gesture($('level'), {start: levelGesture});
  gesture($('pitch'), {
    start(e) {
      const tool = $('tool').value;
      return tool === 'drag' ? dragGesture(e) : tool === 'draw' ? drawGesture(e) : selectGesture(e);
    },
  });
  for (const c of canvases) {
    c.addEventListener('wheel', (e) => {
      if (!state.ready) return;
      e.preventDefault();
      if (e.altKey && c.id === 'pitch') {
        zoomCents(e.deltaY > 0 ? 1.25 : 0.8, yToCents(eventY(e), c.height));
      } else if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
        const d = (e.shiftKey ? e.deltaY : e.deltaX) / W() * (state.view.end - state.view.start);
        setView(state.view.start + d, state.view.end + d);
      } else {
        zoom(e.deltaY > 0 ? 1.25 : 0.8, xToFrame(eventX(e)));
      }
    }, {passive: false});
  }
  $('play').addEventListener('click', togglePlay);
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  $('zoom-in').addEventListener('click', () => zoom(0.5));
  $('zoom-out').addEventListener('click', () => zoom(2));
  $('zoom-fit').addEventListener('click', () => setView(0, state.frames));
  $('apply-cents').addEventListener('click', applyCents);
  $('apply-snap').addEventListener('click', applySnap);
  $('apply-fields').addEventListener('click', applyFields);
  $('reset-selection').addEventListener('click', resetSelection);
  $('export').addEventListener('click', exportWav);
  $('load').addEventListener('click', loadEdits);
  $('original').addEventListener('change', () => {
    if (player.playing) player.play(Math.floor(player.position())); else player.prime();
  });
  $('loop').addEventListener('change', () => player.prime());
  document.addEventListener('keydown', (e) => {
    if (e.target.tagName === 'INPUT' || !state.ready) return;
    if (e.code === 'Space') { e.preventDefault(); togglePlay(e); }
    else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'z') { e.preventDefault(); e.shiftKey ? redo() : undo(); }
    else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'y') { e.preventDefault(); redo(); }
    else if (e.key === '+' || e.key === '=') zoom(0.5);
    else if (e.key === '-') zoom(2);
  });
  window.addEventListener('resize', () => { fitCanvases(); draw(); requestPictures(); });
  window.addEventListener('beforeunload', (e) => { if (outbox.length) { e.preventDefault(); e.returnValue = ''; } });
}

async function start() {
  wire();
  let status;
  for (;;) {
    try {
      status = await getJson('/api/status');
    } catch (e) {
      $('status').textContent = 'the server cannot be reached';
      await new Promise((r) => setTimeout(r, 1000));
      continue;
    }
    $('title').textContent = `quenra edit — ${status.input.split('/').pop()}`;
    $('progress').value = status.progress;
    if (status.state === 'ready') break;
    if (status.state === 'failed') { $('status').textContent = status.error; return; }
    $('status').textContent = `analysing… ${status.progress}%`;
    await new Promise((r) => setTimeout(r, 200));
  }
  $('progress').classList.add('done');
  Object.assign(state, {fs: status.sample_rate, samples: status.samples, frames: status.frames});
  const [track, edits] = await Promise.all([getJson('/api/track'), getJson('/api/edits')]);
  state.f0 = track.f0;
  state.level = track.level_db;
  state.srcCents = Int32Array.from(track.f0, centsOf);
  state.layers = loadLayers(edits.edits);
  let lo = Infinity, hi = -Infinity;
  for (const c of state.srcCents) if (c > 0) { lo = Math.min(lo, c); hi = Math.max(hi, c); }
  if (lo > hi) { lo = 5700; hi = 6900; }
  // From an octave below the lowest F0 to four octaves above it, where the first formants
  // lie; Alt + wheel zooms this axis.
  state.low = Math.max(2400, Math.floor((lo - 1200) / 100) * 100);
  state.high = Math.min(centsOf(state.fs / 2), Math.max(state.low + 6000, Math.ceil((hi + 1200) / 100) * 100));
  const stem = status.input.split('/').pop().replace(/\.[^.]*$/, '');
  $('export-name').value = `${stem}.edited.wav`;
  $('status').textContent = `${(status.samples / status.sample_rate).toFixed(2)} s, ${status.sample_rate} Hz · ` +
    `edits saved to ${status.edits_file.split('/').pop()}`;
  if (status.note) message(status.note, true);
  state.ready = true;
  fitCanvases();
  updateButtons();
  setView(0, state.frames);
  player.makeContext();
  player.prime();
  document.body.dataset.ready = '1';
}

start();
