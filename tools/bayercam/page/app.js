// The page of `bayercam serve`. The live view is a WebSocket: the page asks
// for each frame when it is ready to show one, at the width it shows the
// picture, and gets the frame's figures (text) and its JPEG (binary). The
// status, polled each second, tells a restarted server (its instance id)
// and a stopped stream; whatever is no longer true is cleared.
'use strict';

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

// What the page shows now, for anyone who reads it (a test among them).
window.shown = { frame: 0, pictureNumber: 0, width: 0, height: 0, jpegWidth: 0, count: 0, instance: '' };

// ---------------------------------------------------------------- live view
const live = { socket: null, after: 0, meta: null, paused: false, asked: false, times: [], url: null, timer: null };

function shownWidth() {
  return Math.round($('preview').clientWidth * (window.devicePixelRatio || 1));
}

// One request at a time: the next goes once the frame asked for is shown.
function ask() {
  clearTimeout(live.timer);
  if (live.asked || live.paused || !live.socket || live.socket.readyState !== WebSocket.OPEN) return;
  live.asked = true;
  live.socket.send(JSON.stringify({ after: live.after, width: shownWidth() }));
}

function connectLive() {
  const socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/live');
  socket.binaryType = 'blob';
  live.socket = socket;
  // A new connection may be to a new server, whose frames count from 1.
  live.after = 0;
  live.asked = false;
  socket.onopen = () => { ask(); statusNow(); };
  socket.onmessage = async (event) => {
    if (typeof event.data === 'string') {
      live.meta = JSON.parse(event.data);
      return;
    }
    const m = live.meta;
    live.asked = false;
    const started = performance.now();
    // Decoded aside, then put in place whole: the picture never shows half a frame or none.
    const img = new Image();
    const url = URL.createObjectURL(event.data);
    img.src = url;
    try { await img.decode(); } catch (e) { URL.revokeObjectURL(url); ask(); return; }
    // A frame of a connection that closed while it decoded is no longer true.
    if (live.socket !== socket) { URL.revokeObjectURL(url); return; }
    img.id = 'preview';
    img.alt = 'live picture';
    $('preview').replaceWith(img);
    if (live.url) URL.revokeObjectURL(live.url);
    live.url = url;
    live.after = m.frame;
    showFrame(m);
    const rate = Number($('rate').value);
    const wait = rate > 0 ? 1000 / rate - (performance.now() - started) : 0;
    if (wait > 0) live.timer = setTimeout(ask, wait); else ask();
  };
  socket.onclose = () => {
    if (live.socket !== socket) return;
    live.socket = null;
    clearFigures();
    setTimeout(connectLive, 500);
  };
}

function showFrame(m) {
  const now = performance.now();
  if (m.width !== window.shown.width) {
    live.times = [];  // the rate of this format only
    statusNow();  // and the header says this format at once
  }
  live.times.push(now);
  while (live.times.length && live.times[0] < now - 2000) live.times.shift();
  window.shown = { frame: m.frame, pictureNumber: m.pictureNumber, width: m.width, height: m.height,
    jpegWidth: m.jpegWidth, means: m.means, count: window.shown.count + 1, instance: window.shown.instance };
  $('frame-counter').textContent = m.frame;
  $('picture-number').textContent = m.pictureNumber;
  $('drops').textContent = m.dropCount;
  $('size').textContent = m.width + ' x ' + m.height + (m.jpegWidth !== m.width ? ' (shown at ' + m.jpegWidth + ')' : '');
  $('means').textContent = 'means  R ' + m.means.r.toFixed(1) + '  G ' + m.means.g.toFixed(1) + '  B ' +
    m.means.b.toFixed(1) + '  luma ' + m.means.luma.toFixed(1);
  drawHistogram(m.histogram);
}

// Frames shown in the last two seconds, as a rate; none until a second of them.
function shownRate() {
  const t = live.times;
  if (t.length < 2 || t[t.length - 1] - t[0] < 1000 || t[t.length - 1] < performance.now() - 2000) return null;
  return (t.length - 1) * 1000 / (t[t.length - 1] - t[0]);
}

