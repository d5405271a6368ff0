// The preview page: live pictures of every stream, the simulated head, and the compass API of
// the service (forwarded by the simulator through /api).
'use strict';

const FRAME_INTERVAL_MS = 250;
const STATE_INTERVAL_MS = 500;

const $ = (id) => document.getElementById(id);

async function getJson(url) {
  const response = await fetch(url, { cache: 'no-store' });
  return response.json();
}

async function postJson(url, body) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const json = await response.json().catch(() => ({ error: `HTTP ${response.status}` }));
  return { ok: response.ok, json };
}

function element(tag, props = {}, children = []) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

// ---- streams --------------------------------------------------------------------------

const streamViews = new Map(); // stream id -> {figure, img, timer}

function describe(s) {
  const extras = [];
  if (s.rotation) extras.push(`rotated ${s.rotation}°`);
  if (s.mirrored) extras.push('mirrored');
  if (!s.swap) extras.push('library byte order');
  return extras.length ? ` · ${extras.join(' · ')}` : '';
}

// Each picture asks for the next one only once it has arrived, so a slow host never piles up
// requests.
function refresh(view) {
  const width = Math.min(view.stream.width, Math.ceil(view.img.clientWidth * devicePixelRatio) || 640);
  view.img.src = `/frame?stream=${view.stream.id}&width=${width}&t=${Date.now()}`;
}

function showStreams(list) {
  const seen = new Set();
  for (const s of list) {
    seen.add(s.id);
    let view = streamViews.get(s.id);
    if (!view) {
      const img = element('img', { alt: `stream ${s.id}` });
      const caption = element('figcaption');
      const figure = element('figure', {}, [img, caption]);
      figure.dataset.stream = s.id;
      view = { figure, img, caption, stream: s };
      img.addEventListener('click', (event) => locate(view, event));
      img.onload = () => { view.timer = setTimeout(() => refresh(view), FRAME_INTERVAL_MS); };
      img.onerror = () => { view.timer = setTimeout(() => refresh(view), 4 * FRAME_INTERVAL_MS); };
      streamViews.set(s.id, view);
      $('streams').append(figure);
      refresh(view);
    }
    view.stream = s;
    view.caption.replaceChildren(element('b', { textContent: `Stream ${s.id}` }),
      ` · ${s.width}×${s.height} · camera ${s.camera === 0 ? 'quad' : s.camera}${describe(s)}`);
  }
  for (const [id, view] of streamViews) {
    if (!seen.has(id)) {
      clearTimeout(view.timer);
      view.img.onload = view.img.onerror = null;
      view.figure.remove();
      streamViews.delete(id);
    }
  }
}

async function pollStreams() {
  try {
    const state = await getJson('/streams');
    $('service').textContent = state.present ? 'graphics service up' : 'graphics service gone';
    $('service').className = `badge ${state.present ? 'ok' : 'bad'}`;
    $('overlays').textContent = `${state.overlays} overlay${state.overlays === 1 ? '' : 's'}`;
    showStreams(state.streams);
  } catch (e) {
    $('service').textContent = 'simulator unreachable';
    $('service').className = 'badge bad';
  }
}

// ---- head -----------------------------------------------------------------------------

let head = { pan: 0, tilt: 0, fov: 60, presets: [] };

function showHead() {
  $('pan').textContent = head.pan.toFixed(1);
  $('tilt').textContent = head.tilt.toFixed(1);
  $('fov').textContent = head.fov.toFixed(1);
  const items = head.presets.map((p) => element('li', {}, [
    element('span', { textContent: p.name, title: `pan ${p.pan.toFixed(1)}°` }),
    element('button', { textContent: 'Go', onclick: () => ptz({ action: 'goto', name: p.name }) }),
    element('button', { textContent: 'Remove', onclick: () => ptz({ action: 'remove', name: p.name }) }),
  ]));
  $('presets').replaceChildren(...(items.length ? items : [element('li', { className: 'empty', textContent: 'No presets' })]));
}

async function pollHead() {
  try {
    const next = await getJson('/ptz');
    const presetsChanged = JSON.stringify(next.presets) !== JSON.stringify(head.presets);
    head = next;
    showHead();
    if (presetsChanged) tagsAfterPresetChange();
  } catch (e) { /* shown by the stream poll */ }
}

// The service reads the presets after the head announces the change, a moment after this page
// sees it: the tags are asked for again a little later too, or a busy service would leave the
// list a change behind until the next one.
let tagReloads = [];
function tagsAfterPresetChange() {
  tagReloads.forEach(clearTimeout);
  loadTags();
  tagReloads = [500, 2000, 5000].map((ms) => setTimeout(loadTags, ms));
}

