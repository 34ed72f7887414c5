'use strict';

// The technician's page: it talks only to the agent that served it, through the agent's local API.

const STATUS_PERIOD_MS = 3000;
const STATISTIC_DAYS = 14;

// Settings the agent keeps but never shows; the page may replace them, never read them.
const WRITE_ONLY_KEYS = new Set([
  'quorbal_monitoring_client_secret',
  'file_storage_service_login',
  'file_storage_service_password',
]);

// A secret belongs to the address it was entered for: the agent clears it when that address changes
// without it, so the page asks for it again.
const ADDRESS_CREDENTIALS = [
  {
    service: 'monitoring service',
    address: ['monitoring_service_address', 'monitoring_service_port'],
    credentials: ['quorbal_monitoring_client_secret'],
  },
  {
    service: 'file storage',
    address: ['file_storage_service_address', 'file_storage_service_bucket'],
    credentials: ['file_storage_service_login', 'file_storage_service_password'],
  },
];

const SETTING_GROUPS = [
  {
    title: 'Camera',
    keys: { device_ip: 'Camera address', device_port: 'Camera port', camera_request_timeout_ms: 'Camera call time-out' },
  },
  {
    title: 'Monitoring service',
    keys: {
      monitoring_service_address: 'Service address',
      monitoring_service_port: 'Service port',
      quorbal_monitoring_device_id: 'Device id at the service',
      quorbal_monitoring_client_secret: 'Client secret',
      monitoring_service_type: 'Kind of service',
      monitoring_request_frequency: 'Report period',
      monitoring_recognitions_per_pass: 'Recognitions sent per report',
      monitoring_getting_tasks: 'Run remote tasks',
      recognition_image_sending_enable: 'Upload recognition pictures',
    },
  },
  {
    title: 'File storage',
    keys: {
      file_storage_service_address: 'Storage address',
      file_storage_service_bucket: 'Bucket',
      file_storage_service_login: 'Login',
      file_storage_service_password: 'Password',
    },
  },
  {
    title: 'Station',
    keys: {
      product_prediction_data_folder_path: 'Folder for recognition pictures',
      recognition_queue_max_count: 'Recognitions kept at most',
      recognition_images_max_mb: 'Pictures kept at most',
      rejected_recognitions_max_count: 'Refused recognitions kept at most',
      log_retention_days: 'Log files kept for',
      log_day_max_mb: 'Log written per day at most',
      logging_level: 'Logging level',
    },
  },
  {
    title: 'Access',
    keys: {
      admin_allowed_hosts: 'Administrator hosts',
      allowed_host_names: 'Names this station answers to',
      allowed_origins: 'Point-of-sale pages allowed',
      plain_http_credentials_enable: 'Send secrets over plain HTTP to other hosts',
    },
  },
];

// Units shown beside a number, and settings whose values come from a fixed list.
const SETTING_UNITS = {
  monitoring_request_frequency: 'ms',
  camera_request_timeout_ms: 'ms',
  recognition_images_max_mb: 'MiB',
  log_retention_days: 'days',
  log_day_max_mb: 'MiB',
  recognition_queue_max_count: 'recognitions',
  rejected_recognitions_max_count: 'recognitions',
  monitoring_recognitions_per_pass: 'per report',
};
const SETTING_CHOICES = {
  logging_level: ['trace', 'debug', 'info', 'warn', 'error', 'critical'],
  monitoring_service_type: ['QUORBAL_MONITORING'],
};

function settingLabel(key) {
  for (const group of SETTING_GROUPS) if (key in group.keys) return group.keys[key];
  return key;
}

