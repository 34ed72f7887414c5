'use strict';
// What the page drivers share: the task named on the command line, Debian's browser through the pinned
// playwright-core, and the flags that keep it on this machine. Usage of a driver:
//   node <driver>.cjs <task.json> <result.json>

const fs = require('fs');
const { createRequire } = require('module');

const [taskFile, resultFile] = process.argv.slice(2);
const task = JSON.parse(fs.readFileSync(taskFile, 'utf8'));
const { chromium } = createRequire(`${task.peersDir}/package.json`)('playwright-core');

const STEP_TIMEOUT_MS = 60000;

// Debian's browser, never one downloaded; nothing reaches beyond this machine.
const BROWSER_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

module.exports = { task, resultFile, chromium, STEP_TIMEOUT_MS, BROWSER_ARGS };
