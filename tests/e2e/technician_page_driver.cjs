'use strict';
// Drives the technician's page in headless Chromium as a person would and writes what the page showed
// to a JSON file; the calling test judges it. Usage:
//   node technician_page_driver.cjs <task.json> <result.json>
// task: { url, peersDir, profileDir, screenshot, settings: {key: text}, secretKey, secret }

const fs = require('fs');
const { task, resultFile, chromium, STEP_TIMEOUT_MS, BROWSER_ARGS } = require('./browser_task.cjs');

async function tileState(page, id) {
  return page.getAttribute(`#${id}`, 'data-state');
}

async function waitForTile(page, id, state) {
  await page.waitForFunction(([tile, wanted]) => document.getElementById(tile).dataset.state === wanted,
    [id, state], { timeout: STEP_TIMEOUT_MS });
}

// Waits until a message element carries a verdict and returns it.
async function verdict(page, id) {
  await page.waitForFunction((target) => ['ok', 'error'].includes(document.getElementById(target).dataset.kind),
    id, { timeout: STEP_TIMEOUT_MS });
  return { kind: await page.getAttribute(`#${id}`, 'data-kind'), text: await page.textContent(`#${id}`) };
}

async function main() {
  const result = { pageErrors: [] };
  const context = await chromium.launchPersistentContext(task.profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
    viewport: { width: 1280, height: 900 },
  });
  try {
    const page = await context.newPage();
    page.on('pageerror', (error) => result.pageErrors.push(String(error)));
    page.on('console', (message) => {
      if (message.type() === 'error') result.pageErrors.push(message.text());
    });

    await page.goto(task.url);
    await page.waitForSelector('#settings-fields input', { timeout: STEP_TIMEOUT_MS });
    await page.waitForFunction(() => document.getElementById('tile-camera').dataset.state !== 'unknown', null,
      { timeout: STEP_TIMEOUT_MS });
    result.cameraBefore = await tileState(page, 'tile-camera');
    result.cameraDetailBefore = await page.textContent('#tile-camera .detail');
    result.bannerBefore = await page.isVisible('#camera-banner');

    // The new service address first without its secret: the page asks for it before anything is saved.
    for (const [key, value] of Object.entries(task.settings)) {
      if (key !== task.secretKey) await page.fill(`#setting-${key}`, String(value));
    }
    await page.click('#save-settings');
    result.saveWithoutSecret = await verdict(page, 'settings-result');
    result.secretFieldNeeded = await page.getAttribute(`#setting-${task.secretKey}`, 'aria-required');
    result.focusedField = await page.evaluate(() => document.activeElement.id);
    await page.fill(`#setting-${task.secretKey}`, String(task.settings[task.secretKey]));
    result.secretFieldNeededOnceTyped = await page.getAttribute(`#setting-${task.secretKey}`, 'aria-required');
    await page.evaluate(() => { delete document.getElementById('settings-result').dataset.kind; });
    await page.click('#save-settings');
    result.save = await verdict(page, 'settings-result');
    result.secretFieldAfterSave = await page.inputValue(`#setting-${task.secretKey}`);

    await waitForTile(page, 'tile-camera', 'ok');
    result.cameraAfter = await tileState(page, 'tile-camera');
    result.bannerAfter = await page.isVisible('#camera-banner');
    result.versionShown = await page.textContent('#agent-version');
    await waitForTile(page, 'tile-monitoring', 'ok');
    result.monitoringAfter = await tileState(page, 'tile-monitoring');

    await page.click('#check-connect');
    result.checkConnection = await verdict(page, 'check-result');

    await page.click('#test-recognition');
    result.recognition = await verdict(page, 'recognition-result');
    result.candidates = await page.$$eval('#candidates li', (items) => items.map((item) => item.dataset.id));
    result.sid = (await page.textContent('#recognition-sid')).replace('Recognition ', '');
    result.picture = await page.$eval('#camera-picture', (image) =>
      ({ complete: image.complete, naturalWidth: image.naturalWidth, naturalHeight: image.naturalHeight }));

    // The point-of-sale software confirms the recognition; the page shows it in its chart once reloaded.
    const feedback = await context.request.post(new URL('/api/result_feedback', task.url).href, {
      data: { sid: result.sid, id: result.candidates[0], method_of_selection: 'recognition' },
    });
    result.feedback = await feedback.text();
    await page.reload();
    await page.waitForSelector('#chart g.day', { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('#settings-fields input', { timeout: STEP_TIMEOUT_MS });
    result.todayCount = await page.$eval('#chart g.day:last-of-type', (day) => Number(day.dataset.count));
    result.secretFieldAfterReload = await page.inputValue(`#setting-${task.secretKey}`);
    result.pageShowsSecret = (await page.content()).includes(task.secret);
    result.settingsAfterReload = {};
    for (const key of Object.keys(task.settings)) {
      result.settingsAfterReload[key] = await page.inputValue(`#setting-${key}`);
    }
    // Once more for the screenshot, so it shows the picture and candidates beside the chart.
    await page.click('#test-recognition');
    result.secondRecognition = await verdict(page, 'recognition-result');
    await waitForTile(page, 'tile-camera', 'ok');
    await page.screenshot({ path: task.screenshot, fullPage: true });
  } finally {
    fs.writeFileSync(resultFile, JSON.stringify(result));
    await context.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
