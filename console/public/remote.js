// The viewer of a tools session: a terminal, the process list with live load, the system sheet
// and a file browser with uploads and downloads, all spoken through the session's relay. The
// viewer's messages carry their type in `t`, the device's answers in `type`; everything the
// device sends reaches the page as text nodes (or as terminal output).
import { Terminal } from '/vendor/xterm.mjs';

import { api, bar, bytes, clear, clip, duration, el, header, localTime, showError } from './common.js';

header('devices');
const sessionId = location.pathname.split('/').pop();
const message = document.getElementById('message');
const frameBytes = 256 * 1024;
// Upload frames sent before the device's acknowledgements (the device sends its downloads as far
// ahead).
const framesAhead = 4;
const statsEveryMs = 2000;
const pingEveryMs = 3000;

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

// ---- the connection ----

let ws = null;
let connected = false;
let ended = false;
let nextId = 1;
// Answers to "tool" requests and "fs" messages, by request id.
const toolWaiters = new Map();
const fsHandlers = new Map();
// Download data frames, by transfer id.
const dataHandlers = new Map();
const pings = new Map();

function send(value) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(value));
}

function tool(op, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    toolWaiters.set(id, { resolve, reject });
    send({ t: 'tool', id, op, ...args });
  });
}

// One "fs" request answered by one message.
function fsRequest(op, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    fsHandlers.set(id, (m) => {
      fsHandlers.delete(id);
      if (typeof m.error === 'string') reject(new Error(m.error));
      else resolve(m);
    });
    send({ t: 'fs', id, op, ...args });
  });
}

function setState(text, cls) {
  const pill = document.getElementById('state');
  pill.className = `pill ${cls}`;
  pill.textContent = text;
}

function onText(raw) {
  let m;
  try {
    m = JSON.parse(raw);
  } catch {
    return;
  }
  if (!isObj(m)) return;
  if (!connected) becameConnected();
  switch (m.type) {
    case 'pong': {
      const sent = pings.get(m.n);
      pings.delete(m.n);
      if (sent) document.getElementById('rtt').textContent = `${Math.round(performance.now() - sent)} ms`;
      break;
    }
    case 'tool': {
      const w = toolWaiters.get(m.id);
      if (!w) break;
      toolWaiters.delete(m.id);
      if (typeof m.error === 'string') w.reject(new Error(m.error));
      else w.resolve(m.data);
      break;
    }
    case 'term':
      terminalOutput(m);
      break;
    case 'fs':
      fsHandlers.get(m.id)?.(m);
      break;
    default:
      break;
  }
}

function onBinary(buf) {
  const bytesIn = new Uint8Array(buf);
  if (bytesIn.length < 5 || bytesIn[0] !== 4) return;
  const id = new DataView(buf).getUint32(1, true);
  dataHandlers.get(id)?.(buf.slice(5));
}

