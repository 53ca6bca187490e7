import { api, clear, el, header, live, showError, throttled, timeAgo } from './common.js';

header('devices');
const tbody = document.querySelector('#devices tbody');
const empty = document.getElementById('empty');
const count = document.getElementById('count');
const filter = document.getElementById('filter');
const message = document.getElementById('message');
let devices = [];

function state(d) {
  return d.online
    ? el('span', { class: 'pill online', title: 'connected on the control channel' }, 'Online')
    : el('span', { class: 'pill offline', title: 'no control channel open' }, 'Offline');
}

function matches(d, q) {
  if (!q) return true;
  const hay = [d.hostname, d.last_user, d.os, d.org, ...(d.ips ?? [])].join(' ').toLowerCase();
  return hay.includes(q);
}

function render() {
  const q = filter.value.trim().toLowerCase();
  const shown = devices.filter((d) => matches(d, q));
  count.textContent = devices.length === 1 ? '1 device' : `${devices.length} devices`;
  empty.hidden = devices.length > 0;
  document.getElementById('devices').hidden = devices.length === 0;
  // One line per device; a cut text is whole in its tooltip.
  const cell = (value, cls) => el('td', { class: cls, title: value }, value);
  clear(tbody, shown.map((d) => el('tr', { 'data-id': d.id },
    el('td', { title: d.hostname }, el('a', { class: 'device-name', href: `/devices/${d.id}` }, d.hostname || '(no name)')),
    el('td', {}, state(d)),
    el('td', { title: d.last_checkin_at ? new Date(d.last_checkin_at).toLocaleString() : '' }, timeAgo(d.last_checkin_at)),
    cell(d.os),
    cell(d.last_user),
    cell((d.ips ?? []).join(', '), 'mono'),
    cell(d.org),
    cell(d.agent_version, 'mono'))));
}

async function load() {
  try {
    ({ devices } = await api('GET', '/api/devices'));
    showError(message, null);
    render();
  } catch (err) {
    showError(message, err);
  }
}

filter.addEventListener('input', render);
const reload = throttled(load, 500);
live(() => reload());
setInterval(render, 15000);
load();