// What a code means to a person at the till; the code itself is shown in small print.
const CODE_MESSAGES = {
  '-10002': 'Not connected to the monitoring service: it cannot be reached, or it refused the login.',
  '-10001': 'The monitoring service reported an error.',
  '-6212': 'The login was refused.',
  '-6210': 'Something went wrong that the agent could not name.',
  '-6209': 'The camera took too long to recognise.',
  '-6207': 'The network between the agent and the camera failed.',
  '-6200': 'The agent could not read the request.',
  '-6128': 'The camera is not activated.',
  '-6103': 'The camera does not answer. Check that it is switched on and that its address and port are right.',
};

class ApiError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

function errorFor(code, otherwise = 'The request failed.') {
  return new ApiError(CODE_MESSAGES[String(code)] || otherwise, `code ${code}`);
}

// Sends one request to the agent and returns its parsed reply; throws ApiError in words a person reads.
async function callApi(method, path, body) {
  const options = { method, cache: 'no-store', headers: {} };
  if (body !== undefined) {
    options.body = JSON.stringify(body);
    options.headers['Content-Type'] = 'application/json';
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (error) {
    throw new ApiError('The agent does not answer. Is it running?', String(error.message || error));
  }
  if (response.status === 403) {
    throw new ApiError('The agent accepts this from the station itself only.', 'HTTP 403');
  }
  if (!response.ok) {
    throw new ApiError('The agent could not carry out the request.', `HTTP ${response.status} on ${path}`);
  }
  try {
    return JSON.parse(await response.text());
  } catch (error) {
    throw new ApiError('The agent sent a reply this page cannot read.', `${path}: ${error.message}`);
  }
}

// Calls a route whose envelope carries a code; returns "data" when the code is 0.
async function callRoute(method, path, body) {
  const reply = await callApi(method, path, body);
  if (reply.code !== 0) {
    const error = errorFor(reply.code);
    error.data = reply.data;
    throw error;
  }
  return reply.data;
}

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === undefined || value === null) continue;
    node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) node.append(child);
  return node;
}

function showMessage(target, kind, text, smallPrint) {
  target.dataset.kind = kind;
  target.replaceChildren(text);
  if (smallPrint) target.append(element('small', {}, smallPrint));
}

function showError(target, error) {
  showMessage(target, 'error', error.message, error.code || '');
}

async function busy(button, work) {
  button.disabled = true;
  try {
    await work();
  } finally {
    button.disabled = false;
  }
}

// ---- Status ------------------------------------------------------------------------------------

function setTile(id, state, value, detail, smallPrint) {
  const tile = document.getElementById(id);
  tile.dataset.state = state;
  tile.querySelector('.value').textContent = value;
  const detailNode = tile.querySelector('.detail');
  detailNode.replaceChildren(detail || '');
  if (smallPrint) detailNode.append(element('small', { class: 'code' }, smallPrint));
}

function formatBytes(bytes) {
  if (typeof bytes !== 'number') return 'unknown';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(value >= 10 || unit === 0 ? 0 : 1)} ${units[unit]}`;
}

function formatDuration(seconds) {
  if (typeof seconds !== 'number') return '';
  if (seconds < 60) return `${Math.floor(seconds)} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return `${hours} h ${minutes % 60} min`;
  return `${Math.floor(hours / 24)} days`;
}

function formatTime(isoText) {
  return isoText ? new Date(isoText).toLocaleTimeString() : '';
}

let lastStatus = null;

let rejectedSeen = null;

// Red across the page while the camera does not answer: the till's camera calls fail then.
function showCameraBanner(camera, link) {
  const banner = document.getElementById('camera-banner');
  const lost = link && link.answering === false;
  if (!lost && camera.reachable !== false) {
    banner.hidden = true;
    return;
  }
  let text = 'The camera does not answer: the till gets "Camera lost" (-6103).';
  if (lost) {
    const since = link.notAnsweringSince ? ` since ${formatTime(link.notAnsweringSince)}` : '';
    const failed = link.failedFastSinceThen ? ` ${link.failedFastSinceThen} calls failed at once.` : '';
    const why = link.lastFailure ? ` Last failure: ${link.lastFailure}.` : '';
    text = `The camera does not answer${since}: the till gets "Camera lost" (-6103) at once until it ` +
      `answers again.${failed}${why}`;
  }
  banner.textContent = text;
  banner.hidden = false;
}