function clearFigures() {
  for (const id of ['frame-counter', 'picture-number', 'drops', 'fps', 'shown-fps']) $(id).textContent = '–';
  $('size').textContent = '';
  $('means').textContent = '';
  live.times = [];
  const canvas = $('histogram');
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
}

function drawHistogram(h) {
  const canvas = $('histogram');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  const channels = [['r', '#ff5050'], ['g', '#50d050'], ['b', '#5080ff'], ['luma', '#e0e0e0']];
  let peak = 1;
  for (const [c] of channels) for (let i = 1; i < 255; ++i) peak = Math.max(peak, h[c][i]);
  const step = canvas.width / 256;
  for (const [c, colour] of channels) {
    g.strokeStyle = colour;
    g.beginPath();
    for (let i = 0; i < 256; ++i) {
      const y = canvas.height - Math.min(1, h[c][i] / peak) * (canvas.height - 2);
      if (i === 0) g.moveTo(0, y); else g.lineTo(i * step, y);
    }
    g.stroke();
  }
}

function setPaused(paused) {
  live.paused = paused;
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  $('paused-badge').hidden = !paused;
  if (!paused) ask();
}

// ---------------------------------------------------------------- status
let instance = null;
let running = null;

async function checkStatus() {
  try {
    const s = await api('GET', '/api/status');
    if (instance !== null && s.instance !== instance) await startAgain('the server restarted');
    else if (running === false && s.running) await startAgain('the camera is back');
    instance = s.instance;
    running = s.running;
    window.shown.instance = s.instance;
    if (s.scene !== null && !sceneBusy) $('scene').value = s.scene;
    $('status').textContent = (s.running ? 'running ' : 'stopped ') + s.width + ' x ' + s.height;
    $('fps').textContent = s.fps === null ? '–' : s.fps.toFixed(1);
    $('stream-error').textContent = s.running ? '' : 'the stream stopped: ' + (s.error || 'no reason given');
    if (!s.running) clearFigures();
    const rate = shownRate();
    $('shown-fps').textContent = rate === null ? '–' : rate.toFixed(1);
  } catch (e) {
    $('status').textContent = 'server unreachable';
    $('stream-error').textContent = '';
    clearFigures();
    running = null;
  }
}

// Once a second, and whenever the live view connects (perhaps to a new server).
let checking = null;
function statusNow() {
  if (!checking) checking = checkStatus().finally(() => { checking = null; });
  return checking;
}

async function statusLoop() {
  for (;;) {
    await statusNow();
    await sleep(1000);
  }
}

// Everything the page shows comes again from the server.
async function startAgain(why) {
  $('status').textContent = why;
  clearFigures();
  calibrationShown = false;
  $('calibration-result').hidden = true;
  $('calibration-result').dataset.state = '';
  if (live.socket) live.socket.close(); else if (!live.paused) connectLive();
  await Promise.all([loadFormats(), loadSettings(), loadCalibrations(), loadScene()]);
}

// ---------------------------------------------------------------- settings
const groups = [
  ['Exposure and gain', ['AutoExposure', 'LightModel', 'Exposal', 'ALL_Gain']],
  ['Colour and tone', ['R_Gain', 'G_Gain', 'B_Gain', 'Gamma', 'Contrast', 'ColorAdjustType', 'BWPreview', 'ClearView']],
  ['Orientation and window', ['VideoModel', 'HOffset', 'VOffset', 'OffsetMid', 'Control']],
  ['Overlays', ['CrossLine', 'CrossMid', 'CrossX', 'CrossY']],
  ['Corrections and calibration', ['LightAVG', 'ShadingCorrection', 'WhiteBalanceRequest', 'FlatFieldRequest',
    'BadPixelRequest', 'ShadingRequest']],
];
const settings = new Map();  // name -> {setting, row}

