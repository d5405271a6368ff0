// The preview page's map and sun: where the camera stands, its view cone on a small map of its
// own (no tiles: the camera, north up, the cone and a scale bar), the declination, north set on
// the sun by a click on it, and where the service expects the sun. Uses app.js's helpers.
'use strict';

const MAP_INTERVAL_MS = 500;
const METRES_PER_DEGREE = (6371008.8 * Math.PI) / 180;

// Calls the service without reporting failures in the page's status line: the map asks every
// half second, and a camera without a location or north answers with an error each time.
async function quietApi(method, params) {
  const request = { apiVersion: '1.0', method };
  if (params !== undefined) request.params = params;
  const { json } = await postJson('/api', request);
  return json;
}

// ---- location and declination ----------------------------------------------------------

async function loadLocation() {
  const json = await quietApi('getLocation').catch(() => ({}));
  if (!json.data) return;
  const form = $('location-form');
  for (const key of ['lat', 'lon', 'height']) {
    if (document.activeElement !== form.elements[key]) {
      form.elements[key].value = json.data[key] === null ? '' : json.data[key];
    }
  }
}

$('location-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  const value = (key) => (form.get(key) === '' ? null : Number(form.get(key)));
  const params = { lat: value('lat'), lon: value('lon') };
  if (value('height') !== null) params.height = value('height');
  api('setLocation', params).then(loadLocation).catch(() => {});
});

async function loadDeclination() {
  try {
    const options = await api('getOptions');
    if (document.activeElement !== $('declination')) $('declination').value = options.declination;
  } catch (e) { /* reported in api-status */ }
}

$('declination').addEventListener('change', () => {
  api('setOptions', { declination: Number($('declination').value) }).catch(loadDeclination);
});

// ---- the map ---------------------------------------------------------------------------

// A round length for the scale bar, about a quarter of `metres`.
function scaleLength(metres) {
  const target = metres / 4;
  const power = 10 ** Math.floor(Math.log10(target));
  for (const step of [5, 2, 1]) {
    if (step * power <= target) return step * power;
  }
  return power;
}

function drawMap(feature, message) {
  const canvas = $('map');
  const ctx = canvas.getContext('2d');
  const size = canvas.width;
  ctx.fillStyle = '#10141a';
  ctx.fillRect(0, 0, size, size);
  ctx.fillStyle = '#8c95a1';
  ctx.font = '12px system-ui, sans-serif';
  ctx.fillText('N ↑', size - 34, 16);
  if (!feature) {
    ctx.fillText(message, 10, size / 2);
    return;
  }
  const ring = feature.geometry.coordinates[0];
  const [lon0, lat0] = ring[0];
  const range = feature.properties.range;
  // A local flat map around the camera: metres east and north, the range at 45% of the size.
  const scale = (size * 0.45) / range;
  const east = (lon) => ((((lon - lon0 + 540) % 360) - 180) * METRES_PER_DEGREE * Math.cos((lat0 * Math.PI) / 180));
  const north = (lat) => (lat - lat0) * METRES_PER_DEGREE;
  const point = ([lon, lat]) => [size / 2 + east(lon) * scale, size / 2 - north(lat) * scale];

  ctx.beginPath();
  ring.forEach((p, i) => (i === 0 ? ctx.moveTo(...point(p)) : ctx.lineTo(...point(p))));
  ctx.closePath();
  ctx.fillStyle = feature.properties.moving ? 'rgba(240, 180, 60, 0.35)' : 'rgba(79, 156, 240, 0.35)';
  ctx.fill();
  ctx.strokeStyle = '#4f9cf0';
  ctx.stroke();

  ctx.beginPath();
  ctx.arc(size / 2, size / 2, 4, 0, 2 * Math.PI);
  ctx.fillStyle = '#e4e7eb';
  ctx.fill();

  const bar = scaleLength(range * 2);
  const barPixels = bar * scale;
  ctx.fillStyle = '#e4e7eb';
  ctx.fillRect(10, size - 14, barPixels, 3);
  ctx.fillText(bar >= 1000 ? `${bar / 1000} km` : `${bar} m`, 10, size - 20);
  $('cone-text').textContent = `bearing ${degrees(feature.properties.bearing)}° · fov ${degrees(feature.properties.fov)}°`;
}

async function pollMap() {
  const range = Number($('cone-range').value) || 5000;
  try {
    const json = await quietApi('getViewCone', { range });
    if (json.data) drawMap(json.data);
    else drawMap(null, json.error && json.error.message ? json.error.message : 'service unreachable');
    if (!json.data) $('cone-text').textContent = '';
  } catch (e) {
    drawMap(null, 'service unreachable');
  }
}