function showStatus(status) {
  lastStatus = status;
  const rejected = status.rejected || {};
  const mark = `${rejected.count}/${rejected.lastRejectedAt}`;
  if (rejectedSeen !== null && mark !== rejectedSeen) loadRejected();
  rejectedSeen = mark;
  const camera = status.camera || {};
  showCameraBanner(camera, status.cameraLink);
  const where = camera.address ? `${camera.address}:${camera.port}` : '';
  if (camera.reachable) {
    setTile('tile-camera', 'ok', 'Answering', where);
  } else {
    const error = errorFor(camera.code, 'The camera answered with an error.');
    setTile('tile-camera', 'bad', 'Not answering', `${error.message} ${where}`, error.code);
  }

  const monitoring = status.monitoring || {};
  if (monitoring.connected) {
    setTile('tile-monitoring', 'ok', 'Connected',
      monitoring.lastPassAt ? `Last report at ${formatTime(monitoring.lastPassAt)}` : 'Logged in');
  } else {
    const lastError = monitoring.lastError
      ? `Last error${monitoring.lastErrorAt ? ' at ' + formatTime(monitoring.lastErrorAt) : ''}: ${monitoring.lastError}`
      : 'Not logged in yet.';
    setTile('tile-monitoring', 'bad', 'Not connected', lastError, 'code -10002');
  }

  const queue = status.queue || {};
  const oldest = typeof queue.oldestAgeSeconds === 'number' ? `oldest waits ${formatDuration(queue.oldestAgeSeconds)}` : '';
  setTile('tile-queue', queue.depth > 0 ? 'warn' : 'ok', String(queue.depth ?? 'unknown'), oldest);

  const pictures = status.pictures || {};
  setTile('tile-pictures', pictures.waiting > 0 ? 'warn' : 'ok', String(pictures.waiting ?? 'unknown'),
    formatBytes(pictures.totalBytes));

  const free = status.disk ? status.disk.freeBytes : undefined;
  setTile('tile-disk', typeof free !== 'number' ? 'unknown' : free < 1e9 ? 'warn' : 'ok', `${formatBytes(free)} free`);

  const database = status.database || {};
  if (database.recording) {
    setTile('tile-database', 'bad', 'Not recording', database.recording, database.recovered || '');
  } else if (database.recovered) {
    setTile('tile-database', 'warn', 'Recovered', database.recovered);
  } else {
    setTile('tile-database', status.database ? 'ok' : 'unknown', status.database ? 'Recording' : 'unknown');
  }

  setTile('tile-agent', 'ok', `Version ${status.version}`, `running for ${formatDuration(status.uptimeSeconds)}`);
  document.getElementById('agent-version').textContent = `version ${status.version}`;
}

async function refreshStatus() {
  const note = document.getElementById('status-note');
  try {
    showStatus(await callRoute('GET', '/api/agent/status'));
    note.hidden = true;
  } catch (error) {
    // Old figures must not look current.
    for (const tile of document.querySelectorAll('.tile')) tile.dataset.state = 'unknown';
    showError(note, error);
    note.hidden = false;
  }
}

function scheduleStatus() {
  refreshStatus().finally(() => setTimeout(scheduleStatus, STATUS_PERIOD_MS));
}

// ---- Checks ------------------------------------------------------------------------------------

async function checkConnection() {
  const target = document.getElementById('check-result');
  showMessage(target, 'info', 'Asking the agent…');
  try {
    await callRoute('GET', '/api/agent/check_connect');
    showMessage(target, 'ok', 'Connected: the monitoring service accepted the station’s login.');
  } catch (error) {
    showError(target, error);
    const lastError = lastStatus && lastStatus.monitoring && lastStatus.monitoring.lastError;
    if (lastError) target.append(element('small', {}, `Last error: ${lastError}`));
  }
}