// "1 upright, 2 mirrored, other ..." -> named values, and the meaning of the others.
function menuChoices(s) {
  const named = [];
  let other = null;
  for (const part of s.meanings.split(',').map((m) => m.trim())) {
    const m = part.match(/^(\d+) (.*)$/);
    if (m) named.push([Number(m[1]), m[2]]); else if (part.startsWith('other ')) other = part.slice(6);
  }
  if (other !== null) {
    for (let v = s.minimum; v <= s.maximum; ++v) {
      if (!named.some(([n]) => n === v)) { named.push([v, other]); break; }
    }
  }
  return named.sort((a, b) => a[0] - b[0]);
}

function describeValue(s, v) {
  if (s.kind === 'menu') {
    const found = menuChoices(s).find(([n]) => n === v);
    return v + (found ? ' ' + found[1] : '');
  }
  if (s.kind === 'bool') return v ? 'on' : 'off';
  return String(v);
}

// A number typed into a row, or the message about what was typed.
function parseTyped(s, text) {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return { error: "'" + text + "' is not a whole number" };
  const v = Number(t);
  if (v < s.minimum || v > s.maximum) return { error: "'" + text + "' is out of range: " + s.minimum + ' to ' + s.maximum };
  return { value: v };
}

function showValue(name, value, written) {
  const { setting: s, row } = settings.get(name);
  s.value = value;
  const input = row.querySelector('[data-input]');
  const kept = row.querySelector('.kept');
  kept.textContent = written !== undefined && value !== null && value !== written
    ? value + ': the nearest the camera keeps to ' + written : '';
  if (s.kind === 'data16') row.querySelector('.readout').textContent = value;
  else if (!input) row.querySelector('.readout').textContent = value === null ? '(none)' : value;
  if (!input || value === null) return;
  if (input.type === 'checkbox') input.checked = value !== 0;
  else if (document.activeElement !== input || input.tagName === 'SELECT') input.value = value;
  const readout = row.querySelector('.readout');
  if (readout) readout.textContent = describeValue(s, value);
  row.classList.toggle('changed', value !== s.default);
  if (name === 'CrossLine' || name === 'CrossX' || name === 'CrossY' || name === 'CrossMid') showCrossNote();
}

function showCrossNote() {
  const v = (n) => (settings.get(n) ? settings.get(n).setting.value : null);
  const note = settings.get('CrossLine') && settings.get('CrossLine').row.querySelector('.row-note');
  if (!note) return;
  if (v('CrossMid')) note.textContent = 'the lines cross at the centre of the picture (CrossMid)';
  else note.textContent = 'the horizontal line is ' + v('CrossX') + ' rows from the end, the vertical one at column ' +
    v('CrossY') + (v('CrossX') === 0 && v('CrossY') === 0 ? ': on the picture\'s edges; turn on CrossMid to see them at the centre' : '');
}

// Writes go one after another, so that the last one asked for is the one kept.
let writes = Promise.resolve();
function write(name, value) {
  writes = writes.then(() => writeNow(name, value));
  return writes;
}

async function writeNow(name, value) {
  const { row } = settings.get(name);
  const message = row.querySelector('.message');
  try {
    const answer = await api('POST', '/api/settings', { [name]: value });
    message.textContent = '';
    for (const r of answer.settings) showValue(r.name, r.value, r.written);
  } catch (e) {
    message.textContent = e.message;
    await loadSettings();  // the control shows what the driver kept
  }
}

function control(s) {
  const id = 'setting-' + s.name;
  if (s.kind === 'bool') {
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.setAttribute('role', 'switch');
    input.onchange = () => write(s.name, input.checked ? 1 : 0);
    return [input, null];
  }
  if (s.kind === 'menu') {
    const menu = document.createElement('select');
    for (const [v, meaning] of menuChoices(s)) menu.append(new Option(v + ' ' + meaning, v));
    menu.onchange = () => write(s.name, Number(menu.value));
    return [menu, null];
  }
  if (s.kind === 'int' && s.maximum - s.minimum <= 4096) {
    // Written when released, after a short pause, or at Enter; not at every step.
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.min = s.minimum;
    slider.max = s.maximum;
    let pending = null;
    const commit = () => {
      clearTimeout(pending);
      pending = null;
      if (Number(slider.value) !== s.value) write(s.name, Number(slider.value));
    };
    slider.oninput = () => {
      slider.parentNode.querySelector('.readout').textContent = slider.value;
      clearTimeout(pending);
      pending = setTimeout(commit, 400);
    };
    slider.onpointerup = commit;
    slider.onkeydown = (e) => { if (e.key === 'Enter') commit(); };
    const readout = document.createElement('output');
    readout.className = 'readout';
    return [slider, readout];
  }
  const box = document.createElement('input');
  box.type = 'text';
  box.inputMode = 'numeric';
  box.spellcheck = false;
  box.onchange = () => {
    const typed = parseTyped(s, box.value);
    const message = settings.get(s.name).row.querySelector('.message');
    if (typed.error) { message.textContent = typed.error; return; }
    write(s.name, typed.value);
  };
  box.onkeydown = (e) => { if (e.key === 'Enter') box.onchange(); };
  return [box, null];
}

