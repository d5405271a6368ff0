// The preview page's calibration panel: sightings of known targets taken by a click in a
// picture, their residuals, the fit and its values. Uses app.js's $(), element(), degrees(),
// loadView() and streamViews, and geo.js's quietApi(), pointOf() and armSun(), loaded before
// this file. A service that does not offer calibration leaves the panel saying so.
'use strict';

const CALIBRATION_INTERVAL_MS = 2000;

// The answer's data, or an Error carrying the service's message.
async function calibrationCall(method, params) {
  let json;
  try {
    json = await quietApi(method, params);
  } catch (e) {
    throw new Error('service unreachable');
  }
  if (json.data !== undefined) return json.data;
  const error = json.error;
  const message = !error ? 'no answer'
    : typeof error === 'string' ? error : `${error.message} (${error.code})`;
  throw new Error(message);
}

const fixed = (value, digits) => (typeof value === 'number' ? value.toFixed(digits) : '–');

// ---- the target and the click --------------------------------------------------------------

function showTargetFields() {
  const form = $('sighting-form').elements;
  const kind = form.kind.value;
  form.landmark.hidden = kind !== 'landmark';
  form.bearing.hidden = kind !== 'bearing';
  form.elevation.hidden = kind !== 'bearing';
  form.bearing.required = kind === 'bearing';
}

function targetOfForm() {
  const form = $('sighting-form').elements;
  switch (form.kind.value) {
    case 'landmark':
      return form.landmark.value ? { landmark: form.landmark.value } : null;
    case 'sun':
      return { sun: true };
    default: {
      const target = { bearing: Number(form.bearing.value) };
      if (form.elevation.value !== '') target.elevation = Number(form.elevation.value);
      return target;
    }
  }
}

function targetText(target) {
  if (!target || typeof target !== 'object') return 'unknown target';
  if (target.landmark !== undefined) return `landmark ${target.landmark}`;
  if (target.sun) return target.time ? `the sun at ${target.time}` : 'the sun';
  if (typeof target.bearing === 'number') {
    const up = typeof target.elevation === 'number' ? `, ${degrees(target.elevation)}° up` : '';
    return `bearing ${degrees(target.bearing)}°${up}`;
  }
  return JSON.stringify(target);
}

let sightingTarget = null; // the target the next click in a picture is a sighting of

function armSighting(target) {
  sightingTarget = target;
  $('sighting-arm').setAttribute('aria-pressed', String(target !== null));
  $('sighting-status').textContent = target ? `Click ${targetText(target)} in a picture.` : '';
}

$('sighting-form').elements.kind.addEventListener('change', showTargetFields);

$('sighting-form').addEventListener('submit', (event) => {
  event.preventDefault();
  if (sightingTarget) {
    armSighting(null);
    return;
  }
  const target = targetOfForm();
  if (!target) {
    $('sighting-status').textContent = 'No landmark to sight: add one first.';
    return;
  }
  // One click, one purpose: the sun's north setting waits.
  armSun(false);
  armSighting(target);
});

// Ahead of app.js's own click handler on the pictures, which then does not run.
$('streams').addEventListener('click', async (event) => {
  if (!sightingTarget || event.target.tagName !== 'IMG') return;
  const figure = event.target.closest('figure');
  const view = figure && streamViews.get(Number(figure.dataset.stream));
  if (!view) return;
  event.stopPropagation();
  const target = sightingTarget;
  armSighting(null);
  const point = pointOf(view, event);
  try {
    const answer = await calibrationCall('addSighting', { x: point.x, y: point.y, target });
    $('sighting-status').textContent =
      `Sighting ${answer && answer.id ? answer.id : ''} of ${targetText(target)} at x ${point.x.toFixed(3)}, y ${point.y.toFixed(3)}.`;
    loadSightings();
  } catch (e) {
    $('sighting-status').textContent = `No sighting: ${e.message}`;
  }
}, true);

// ---- sightings ---------------------------------------------------------------------------

// A residual as the service gives it: a number of degrees, or one per axis.
function residualText(residual) {
  if (typeof residual === 'number') return `${residual.toFixed(2)}°`;
  if (!residual || typeof residual !== 'object') return '–';
  const parts = Object.entries(residual)
    .filter(([, value]) => typeof value === 'number')
    .map(([key, value]) => `${key} ${value.toFixed(2)}°`);
  return parts.length ? parts.join(' · ') : '–';
}

function sightingItem(sighting) {
  const record = [];
  if (typeof sighting.pan === 'number') record.push(`pan ${degrees(sighting.pan)}°`);
  if (typeof sighting.fov === 'number') record.push(`fov ${degrees(sighting.fov)}°`);
  return element('li', {}, [
    element('span', {
      textContent: `${targetText(sighting.target)} · ${record.join(' · ')}`,
      title: `${sighting.id} at x ${fixed(sighting.x, 3)}, y ${fixed(sighting.y, 3)}${sighting.time ? ` · ${sighting.time}` : ''}`,
    }),
    element('span', { className: 'muted', textContent: `residual ${residualText(sighting.residual)}` }),
    element('button', {
      textContent: 'Remove',
      onclick: () => calibrationCall('removeSighting', { id: sighting.id })
        .then(loadSightings)
        .catch((e) => { $('sighting-status').textContent = `Not removed: ${e.message}`; }),
    }),
  ]);
}

