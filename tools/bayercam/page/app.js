// The page of `bayercam serve`: asks the server for the newest frame at its
// own pace, draws the histograms the server computed for that frame, and
// builds one control per setting from the server's settings table.
'use strict';

const $ = (id) => document.getElementById(id);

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
window.shown = { frame: 0, pictureNumber: 0, width: 0, height: 0 };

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

async function previewLoop() {
  let after = 0;
  for (;;) {
    const started = performance.now();
    try {
      const m = await api('GET', '/api/preview?after=' + after);
      const img = $('preview');
      img.src = 'data:image/jpeg;base64,' + m.jpeg;
      await img.decode();
      after = m.frame;
      window.shown = { frame: m.frame, pictureNumber: m.pictureNumber, width: m.width, height: m.height };
      $('frame-counter').textContent = m.frame;
      $('picture-number').textContent = m.pictureNumber;
      $('fps').textContent = m.fps.toFixed(1);
      $('drops').textContent = m.dropCount;
      $('size').textContent = m.width + ' x ' + m.height;
      $('means').textContent = 'means  R ' + m.means.r.toFixed(1) + '  G ' + m.means.g.toFixed(1) + '  B ' +
        m.means.b.toFixed(1) + '  luma ' + m.means.luma.toFixed(1);
      $('stream-error').textContent = '';
      drawHistogram(m.histogram);
    } catch (e) {
      $('stream-error').textContent = e.message;
      await new Promise((r) => setTimeout(r, 500));
    }
    const rate = Number($('rate').value);
    const wait = rate > 0 ? 1000 / rate - (performance.now() - started) : 0;
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
}

async function statusLoop() {
  for (;;) {
    try {
      const s = await api('GET', '/api/status');
      $('status').textContent = (s.running ? 'running' : 'stopped') + ' ' + s.width + 'x' + s.height +
        ', delivered ' + s.delivered + ', cancelled ' + s.cancelled;
      if (s.error) $('stream-error').textContent = s.error;
    } catch (e) {
      $('status').textContent = 'server unreachable';
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
}

// ---------------------------------------------------------------- settings
function showValue(row, setting, value, written) {
  const cell = row.querySelector('.value');
  cell.textContent = value === null ? '(none)' : value;
  cell.title = written !== undefined && value !== written ? 'written ' + written + ', the driver keeps ' + value : '';
  const input = row.querySelector('[data-input]');
  if (!input || value === null) return;
  if (input.type === 'checkbox') input.checked = value !== 0;
  else if (document.activeElement !== input) input.value = value;
  const menu = row.querySelector('select');
  if (menu) menu.value = [...menu.options].some((o) => o.value === String(value)) ? String(value) : '';
}

async function write(row, setting, value) {
  const message = row.querySelector('.message');
  try {
    const answer = await api('POST', '/api/settings', { [setting.name]: value });
    message.textContent = '';
    showValue(row, setting, answer.settings[0].value, value);
  } catch (e) {
    message.textContent = e.message;
    await loadSettings();  // the control shows what the driver kept
  }
}

// "1 upright, 2 mirrored, other ..." -> [[1, 'upright'], [2, 'mirrored']]
function namedValues(meanings) {
  return meanings.split(',').map((m) => m.trim().match(/^(\d+) (.*)$/)).filter(Boolean).map((m) => [Number(m[1]), m[2]]);
}

function controlFor(row, setting) {
  const cell = document.createElement('td');
  const input = document.createElement('input');
  input.dataset.input = '';
  input.id = 'setting-' + setting.name;
  if (setting.kind === 'bool') {
    input.type = 'checkbox';
    input.onchange = () => write(row, setting, input.checked ? 1 : 0);
    cell.append(input);
  } else if (setting.kind === 'int' || setting.kind === 'menu') {
    if (setting.kind === 'menu') {
      const menu = document.createElement('select');
      menu.append(new Option('', ''));
      for (const [v, name] of namedValues(setting.meanings)) menu.append(new Option(v + ' ' + name, v));
      menu.onchange = () => { if (menu.value !== '') write(row, setting, Number(menu.value)); };
      cell.append(menu);
    }
    const span = setting.maximum - setting.minimum;
    input.type = setting.kind === 'int' && span > 0 && span <= 4096 ? 'range' : 'number';
    input.min = setting.minimum;
    input.max = setting.maximum;
    input.onchange = () => write(row, setting, Number(input.value));
    cell.append(input);
  } else if (setting.kind === 'button') {
    const button = document.createElement('button');
    button.id = input.id;
    button.textContent = setting.calibration ? 'Run ' + setting.calibration : 'Request';
    button.onclick = () => (setting.calibration ? calibrate(setting.calibration) : write(row, setting, 1));
    cell.append(button);
  }
  return cell;
}

async function loadSettings() {
  const { settings } = await api('GET', '/api/settings');
  const body = $('settings').tBodies[0];
  if (body.rows.length === 0) {
    for (const s of settings) {
      const row = body.insertRow();
      row.id = 'row-' + s.name;
      row.insertCell().outerHTML = '<td class="name">' + s.name + '</td>';
      row.append(controlFor(row, s));
      row.insertCell().className = 'value';
      const d = row.insertCell();
      d.className = 'description';
      d.textContent = s.description + (s.kind === 'menu' ? ' (' + s.meanings + ')' : '') +
        (s.writable && !s.stored ? ' — not stored' : '');
      const m = document.createElement('div');
      m.className = 'message error';
      d.append(m);
      if (s.calibration) addCalibration(s.calibration);
    }
  }
  settings.forEach((s, i) => showValue(body.rows[i], s, s.value));
}

// ---------------------------------------------------------------- formats, pictures, calibrations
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

async function calibrate(kind) {
  const out = $('calibration-result');
  try {
    await api('POST', '/api/calibration', { kind });
    for (;;) {
      const { calibration: c } = await api('GET', '/api/calibration');
      out.textContent = c.kind + ': ' + c.state + ' (' + c.frames + ' frames) — ' + c.message +
        (c.result && c.result.warning ? ' — ' + c.result.warning : '');
      out.dataset.state = c.state;
      if (c.state !== 'running') break;
      await new Promise((r) => setTimeout(r, 200));
    }
  } catch (e) {
    out.textContent = e.message;
    out.dataset.state = 'failed';
  }
  await loadSettings();
}

function addCalibration(kind) {
  const b = document.createElement('button');
  b.id = 'calibrate-' + kind;
  b.textContent = kind;
  b.onclick = () => calibrate(kind);
  $('calibrations').append(b);
}

$('burst').onclick = async () => {
  const out = $('burst-result');
  out.textContent = 'capturing…';
  try {
    const r = await api('POST', '/api/burst', { count: Number($('burst-count').value) });
    out.textContent = r.files.length + ' frames written, ' + r.skipped + ' skipped: ' + r.files[0] +
      (r.files.length > 1 ? ' … ' + r.files[r.files.length - 1] : '');
  } catch (e) {
    out.textContent = e.message;
  }
};

$('store').onclick = async () => {
  try {
    await api('POST', '/api/store', {});
    await loadSettings();
  } catch (e) {
    $('stream-error').textContent = e.message;
  }
};

loadFormats();
loadSettings();
previewLoop();
statusLoop();
