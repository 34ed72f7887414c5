'use strict';

// The last lines of today's log, newest at the bottom, filtered by level.

async function loadLog() {
  const target = document.getElementById('log-result');
  const level = document.getElementById('log-level').value;
  try {
    const data = await callRoute('GET', `/api/agent/log${level ? `?level=${level}` : ''}`);
    const rows = data.lines.map((line) => element('li', { 'data-level': line.level },
      element('span', { class: 'log-time' }, line.time.slice(0, 19)),
      element('span', { class: 'log-level' }, line.level), element('span', { class: 'log-text' }, line.text)));
    const list = document.getElementById('log-lines');
    list.replaceChildren(...rows);
    list.scrollTop = list.scrollHeight;
    showMessage(target, 'info', rows.length === 0 ? `No lines${level ? ` at ${level} or above` : ''} today.`
      : `${rows.length} latest lines of ${data.file}.`);
  } catch (error) {
    showError(target, error);
  }
}

document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('log-level').addEventListener('change', loadLog);
  document.getElementById('log-refresh').addEventListener('click', loadLog);
  loadLog();
});