function buildRow(s) {
  const row = document.createElement('div');
  row.className = 'setting';
  row.id = 'row-' + s.name;
  const label = document.createElement('label');
  label.className = 'name';
  label.textContent = s.name;
  const cell = document.createElement('div');
  cell.className = 'control';
  const info = document.createElement('div');
  info.className = 'info';
  let range = '';
  if (s.writable && s.kind !== 'button') {
    const [input, readout] = control(s);
    input.dataset.input = '';
    input.id = 'setting-' + s.name;
    label.htmlFor = input.id;
    cell.append(input);
    if (readout) cell.append(readout);
    range = 'default ' + describeValue(s, s.default) + (s.kind === 'int' ? ', ' + s.minimum + ' to ' + s.maximum : '');
    const reset = document.createElement('button');
    reset.className = 'reset';
    reset.id = 'reset-' + s.name;
    reset.textContent = '↺';
    reset.title = 'back to the default, ' + s.default;
    reset.setAttribute('aria-label', 'reset ' + s.name);
    reset.onclick = () => write(s.name, s.default);
    cell.append(reset);
  } else {
    const readout = document.createElement('span');
    readout.className = 'readout' + (s.kind === 'data16' ? ' hex' : '');
    cell.append(readout);
    if (s.calibration) range = 'run it from Calibrations';
  }
  info.textContent = s.description + (range ? ' — ' + range : '') + (s.writable && !s.stored ? '; not stored' : '');
  const note = document.createElement('div');
  note.className = 'row-note';
  const kept = document.createElement('div');
  kept.className = 'kept';
  const message = document.createElement('div');
  message.className = 'message error';
  row.append(label, cell, info, kept, note, message);
  return row;
}

async function loadSettings() {
  const answer = await api('GET', '/api/settings');
  const box = $('settings');
  if (settings.size === 0) {
    const placed = new Set(groups.flatMap(([, names]) => names));
    const all = [...groups, ['Advanced', answer.settings.map((s) => s.name).filter((n) => !placed.has(n))]];
    for (const [title, names] of all) {
      const group = document.createElement('details');
      group.open = title !== 'Advanced';
      group.id = 'group-' + title.split(' ')[0].toLowerCase();
      const summary = document.createElement('summary');
      summary.textContent = title;
      group.append(summary);
      for (const name of names) {
        const s = answer.settings.find((x) => x.name === name);
        if (!s) continue;
        const row = buildRow(s);
        settings.set(name, { setting: s, row });
        group.append(row);
      }
      box.append(group);
    }
  }
  for (const s of answer.settings) if (settings.has(s.name)) showValue(s.name, s.value);
}

$('reset-all').onclick = async () => {
  const defaults = {};
  for (const { setting: s } of settings.values()) if (s.writable && s.stored) defaults[s.name] = s.default;
  try {
    await api('POST', '/api/settings', defaults);
    await api('POST', '/api/store', {});
    $('stream-error').textContent = '';
  } catch (e) {
    $('stream-error').textContent = e.message;
  }
  await loadSettings();
};

$('store').onclick = async () => {
  try {
    await api('POST', '/api/store', {});
    await loadSettings();
  } catch (e) {
    $('stream-error').textContent = e.message;
  }
};