let pictureUrl = null;

// Picture bytes come without an image type from the agent; name the type from their first bytes.
function pictureType(bytes) {
  if (bytes[0] === 0xff && bytes[1] === 0xd8) return 'image/jpeg';
  if (bytes[0] === 0x89 && bytes[1] === 0x50) return 'image/png';
  return 'application/octet-stream';
}

async function fetchPicture() {
  let response;
  try {
    response = await fetch('/api/get_image', { cache: 'no-store' });
  } catch (error) {
    throw new ApiError('The agent does not answer. Is it running?', error.message);
  }
  if (!response.ok) throw errorFor(-6103);
  const bytes = new Uint8Array(await response.arrayBuffer());
  return new Blob([bytes], { type: pictureType(bytes) });
}

function formatScore(score) {
  return typeof score === 'number' ? `${(score * 100).toFixed(1)} %` : '';
}

async function testRecognition() {
  const target = document.getElementById('recognition-result');
  const panel = document.getElementById('recognition');
  const stop = showElapsed(target, 'Asking the camera for a recognition…');
  try {
    const result = await callRoute('GET', '/api/get_result');
    const items = result.items || [];
    document.getElementById('candidates').replaceChildren(...items.map((item) =>
      element('li', { 'data-id': item.id }, element('span', { class: 'item-id' }, item.id),
        element('span', { class: 'score' }, formatScore(item.score)))));
    document.getElementById('recognition-sid').textContent = `Recognition ${result.sid}`;
    stop();
    if (items.length === 0) showMessage(target, 'info', 'The camera recognised nothing on the scale.');

    const picture = await fetchPicture();
    if (pictureUrl) URL.revokeObjectURL(pictureUrl);
    pictureUrl = URL.createObjectURL(picture);
    const image = document.getElementById('camera-picture');
    image.src = pictureUrl;
    await image.decode().catch(() => {
      throw new ApiError('The camera sent a picture this browser cannot show.', `${picture.size} bytes`);
    });
    panel.hidden = false;
    if (items.length > 0) showMessage(target, 'ok', `The camera offers ${items.length} candidates.`);
  } catch (error) {
    stop();
    showError(target, error);
  }
}

// ---- Settings ----------------------------------------------------------------------------------

let loadedSettings = {};

function settingInput(key, value) {
  const id = `setting-${key}`;
  if (WRITE_ONLY_KEYS.has(key)) {
    // Never filled: the agent does not hand the stored value out, and the page never asks for it.
    return element('input', { id, name: key, type: 'password', autocomplete: 'new-password',
      placeholder: 'Never shown. Type a new value to replace it.', 'data-write-only': true });
  }
  if (SETTING_CHOICES[key] && typeof value === 'string') {
    const choices = SETTING_CHOICES[key].includes(value) ? SETTING_CHOICES[key] : [value, ...SETTING_CHOICES[key]];
    return element('select', { id, name: key },
      ...choices.map((choice) => element('option', { value: choice, selected: choice === value }, choice)));
  }
  if (typeof value === 'boolean') return element('input', { id, name: key, type: 'checkbox', checked: value });
  if (typeof value === 'number') return element('input', { id, name: key, type: 'number', step: 'any', value });
  return element('input', { id, name: key, type: 'text', value: value ?? '', spellcheck: 'false' });
}

function settingField(key, label, value) {
  const input = settingInput(key, value);
  input.addEventListener('input', () => {
    input.classList.toggle('changed', changedValue(input) !== undefined);
    credentialsToRetype();
  });
  const unit = SETTING_UNITS[key];
  return element('div', { class: 'field', 'data-key': key },
    element('label', { for: input.id }, label, element('small', {}, key)),
    unit ? element('span', { class: 'with-unit' }, input, element('span', { class: 'unit' }, unit)) : input,
    element('div', { class: 'field-error', id: `refusal-${key}`, hidden: true }));
}