// ---- the sun ---------------------------------------------------------------------------

// Picture points of the unmirrored picture: a mirrored stream shows x flipped, one turned by
// 180 degrees shows both flipped.
function flips(stream) {
  const rotated = stream.rotation === 180;
  return { x: Boolean(stream.mirrored) !== rotated, y: rotated };
}

function pointOf(view, event) {
  const rect = view.img.getBoundingClientRect();
  const f = flips(view.stream);
  const x = ((event.clientX - rect.left) / rect.width) * 2 - 1;
  const y = ((event.clientY - rect.top) / rect.height) * 2 - 1;
  const clamp = (v) => Math.max(-1, Math.min(1, v));
  return { x: clamp(f.x ? -x : x), y: clamp(f.y ? -y : y) };
}

let sunArmed = false;

function armSun(armed) {
  sunArmed = armed;
  $('sun-north').setAttribute('aria-pressed', String(armed));
  $('sun-status').textContent = armed ? 'Click the sun in a picture.' : '';
}

$('sun-north').addEventListener('click', () => armSun(!sunArmed));

// Ahead of app.js's own click handler on the pictures, which then does not run.
$('streams').addEventListener('click', async (event) => {
  if (!sunArmed || event.target.tagName !== 'IMG') return;
  const figure = event.target.closest('figure');
  const view = figure && streamViews.get(Number(figure.dataset.stream));
  if (!view) return;
  event.stopPropagation();
  armSun(false);
  const point = pointOf(view, event);
  try {
    await api('setNorth', { sun: point });
    $('sun-status').textContent = `North set on the sun at x ${point.x.toFixed(3)}, y ${point.y.toFixed(3)}.`;
    loadView();
  } catch (e) {
    // The status line is cleared by the next successful call; this one stays.
    $('sun-status').textContent = `North not set: ${e.message}`;
  }
}, true);

let checkTimer = null;

function placeMarkers(x, y) {
  for (const view of streamViews.values()) {
    let marker = view.figure.querySelector('.sun-marker');
    if (x === null || y === null) {
      if (marker) marker.remove();
      continue;
    }
    if (!marker) {
      marker = element('div', { className: 'sun-marker', title: 'where the service expects the sun' });
      view.figure.append(marker);
    }
    const f = flips(view.stream);
    const shownX = f.x ? -x : x;
    const shownY = f.y ? -y : y;
    marker.style.left = `${((shownX + 1) / 2) * view.img.clientWidth}px`;
    marker.style.top = `${((shownY + 1) / 2) * view.img.clientHeight}px`;
  }
}

async function checkNorth() {
  try {
    const json = await quietApi('checkNorth');
    if (!json.data) {
      $('check-status').textContent = json.error ? json.error.message : 'service unreachable';
      placeMarkers(null, null);
      return;
    }
    const sun = json.data;
    const where = sun.x === null
      ? (sun.sunElevation < 0 ? 'below the horizon' : 'outside the picture')
      : `expected at x ${sun.x.toFixed(3)}, y ${sun.y.toFixed(3)} (ringed)`;
    $('check-status').textContent = `Sun at ${degrees(sun.sunAzimuth)}°, ${degrees(sun.sunElevation)}° up: ${where}.`;
    placeMarkers(sun.x, sun.y);
  } catch (e) {
    $('check-status').textContent = 'service unreachable';
  }
}

$('check-north').addEventListener('click', () => {
  const on = checkTimer === null;
  $('check-north').setAttribute('aria-pressed', String(on));
  if (on) {
    checkNorth();
    checkTimer = setInterval(checkNorth, MAP_INTERVAL_MS);
  } else {
    clearInterval(checkTimer);
    checkTimer = null;
    placeMarkers(null, null);
    $('check-status').textContent = '';
  }
});

// The simulator's scene has true north at pan 0, so the real sun's azimuth is its pan too.
$('sim-sun').addEventListener('click', async () => {
  try {
    const sun = await api('getSun');
    await postJson('/ptz', { action: 'sun', azimuth: sun.azimuth, elevation: sun.elevation });
    $('sun-status').textContent = `The simulator's sun stands at ${degrees(sun.azimuth)}°, ${degrees(sun.elevation)}° up.`;
  } catch (e) { /* reported in api-status */ }
});

loadLocation();
loadDeclination();
pollMap();
setInterval(pollMap, MAP_INTERVAL_MS);