// ---------------------------------------------------------------- formats
async function loadFormats() {
  const { formats, current } = await api('GET', '/api/formats');
  const box = $('formats');
  box.replaceChildren();
  for (const f of formats) {
    const b = document.createElement('button');
    b.id = 'format-' + f.width + 'x' + f.height;
    b.textContent = f.width + ' x ' + f.height;
    if (f.width === current.width && f.height === current.height) b.className = 'current';
    b.onclick = async () => {
      try {
        await api('POST', '/api/format', { width: f.width, height: f.height });
        $('stream-error').textContent = '';
      } catch (e) {
        $('stream-error').textContent = e.message;
      }
      await loadFormats();
      await loadSettings();
    };
    box.append(b);
  }
}

// ---------------------------------------------------------------- scene
// The simulated camera's scene (null with a real camera, which sees what it sees).
let scene = null;
let sceneBusy = false;

async function loadScene() {
  try {
    scene = await api('GET', '/api/scene');
  } catch (e) {
    scene = null;
  }
  $('scene-box').hidden = scene === null;
  if (scene === null) return;
  const select = $('scene');
  select.replaceChildren();
  for (const name of scene.scenes) select.append(new Option(name === 'file' ? 'file (--scene)' : name, name));
  select.value = scene.scene;
}

// Waits until the live view shows frame `first` or a later one; a paused
// view shows none, and a restarted server counts its frames again.
async function frameShown(first) {
  const server = window.shown.instance;
  while (window.shown.frame < first && !live.paused && window.shown.instance === server) await sleep(50);
}

// Switches the scene and waits for a frame that shows it.
async function switchScene(name, why) {
  const step = $('scene-step');
  step.textContent = 'switching the scene to ' + name + why + '…';
  const r = await api('POST', '/api/scene', { scene: name });
  scene.scene = name;
  $('scene').value = name;
  step.textContent = 'scene ' + name + why + ': waiting for frame ' + r.frame + ', its first…';
  await frameShown(r.frame);
  step.textContent = 'scene ' + name + why + ' from frame ' + r.frame;
}

$('scene').onchange = async () => {
  sceneBusy = true;
  try {
    await switchScene($('scene').value, '');
  } catch (e) {
    $('scene-step').textContent = 'the scene was not switched: ' + e.message;
  }
  sceneBusy = false;
};

// ---------------------------------------------------------------- calibrations
let scenes = {};
let calibrationShown = false;

async function loadCalibrations() {
  const answer = await api('GET', '/api/calibration');
  scenes = answer.scenes;
  const box = $('calibrations');
  box.replaceChildren();
  for (const kind of Object.keys(scenes)) {
    const b = document.createElement('button');
    b.id = 'calibrate-' + kind;
    b.textContent = kind;
    b.title = 'needs ' + scenes[kind];
    b.onmouseenter = b.onfocus = () => { $('calibration-need').textContent = kind + ' needs ' + scenes[kind] + '.'; };
    b.onclick = () => calibrate(kind, false);
    box.append(b);
  }
}

function setCalibrating(on) {
  for (const b of $('calibrations').querySelectorAll('button')) b.disabled = on;
}

function actionButton(text, id, action) {
  const b = document.createElement('button');
  b.textContent = text;
  b.id = id;
  b.onclick = action;
  $('calibration-actions').append(b);
}

function showCalibration(c) {
  const panel = $('calibration-result');
  panel.hidden = false;
  panel.dataset.state = c.state;
  panel.dataset.kind = c.kind;
  $('calibration-text').textContent = c.kind + ': ' + c.state + (c.frames ? ' (' + c.frames + ' frames)' : '') +
    ' — ' + c.message + (c.result && c.result.warning ? ' — ' + c.result.warning : '');
  $('calibration-actions').replaceChildren();
  if (c.state === 'warned') {
    actionButton('Run anyway', 'calibration-confirm', () => calibrate(c.kind, true));
    actionButton('Cancel', 'calibration-cancel', () => { panel.hidden = true; });
  }
  // A step the result asks for ("turn it on with LightAVG=1") is a button.
  const step = c.state === 'done' && /with (\w+)=(\d+)/.exec(c.message);
  if (step && settings.has(step[1]) && settings.get(step[1]).setting.value !== Number(step[2]))
    actionButton('Turn on ' + step[1], 'calibration-step', async () => {
      await write(step[1], Number(step[2]));
      $('calibration-actions').replaceChildren();
    });
  if (!calibrationShown) panel.scrollIntoView({ block: 'nearest' });
  calibrationShown = true;
}