function renderSettings(settings) {
  const shown = new Set();
  const fieldsets = [];
  for (const group of SETTING_GROUPS) {
    const fields = [];
    for (const [key, label] of Object.entries(group.keys)) {
      if (!(key in settings) && !WRITE_ONLY_KEYS.has(key)) continue;
      fields.push(settingField(key, label, settings[key]));
      shown.add(key);
    }
    if (fields.length > 0) fieldsets.push(element('fieldset', {}, element('legend', {}, group.title), ...fields));
  }
  const others = Object.keys(settings).filter((key) => !shown.has(key)).sort();
  if (others.length > 0) {
    fieldsets.push(element('fieldset', {}, element('legend', {}, 'Other'),
      ...others.map((key) => settingField(key, key, settings[key]))));
  }
  document.getElementById('settings-fields').replaceChildren(...fieldsets);
}

// The value to send for an input, typed like the stored one; undefined when it did not change.
function changedValue(input) {
  const key = input.name;
  if (input.dataset.writeOnly !== undefined) return input.value === '' ? undefined : input.value;
  const before = loadedSettings[key];
  if (input.type === 'checkbox') return input.checked === before ? undefined : input.checked;
  if (input.type === 'number') {
    const number = Number(input.value);
    return input.value === '' || number === before ? undefined : number;
  }
  return input.value === String(before ?? '') ? undefined : input.value;
}

function settingInputOf(key) {
  return document.getElementById(`setting-${key}`);
}

// The secrets still to type for the addresses that changed; each such field is marked as needed.
function credentialsToRetype() {
  const missing = [];
  for (const pair of ADDRESS_CREDENTIALS) {
    const moved = pair.address.some((key) => {
      const input = settingInputOf(key);
      return input !== null && changedValue(input) !== undefined;
    });
    for (const key of pair.credentials) {
      const input = settingInputOf(key);
      if (input === null) continue;
      const needed = moved && changedValue(input) === undefined;
      // Not `required`: the browser's own check would stop the form before the page can explain.
      input.setAttribute('aria-required', String(needed));
      input.classList.toggle('needed', needed);
      input.placeholder = needed ? 'Type it again for the new address.' : 'Never shown. Type a new value to replace it.';
      if (needed) missing.push({ key, service: pair.service, input });
    }
  }
  return missing;
}

async function loadSettings() {
  const target = document.getElementById('settings-result');
  try {
    loadedSettings = await callRoute('POST', '/api/agent/get_config', {});
    renderSettings(loadedSettings);
  } catch (error) {
    showError(target, error);
  }
}

async function saveSettings(event) {
  event.preventDefault();
  const target = document.getElementById('settings-result');
  const changes = {};
  clearRefusals();
  for (const input of document.querySelectorAll('#settings-fields input, #settings-fields select')) {
    const value = changedValue(input);
    if (value === undefined) continue;
    if (typeof value === 'number' && !Number.isFinite(value)) {
      showMessage(target, 'error', `“${input.name}” needs a number.`);
      return;
    }
    changes[input.name] = value;
  }
  if (Object.keys(changes).length === 0) {
    showMessage(target, 'info', 'Nothing changed.');
    return;
  }
  const missing = credentialsToRetype();
  if (missing.length > 0) {
    const names = missing.map((item) => item.key).join(', ');
    showMessage(target, 'error', `The ${missing[0].service} has a new address: type its secrets again (${names}). ` +
      'The agent sends a secret only to the address it was entered for and clears it otherwise.');
    missing[0].input.focus();
    return;
  }
  showMessage(target, 'info', 'Saving; the agent reconnects with the new settings…');
  try {
    await callRoute('POST', '/api/agent/set_config', changes);
    await loadSettings();
    showMessage(target, 'ok', `Saved: ${Object.keys(changes).sort().map(settingLabel).join(', ')}.`);
    refreshStatus();
  } catch (error) {
    const refused = (error.data && error.data.refused) || [];
    if (refused.length === 0) {
      showError(target, error);
      return;
    }
    for (const item of refused) showRefusal(item.key, item.reason);
    showMessage(target, 'error', `Nothing was saved: ${refused.map((item) => settingLabel(item.key)).join(', ')} ` +
      `${refused.length === 1 ? 'does' : 'do'} not fit. See the marked field${refused.length === 1 ? '' : 's'}.`, error.code);
    const first = settingInputOf(refused[0].key);
    if (first) first.focus();
  }
}

