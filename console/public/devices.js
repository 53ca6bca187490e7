import { api, capped, clear, clip, el, header, live, osName, showError, throttled, timeAgo } from './common.js';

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
  const hay = [d.hostname, d.last_user, d.os, d.org, d.serial_number, d.machine_id, ...(d.ips ?? [])].join(' ').toLowerCase();
  return hay.includes(q);
}

// What tells a device apart from another of the same name: its serial number, else its hardware
// ID, else the console's own ID for it.
function identity(d) {
  if (d.serial_number) return `Serial ${clip(d.serial_number, 40)}`;
  if (d.machine_id) return `Hardware ID ${clip(d.machine_id, 16)}`;
  return `Device ${d.id.slice(0, 8)}`;
}

function render() {
  const q = filter.value.trim().toLowerCase();
  const shown = devices.filter((d) => matches(d, q));
  count.textContent = devices.length === 1 ? '1 device' : `${devices.length} devices`;
  empty.hidden = devices.length > 0;
  document.getElementById('devices').hidden = devices.length === 0;
  const names = new Map();
  for (const d of devices) names.set(d.hostname, (names.get(d.hostname) ?? 0) + 1);
  // Each cell names its column, for the stacked layout of narrow windows.
  const cell = (label, cls, ...content) => el('td', { class: cls, 'data-label': label }, ...content);
  clear(tbody, shown.map((d) => el('tr', { 'data-id': d.id },
    cell('Device', 'c-name',
      el('a', { class: 'device-name', href: `/devices/${d.id}`, title: clip(d.hostname, 1000) }, clip(d.hostname, 80) || '(no name)'),
      el('div', { class: 'muted small ident' }, identity(d),
        names.get(d.hostname) > 1 ? el('span', { class: 'pill warn same-name', title: 'another device has the same name' }, 'same name') : null)),
    cell('State', 'c-state', state(d)),
    cell('Last check-in', 'c-seen', el('span', { title: d.last_checkin_at ? new Date(d.last_checkin_at).toLocaleString() : '' }, timeAgo(d.last_checkin_at))),
    cell('Operating system', 'c-os', clip(osName(d.os, d.os_version), 60)),
    cell('User', 'c-user', clip(d.last_user, 32)),
    cell('Addresses', 'c-ips mono', capped(d.ips ?? [], 3, (ip) => el('div', {}, clip(ip, 64)))),
    cell('Organization', 'c-org', clip(d.org, 100)),
    cell('Agent', 'c-agent mono', clip(d.agent_version, 16)))));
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
