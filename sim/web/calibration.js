// The preview page's calibration panel: sightings of known targets taken by a click in a
// picture, their residuals, the fit and its values. Uses app.js's $(), element(), degrees(),
// loadView() and currentView, and geo.js's quietApi(), pointOf() and armSun(), loaded before
// this file. Every error the service answers shows in the panel's own status lines.
'use strict';

const CALIBRATION_INTERVAL_MS = 2000;

// The answer's data, or an Error with the service's message and code. The simulator's forward
// answers a plain text when the service cannot be reached.
async function calibrationCall(method, params) {
  let json;
  try {
    json = await quietApi(method, params);
  } catch (e) {
    throw new Error('service unreachable');
  }
  if (json.error) {
    throw new Error(typeof json.error === 'string' ? json.error
      : `${json.error.message} (${json.error.code})`);
  }
  return json.data;
}

// Degrees with `digits` decimals, "–" for null; `signed` puts a plus before a positive value
// (a residual reads as a miss to one side or the other).
function angle(value, digits, signed = false) {
  if (value === null) return '–';
  const text = `${value.toFixed(digits)}°`.replace(/^-(0\.?0*°)$/, '$1'); // no "-0.00°"
  return signed && !text.startsWith('-') ? `+${text}` : text;
}

// A value with its standard error: "12.345° ± 0.012°".
const withError = (value, error, digits) =>
  (error === null ? angle(value, digits) : `${angle(value, digits)} ± ${angle(error, digits)}`);

// ---- the target and the click --------------------------------------------------------------

const landmarkNames = new Map(); // landmark id -> its text, for the sightings' list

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

// The target as addSighting takes it and listSightings gives it back.
function targetText(target) {
  if (target.landmark !== undefined) return landmarkNames.get(target.landmark) || target.landmark;
  if (target.sun) return 'the sun';
  // As the operator typed it.
  const up = target.elevation === undefined ? '' : `, ${target.elevation}° up`;
  return `bearing ${target.bearing}°${up}`;
}

let sightingTarget = null; // the target the next click in a picture is a sighting of

function armSighting(target) {
  sightingTarget = target;
  $('sighting-arm').setAttribute('aria-pressed', String(target !== null));
  $('sighting-arm').textContent = target ? 'Cancel' : 'Click it in a picture';
  $('sighting-status').textContent = target ? `Click ${targetText(target)} in a picture.` : '';
}

$('sighting-form').elements.kind.addEventListener('change', showTargetFields);
// A click armed for one target must not be taken as a sighting of another chosen since.
$('sighting-form').addEventListener('input', () => armSighting(null));

$('sighting-form').addEventListener('submit', (event) => {
  event.preventDefault();
  if (sightingTarget) {
    armSighting(null);
    return;
  }
  const target = targetOfForm();
  if (!target) {
    $('sighting-status').textContent = 'No landmark with a bearing to sight: add one first.';
    return;
  }
  // One click, one purpose: the sun's north setting waits.
  armSun(false);
  armSighting(target);
});

// The same the other way round: arming the sun's north setting drops a sighting armed.
$('sun-north').addEventListener('click', () => { if (sunArmed) armSighting(null); });

// Ahead of app.js's own click handler on the pictures, which then does not run.
$('streams').addEventListener('click', async (event) => {
  if (!sightingTarget || event.target.tagName !== 'IMG') return;
  const figure = event.target.closest('figure');
  const view = figure && streamViews.get(Number(figure.dataset.stream));
  if (!view) return;
  event.stopPropagation();
  // The service records the head as it reports itself at that moment: a head on its way
  // would tie the target to a place the picture was not showing.
  if (currentView && currentView.moving) {
    $('sighting-status').textContent = 'The head is moving: click again once it stands still.';
    return;
  }
  const target = sightingTarget;
  armSighting(null);
  const point = pointOf(view, event);
  try {
    const answer = await calibrationCall('addSighting', { x: point.x, y: point.y, target });
    $('sighting-status').textContent =
      `Added ${answer.id}: ${targetText(target)} at x ${point.x.toFixed(3)}, y ${point.y.toFixed(3)}.`;
    loadSightings();
  } catch (e) {
    $('sighting-status').textContent = `No sighting: ${e.message}`;
  }
}, true);

// ---- sightings ---------------------------------------------------------------------------

function sightingRow(sighting) {
  const direction = sighting.elevation === null ? angle(sighting.bearing, 2)
    : `${angle(sighting.bearing, 2)}, ${angle(sighting.elevation, 2)} up`;
  const cell = (textContent, className = '') => element('td', { textContent, className });
  return element('tr', {}, [
    element('td', { title: `${sighting.id} at x ${sighting.x.toFixed(3)}, y ${sighting.y.toFixed(3)} · ${sighting.time}` },
      [element('b', { textContent: targetText(sighting.target) })]),
    cell(direction),
    cell(`${angle(sighting.pan, 1)} · ${angle(sighting.tilt, 1)} · ${angle(sighting.fov, 1)}`),
    cell(angle(sighting.residual.bearing, 3, true), 'number'),
    cell(angle(sighting.residual.elevation, 3, true), 'number'),
    element('td', { className: 'number' }, [element('button', {
      className: 'small',
      textContent: 'Remove',
      onclick: () => calibrationCall('removeSighting', { id: sighting.id })
        .then(() => {
          $('sighting-status').textContent = `Removed ${sighting.id}.`;
          loadSightings();
        })
        .catch((e) => {
          $('sighting-status').textContent = `Not removed: ${e.message}`;
          loadSightings(); // another page may have removed it already
        }),
    })]),
  ]);
}

