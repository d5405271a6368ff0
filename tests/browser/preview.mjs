// Drives the preview page in headless Chromium: the stream pictures load, a pan control moves
// the compass strip, the tag list shows a preset stored from the page, and with north set from
// a known bearing a click on a picture shows the bearing of that point, on a plain and on a
// mirrored stream; a landmark is added, hidden and removed from the page; the view cone on the
// map follows the head, and north can be checked against and set on the sun; the compass
// controls follow the service's event stream, and the page shows when that stream is lost and
// follows it again once the service is back; a sighting taken by a click is listed with its
// residual, a fit on it states the bearing's accuracy, and a refused fit shows its error.
// PREVIEW_URL names the page; exits non-zero with a message on the first failed check.
import { chromium } from 'playwright-core';

const url = process.env.PREVIEW_URL;
const timeout = 30000;

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// The bottom strip of a stream picture, where the compass sits.
async function stripShot(page) {
  const img = page.locator('#streams img').first();
  const box = await img.boundingBox();
  check(box && box.height > 20, 'the first stream picture has no size');
  const strip = Math.ceil(box.height * 0.09);
  return page.screenshot({
    clip: { x: box.x, y: box.y + box.height - strip, width: box.width, height: strip },
  });
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  page.setDefaultTimeout(timeout);
  await page.goto(url);

  // Every stream's picture arrives.
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#streams img')];
    return imgs.length >= 3 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  console.log('pictures: loaded');

  // The compass controls follow the service's event stream.
  await page.waitForFunction(() => document.querySelector('#stream-status').textContent === 'live');
  console.log('events: the page follows the event stream');

  // A preset stored from the page (a name the head does not start with) shows up as a tag.
  await page.fill('#store-form input[name=name]', 'Pier');
  await page.click('#store-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#tags').textContent.includes('Pier'));
  console.log('tags: the stored preset is listed');

  // Let a few frames pass so the picture shows the settled head, then pan.
  await page.waitForTimeout(1000);
  const before = await stripShot(page);
  const panBefore = await page.textContent('#pan');
  await page.click('button[data-move="pan:+10"]');
  await page.waitForFunction((p) => document.querySelector('#pan').textContent !== p, panBefore);
  // The head takes a fraction of a second to get there; the page refreshes a few times a second.
  await page.waitForTimeout(1500);
  const after = await stripShot(page);
  check(!before.equals(after), 'the compass strip did not change after panning');
  console.log(`pan: ${panBefore} -> ${await page.textContent('#pan')}, the strip moved`);
  // North from a known bearing once the head stands still: the scene's own bearing of the
  // view is its pan, so the strip's letters then match the scene's. The live view shows it.
  await page.waitForFunction(() => document.querySelector('#view-moving').textContent === ''
    && document.querySelector('#view-fov').textContent !== '–');
  const known = ((Number(await page.textContent('#view-pan')) % 360) + 360) % 360;
  check(known !== 0, 'the head should have left pan 0 by now');
  await page.fill('#north-form input[name=bearing]', String(known));
  await page.click('#north-form button[type=submit]');
  await page.waitForFunction((text) => document.querySelector('#view-bearing').textContent === text,
    `${known.toFixed(1)}°`);
  const fov = Number(await page.textContent('#view-fov'));
  console.log(`north: the view looks at ${await page.textContent('#view-bearing')}, fov ${fov}`);

  // Three quarters across the picture is x = 0.5; the mirrored stream 4 shows that point on
  // the other side of the centre.
  const offset = (Math.atan(0.5 * Math.tan((fov * Math.PI) / 360)) * 180) / Math.PI;
  for (const [stream, expected] of [[1, known + offset], [4, known - offset]]) {
    const img = page.locator(`figure[data-stream="${stream}"] img`);
    const box = await img.boundingBox();
    check(box, `stream ${stream} has no picture`);
    await page.evaluate(() => { document.querySelector('#click-bearing').dataset.bearing = ''; });
    await img.click({ position: { x: box.width * 0.75, y: box.height * 0.5 } });
    await page.waitForFunction(() => document.querySelector('#click-bearing').dataset.bearing !== '');
    const shown = await page.textContent('#click-bearing');
    const bearing = Number(await page.getAttribute('#click-bearing', 'data-bearing'));
    const off = ((((bearing - expected) % 360) + 540) % 360) - 180; // across the 0/360 seam
    check(Math.abs(off) < 0.5 && shown.includes(`${bearing.toFixed(1)}°`),
      `stream ${stream}: clicked point shows "${shown}", expected bearing ${expected.toFixed(1)}`);
    console.log(`click on stream ${stream}: ${shown}`);
  }

  // The options in the compass box reach the picture.
  const plain = await stripShot(page);
  await page.check('#opt-intercardinals');
  // The read-out's write is held back while a picture of the state from before it arrives: the
  // switch keeps what the operator chose.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api', async (route) => {
    if ((route.request().postData() || '').includes('"readout"')) await held;
    await route.continue();
  });
  await page.check('#opt-readout');
  await page.evaluate(async () => {
    const state = { enabled: true, options: { ...(await api('getOptions')), readout: false }, tags: await api('listTags') };
    events.dispatchEvent(new MessageEvent('state', { data: JSON.stringify(state) }));
  });
  check(await page.isChecked('#opt-readout'), 'an event from before the write set the switch back');
  const answered = page.waitForResponse((response) => response.url().endsWith('/api')
    && (response.request().postData() || '').includes('"readout"'));
  release();
  await answered;
  await page.unroute('**/api');
  let changed = false;
  for (let i = 0; i < 20 && !changed; i++) {
    await page.waitForTimeout(250);
    changed = !plain.equals(await stripShot(page));
  }
  check(changed, 'the strip did not change with the read-out and intercardinals switched on');
  console.log('options: read-out and intercardinals switched on, the strip changed');

  // A landmark added from the page is listed, hidden and removed again; the two switches reach
  // the service.
  await page.fill('#landmark-form input[name=text]', 'Fire tower');
  await page.fill('#landmark-form input[name=bearing]', '42');
  await page.click('#landmark-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#landmarks').textContent.includes('Fire tower'));
  check((await page.textContent('#landmarks')).includes('42.0°'), 'the landmark shows no bearing');
  check(await page.isDisabled('#landmark-form option[value=position]'),
    'adding by position is offered without a location');
  await page.uncheck('#landmarks input[type=checkbox]');
  await page.check('#opt-offscreen');
  await page.check('#opt-sun');
  // The page's writes are answered before the service is asked what it holds.
  await page.waitForFunction(() => !anyWriteOut());
  const options = await page.evaluate(() => api('getOptions'));
  const marks = await page.evaluate(() => api('listLandmarks'));
  check(options.offscreen && options.sun, 'the offscreen and sun switches did not reach the service');
  check(marks.length === 1 && marks[0].display === false, 'hiding the landmark did not reach the service');
  await page.click('#landmarks button');
  await page.waitForFunction(() => document.querySelector('#landmarks').textContent.includes('No landmarks'));
  console.log('landmarks: added, hidden and removed from the page; offscreen and sun switched on');

  // The map: with a location the view cone is drawn, live as the head pans.
  await page.fill('#location-form input[name=lat]', '47.5');
  await page.fill('#location-form input[name=lon]', '8.5');
  await page.click('#location-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#cone-text').textContent.startsWith('bearing'));
  const cone = await page.textContent('#cone-text');
  await page.click('button[data-move="pan:+10"]');
  await page.waitForFunction((c) => document.querySelector('#cone-text').textContent !== c, cone);
  console.log(`map: ${cone} -> ${await page.textContent('#cone-text')}`);

  // Check north names the sun's place; north set on the sun by a click either works or, at
  // night, is refused because the sun is below the horizon.
  await page.click('#check-north');
  await page.waitForFunction(() => document.querySelector('#check-status').textContent.startsWith('Sun at'));
  console.log(`check north: ${await page.textContent('#check-status')}`);
  await page.click('#check-north');
  await page.click('#sun-north');
  await page.locator('figure[data-stream="1"] img').click({ position: { x: 20, y: 20 } });
  await page.waitForFunction(() => /^North set on the sun|below the horizon/.test(
    document.querySelector('#sun-status').textContent));
  console.log(`north on the sun: ${await page.textContent('#sun-status')}`);

  // Calibration: a fit without sightings is refused and the panel says why; a sighting of the
  // picture's centre at the bearing and elevation the view has there is listed with a residual
  // of next to nothing; a fit on it gives the bearing an accuracy; the sighting is removed again
  // (after the picture below, so that shows it).
  await page.click('#calibrate');
  await page.waitForFunction(() => /\(2104\)$/.test(document.querySelector('#calibration-status').textContent));
  console.log(`calibration: ${await page.textContent('#calibration-status')}`);
  await page.waitForFunction(() => !currentView.moving);
  const centre = Number((await page.evaluate(() => currentView.bearing)).toFixed(2));
  await page.selectOption('#sighting-form select[name=kind]', 'bearing');
  await page.fill('#sighting-form input[name=bearing]', String(centre));
  await page.fill('#sighting-form input[name=elevation]', '0');
  await page.click('#sighting-arm');
  const picture = page.locator('figure[data-stream="1"] img');
  const size = await picture.boundingBox();
  await picture.click({ position: { x: size.width / 2, y: size.height / 2 } });
  await page.waitForFunction((b) => document.querySelector('#sightings').textContent.includes(`bearing ${b}°`), centre);
  const residuals = await page.$$eval('#sightings tr td.number', (cells) => cells.slice(0, 2).map((c) => c.textContent));
  // A click lands within a pixel or so of the centre: a tenth of a degree at this zoom.
  check(residuals.every((r) => /^[+-]\d+\.\d{3}°$/.test(r) && Math.abs(parseFloat(r)) < 0.25),
    `the sighting's residuals read ${residuals}`);
  console.log(`calibration: sighting of bearing ${centre} listed, residuals ${residuals.join(' ')}`);
  await page.click('#calibrate');
  await page.waitForFunction(() => /^Calibrated on 1 sighting/.test(document.querySelector('#calibration-status').textContent));
  await page.waitForFunction(() => document.querySelector('#view-bearing').textContent.includes('±'));
  check((await page.textContent('#calibration-values')).includes('north at pan'), 'the fit shows no north');
  console.log(`calibration: ${await page.textContent('#calibration-status')} the view reads ${await page.textContent('#view-bearing')}`);

  // SCREENSHOT=file.png keeps a picture of the whole page with every panel in use.
  if (process.env.SCREENSHOT) await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });

  await page.click('#sightings button');
  await page.waitForFunction(() => document.querySelector('#sightings').textContent === 'No sightings');
  console.log('calibration: the sighting removed');

  // The service goes away and comes back (the test restarts it on this line): the page says
  // the stream is lost, then follows it again.
  console.log('events: waiting for the service to go away');
  await page.waitForFunction(() => document.querySelector('#stream-status').textContent.includes('lost'));
  console.log('events: the page shows the stream lost');
  await page.waitForFunction(() => document.querySelector('#stream-status').textContent === 'live');
  console.log('events: the page follows the stream again');

} finally {
  await browser.close();
}
