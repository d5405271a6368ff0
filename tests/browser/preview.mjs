// Drives the preview page in headless Chromium: the stream pictures load, a pan control moves
// the compass strip, and the tag list shows a preset stored from the page.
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

  // A preset stored from the page shows up as a tag.
  await page.fill('#store-form input[name=name]', 'Gate');
  await page.click('#store-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#tags').textContent.includes('Gate'));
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
  // SCREENSHOT=file.png keeps a picture of the page (the README's comes from here).
  if (process.env.SCREENSHOT) await page.screenshot({ path: process.env.SCREENSHOT });
} finally {
  await browser.close();
}
