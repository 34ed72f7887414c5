'use strict';

// The camera's set-up: its picture with the recognition area, learn mode, clock, device information,
// the station's extra information and the item list. Uses callRoute, element, showMessage and
// showError of app.js.

const SETUP_PICTURE_PERIOD_MS = 5000;
const CALIB_KEYS = ['left', 'top', 'width', 'height'];

const setup = { natural: null, area: null, pictureUrl: null, dragging: null, visible: false, answered: false };

// The area is in the camera's frame. The picture is that frame, or a smaller copy of it: it is scaled
// up as far as the area the camera first reported needs.
function frameOf(natural, area) {
  const factor = Math.max(1, (area.left + area.width) / natural.width, (area.top + area.height) / natural.height);
  return { width: Math.round(natural.width * factor), height: Math.round(natural.height * factor) };
}

function calibInput(key) {
  return document.getElementById(`calib-${key}`);
}

// The area in the picture's own pixels, as the camera counts them, drawn at the picture's shown size.
function drawArea() {
  const box = document.getElementById('calib-area');
  const image = document.getElementById('setup-picture');
  if (!setup.area || !setup.natural || !image.clientWidth) {
    box.hidden = true;
    return;
  }
  if (!setup.frame) {
    setup.frame = frameOf(setup.natural, setup.area);
    document.getElementById('setup-frame').textContent = `Frame ${setup.frame.width} × ${setup.frame.height} px.`;
  }
  const scale = image.clientWidth / setup.frame.width;
  box.hidden = false;
  box.style.left = `${setup.area.left * scale}px`;
  box.style.top = `${setup.area.top * scale}px`;
  box.style.width = `${setup.area.width * scale}px`;
  box.style.height = `${setup.area.height * scale}px`;
  for (const key of CALIB_KEYS) calibInput(key).value = setup.area[key];
}

function clampArea(area) {
  const limits = setup.frame || { width: 1e6, height: 1e6 };
  const width = Math.max(1, Math.min(Math.round(area.width), limits.width));
  const height = Math.max(1, Math.min(Math.round(area.height), limits.height));
  return {
    width,
    height,
    left: Math.max(0, Math.min(Math.round(area.left), limits.width - width)),
    top: Math.max(0, Math.min(Math.round(area.top), limits.height - height)),
  };
}

async function refreshSetupPicture() {
  const target = document.getElementById('setup-picture-result');
  try {
    const picture = await fetchPicture();
    const url = URL.createObjectURL(picture);
    const image = document.getElementById('setup-picture');
    image.src = url;
    await image.decode();
    if (setup.pictureUrl) URL.revokeObjectURL(setup.pictureUrl);
    setup.pictureUrl = url;
    setup.natural = { width: image.naturalWidth, height: image.naturalHeight };
    document.getElementById('setup-picture-size').textContent =
      `Picture ${image.naturalWidth} × ${image.naturalHeight} px, taken at ${new Date().toLocaleTimeString()}.`;
    drawArea();
    target.replaceChildren();
  } catch (error) {
    showError(target, error);
  }
}

async function loadCalib() {
  const target = document.getElementById('calib-result');
  try {
    setup.area = await callRoute('GET', '/api/get_calib');
    drawArea();
  } catch (error) {
    showError(target, error);
  }
}

async function saveCalib() {
  const target = document.getElementById('calib-result');
  const area = {};
  for (const key of CALIB_KEYS) {
    const value = Number(calibInput(key).value);
    if (!Number.isInteger(value) || value < 0) {
      showMessage(target, 'error', `The area's ${key} must be a whole number of pixels, 0 or more.`);
      calibInput(key).focus();
      return;
    }
    area[key] = value;
  }
  showMessage(target, 'info', 'Saving the area in the camera…');
  try {
    await callRoute('POST', '/api/set_calib', area);
    setup.area = await callRoute('GET', '/api/get_calib');
    drawArea();
    showMessage(target, 'ok', `Saved: left ${setup.area.left}, top ${setup.area.top}, ` +
      `${setup.area.width} × ${setup.area.height} px.`);
  } catch (error) {
    showError(target, error);
  }
}