// On the simulated camera a calibration runs on the scene it needs (unless
// the user turned that off) and the scene before comes back afterwards.
async function calibrate(kind, confirm) {
  setCalibrating(true);
  calibrationShown = false;
  $('calibration-result').dataset.state = '';
  $('calibration-need').textContent = kind + ' needs ' + scenes[kind] + '.';
  const needed = scene && $('scene-switch').checked ? scene.needs[kind] : undefined;
  const before = scene ? scene.scene : undefined;
  if (needed && needed !== before) {
    sceneBusy = true;
    $('scene').disabled = true;
    try {
      await switchScene(needed, ' for ' + kind);
      await runCalibration(kind, confirm);
    } catch (e) {
      showCalibration({ kind, state: 'failed', frames: 0, message: e.message });
    }
    try {
      await switchScene(before, ', as before ' + kind);
    } catch (e) {
      $('scene-step').textContent = 'the scene stays ' + needed + ': ' + e.message;
    }
    $('scene').disabled = false;
    sceneBusy = false;
  } else {
    await runCalibration(kind, confirm);
  }
  setCalibrating(false);
  await loadSettings();
}

async function runCalibration(kind, confirm) {
  try {
    let { calibration: c } = await api('POST', '/api/calibration', { kind, confirm });
    showCalibration(c);
    while (c.state === 'running') {
      await sleep(200);
      c = (await api('GET', '/api/calibration')).calibration;
      showCalibration(c);
    }
  } catch (e) {
    showCalibration({ kind, state: 'failed', frames: 0, message: e.message });
  }
}

// ---------------------------------------------------------------- pictures
async function snapshot() {
  const out = $('snapshot-result');
  try {
    const response = await fetch('/api/snapshot.png');
    if (!response.ok) throw new Error((await response.json()).error);
    const name = (/filename="([^"]+)"/.exec(response.headers.get('Content-Disposition') || '') || [])[1] ||
      'snapshot.png';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(await response.blob());
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    out.textContent = 'snapshot saved as ' + name + ' in your downloads (PNG, the frame as the driver delivered it)';
  } catch (e) {
    out.textContent = 'no snapshot: ' + e.message;
  }
}

$('burst').onclick = async () => {
  const out = $('burst-result');
  const count = parseTyped({ minimum: 1, maximum: 100 }, $('burst-count').value);
  if (count.error) { out.textContent = count.error; return; }
  out.textContent = 'capturing…';
  try {
    const r = await api('POST', '/api/burst', { count: count.value });
    out.textContent = r.files.length + ' frames written to ' + r.files[0] +
      (r.files.length > 1 ? ' … ' + r.files[r.files.length - 1] : '') + ' (pictures ' + r.pictureNumbers[0] + ' to ' +
      r.pictureNumbers[1] + ')' + (r.skipped ? '; ' + r.skipped + ' frames between them were skipped: PNG files are ' +
      'written slower than the camera delivers, so the files are not all consecutive pictures' : '; every frame in turn');
  } catch (e) {
    out.textContent = e.message;
  }
};

function fullscreen() {
  if (document.fullscreenElement) document.exitFullscreen();
  else $('viewer').requestFullscreen().catch((e) => { $('stream-error').textContent = e.message; });
}

$('pause').onclick = () => setPaused(!live.paused);
$('fullscreen').onclick = fullscreen;
$('snapshot').onclick = snapshot;
$('rate').onchange = ask;
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey || e.target.closest('input, select, textarea')) return;
  if (e.key === 'f') fullscreen();
  else if (e.key === 's') snapshot();
  else if (e.key === ' ') { e.preventDefault(); setPaused(!live.paused); }
});

loadFormats();
loadSettings();
loadCalibrations();
loadScene();
connectLive();
statusLoop();
