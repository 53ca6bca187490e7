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
    el('a', { class: 'brand', href: '/devices' }, el('span', { class: 'mark' }, 'V'), 'Vellmor Console'),
    el('nav', {}, link('/devices', 'Devices', 'devices'), link('/enroll', 'Enroll a Mac', 'enroll')),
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

export function localTime(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? String(iso) : d.toLocaleString();
}

export function bytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    i += 1;
  }
  return `${n >= 100 || i === 0 ? Math.round(n) : n.toFixed(1)} ${units[i]}`;
}

export function duration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

// A bar from 0 to 100 %; the width goes through the style object, which the page's strict
// policy allows, unlike style attributes.
export function bar(percent, { warnAt = 80, badAt = 92 } = {}) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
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