// Dragging the area moves it; dragging its corner handle resizes it.
function startDrag(event) {
  if (!setup.area || !setup.frame) return;
  event.preventDefault();
  const image = document.getElementById('setup-picture');
  setup.dragging = {
    mode: event.target.id === 'calib-handle' ? 'resize' : 'move',
    startX: event.clientX,
    startY: event.clientY,
    start: { ...setup.area },
    scale: image.clientWidth / setup.frame.width,
  };
  document.getElementById('calib-area').setPointerCapture(event.pointerId);
}

function moveDrag(event) {
  const drag = setup.dragging;
  if (!drag) return;
  const dx = (event.clientX - drag.startX) / drag.scale;
  const dy = (event.clientY - drag.startY) / drag.scale;
  const next = { ...drag.start };
  if (drag.mode === 'move') {
    next.left += dx;
    next.top += dy;
  } else {
    next.width += dx;
    next.height += dy;
  }
  setup.area = clampArea(next);
  drawArea();
  showMessage(document.getElementById('calib-result'), 'info', 'Moved: press “Save area” to keep it.');
}

function endDrag() {
  setup.dragging = null;
}

function typedArea() {
  const area = {};
  for (const key of CALIB_KEYS) area[key] = Number(calibInput(key).value) || 0;
  setup.area = clampArea(area);
  drawArea();
}

async function loadLearnMode() {
  try {
    const data = await callRoute('GET', '/api/get_learnmode');
    document.getElementById('learn-mode').checked = data.mode === 1;
  } catch (error) {
    showError(document.getElementById('learn-mode-result'), error);
  }
}

async function setLearnMode() {
  const box = document.getElementById('learn-mode');
  const target = document.getElementById('learn-mode-result');
  try {
    await callRoute('POST', '/api/set_learnmode', { mode: box.checked ? 1 : 0 });
    showMessage(target, 'ok', box.checked ? 'Learn mode is on: the camera learns from each confirmation.'
      : 'Learn mode is off.');
  } catch (error) {
    box.checked = !box.checked;
    showError(target, error);
  }
}

async function setCameraClock() {
  const target = document.getElementById('clock-result');
  const now = Date.now();
  try {
    await callRoute('POST', '/api/set_time', { sec: Math.floor(now / 1000), usec: (now % 1000) * 1000 });
    showMessage(target, 'ok', `The camera's clock is set to this PC's: ${new Date(now).toLocaleString()}.`);
  } catch (error) {
    showError(target, error);
  }
}

const DEVICE_FIELDS = [
  ['sn', 'Serial number'], ['firmware', 'Firmware'], ['app', 'Application'], ['engine', 'Recognition engine'],
  ['board', 'Board'], ['sync_mode', 'Sync mode'], ['sync', 'Sync'], ['masterIP', 'Sync master'],
  ['item_count', 'Items'], ['learnMode', 'Learn mode'], ['max_result_num', 'Candidates offered'],
  ['predict_speed', 'Recognition speed'],
];
const BOARD_FIELDS = [['clientID', 'Client id'], ['syncMode', 'Board sync mode']];

function definitionList(pairs) {
  return element('dl', { class: 'facts' }, ...pairs.flatMap(([label, value]) =>
    [element('dt', {}, label), element('dd', {}, value === undefined || value === '' ? '—' : String(value))]));
}

async function loadDeviceInfo() {
  const target = document.getElementById('device-info');
  try {
    const [device, board] = await Promise.all([callRoute('GET', '/api/get_device_info'),
      callRoute('GET', '/api/get_board_info')]);
    target.replaceChildren(definitionList([
      ...DEVICE_FIELDS.map(([key, label]) => [label, device[key]]),
      ...BOARD_FIELDS.map(([key, label]) => [label, board[key]]),
    ]));
    return device;
  } catch (error) {
    showError(target, error);
    throw error;
  }
}