// The agent's reason for refusing a value, under its field.
function showRefusal(key, reason) {
  const note = document.getElementById(`refusal-${key}`);
  const input = settingInputOf(key);
  if (input) input.classList.add('refused');
  if (!note) return;
  note.textContent = `Not saved: ${reason}.`;
  note.hidden = false;
}

function clearRefusals() {
  for (const note of document.querySelectorAll('.field-error')) note.hidden = true;
  for (const input of document.querySelectorAll('#settings-fields .refused')) input.classList.remove('refused');
}

// ---- Statistics --------------------------------------------------------------------------------

// The agent counts per UTC day and takes dates as dd-mm-yy.
function statisticDate(date) {
  const two = (number) => String(number).padStart(2, '0');
  return `${two(date.getUTCDate())}-${two(date.getUTCMonth() + 1)}-${two(date.getUTCFullYear() % 100)}`;
}

async function dayTotals(date) {
  const text = statisticDate(date);
  const products = await callRoute('POST', '/api/agent/get_statistic',
    { requestType: 'DAYS', startDate: text, endDate: text });
  const totals = { date, weighings: 0, first: 0, later: 0 };
  for (const product of products) {
    for (const counts of product.predictionDataList || []) {
      totals.weighings += counts.weightingsCount;
      totals.first += counts.position1Count;
      totals.later += counts.position2Count + counts.position3Count + counts.position4Count + counts.position5Count;
    }
  }
  return totals;
}

const SVG = 'http://www.w3.org/2000/svg';

function svgNode(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

function drawChart(days) {
  const width = 560;
  const height = 200;
  const bottom = 170;
  const top = 16;
  const slot = width / days.length;
  const most = Math.max(1, ...days.map((day) => day.weighings));
  const scale = (bottom - top) / most;
  const svg = svgNode('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img',
    'aria-label': 'Recognitions per day, by the position of the chosen product' });
  svg.append(svgNode('line', { class: 'axis', x1: 0, y1: bottom, x2: width, y2: bottom }));
  days.forEach((day, index) => {
    const x = index * slot + slot * 0.15;
    const barWidth = slot * 0.7;
    const other = day.weighings - day.first - day.later;
    const bar = svgNode('g', { class: 'day', 'data-date': statisticDate(day.date), 'data-count': day.weighings });
    let y = bottom;
    for (const [kind, count] of [['first', day.first], ['later', day.later], ['other', other]]) {
      if (count <= 0) continue;
      y -= count * scale;
      bar.append(svgNode('rect', { class: kind, x, y, width: barWidth, height: count * scale }));
    }
    bar.append(svgNode('title', {}, `${day.date.toISOString().slice(0, 10)}: ${day.weighings} recognitions, ` +
      `${day.first} first candidate, ${day.later} second to fifth, ${other} not offered`));
    if (day.weighings > 0) {
      bar.append(svgNode('text', { x: x + barWidth / 2, y: y - 3, 'text-anchor': 'middle' }, day.weighings));
    }
    const label = `${String(day.date.getUTCDate()).padStart(2, '0')}.${String(day.date.getUTCMonth() + 1).padStart(2, '0')}`;
    bar.append(svgNode('text', { x: x + barWidth / 2, y: bottom + 14, 'text-anchor': 'middle' }, label));
    svg.append(bar);
  });
  const legend = element('div', { class: 'legend' }, element('span', { class: 'first' }, 'first candidate'),
    element('span', { class: 'later' }, 'second to fifth'), element('span', { class: 'other' }, 'not offered'));
  document.getElementById('chart').replaceChildren(svg, legend);
}