function connect() {
  ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/remote/${sessionId}/relay`);
  ws.binaryType = 'arraybuffer';
  ws.addEventListener('open', () => {
    setState('Waiting for the device', 'info running');
    ping();
  });
  ws.addEventListener('message', (e) => (typeof e.data === 'string' ? onText(e.data) : onBinary(e.data)));
  ws.addEventListener('close', () => sessionEnded());
}

function ping() {
  if (ended) return;
  const n = nextId++;
  pings.set(n, performance.now());
  // Unanswered pings are forgotten after a while.
  for (const k of pings.keys()) if (k < n - 20) pings.delete(k);
  send({ t: 'ping', n });
}

let timers = [];

function becameConnected() {
  connected = true;
  setState('Connected', 'online');
  timers.push(setInterval(ping, pingEveryMs));
  timers.push(setInterval(loadStats, statsEveryMs));
  loadStats();
  openTerminal();
  loadRoots();
  loadSysinfo();
  loadProcs();
}

async function sessionEnded() {
  if (ended) return;
  ended = true;
  for (const t of timers) clearInterval(t);
  timers = [];
  for (const w of toolWaiters.values()) w.reject(new Error('the session has ended'));
  toolWaiters.clear();
  for (const h of [...fsHandlers.values()]) h({ type: 'fs', error: 'The session has ended.' });
  for (const b of document.querySelectorAll('main button:not(#back), main input')) b.disabled = true;
  term.options.disableStdin = true;
  setState('Ended', 'offline');
  let how = '';
  // The console may take a moment longer than the browser to see the end.
  for (let i = 0; i < 10 && how === ''; i += 1) {
    try {
      const info = await api('GET', `/api/remote/${sessionId}`);
      how = endingText(info.session);
    } catch {
      break;
    }
    if (how === '') await new Promise((r) => setTimeout(r, 300));
  }
  clear(message, el('div', { class: 'notice info ended-note' }, el('strong', {}, 'The session has ended. '), how,
    ' ', el('a', { href: backHref }, backText)));
}

const endings = {
  viewer_ended: 'It was ended from this console.', agent_closed: 'The device closed it.', relay_error: 'The connection failed.',
  ticket_expired: 'The device did not answer within a minute.', viewer_absent: 'No viewer joined it in time.',
  viewer_lost: 'The viewer was lost and did not come back within 30 seconds.',
  console_stopped: 'The console stopped.', device_forgotten: 'The device was forgotten.',
};

function endingText(s) {
  return endings[s?.ended_how] ?? '';
}

document.getElementById('end').addEventListener('click', () => {
  send({ type: 'ended' });
  ws?.close(1000);
});

// ---- tabs ----

let shownTab = 'terminal';
document.getElementById('tabs').addEventListener('click', (e) => {
  const b = e.target.closest('button[data-tab]');
  if (!b) return;
  shownTab = b.dataset.tab;
  for (const t of document.querySelectorAll('#tabs button')) t.setAttribute('aria-selected', String(t === b));
  for (const p of document.querySelectorAll('.tab')) p.hidden = p.id !== `tab-${shownTab}`;
  if (shownTab === 'terminal') fitTerminal();
  if (shownTab === 'processes' && connected) loadProcs();
});

// ---- terminal ----

const term = new Terminal({
  convertEol: true, cursorBlink: true, fontSize: 13, scrollback: 5000,
  fontFamily: getComputedStyle(document.documentElement).getPropertyValue('--mono').trim() || 'monospace',
  theme: { background: '#161b26', foreground: '#e6e9f0', cursor: '#8fb3ff' },
});
const termBox = document.getElementById('terminal');
term.open(termBox);
let sid = 0;
// Whether the shell runs on a terminal of its own (the device said "pty"): then every key goes to it
// as typed. Without one (an older device) the line being typed is edited here.
let raw = false;
let line = '';
const history = [];
let historyAt = 0;
let pendingInput = '';
let inputBusy = false;

// Columns and rows for the box's size, from the width of the terminal's own characters.
function fitTerminal() {
  if (termBox.offsetParent === null) return;
  const probe = el('span', { class: 'term-probe' }, 'W'.repeat(20));
  termBox.append(probe);
  const w = probe.getBoundingClientRect().width / 20;
  const h = probe.getBoundingClientRect().height;
  probe.remove();
  if (!w || !h) return;
  const cols = Math.max(20, Math.floor((termBox.clientWidth - 16) / w));
  const rows = Math.max(8, Math.floor((termBox.clientHeight - 12) / (h * 1.02)));
  if (cols !== term.cols || rows !== term.rows) {
    term.resize(cols, rows);
    if (raw && sid) tool('term.resize', { sid, cols, rows }).catch(() => {});
  }
}
new ResizeObserver(() => fitTerminal()).observe(termBox);

function setTermState(text) {
  document.getElementById('term-state').textContent = text;
}

async function openTerminal() {
  try {
    fitTerminal();
    const data = await tool('term.open', { pty: true, cols: term.cols, rows: term.rows });
    sid = data.sid;
    raw = data.pty === true;
    term.options.convertEol = !raw;  // a terminal ends its lines itself
    document.getElementById('term-hint').textContent = raw
      ? 'A terminal of its own on the device: full-screen programs, job control and Ctrl-C work as they do there.'
      : 'A shell without a terminal device: lines are edited here and sent on Enter.';
    line = '';
    setTermState(`Terminal ${sid}`);
    term.focus();
  } catch (err) {
    term.write(`\r\n\x1b[31m${err.message}\x1b[0m\r\n`);
  }
}

document.getElementById('term-new').addEventListener('click', async () => {
  if (sid) {
    const old = sid;
    sid = 0;
    await tool('term.close', { sid: old }).catch(() => {});
  }
  term.reset();
  openTerminal();
});

function terminalOutput(m) {
  if (m.sid !== sid) return;
  if (typeof m.data === 'string') term.write(m.data);
  if (m.closed === true) {
    sid = 0;
    term.write('\r\n\x1b[2m[the shell has ended]\x1b[0m\r\n');
    setTermState('The shell has ended');
  }
}

// Input goes out one request at a time, in the order it was typed.
function queueInput(text) {
  pendingInput += text;
  pumpInput();
}

async function pumpInput() {
  if (inputBusy || pendingInput === '' || !sid) return;
  inputBusy = true;
  // Far below the device's limit of 64 KiB per request, also in UTF-8.
  const data = pendingInput.slice(0, 16_000);
  pendingInput = pendingInput.slice(data.length);
  try {
    await tool('term.in', { sid, data });
  } catch (err) {
    term.write(`\r\n\x1b[31m${err.message}\x1b[0m\r\n`);
  }
  inputBusy = false;
  pumpInput();
}

function replaceLine(next) {
  term.write('\b \b'.repeat([...line].length));
  line = next;
  term.write(line);
}

function key(data) {
  if (raw) return queueInput(data);
  if (data.startsWith('\x1b')) {
    if (data === '\x1b[A' && historyAt > 0) {
      historyAt -= 1;
      replaceLine(history[historyAt]);
    } else if (data === '\x1b[B' && historyAt < history.length) {
      historyAt += 1;
      replaceLine(history[historyAt] ?? '');
    }
    return;
  }
  for (const ch of data) {
    if (ch === '\r' || ch === '\n') {
      term.write('\r\n');
      if (line.trim() !== '') history.push(line);
      historyAt = history.length;
      queueInput(`${line}\n`);
      line = '';
    } else if (ch === '\x7f' || ch === '\b') {
      if (line) {
        line = [...line].slice(0, -1).join('');
        term.write('\b \b');
      }
    } else if (ch === '\x03') {
      term.write('^C\r\n');
      line = '';
    } else if (ch === '\x15') {
      replaceLine('');
    } else if (ch === '\x04') {
      if (line === '') queueInput('exit\n');
    } else if (ch >= ' ' || ch === '\t') {
      line += ch;
      term.write(ch);
    }
  }
}
term.onData(key);

// ---- load and processes ----

function meter(barId, textId, percent) {
  const p = num(percent);
  document.getElementById(textId).textContent = p === undefined ? '–' : `${p.toFixed(1)} %`;
  clear(document.getElementById(barId), p === undefined ? null : bar(p));
}

let statsBusy = false;
async function loadStats() {
  if (statsBusy || ended) return;
  statsBusy = true;
  try {
    const s = await tool('stats');
    if (!isObj(s)) return;
    meter('cpu-bar', 'cpu-text', s.cpu);
    meter('mem-bar', 'mem-text', s.mem);
    document.getElementById('mem-detail').textContent = num(s.mem_total) ? `${bytes(s.mem_used)} used of ${bytes(s.mem_total)}` : '';
    document.getElementById('proc-count').textContent = num(s.processes) === undefined ? '–' : String(s.processes);
  } catch {
    // The next round tries again.
  } finally {
    statsBusy = false;
  }
}

let procs = [];
let selfPid = 0;

async function loadProcs() {
  try {
    const d = await tool('procs');
    procs = list(d?.processes).filter(isObj);
    selfPid = d?.self ?? 0;
    document.getElementById('proc-when').textContent = `as of ${new Date().toLocaleTimeString()}`;
    renderProcs();
  } catch (err) {
    showError(message, err);
  }
}

// The list scrolls in a box of its own and only the rows in view (and a few around them) are in
// the page: a machine's hundreds of processes stay one screen long.
const procRowPx = 33;
const procSlack = 8;
let procShown = [];

function procRow(p) {
  return el('tr', { 'data-pid': String(p.pid) },
    el('td', { class: 'mono long c-name' }, clip(p.name, 120)),
    el('td', { class: 'num mono' }, String(p.pid)),
    el('td', { class: 'c-user' }, clip(p.user ?? '', 40)),
    el('td', { class: 'num mono' }, num(p.cpu) === undefined ? '' : `${p.cpu.toFixed(1)} %`),
    el('td', { class: 'num mono nowrap' }, bytes(p.mem)),
    el('td', { class: 'num' }, p.pid === selfPid ? el('span', { class: 'muted small' }, 'this session')
      : el('button', { type: 'button', class: 'small danger', on: { click: () => endProcess(p) } }, 'End')));
}

function drawProcRows() {
  const wrap = document.getElementById('procs-wrap');
  const body = document.querySelector('#procs tbody');
  if (procShown.length === 0) {
    clear(body, el('tr', {}, el('td', { colspan: 6, class: 'muted' }, procs.length ? 'No process matches.' : 'No processes yet.')));
    return;
  }
  const first = Math.max(0, Math.floor(wrap.scrollTop / procRowPx) - procSlack);
  const count = Math.ceil(wrap.clientHeight / procRowPx) + 2 * procSlack;
  const last = Math.min(procShown.length, first + count);
  // Rows without cells, so that they add no columns to the table's layout.
  const spacer = (rows) => (rows > 0 ? el('tr', { class: 'spacer-row', style: `height:${rows * procRowPx}px` }) : null);
  clear(body, [spacer(first), ...procShown.slice(first, last).map(procRow), spacer(procShown.length - last)]);
}

function renderProcs() {
  const f = document.getElementById('proc-filter').value.trim().toLowerCase();
  procShown = f ? procs.filter((p) => `${p.name} ${p.user ?? ''} ${p.pid}`.toLowerCase().includes(f)) : procs;
  document.getElementById('proc-shown').textContent = f ? `${procShown.length} of ${procs.length}` : `${procs.length} processes`;
  drawProcRows();
}

let procFrame = 0;
document.getElementById('procs-wrap').addEventListener('scroll', () => {
  if (!procFrame) procFrame = requestAnimationFrame(() => { procFrame = 0; drawProcRows(); });
});

async function endProcess(p) {
  if (!window.confirm(`End ${clip(p.name, 80)} (process ${p.pid})? It is stopped at once, without saving.`)) return;
  try {
    const d = await tool('kill', { pid: p.pid });
    notice(`Ended ${clip(d?.ended ?? p.name, 80)}.`);
  } catch (err) {
    showError(message, err);
  }
  loadProcs();
}

function notice(text) {
  clear(message, el('div', { class: 'notice info' }, text));
}

document.getElementById('proc-filter').addEventListener('input', renderProcs);
document.getElementById('proc-refresh').addEventListener('click', loadProcs);
// The list follows the device while it is shown.
setInterval(() => {
  if (connected && !ended && shownTab === 'processes' && !document.hidden) loadProcs();
}, 5000);

document.getElementById('start-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const input = document.getElementById('start-cmd');
  try {
    const d = await tool('start', { cmd: input.value });
    notice(`Started: ${clip(d?.started ?? input.value, 200)}`);
    input.value = '';
    setTimeout(loadProcs, 500);
  } catch (err) {
    showError(message, err);
  }
});

// ---- system ----

function facts(rows) {
  const shown = rows.filter(([, v]) => v !== undefined && v !== null && v !== '');
  return el('dl', { class: 'facts' }, shown.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
}

async function loadSysinfo() {
  let s;
  try {
    s = await tool('sysinfo');
  } catch (err) {
    clear(document.getElementById('sysinfo'), el('div', { class: 'error' }, err.message));
    return;
  }
  const os = isObj(s?.os) ? s.os : {};
  const cpu = isObj(s?.cpu) ? s.cpu : {};
  const mem = isObj(s?.memory) ? s.memory : {};
  const drives = list(s?.drives).filter(isObj);
  const nets = list(s?.network).filter(isObj);
  const section = (title, ...body) => el('section', { class: 'sheet' }, el('h3', {}, title), ...body);
  const wide = (title, ...body) => el('section', { class: 'sheet wide' }, el('h3', {}, title), ...body);
  clear(document.getElementById('sysinfo'),
    section('System', facts([
      ['Name', clip(os.hostname, 120)], ['System', [clip(os.name, 80), clip(os.version, 40)].filter(Boolean).join(' ')],
      ['Kernel', clip(os.kernel, 80)], ['Architecture', clip(os.arch, 32)],
      ['Up for', num(os.uptime) === undefined ? '' : duration(os.uptime)],
      ['Started', num(os.boot) ? localTime(new Date(os.boot * 1000).toISOString()) : ''],
    ])),
    section('Processor', facts([
      ['Model', clip(cpu.name, 120)], ['Clock', num(cpu.mhz) ? `${Math.round(cpu.mhz)} MHz` : ''],
      ['Cores', num(cpu.cores) === undefined ? '' : String(cpu.cores)], ['Threads', num(cpu.threads) === undefined ? '' : String(cpu.threads)],
    ])),
    section('Memory', facts([['Total', num(mem.total) ? bytes(mem.total) : ''], ['Used', num(mem.used) ? bytes(mem.used) : ''],
      ['Available', num(mem.free) ? bytes(mem.free) : '']])),
    wide('Drives', drives.length ? el('div', { class: 'table-wrap' }, el('table', { class: 'small-table' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Mounted at'), el('th', {}, 'Type'), el('th', { class: 'num' }, 'Free'), el('th', { class: 'num' }, 'Size'))),
      el('tbody', {}, drives.slice(0, 100).map((d) => el('tr', {}, el('td', { class: 'mono long' }, clip(d.mount, 120)),
        el('td', {}, clip(d.fs, 32)), el('td', { class: 'num nowrap' }, bytes(d.free)), el('td', { class: 'num nowrap' }, bytes(d.total))))))) : el('p', { class: 'muted' }, 'None reported.')),
    wide('Network', nets.length ? el('div', { class: 'table-wrap' }, el('table', { class: 'small-table' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Interface'), el('th', {}, 'Addresses'), el('th', {}, 'Hardware address'), el('th', { class: 'num' }, 'Sent / received'))),
      el('tbody', {}, nets.slice(0, 100).map((n) => el('tr', {}, el('td', { class: 'mono' }, clip(n.name, 40)),
        el('td', { class: 'mono long' }, list(n.addresses).slice(0, 20).map((a) => el('div', {}, clip(a, 64)))),
        el('td', { class: 'mono' }, clip(n.mac, 40)),
        el('td', { class: 'num nowrap' }, num(n.sent) === undefined ? '' : `${bytes(n.sent)} / ${bytes(n.received)}`)))))) : el('p', { class: 'muted' }, 'No interface with an outside address.')));
}

// ---- files ----

let cwd = '';
let parentDir = '';

const join = (dir, name) => (dir.endsWith('/') ? `${dir}${name}` : `${dir}/${name}`);

async function loadRoots() {
  try {
    const r = await fsRequest('roots');
    const places = list(r.places).filter(isObj);
    const roots = list(r.roots).filter(isObj);
    const button = (p, kind) => el('button', { type: 'button', class: `place ${kind}`, title: clip(p.path, 300), on: { click: () => listDir(p.path) } },
      el('span', { class: 'long' }, clip(p.name || p.path, 60)),
      num(p.total) ? el('span', { class: 'muted small' }, `${bytes(p.free)} free of ${bytes(p.total)}`) : null);
    clear(document.getElementById('places'),
      places.length ? [el('h3', {}, 'Places'), ...places.map((p) => button(p, 'folder'))] : null,
      roots.length ? [el('h3', {}, 'Drives'), ...roots.map((p) => button(p, 'drive'))] : null);
    // The places are folders of the home folder: the browser starts there.
    const home = places[0]?.path ? places[0].path.replace(/\/[^/]+\/?$/, '') || '/' : undefined;
    listDir(home ?? roots[0]?.path ?? '/');
  } catch (err) {
    showError(message, err);
    listDir('/');
  }
}

async function listDir(dir) {
  try {
    const r = await fsRequest('list', { path: dir });
    cwd = r.path;
    parentDir = r.parent;
    document.getElementById('fs-path').value = cwd;
    document.getElementById('fs-up').disabled = !parentDir;
    renderEntries(list(r.entries).filter(isObj), r.more === true);
  } catch (err) {
    showError(message, err);
  }
}

function renderEntries(entries, more) {
  const rows = entries.map((e) => {
    const path = join(cwd, String(e.name));
    const name = clip(e.name, 200);
    return el('tr', { class: e.dir ? 'dir' : 'file', 'data-name': String(e.name) },
      el('td', { class: 'long c-name' }, el('button', {
        type: 'button', class: 'link', on: { click: () => (e.dir ? listDir(path) : download(String(e.name), path)) },
      }, el('span', { class: `icon ${e.dir ? 'dir' : 'file'}`, 'aria-hidden': 'true' }), name)),
      el('td', { class: 'num nowrap mono' }, e.dir ? '' : bytes(e.size)),
      el('td', { class: 'c-mtime nowrap muted' }, num(e.mtime) ? new Date(e.mtime * 1000).toLocaleString() : ''),
      el('td', { class: 'row-actions' },
        e.dir ? null : el('button', { type: 'button', class: 'small', title: 'Download', on: { click: () => download(String(e.name), path) } }, 'Download'),
        el('button', { type: 'button', class: 'small quiet', on: { click: () => renameItem(String(e.name)) } }, 'Rename'),
        el('button', { type: 'button', class: 'small quiet danger', on: { click: () => deleteItem(String(e.name)) } }, 'Delete')));
  });
  if (rows.length === 0) rows.push(el('tr', {}, el('td', { colspan: 4, class: 'muted' }, 'This folder is empty.')));
  clear(document.querySelector('#entries tbody'), rows);
  document.getElementById('fs-count').textContent = `${entries.length}${more ? '+' : ''} ${entries.length === 1 ? 'item' : 'items'}${more ? ' (the first 5,000)' : ''}`;
}

async function fsAction(op, args, done) {
  try {
    await fsRequest(op, args);
    if (done) notice(done);
  } catch (err) {
    showError(message, err);
  }
  listDir(cwd);
}

async function renameItem(name) {
  const to = window.prompt(`New name for ${name}`, name);
  if (!to || to === name || to.includes('/')) return;
  fsAction('rename', { path: join(cwd, name), to: join(cwd, to) });
}

async function deleteItem(name) {
  if (!window.confirm(`Delete ${name}${name.includes('.') ? '' : ' and everything in it'}? This cannot be undone.`)) return;
  fsAction('delete', { paths: [join(cwd, name)] }, `Deleted ${clip(name, 120)}.`);
}

document.getElementById('fs-mkdir').addEventListener('click', () => {
  const name = window.prompt('Name of the new folder');
  if (!name || name.includes('/')) return;
  fsAction('mkdir', { path: join(cwd, name) });
});
document.getElementById('fs-up').addEventListener('click', () => parentDir && listDir(parentDir));
document.getElementById('fs-refresh').addEventListener('click', () => listDir(cwd));
document.getElementById('path-form').addEventListener('submit', (e) => {
  e.preventDefault();
  listDir(document.getElementById('fs-path').value.trim());
});

// ---- transfers ----

// A row with a progress bar and a cancel button; gives its controls.
function transferRow(direction, name, onCancel) {
  const fill = el('div', { class: 'fill' });
  const status = el('span', { class: 'muted small status' }, 'Starting…');
  const cancel = el('button', { type: 'button', class: 'small quiet', on: { click: () => onCancel() } }, 'Cancel');
  const row = el('div', { class: 'transfer', 'data-state': 'running' },
    el('div', { class: 'transfer-head' }, el('span', { class: 'tag' }, direction === 'up' ? 'Upload' : 'Download'),
      el('span', { class: 'long name' }, clip(name, 200)), status, cancel),
    el('div', { class: 'bar' }, fill));
  fill.style.width = '0%';
  document.getElementById('transfers').prepend(row);
  return {
    progress(done, total) {
      const p = total > 0 ? Math.min(100, (done / total) * 100) : 100;
      fill.style.width = `${p}%`;
      status.textContent = `${bytes(done)} of ${bytes(total)}`;
    },
    finish(state, text) {
      row.dataset.state = state;
      status.textContent = text;
      cancel.remove();
      if (state === 'done') fill.style.width = '100%';
      fill.classList.toggle('bad', state === 'failed');
    },
  };
}

function upload(file, dir, replace = false) {
  return new Promise((resolve) => {
    const id = nextId++;
    let cancelled = false;
    // Bytes handed to the frames so far, and the chain that sends them in order.
    let sentUpTo = 0;
    let sending = Promise.resolve();
    const row = transferRow('up', file.name, () => {
      cancelled = true;
      send({ t: 'fs', id, op: 'cancel' });
      row.finish('cancelled', 'Cancelled');
    });
    const end = () => {
      fsHandlers.delete(id);
      resolve();
    };
    fsHandlers.set(id, async (m) => {
      if (cancelled) {
        if (m.ok === true || typeof m.error === 'string') end();
        return;
      }
      if (typeof m.error === 'string') {
        end();
        if (m.exists === true && !replace && window.confirm(`${file.name} exists in ${dir} already. Replace it?`)) {
          row.finish('cancelled', 'Replaced below');
          resolve(upload(file, dir, true));
          return;
        }
        row.finish('failed', m.error);
        return;
      }
      if (m.ok === true) {
        row.finish('done', `${bytes(file.size)} sent`);
        end();
        return;
      }
      const acked = num(m.ack);
      if (acked === undefined) return;
      row.progress(acked, file.size);
      // Frames go out a few ahead of the device's acknowledgements, each acknowledged in turn.
      while (!cancelled && sentUpTo < file.size && sentUpTo - acked < framesAhead * frameBytes) {
        const from = sentUpTo;
        sentUpTo = Math.min(file.size, from + frameBytes);
        sending = sending.then(async () => {
          const data = new Uint8Array(await file.slice(from, from + frameBytes).arrayBuffer());
          if (cancelled || ended) return;
          const frame = new Uint8Array(5 + data.length);
          frame[0] = 3;
          new DataView(frame.buffer).setUint32(1, id, true);
          frame.set(data, 5);
          ws.send(frame);
        });
      }
    });
    send({ t: 'fs', id, op: 'put', path: join(dir, file.name), size: file.size, ...(replace ? { mode: 'replace' } : {}) });
  });
}

async function uploadAll(files) {
  const dir = cwd;
  await Promise.all([...files].map((f) => upload(f, dir)));
  if (cwd === dir) listDir(cwd);
}

function download(name, path) {
  const id = nextId++;
  let cancelled = false;
  let chunks = [];
  let got = 0;
  let size = 0;
  const stop = () => {
    fsHandlers.delete(id);
    dataHandlers.delete(id);
    chunks = [];
  };
  const row = transferRow('down', name, () => {
    cancelled = true;
    send({ t: 'fs', id, op: 'cancel' });
    row.finish('cancelled', 'Cancelled');
    stop();
  });
  dataHandlers.set(id, (data) => {
    chunks.push(data);
    got += data.byteLength;
    row.progress(got, size);
    send({ t: 'fsack', n: id });
  });
  fsHandlers.set(id, (m) => {
    if (cancelled) return;
    if (typeof m.error === 'string') {
      row.finish('failed', m.error);
      stop();
    } else if (m.ok === true) {
      const blob = new Blob(chunks, { type: 'application/octet-stream' });
      const url = URL.createObjectURL(blob);
      const a = el('a', { href: url, download: name, hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60_000);
      row.finish('done', `${bytes(got)} received`);
      stop();
    } else if (num(m.size) !== undefined) {
      size = m.size;
      row.progress(0, size);
    }
  });
  send({ t: 'fs', id, op: 'get', path });
}

document.getElementById('fs-upload').addEventListener('change', (e) => {
  uploadAll(e.target.files);
  e.target.value = '';
});
const dropZone = document.getElementById('tab-files');
dropZone.addEventListener('dragover', (e) => {
  if (ended || !e.dataTransfer?.types.includes('Files')) return;
  e.preventDefault();
  dropZone.classList.add('dropping');
});
dropZone.addEventListener('dragleave', (e) => {
  if (!dropZone.contains(e.relatedTarget)) dropZone.classList.remove('dropping');
});
dropZone.addEventListener('drop', (e) => {
  e.preventDefault();
  dropZone.classList.remove('dropping');
  if (!ended && e.dataTransfer?.files.length) uploadAll(e.dataTransfer.files);
});

// ---- start ----

let backHref = '/devices';
let backText = 'Back to the device';

async function start() {
  try {
    const info = await api('GET', `/api/remote/${sessionId}`);
    const d = info.device;
    backHref = d.back;
    if (d.id === null) backText = 'Back to support requests';
    document.getElementById('back').href = backHref;
    document.getElementById('back').textContent = `← ${clip(d.hostname, 60) || 'Device'}`;
    document.title = `${clip(d.hostname, 60) || 'Device'} · Tools session · Vellmor Console`;
    clear(document.getElementById('title'), el('span', { class: 'long' }, clip(d.hostname, 120) || '(no name)'), el('span', { class: 'tag' }, info.session.mode));
    document.getElementById('subtitle').textContent = `Opened ${localTime(info.session.opened_at)} by ${clip(info.session.technician, 64)}`;
    if (info.session.ended_at) {
      sessionEnded();
      return;
    }
  } catch (err) {
    showError(message, err);
    return;
  }
  fitTerminal();
  connect();
}
start();