async function checkCamera() {
  const target = document.getElementById('check-camera-result');
  showMessage(target, 'info', 'Asking the camera…');
  try {
    const device = await loadDeviceInfo();
    showMessage(target, 'ok', `The camera answers: serial ${device.sn}, firmware ${device.firmware}.`);
  } catch (error) {
    showError(target, error);
  }
}

const EXTRA_KEYS = ['store_name', 'store_id', 'store_dep'];

async function loadExtraInfo() {
  try {
    const data = await callRoute('GET', '/api/get_extra_info');
    for (const key of EXTRA_KEYS) document.getElementById(`extra-${key}`).value = data[key] ?? '';
  } catch (error) {
    showError(document.getElementById('extra-result'), error);
  }
}

async function saveExtraInfo(event) {
  event.preventDefault();
  const target = document.getElementById('extra-result');
  const body = {};
  for (const key of EXTRA_KEYS) body[key] = document.getElementById(`extra-${key}`).value;
  try {
    await callRoute('POST', '/api/set_extra_info', body);
    showMessage(target, 'ok', 'Saved in the camera.');
  } catch (error) {
    showError(target, error);
  }
}

async function loadItems() {
  const target = document.getElementById('items-result');
  try {
    const items = await callRoute('GET', '/api/get_item_list');
    document.getElementById('item-count').textContent =
      `${items.length} item${items.length === 1 ? '' : 's'} with templates`;
    document.getElementById('item-list').replaceChildren(...items.map((item) =>
      element('li', { 'data-id': item.id }, `${item.id}`, element('small', {}, ` ${item.count} templates`))));
    target.replaceChildren();
  } catch (error) {
    showError(target, error);
  }
}

// The status route says whether the camera answers; the panel asks it nothing while it does not.
function cameraAnswers() {
  if (!lastStatus || !lastStatus.camera || !lastStatus.camera.reachable) return false;
  return !(lastStatus.cameraLink && lastStatus.cameraLink.answering === false);
}

function loadCameraSetup() {
  refreshSetupPicture().then(loadCalib);
  loadLearnMode();
  loadDeviceInfo().catch(() => {});
  loadExtraInfo();
  loadItems();
}

function pictureTick() {
  const answers = cameraAnswers();
  // Loaded once the camera answers, and again when it comes back.
  if (answers && !setup.answered) loadCameraSetup();
  else if (answers && setup.visible && !document.hidden && document.getElementById('setup-auto').checked &&
    !setup.dragging) refreshSetupPicture();
  if (!answers && lastStatus) {
    showMessage(document.getElementById('setup-picture-result'), 'info',
      'The camera does not answer: the set-up shows once it does.');
  }
  setup.answered = answers;
}

document.addEventListener('DOMContentLoaded', () => {
  const area = document.getElementById('calib-area');
  area.addEventListener('pointerdown', startDrag);
  area.addEventListener('pointermove', moveDrag);
  area.addEventListener('pointerup', endDrag);
  area.addEventListener('pointercancel', endDrag);
  for (const key of CALIB_KEYS) calibInput(key).addEventListener('change', typedArea);
  window.addEventListener('resize', drawArea);
  document.getElementById('refresh-picture').addEventListener('click', refreshSetupPicture);
  document.getElementById('save-calib').addEventListener('click', saveCalib);
  document.getElementById('learn-mode').addEventListener('change', setLearnMode);
  document.getElementById('set-clock').addEventListener('click', setCameraClock);
  document.getElementById('extra-form').addEventListener('submit', saveExtraInfo);
  document.getElementById('reload-items').addEventListener('click', loadItems);
  const checkButton = document.getElementById('check-camera');
  checkButton.addEventListener('click', () => busy(checkButton, checkCamera));
  // The picture is refreshed while the panel is on screen only: each one is a camera call.
  new IntersectionObserver((entries) => {
    setup.visible = entries.some((entry) => entry.isIntersecting);
  }).observe(document.getElementById('camera-setup'));
  setInterval(pictureTick, SETUP_PICTURE_PERIOD_MS);
  // The first status comes within a second or so.
  setTimeout(pictureTick, 1000);
  setTimeout(pictureTick, 2500);
});