async function loadStatistics() {
  const target = document.getElementById('statistics-result');
  try {
    const today = new Date();
    const dates = [];
    for (let back = STATISTIC_DAYS - 1; back >= 0; back -= 1) {
      dates.push(new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - back)));
    }
    const days = await Promise.all(dates.map(dayTotals));
    drawChart(days);
    const total = days.reduce((sum, day) => sum + day.weighings, 0);
    const first = days.reduce((sum, day) => sum + day.first, 0);
    document.getElementById('statistics-summary').textContent = total === 0
      ? 'No recognitions were confirmed in these days.'
      : `${total} recognition${total === 1 ? '' : 's'}; the first candidate was right in ` +
        `${Math.round((first * 100) / total)} %.`;
    target.replaceChildren();
  } catch (error) {
    showError(target, error);
  }
}

// ---- Refused recognitions -----------------------------------------------------------------------

async function loadRejected() {
  const target = document.getElementById('rejected-result');
  try {
    const data = await callRoute('GET', '/api/agent/rejected');
    const rows = data.items.map((item) => {
      const retry = element('button', { type: 'button', class: 'secondary small', 'data-retry': item.id }, 'Send again');
      retry.addEventListener('click', () => busy(retry, () => retryRejected([item.id])));
      return element('tr', { 'data-id': item.id },
        element('td', {}, String(item.id)), element('td', {}, item.sid),
        element('td', {}, `${item.productCode} ${item.productName}`),
        element('td', { class: 'answer' }, `${item.status} ${item.reason}`,
          element('small', {}, item.replyBody || '')),
        element('td', {}, item.rejectedAt ? new Date(item.rejectedAt).toLocaleString() : ''),
        element('td', {}, retry));
    });
    document.getElementById('rejected-rows').replaceChildren(...rows);
    document.getElementById('rejected-table').hidden = rows.length === 0;
    document.getElementById('rejected-summary').textContent = data.count === 0
      ? 'None: the service took every recognition.'
      : `${data.count} kept${data.count > rows.length ? `, the newest ${rows.length} listed` : ''}.`;
    document.getElementById('retry-rejected').disabled = data.count === 0;
  } catch (error) {
    showError(target, error);
  }
}

async function retryRejected(ids) {
  const target = document.getElementById('rejected-result');
  try {
    const data = await callRoute('POST', '/api/agent/retry_rejected', ids ? { ids } : {});
    showMessage(target, 'ok', `${data.requeued.length} back at the head of the queue.`);
  } catch (error) {
    showError(target, error);
  }
  await loadRejected();
}

// ---- Start -------------------------------------------------------------------------------------

document.addEventListener('DOMContentLoaded', () => {
  const checkButton = document.getElementById('check-connect');
  checkButton.addEventListener('click', () => busy(checkButton, checkConnection));
  const recognitionButton = document.getElementById('test-recognition');
  recognitionButton.addEventListener('click', () => busy(recognitionButton, testRecognition));
  document.getElementById('settings-form').addEventListener('submit', saveSettings);
  document.getElementById('reload-settings').addEventListener('click', () => {
    loadSettings();
    document.getElementById('settings-result').replaceChildren();
  });
  const retryButton = document.getElementById('retry-rejected');
  retryButton.addEventListener('click', () => busy(retryButton, () => retryRejected()));
  document.getElementById('reload-rejected').addEventListener('click', loadRejected);
  scheduleStatus();
  loadRejected();
  loadSettings();
  loadStatistics();
});