async function ptz(command) {
  await postJson('/ptz', command);
  pollHead();
}

for (const button of document.querySelectorAll('[data-move]')) {
  button.addEventListener('click', () => {
    const [axis, step] = button.dataset.move.split(':');
    const target = { pan: head.pan, tilt: head.tilt, fov: head.fov };
    target[axis] += Number(step);
    // The head turns from -180 to 180 and no further: a step past either end goes round.
    if (axis === 'pan' && target.pan > 180) target.pan -= 360;
    if (axis === 'pan' && target.pan < -180) target.pan += 360;
    target.fov = Math.min(180, Math.max(1, target.fov));
    ptz({ action: 'move', ...target });
  });
}

$('move-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  const command = { action: 'move' };
  for (const key of ['pan', 'tilt', 'fov']) {
    if (form.get(key) !== '') command[key] = Number(form.get(key));
  }
  ptz(command);
});

$('store-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const name = new FormData(event.target).get('name').trim();
  if (name) ptz({ action: 'store', name });
  event.target.reset();
});

// ---- compass API (forwarded to the service) ------------------------------------------------

async function api(method, params) {
  const request = { apiVersion: '1.0', method };
  if (params !== undefined) request.params = params;
  const { json } = await postJson('/api', request);
  if (json.error) {
    const message = typeof json.error === 'string' ? json.error : `${json.error.message} (${json.error.code})`;
    $('api-status').textContent = `${method}: ${message}`;
    throw new Error(message);
  }
  $('api-status').textContent = '';
  return json.data;
}

// A switch the operator has just moved must not be set back by a picture of the state taken
// before the change reached the service: an event or a poll already on its way carries the old
// value. While a write is out its control keeps what the operator chose, and a poll that
// overlapped any write is dropped; the event the service sends after the write settles it.
const writesOut = new Map(); // control -> writes not yet answered
let writesAnswered = 0;

const anyWriteOut = () => [...writesOut.values()].some((n) => n > 0);

async function writeControl(control, write, reload) {
  writesOut.set(control, (writesOut.get(control) || 0) + 1);
  let failed = false;
  try {
    await write();
  } catch (e) {
    failed = true;
  }
  writesOut.set(control, writesOut.get(control) - 1);
  writesAnswered += 1;
  if (failed) reload();
}

// Resolves to null when a write overlapped the read, so the caller leaves the page as it is.
async function freshRead(method, params) {
  const answered = writesAnswered;
  const busy = anyWriteOut();
  const data = await api(method, params);
  return busy || anyWriteOut() || answered !== writesAnswered ? null : data;
}

function showControl(id, property, value) {
  if (!writesOut.get(id)) $(id)[property] = value;
}

async function loadCompassState() {
  try {
    const data = await freshRead('getCompassState');
    if (data) showControl('enabled', 'checked', data.enabled);
  } catch (e) { /* reported in api-status */ }
}

function showTags(tags) {
  const items = tags.map((tag) => {
      const box = element('input', { type: 'checkbox', checked: tag.display, title: 'shown' });
      box.addEventListener('change', async () => {
        try {
          await api('setTagState', { tagList: [{ id: tag.id, display: box.checked }] });
        } catch (e) {
          box.checked = !box.checked;
        }
      });
      return element('li', {}, [box, element('span', { textContent: tag.text, title: tag.id })]);
    });
    $('tags').replaceChildren(...(items.length ? items : [element('li', { className: 'empty', textContent: 'No tags' })]));
}

async function loadTags() {
  try {
    showTags(await api('listTags'));
  } catch (e) {
    $('tags').replaceChildren(element('li', { className: 'empty', textContent: 'Service unreachable' }));
  }
}

$('enabled').addEventListener('change', () => writeControl('enabled',
  () => api('setCompassState', { enabled: $('enabled').checked }), loadCompassState));

$('set-north').addEventListener('click', () => api('setNorth').then(loadView).catch(() => {}));

$('north-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const bearing = Number(new FormData(event.target).get('bearing'));
  api('setNorth', { bearing }).then(loadView).catch(() => {});
});

// ---- view, options and bearings ---------------------------------------------------------

const degrees = (value) => (value === null ? '–' : value.toFixed(1));

// "±0.12°" for one standard deviation in degrees; nothing while nothing measured it.
const accuracyText = (accuracy) => (typeof accuracy === 'number' ? ` ±${accuracy.toFixed(2)}°` : '');

