'use strict';
// Drives the technician's page through a station's set-up in headless Chromium and writes what the page
// showed to a JSON file; the calling test judges it against the agent and the simulator. Usage:
//   node technician_setup_driver.cjs <task.json> <result.json>
// task: { url (the station's root), peersDir, profileDir, shotsDir, firmwareFile, downloadFile, retryId }

const fs = require('fs');
const path = require('path');
const { task, resultFile, chromium, STEP_TIMEOUT_MS, BROWSER_ARGS } = require('./browser_task.cjs');

async function verdict(page, id) {
  await page.waitForFunction((target) => ['ok', 'error'].includes(document.getElementById(target).dataset.kind),
    id, { timeout: STEP_TIMEOUT_MS });
  const shown = { kind: await page.getAttribute(`#${id}`, 'data-kind'), text: await page.textContent(`#${id}`) };
  await page.evaluate((target) => { delete document.getElementById(target).dataset.kind; }, id);
  return shown;
}

// Every value the bar takes from now on, as the page sets it.
async function watchBar(page, id) {
  await page.evaluate((bar) => {
    const node = document.getElementById(bar);
    window.barValues = window.barValues || {};
    window.barValues[bar] = [];
    new MutationObserver(() => window.barValues[bar].push(node.value))
      .observe(node, { attributes: true, attributeFilter: ['value'] });
  }, id);
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(task.shotsDir, `${name}.png`), fullPage: true });
}

async function shootSections(page, width) {
  for (const id of ['status-panel', 'checks', 'camera-setup', 'operations', 'rejected', 'settings', 'log', 'statistics']) {
    await page.locator(`#${id}`).screenshot({ path: path.join(task.shotsDir, `${id}_${width}.png`) });
  }
}

async function main() {
  const result = { pageErrors: [] };
  const context = await chromium.launchPersistentContext(task.profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
  });
  try {
    const page = await context.newPage();
    page.on('pageerror', (error) => result.pageErrors.push(String(error)));

    // The station's address alone lands on the page.
    await page.goto(task.url);
    result.landedAt = page.url();
    await page.waitForSelector('#settings-fields input', { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('#calib-area:not([hidden])', { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('#item-list li', { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector(`#rejected-rows tr[data-id="${task.retryId}"]`, { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('#log-lines li', { timeout: STEP_TIMEOUT_MS });
    await page.waitForSelector('#device-info dl', { timeout: STEP_TIMEOUT_MS });
    await shoot(page, 'page_1280');
    await shootSections(page, 1280);

    // The recognition area: dragged, then its corner pulled, then saved.
    const readArea = () => page.evaluate(() => Object.fromEntries(['left', 'top', 'width', 'height']
      .map((key) => [key, Number(document.getElementById(`calib-${key}`).value)])));
    result.areaBefore = await readArea();
    await page.locator('#calib-area').scrollIntoViewIfNeeded();
    const box = await page.locator('#calib-area').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 - 30, box.y + box.height / 2 - 20, { steps: 5 });
    await page.mouse.up();
    result.areaMoved = await readArea();
    const handle = await page.locator('#calib-handle').boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2 - 25, handle.y + handle.height / 2 - 15, { steps: 5 });
    await page.mouse.up();
    result.areaResized = await readArea();
    await page.click('#save-calib');
    result.calibSaved = await verdict(page, 'calib-result');
    result.areaShown = await readArea();

    await page.click('#check-camera');
    result.checkCamera = await verdict(page, 'check-camera-result');
    await page.click('#set-clock');
    result.clock = await verdict(page, 'clock-result');
    await page.click('#learn-mode');
    result.learnMode = await verdict(page, 'learn-mode-result');
    result.learnModeChecked = await page.isChecked('#learn-mode');

    // A value the agent cannot use: refused beside its field, nothing saved.
    await page.fill('#setting-device_port', '80a');
    await page.click('#save-settings');
    result.badSetting = await verdict(page, 'settings-result');
    result.badSettingNote = await page.textContent('#refusal-device_port');
    result.badSettingNoteShown = await page.isVisible('#refusal-device_port');
    result.badSettingMarked = await page.getAttribute('#setting-device_port', 'class');
    await page.click('#reload-settings');

    // One refused recognition sent again from its row.
    await page.click(`#rejected-rows tr[data-id="${task.retryId}"] button`);
    await page.waitForSelector(`#rejected-rows tr[data-id="${task.retryId}"]`, { state: 'detached', timeout: STEP_TIMEOUT_MS });
    result.retried = await verdict(page, 'rejected-result');
    result.rejectedLeft = await page.$$eval('#rejected-rows tr', (rows) => rows.map((row) => Number(row.dataset.id)));

    // Export, downloaded through the agent, then the same file imported again.
    await watchBar(page, 'export-progress');
    const download = page.waitForEvent('download', { timeout: STEP_TIMEOUT_MS });
    await page.click('#export-start');
    result.exported = await verdict(page, 'export-state');
    const file = await download;
    await file.saveAs(task.downloadFile);
    result.downloadName = file.suggestedFilename();
    result.exportBar = await page.evaluate(() => window.barValues['export-progress']);

    await watchBar(page, 'import-progress');
    await page.setInputFiles('#import-file', task.downloadFile);
    await page.click('#import-start');
    result.imported = await verdict(page, 'import-state');
    result.importBar = await page.evaluate(() => window.barValues['import-progress']);

    await watchBar(page, 'upgrade-progress');
    await page.setInputFiles('#upgrade-file', task.firmwareFile);
    await page.click('#upgrade-start');
    result.upgraded = await verdict(page, 'upgrade-state');
    result.upgradeBar = await page.evaluate(() => window.barValues['upgrade-progress']);

    // The log, warnings and above: the refusal of the port is there.
    await page.selectOption('#log-level', 'warning');
    await page.waitForFunction(() => document.getElementById('log-result').textContent.includes('lines of')
      && [...document.querySelectorAll('#log-lines li')].every((line) => line.dataset.level !== 'info'),
    null, { timeout: STEP_TIMEOUT_MS });
    result.logLevels = await page.$$eval('#log-lines li', (lines) => [...new Set(lines.map((line) => line.dataset.level))]);
    result.logTexts = await page.$$eval('#log-lines .log-text', (lines) => lines.map((line) => line.textContent));
    await shoot(page, 'page_1280_after');

    // A phone-sized window: nothing wider than the screen.
    await page.setViewportSize({ width: 360, height: 780 });
    await page.waitForTimeout(300);
    result.narrowScrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    result.narrowOverflowing = await page.evaluate(() => [...document.querySelectorAll('body *')]
      .filter((node) => node.getBoundingClientRect().right > 361).map((node) => node.id || node.tagName).slice(0, 10));
    await shoot(page, 'page_360');
    await shootSections(page, 360);

    // A lost address under /ui/ explains itself.
    await page.setViewportSize({ width: 1280, height: 900 });
    const lost = await page.goto(new URL('/ui/no-such-page', task.url).href);
    result.lostStatus = lost.status();
    result.lostText = await page.textContent('body');
    await shoot(page, 'lost_1280');
    await page.setViewportSize({ width: 360, height: 780 });
    await shoot(page, 'lost_360');
  } finally {
    fs.writeFileSync(resultFile, JSON.stringify(result));
    await context.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
