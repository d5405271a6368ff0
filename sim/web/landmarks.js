// The preview page's landmark list and the two switches that go with landmarks. Uses the
// page's api(), element() and $() from app.js, loaded before this file.
'use strict';

const LANDMARK_INTERVAL_MS = 2000;

function distanceText(metres) {
  if (metres === null) return '';
  if (Math.round(metres) < 1000) return ` · ${Math.round(metres)} m`;
  return ` · ${(metres / 1000).toFixed(metres < 9950 ? 1 : 0)} km`;
}

function landmarkItem(mark) {
  const box = element('input', { type: 'checkbox', checked: mark.display, title: 'shown' });
  box.addEventListener('change', () => writeControl(`landmark ${mark.id}`,
    () => api('setLandmarkState', { landmarkList: [{ id: mark.id, display: box.checked }] }),
    loadLandmarks));
  const where = mark.bearing === null ? 'no bearing without the location' : `${mark.bearing.toFixed(1)}°`;
  return element('li', {}, [
    box,
    element('span', { textContent: mark.text, title: mark.id }),
    element('span', { className: 'muted', textContent: ` ${where}${distanceText(mark.distance)}` }),
    element('button', {
      textContent: 'Remove',
      onclick: () => api('removeLandmark', { id: mark.id }).then(loadLandmarks).catch(() => {}),
    }),
  ]);
}

// The list is built anew only when it changed, so a poll never swaps a box away under the
// pointer.
let landmarksShown = '';

function showLandmarkItems(key, items) {
  if (key === landmarksShown) return;
  landmarksShown = key;
  $('landmarks').replaceChildren(...items);
}

async function loadLandmarks() {
  try {
    const marks = await freshRead('listLandmarks');
    if (!marks) return;
    showLandmarkItems(JSON.stringify(marks), marks.length ? marks.map(landmarkItem)
      : [element('li', { className: 'empty', textContent: 'No landmarks' })]);
  } catch (e) {
    showLandmarkItems('', [element('li', { className: 'empty', textContent: 'Service unreachable' })]);
  }
}

// Adding by position needs the camera's location: the choice is offered only while it is set.
async function loadLandmarkChoices() {
  try {
    loadOptions();
    const location = await api('getLocation');
    const located = location.lat !== null;
    const select = document.querySelector('#landmark-form select[name=by]');
    select.querySelector('option[value=position]').disabled = !located;
    if (!located && select.value === 'position') {
      select.value = 'bearing';
      showLandmarkFields();
    }
  } catch (e) { /* reported in api-status */ }
}

function showLandmarkFields() {
  const form = $('landmark-form');
  const byPosition = form.elements.by.value === 'position';
  form.elements.bearing.hidden = byPosition;
  form.elements.lat.hidden = !byPosition;
  form.elements.lon.hidden = !byPosition;
  form.elements.bearing.required = !byPosition;
  form.elements.lat.required = byPosition;
  form.elements.lon.required = byPosition;
}

$('landmark-form').elements.by.addEventListener('change', showLandmarkFields);

$('landmark-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = event.target.elements;
  const params = { text: form.text.value };
  if (form.by.value === 'position') {
    params.lat = Number(form.lat.value);
    params.lon = Number(form.lon.value);
  } else {
    params.bearing = Number(form.bearing.value);
  }
  try {
    await api('addLandmark', params);
    form.text.value = '';
    loadLandmarks();
  } catch (e) { /* reported in api-status */ }
});

for (const [id, name] of [['opt-offscreen', 'offscreen'], ['opt-sun', 'sun']]) {
  $(id).addEventListener('change', () => writeControl(id,
    () => api('setOptions', { [name]: $(id).checked }), loadOptions));
}

showLandmarkFields();
loadLandmarks();
loadLandmarkChoices();
// Positions move with the location, which another page or client may set.
setInterval(() => { loadLandmarks(); loadLandmarkChoices(); }, LANDMARK_INTERVAL_MS);