let currentView = null; // the latest getView answer or pushed view

function showView(view) {
  currentView = view;
  $('view-pan').textContent = degrees(view.pan);
  $('view-tilt').textContent = degrees(view.tilt);
  $('view-fov').textContent = degrees(view.fov);
  $('view-fov').title = typeof view.fovReported === 'number' ? `the head reports ${degrees(view.fovReported)}°` : '';
  $('view-bearing').textContent = view.northSet
    ? `${degrees(view.bearing)}°${accuracyText(view.accuracy)}` : 'north not set';
  $('view-bearing').title = view.time ? `at ${view.time}` : '';
  $('view-moving').textContent = view.moving ? 'moving' : '';
}

async function loadView() {
  try {
    showView(await api('getView'));
  } catch (e) { /* reported in api-status */ }
}

function showOptions(options) {
  showControl('opt-readout', 'checked', options.readout);
  showControl('opt-intercardinals', 'checked', options.intercardinals);
  showControl('opt-projection', 'value', options.projection);
  showControl('opt-offscreen', 'checked', options.offscreen);
  showControl('opt-sun', 'checked', options.sun);
}

async function loadOptions() {
  try {
    const options = await freshRead('getOptions');
    if (options) showOptions(options);
  } catch (e) { /* reported in api-status */ }
}

for (const [id, name, read] of [['opt-readout', 'readout', (n) => n.checked],
  ['opt-intercardinals', 'intercardinals', (n) => n.checked],
  ['opt-projection', 'projection', (n) => n.value]]) {
  $(id).addEventListener('change', () => writeControl(id,
    () => api('setOptions', { [name]: read($(id)) }), loadOptions));
}

// The service takes positions in the unmirrored picture. A mirrored stream shows it flipped
// left to right, and so does one turned by 180 degrees; both together cancel out.
function pictureX(view, event) {
  const rect = view.img.getBoundingClientRect();
  const x = ((event.clientX - rect.left) / rect.width) * 2 - 1;
  const flipped = Boolean(view.stream.mirrored) !== (view.stream.rotation === 180);
  return Math.max(-1, Math.min(1, flipped ? -x : x));
}

async function locate(view, event) {
  const x = pictureX(view, event);
  // A turned stream also shows the picture upside down.
  const rect = view.img.getBoundingClientRect();
  const down = ((event.clientY - rect.top) / rect.height) * 2 - 1;
  const y = Math.max(-1, Math.min(1, view.stream.rotation === 180 ? -down : down));
  try {
    const point = await api('bearingAt', { x, y });
    const bearing = point.bearing === null ? 'north not set'
      : `bearing ${degrees(point.bearing)}°${accuracyText(point.accuracy)}`;
    const elevation = `${degrees(point.elevation)}°${accuracyText(point.elevationAccuracy)}`;
    $('click-bearing').textContent = `${bearing} · pan ${degrees(point.pan)}° · elevation ${elevation} (stream ${view.stream.id})`;
    $('click-bearing').dataset.bearing = point.bearing === null ? '' : String(point.bearing);
  } catch (e) { /* reported in api-status */ }
}
$('reload-tags').addEventListener('click', () => { loadCompassState(); loadOptions(); loadTags(); });

// ---- the service's event stream -----------------------------------------------------------

// The compass controls follow what the service pushes instead of asking again and again. The
// browser reconnects a stream that breaks by itself, but gives up on one refused outright (the
// service down, or every place taken): then the page tries again on its own.
const STREAM_RETRY_MS = 2000;
let events = null;

function showStream(text, lost) {
  $('stream-status').textContent = text;
  $('stream-status').classList.toggle('bad', lost);
  $('stream-status').classList.toggle('ok', !lost);
}

function followEvents() {
  events = new EventSource('/events');
  events.addEventListener('open', () => showStream('live', false));
  events.addEventListener('view', (event) => showView(JSON.parse(event.data)));
  events.addEventListener('state', (event) => {
    const state = JSON.parse(event.data);
    showControl('enabled', 'checked', state.enabled);
    showOptions(state.options);
    showTags(state.tags);
  });
  events.addEventListener('error', () => {
    showStream('event stream lost, reconnecting …', true);
    if (events.readyState === EventSource.CLOSED) {
      events = null;
      setTimeout(followEvents, STREAM_RETRY_MS);
    }
  });
}

pollStreams();
pollHead();
loadCompassState();
loadOptions();
loadTags();
loadView();
followEvents();
setInterval(pollStreams, 2 * STATE_INTERVAL_MS);
setInterval(pollHead, STATE_INTERVAL_MS);