let sightingsShown = '';

function showSightingItems(key, items) {
  if (key === sightingsShown) return;
  sightingsShown = key;
  $('sightings').replaceChildren(...items);
}

async function loadSightings() {
  try {
    const data = await calibrationCall('listSightings');
    const list = Array.isArray(data) ? data : (data && data.sightings) || [];
    showSightingItems(JSON.stringify(list), list.length ? list.map(sightingItem)
      : [element('li', { className: 'empty', textContent: 'No sightings' })]);
  } catch (e) {
    showSightingItems(`error ${e.message}`,
      [element('li', { className: 'empty', textContent: `Sightings unavailable: ${e.message}` })]);
  }
}

// The landmarks a sighting can name; the choice made stays while the list is the same.
async function loadSightingLandmarks() {
  try {
    const marks = await calibrationCall('listLandmarks');
    const select = $('sighting-form').elements.landmark;
    const chosen = select.value;
    const key = JSON.stringify(marks.map((m) => [m.id, m.text]));
    if (select.dataset.key === key) return;
    select.dataset.key = key;
    select.replaceChildren(...marks.map((m) => element('option', { value: m.id, textContent: m.text })));
    if (marks.some((m) => m.id === chosen)) select.value = chosen;
  } catch (e) { /* the sighting itself reports what is wrong */ }
}

// ---- the fit --------------------------------------------------------------------------------

// Residuals per sighting show in the sightings' list, not among the values.
const NOT_VALUES = new Set(['sightings', 'residuals']);

// Lines of [label, text] for whatever the fit answers: numbers, a value with its standard
// error, tables of such.
function valueLines(data, prefix = '') {
  const lines = [];
  for (const [key, value] of Object.entries(data || {})) {
    if (NOT_VALUES.has(key)) continue;
    const label = prefix + key;
    if (value === null) lines.push([label, '–']);
    else if (typeof value === 'number') lines.push([label, value.toFixed(3)]);
    else if (typeof value === 'boolean') lines.push([label, value ? 'yes' : 'no']);
    else if (typeof value === 'string') lines.push([label, value]);
    else if (Array.isArray(value)) {
      value.forEach((item, i) => {
        if (item && typeof item === 'object') {
          const text = Object.entries(item).map(([k, v]) => `${k} ${typeof v === 'number' ? v.toFixed(3) : v}`);
          lines.push([`${label} ${i + 1}`, text.join(' · ')]);
        } else {
          lines.push([`${label} ${i + 1}`, String(item)]);
        }
      });
    } else if (typeof value === 'object') {
      if (typeof value.value === 'number') {
        const error = [value.standardError, value.stdError, value.error, value.sigma]
          .find((e) => typeof e === 'number');
        lines.push([label, `${value.value.toFixed(3)}${error === undefined ? '' : ` ± ${error.toFixed(3)}`}`]);
      } else {
        lines.push(...valueLines(value, `${label} `));
      }
    }
  }
  return lines;
}

function showValues(data) {
  const lines = valueLines(data);
  $('calibration-values').replaceChildren(...(lines.length
    ? lines.map(([label, text]) => element('li', {}, [element('span', { textContent: label }), element('span', { textContent: text })]))
    : [element('li', { className: 'empty', textContent: 'Not calibrated' })]));
}

let calibrationShown = '';

async function loadCalibration() {
  try {
    const data = await calibrationCall('getCalibration');
    const key = JSON.stringify(data);
    if (key === calibrationShown) return;
    calibrationShown = key;
    const enabled = data && typeof data.enabled === 'boolean' ? data.enabled : null;
    $('calibration-enabled').disabled = enabled === null;
    if (enabled !== null && !writesOut.get('calibration-enabled')) $('calibration-enabled').checked = enabled;
    showValues(data);
  } catch (e) {
    calibrationShown = '';
    $('calibration-enabled').disabled = true;
    $('calibration-values').replaceChildren(element('li', { className: 'empty', textContent: `Calibration unavailable: ${e.message}` }));
  }
}

$('calibrate').addEventListener('click', async () => {
  $('calibration-status').textContent = 'Fitting …';
  try {
    const fit = await calibrationCall('calibrate');
    const rms = fit && typeof fit.rms === 'number' ? ` · RMS ${fit.rms.toFixed(3)}°` : '';
    $('calibration-status').textContent = `Calibrated${rms}.`;
    calibrationShown = '';
    loadCalibration();
    loadSightings();
    loadView();
  } catch (e) {
    $('calibration-status').textContent = `Not calibrated: ${e.message}`;
  }
});

$('calibration-enabled').addEventListener('change', () => writeControl('calibration-enabled',
  () => calibrationCall('setCalibration', { enabled: $('calibration-enabled').checked })
    .then(() => { $('calibration-status').textContent = ''; loadView(); })
    .catch((e) => {
      $('calibration-status').textContent = `Not switched: ${e.message}`;
      throw e;
    }),
  () => { calibrationShown = ''; loadCalibration(); }));

showTargetFields();
loadSightingLandmarks();
loadSightings();
loadCalibration();
setInterval(() => { loadSightingLandmarks(); loadSightings(); loadCalibration(); }, CALIBRATION_INTERVAL_MS);
