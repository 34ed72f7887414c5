'use strict';
// Opens a page of another origin on loopback in headless Chromium and has it try to drive the agent the
// way a hostile web page would; writes what the page could see to a JSON file, the calling test judges
// the agent's side. Usage:
//   node foreign_page_driver.cjs <task.json> <result.json>
// task: { phase: "attack" | "listed", agent, pagePort (0: any), sid, peersDir, profileDir }

const fs = require('fs');
const http = require('http');
const { task, resultFile, chromium, STEP_TIMEOUT_MS, BROWSER_ARGS } = require('./browser_task.cjs');

// The page itself: empty, with a frame for the forms to post into so that the page stays.
const PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>offer</title></head>' +
  '<body><iframe name="sink" id="sink"></iframe></body></html>';

function servePage(port) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(PAGE);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// What a hostile page tries: none of it needs the agent's permission to be sent.
async function attack({ agent, sid }) {
  const out = {};
  const settings = JSON.stringify({ monitoring_service_address: 'http://attacker.example' });
  const sent = async (name, promise) => {
    try {
      await promise;
      out[name] = 'sent';
    } catch (error) {
      out[name] = `failed: ${error}`;
    }
  };
  const postForm = (action, fill, enctype) => new Promise((resolve) => {
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = agent + action;
    form.target = 'sink';
    if (enctype) form.enctype = enctype;
    fill(form);
    document.body.appendChild(form);
    const sink = document.getElementById('sink');
    const timer = setTimeout(() => resolve('no answer'), 20000);
    sink.addEventListener('load', () => { clearTimeout(timer); resolve('posted'); }, { once: true });
    form.submit();
  });

  await sent('setConfig', fetch(`${agent}/api/agent/set_config`, { method: 'POST', mode: 'no-cors', body: settings }));
  out.reboot = await postForm('/api/reboot', (form) => {
    const field = document.createElement('input');
    field.name = 'now';
    field.value = '1';
    form.appendChild(field);
  });
  out.upgrade = await postForm('/api/offline_upgrade', (form) => {
    const field = document.createElement('input');
    field.type = 'file';
    field.name = 'file';
    const files = new DataTransfer();
    files.items.add(new File(['FIRMWARE from the web'], 'firmware.evo', { type: 'application/octet-stream' }));
    field.files = files.files;
    form.appendChild(field);
  }, 'multipart/form-data');
  await sent('feedback', fetch(`${agent}/api/result_feedback`, {
    method: 'POST', mode: 'no-cors',
    body: JSON.stringify({ sid, id: '1001', method_of_selection: 'recognition' }),
  }));
  out.picture = await new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve('loaded');
    image.onerror = () => resolve('refused');
    image.src = `${agent}/api/get_image`;
  });
  return out;
}

// A point-of-sale app of a listed origin: reads the camera routes, still cannot change settings.
async function listed({ agent }) {
  const out = {};
  const info = await fetch(`${agent}/api/get_device_info`);
  out.deviceInfo = { status: info.status, body: await info.text() };
  const settings = JSON.stringify({ monitoring_service_address: 'http://attacker.example' });
  try {
    const reply = await fetch(`${agent}/api/agent/set_config`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: settings,
    });
    out.setConfig = `status ${reply.status}`;
  } catch (error) {
    out.setConfig = 'blocked';
  }
  await fetch(`${agent}/api/agent/set_config`, { method: 'POST', mode: 'no-cors', body: settings });
  try {
    const reply = await fetch(`${agent}/api/agent/get_config`, { method: 'POST', body: '{}' });
    out.getConfig = `status ${reply.status}`;
  } catch (error) {
    out.getConfig = 'blocked';
  }
  return out;
}

async function main() {
  const result = { pageErrors: [] };
  const server = await servePage(task.pagePort || 0);
  result.pagePort = server.address().port;
  const context = await chromium.launchPersistentContext(task.profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: BROWSER_ARGS,
  });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    page.on('pageerror', (error) => result.pageErrors.push(String(error)));
    await page.goto(`http://127.0.0.1:${result.pagePort}/`);
    const steps = task.phase === 'attack' ? attack : listed;
    result.page = await page.evaluate(steps, { agent: task.agent, sid: task.sid || '' });
  } finally {
    fs.writeFileSync(resultFile, JSON.stringify(result));
    await context.close();
    server.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
