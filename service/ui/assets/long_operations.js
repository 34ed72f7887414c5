'use strict';

// Operations the camera carries on with after accepting them: template export (then the download),
// template import and firmware upgrade, each followed through its status route to a clear end, with a
// bar, the state in words and the time taken. The rest of the page stays usable meanwhile.

const OPERATION_POLL_MS = 400;
const OPERATION_GIVE_UP_MS = 30 * 60 * 1000;

// Per operation: how far each camera state is along the way, in words, and which states end it.
const OPERATIONS = {
  export: {
    start: '/api/export_template',
    status: '/api/export_template_status',
    states: { 0: [0, 'No export running'], 1: [50, 'Exporting the templates'], 3: [100, 'Export completed'],
      4: [100, 'Export failed'], 6: [100, 'Export failed: the package could not be made'] },
    done: 3,
    failed: [4, 6],
  },
  import: {
    start: '/api/import_template',
    status: '/api/import_template_status',
    states: { 0: [0, 'No import running'], 3: [30, 'Checking the package'], 2: [65, 'Importing the templates'],
      4: [100, 'Import completed'], 5: [100, 'Import failed'], 7: [100, 'Import failed: the package is damaged or not for this camera'] },
    done: 4,
    failed: [5, 7],
  },
  upgrade: {
    start: '/api/offline_upgrade',
    status: '/api/offline_upgrade_status',
    states: { 0: [0, 'No upgrade running'], 1: [20, 'Sending the firmware to the camera'], 3: [45, 'Checking the firmware'],
      2: [75, 'Upgrading: keep the camera powered'], 4: [100, 'Upgrade completed'], 5: [100, 'Upgrade failed'],
      6: [100, 'Upgrade failed: the firmware did not reach the camera'], 7: [100, 'Upgrade failed: the firmware is damaged'] },
    done: 4,
    failed: [5, 6, 7],
  },
};

// Shows `text` with the seconds since the call began, until the returned function is called.
function showElapsed(target, text) {
  const started = Date.now();
  const draw = () => showMessage(target, 'info', `${text} ${Math.floor((Date.now() - started) / 1000)} s`);
  draw();
  const timer = setInterval(draw, 1000);
  return () => clearInterval(timer);
}

function operationParts(name) {
  return {
    bar: document.getElementById(`${name}-progress`),
    text: document.getElementById(`${name}-state`),
    button: document.getElementById(`${name}-start`),
  };
}

function showOperation(name, status, message, seconds) {
  const operation = OPERATIONS[name];
  const [percent, words] = operation.states[status] || [null, `State ${status}`];
  const parts = operationParts(name);
  if (percent !== null) parts.bar.value = percent;
  parts.bar.dataset.status = String(status);
  const kind = status === operation.done ? 'ok' : operation.failed.includes(status) ? 'error' : 'info';
  showMessage(parts.text, kind, `${words} — ${seconds} s`, message ? `camera: ${message} (state ${status})` : `state ${status}`);
}

function wait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Follows the status route until the operation ends; returns the last status reply.
async function followOperation(name) {
  const operation = OPERATIONS[name];
  const started = Date.now();
  for (;;) {
    const reply = await callApi('GET', operation.status);
    if (reply.code !== 0) throw errorFor(reply.code);
    const seconds = Math.floor((Date.now() - started) / 1000);
    showOperation(name, reply.status, reply.msg, seconds);
    if (reply.status === operation.done || operation.failed.includes(reply.status)) return reply;
    if (Date.now() - started > OPERATION_GIVE_UP_MS) {
      throw new ApiError('The camera reported no end in 30 minutes; look at the camera.', `state ${reply.status}`);
    }
    await wait(OPERATION_POLL_MS);
  }
}

async function runOperation(name, startRequest) {
  const parts = operationParts(name);
  parts.bar.value = 0;
  delete parts.bar.dataset.status;
  parts.button.disabled = true;
  try {
    showMessage(parts.text, 'info', 'Starting…');
    const reply = await startRequest();
    if (reply.code !== 0) throw errorFor(reply.code, 'The camera refused to start.');
    return await followOperation(name);
  } catch (error) {
    showError(parts.text, error);
    return null;
  } finally {
    parts.button.disabled = false;
  }
}

async function exportTemplates() {
  const end = await runOperation('export', () => callApi('POST', OPERATIONS.export.start, {}));
  const link = document.getElementById('export-download');
  if (!end || end.status !== OPERATIONS.export.done || !end.filename) {
    link.hidden = true;
    return;
  }
  link.href = `/download/${encodeURIComponent(end.filename)}`;
  link.download = end.filename;
  link.textContent = `Download ${end.filename}`;
  link.hidden = false;
  link.click();
}

// Sends the chosen file as a form upload: the camera takes the first part's bytes.
function uploadFile(path, file) {
  const form = new FormData();
  form.append('file', file, file.name);
  return fetch(path, { method: 'POST', body: form, cache: 'no-store' }).then(async (response) => {
    if (!response.ok) throw new ApiError('The agent could not pass the file on.', `HTTP ${response.status}`);
    return JSON.parse(await response.text());
  }, (error) => {
    throw new ApiError('The agent does not answer. Is it running?', String(error.message || error));
  });
}

function uploadOperation(name) {
  const input = document.getElementById(`${name}-file`);
  const file = input.files && input.files[0];
  if (!file) {
    showMessage(operationParts(name).text, 'error', 'Choose a file first.');
    input.focus();
    return;
  }
  runOperation(name, () => uploadFile(OPERATIONS[name].start, file)).then((end) => {
    if (end && name === 'import' && typeof loadItems === 'function') loadItems();
    if (end && name === 'upgrade' && typeof loadDeviceInfo === 'function') loadDeviceInfo().catch(() => {});
  });
}

document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('export-start').addEventListener('click', exportTemplates);
  document.getElementById('import-start').addEventListener('click', () => uploadOperation('import'));
  document.getElementById('upgrade-start').addEventListener('click', () => uploadOperation('upgrade'));
});