// A row across the table with a note instead of sightings.
const sightingNote = (textContent) =>
  element('tr', {}, [element('td', { className: 'empty', colSpan: 6, textContent })]);

let sightingsShown = '';

function showSightingItems(key, items) {
  if (key === sightingsShown) return;
  sightingsShown = key;
  $('sightings').replaceChildren(...items);
}

async function loadSightings() {
  try {
    const list = await calibrationCall('listSightings');
    showSightingItems(JSON.stringify([list, [...landmarkNames]]), list.length
      ? list.map(sightingRow) : [sightingNote('No sightings')]);
  } catch (e) {
    showSightingItems(`error ${e.message}`, [sightingNote(`Sightings unavailable: ${e.message}`)]);
  }
}

// The landmarks a sighting can name: those with a bearing (one given by position has none
// without the location). The choice made stays while the list is the same.
async function loadSightingLandmarks() {
  let marks;
  try {
    marks = await calibrationCall('listLandmarks');
  } catch (e) {
    return; // the sightings' list says the service is unreachable
  }
  landmarkNames.clear();
  for (const m of marks) landmarkNames.set(m.id, m.text);
  const select = $('sighting-form').elements.landmark;
  const key = JSON.stringify(marks.map((m) => [m.id, m.text, m.bearing === null]));
  if (select.dataset.key === key) return;
  select.dataset.key = key;
  const chosen = select.value;
  select.replaceChildren(...marks.map((m) => element('option', {
    value: m.id,
    textContent: m.bearing === null ? `${m.text} (no bearing)` : m.text,
    disabled: m.bearing === null,
  })));
  const usable = marks.filter((m) => m.bearing !== null);
  select.value = usable.some((m) => m.id === chosen) ? chosen : (usable.length ? usable[0].id : '');
}

// ---- the fit --------------------------------------------------------------------------------

// [label, text, title] lines of getCalibration's (or calibrate's) answer.
function calibrationLines(c) {
  if (!c.calibrated) return [['state', 'not calibrated']];
  const lines = [['state', c.enabled ? 'in use' : "off: the head's own values"]];
  lines.push(['north at pan', c.north === null ? 'not fitted' : withError(c.north, c.northAccuracy, 3)]);
  if (c.fov.length === 0) lines.push(['field of view', "not fitted: the head's own"]);
  for (const zoom of c.fov) {
    lines.push([`fov at ${angle(zoom.reported, 1)}`, withError(zoom.actual, zoom.accuracy, 3),
      `the true field of view where the head reports ${angle(zoom.reported, 1)}`]);
  }
  if (c.lean === null) {
    lines.push(['lean', 'not fitted']);
  } else {
    lines.push(['lean', withError(c.lean, c.leanAccuracy, 3)]);
    // A mount found level leans toward no pan in particular.
    if (c.leanToward !== null) lines.push(['toward pan', withError(c.leanToward, c.leanTowardAccuracy, 1)]);
  }
  lines.push(['tilt zero', c.tiltOffset === null ? 'not fitted' : withError(c.tiltOffset, c.tiltOffsetAccuracy, 3)]);
  lines.push(['RMS', `${angle(c.rms, 3)} over ${c.sightings} sighting${c.sightings === 1 ? '' : 's'}`]);
  lines.push(['fitted at', c.time.replace('T', ' ').replace(/\.\d+Z$/, ' UTC')]);
  return lines;
}

function showCalibration(c) {
  // Nothing to switch to before there is a fit.
  $('calibration-enabled').disabled = !c.calibrated;
  if (!writesOut.get('calibration-enabled')) $('calibration-enabled').checked = c.calibrated && c.enabled;
  $('calibration-values').replaceChildren(...calibrationLines(c).map(([label, text, title = '']) =>
    element('li', { title }, [element('span', { textContent: label }), element('span', { textContent: text })])));
}

let calibrationShown = '';

async function loadCalibration() {
  try {
    const data = await calibrationCall('getCalibration');
    const key = JSON.stringify(data);
    if (key === calibrationShown) return;
    calibrationShown = key;
    showCalibration(data);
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
    $('calibration-status').textContent =
      `Calibrated on ${fit.sightings} sighting${fit.sightings === 1 ? '' : 's'}: RMS ${angle(fit.rms, 3)}.`;
    delete fit.residuals; // they show in the sightings' list
    calibrationShown = JSON.stringify(fit);
    showCalibration(fit);
    loadSightings();
    loadView();
  } catch (e) {
    $('calibration-status').textContent = `Not calibrated: ${e.message}`;
  }
});

$('calibration-enabled').addEventListener('change', () => writeControl('calibration-enabled',
  () => calibrationCall('setCalibration', { enabled: $('calibration-enabled').checked })
    .then(() => {
      $('calibration-status').textContent = $('calibration-enabled').checked
        ? 'Bearings use the fit.' : "Bearings use the head's own values.";
      calibrationShown = '';
      loadCalibration();
      loadSightings();
      loadView();
    })
    .catch((e) => {
      $('calibration-status').textContent = `Not switched: ${e.message}`;
      throw e;
    }),
  () => { calibrationShown = ''; loadCalibration(); }));

showTargetFields();
loadSightingLandmarks().then(loadSightings);
loadCalibration();
setInterval(() => { loadSightingLandmarks(); loadSightings(); loadCalibration(); }, CALIBRATION_INTERVAL_MS);
