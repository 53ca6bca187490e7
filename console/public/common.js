// Shared by every page. Everything a device reports is untrusted: it only ever reaches the page as
// text nodes (el() turns strings into text nodes; no page hands a string to the HTML parser).

// el('div', {class: 'x'}, 'text', child, ...): an element; strings become text, null is skipped.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) node.addEventListener(ev, fn);
    else if (k.startsWith('on')) throw new Error('event handlers go in the "on" attribute');
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Calls the technician API; a lost session sends the browser back to the sign-in page.
export async function api(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = {};
  try {
    data = await res.json();
  } catch {
    // An answer without a JSON body keeps the status line as its message.
  }
  if (res.status === 401 && path !== '/api/session') {
    location.assign('/signin');
    throw new ApiError(401, 'signed out');
  }
  if (!res.ok) throw new ApiError(res.status, data.error || `${res.status} ${res.statusText}`);
  return data;
}

// The bar at the top of every signed-in page.
export function header(active) {
  const link = (href, text, key) => el('a', { href, class: key === active ? 'active' : undefined }, text);
  const signOut = el('button', {
    class: 'quiet',
    type: 'button',
    on: {
      click: async () => {
        await api('DELETE', '/api/session');
        location.assign('/signin');
      },
    },
  }, 'Sign out');
  const bar = el('header', { class: 'topbar' },
    el('a', { class: 'brand', href: '/devices', 'aria-label': 'Vellmor Console' }, el('span', { class: 'mark' }, 'V'),
      el('span', { class: 'brand-name' }, 'Vellmor Console')),
    el('nav', {}, link('/devices', 'Devices', 'devices'), link('/enroll', 'Enroll a Mac', 'enroll'), link('/sos', 'Support', 'sos')),
    el('div', { class: 'spacer' }),
    signOut);
  document.body.prepend(bar);
}

// The console's answers are lower-case sentences; on the page they start with a capital.
export function showError(where, err) {
  const text = err ? String(err.message ?? err) : '';
  clear(where, err ? el('div', { class: 'error', role: 'alert' }, text.charAt(0).toUpperCase() + text.slice(1)) : null);
}

export function timeAgo(iso) {
  if (!iso) return 'never';
  const s = Math.round((Date.now() - new Date(iso).getTime()) / 1000);
  if (!Number.isFinite(s)) return '';
  if (s < 5) return 'just now';
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

// "3 s", "2 min 5 s", "1 h 4 min": how long from one moment to another.
export function between(fromIso, toIso = new Date().toISOString()) {
  const s = Math.max(0, Math.round((new Date(toIso).getTime() - new Date(fromIso).getTime()) / 1000));
  if (!Number.isFinite(s)) return '';
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

export function localTime(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? clip(iso, 40) : d.toLocaleString();
}

// Agent texts are shown up to `max` characters; the page stays readable whatever a device sends.
export function clip(value, max = 200) {
  const t = value === undefined || value === null ? '' : typeof value === 'object' ? JSON.stringify(value) : String(value);
  return t.length > max ? `${t.slice(0, max)}…` : t;
}

// The first `max` items rendered, then "and N more".
export function capped(items, max, render, more = (n) => el('div', { class: 'muted small more' }, `and ${n} more`)) {
  const shown = items.slice(0, max).map(render);
  return items.length > max ? [...shown, more(items.length - max)] : shown;
}

// A number of bytes a disk or memory can have; anything else is not believed.
export function bytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0 || n > 2 ** 64) return 'unknown';
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    i += 1;
  }
  return `${n >= 100 || i === 0 ? Math.round(n) : n.toFixed(1)} ${units[i]}`;
}

export function isPercent(p) {
  return typeof p === 'number' && Number.isFinite(p) && p >= 0 && p <= 100;
}

export function duration(seconds) {
  // Up to a hundred years; more, or less than nothing, is not a real uptime.
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0 || seconds > 100 * 366 * 86400) return 'unknown';
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

// Operating-system names the way their makers write them; the report gives the system's own
// identifier ("debian", "macos") or a product name ("macOS 14.5").
const osNames = {
  debian: 'Debian', ubuntu: 'Ubuntu', fedora: 'Fedora', centos: 'CentOS', rhel: 'Red Hat Enterprise Linux',
  redhat: 'Red Hat Enterprise Linux', rocky: 'Rocky Linux', almalinux: 'AlmaLinux', arch: 'Arch Linux',
  alpine: 'Alpine Linux', opensuse: 'openSUSE', 'opensuse-leap': 'openSUSE Leap', 'opensuse-tumbleweed': 'openSUSE Tumbleweed',
  sles: 'SUSE Linux Enterprise', linuxmint: 'Linux Mint', raspbian: 'Raspbian', amzn: 'Amazon Linux', gentoo: 'Gentoo',
  darwin: 'macOS', macos: 'macOS', macosx: 'macOS', 'mac os x': 'macOS', windows: 'Windows',
};

export function osName(os, version) {
  const raw = clip(os, 80).trim();
  if (raw === '') return '';
  const known = osNames[raw.toLowerCase()];
  const name = known ?? (raw === raw.toLowerCase() ? raw.charAt(0).toUpperCase() + raw.slice(1) : raw);
  const v = clip(version, 40).trim();
  return v && !name.includes(v) ? `${name} ${v}` : name;
}

// The platform the system really is, from its name: the report's own platform member names the
// agent's build, which is the Mac one even where it runs on Linux for development.
export function platformName(os, kernel) {
  const t = `${clip(os, 80)} ${clip(kernel, 80)}`.toLowerCase();
  if (/mac ?os|os x|darwin/.test(t)) return 'macOS';
  if (/windows/.test(t)) return 'Windows';
  if (t.trim() === '') return '';
  return 'Linux';
}

export function archName(arch) {
  const names = { amd64: 'x86-64', x86_64: 'x86-64', arm64: 'ARM64', aarch64: 'ARM64', '386': 'x86 (32-bit)' };
  return names[String(arch ?? '').toLowerCase()] ?? clip(arch, 32);
}

// A bar from 0 to 100 %; the width goes through the style object, which the page's strict
// policy allows, unlike style attributes.
export function bar(percent, { warnAt = 80, badAt = 92 } = {}) {
  const p = isPercent(percent) ? percent : 0;
  const fill = el('div', { class: `fill${p >= badAt ? ' bad' : p >= warnAt ? ' warn' : ''}` });
  fill.style.width = `${p}%`;
  return el('div', { class: 'bar', role: 'meter', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': Math.round(p) }, fill);
}

// Listens to the console's live feed and calls `onEvent` for each event; reconnects after a loss.
export function live(onEvent, onState = () => {}) {
  let delay = 1000;
  const connect = () => {
    const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/live`);
    ws.addEventListener('open', () => {
      delay = 1000;
      onState(true);
    });
    ws.addEventListener('message', (e) => {
      try {
        onEvent(JSON.parse(e.data));
      } catch {
        // A message that is not JSON is not ours.
      }
    });
    ws.addEventListener('close', () => {
      onState(false);
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 15000);
    });
  };
  connect();
}

// Runs `fn` at most once per `ms`, and once more after the last call if calls came meanwhile.
export function throttled(fn, ms = 300) {
  let timer = null;
  let again = false;
  return () => {
    if (timer) {
      again = true;
      return;
    }
    fn();
    timer = setTimeout(function tick() {
      if (again) {
        again = false;
        fn();
        timer = setTimeout(tick, ms);
      } else {
        timer = null;
      }
    }, ms);
  };
}
