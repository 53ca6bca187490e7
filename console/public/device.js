import { api, bar, bytes, clear, duration, el, header, live, localTime, showError, throttled, timeAgo } from './common.js';

header('devices');
const deviceId = location.pathname.split('/').pop();
const message = document.getElementById('message');
let current = null;

// ---- report ----

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (v === undefined || v === null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

function yesNo(v, yes = 'Yes', no = 'No') {
  if (v === true) return el('span', { class: 'pill good' }, yes);
  if (v === false) return el('span', { class: 'pill bad' }, no);
  return el('span', { class: 'pill offline' }, 'Unknown');
}

// A table of label → value rows; rows whose value is empty are left out.
function facts(rows) {
  const shown = rows.filter(([, v]) => v !== undefined && v !== null && v !== '' && !(Array.isArray(v) && v.length === 0));
  if (shown.length === 0) return el('p', { class: 'muted' }, 'Not reported.');
  return el('dl', { class: 'facts' }, shown.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v instanceof Node ? v : text(v))]));
}

function table(...children) {
  return el('div', { class: 'table-wrap' }, el('table', { class: 'small-table' }, ...children));
}

function card(title, ...body) {
  return el('section', { class: 'card' }, el('h2', {}, title), ...body);
}

function identityCard(d, r) {
  return card('Identity', facts([
    ['Name', r.hostname],
    ['Manufacturer', r.manufacturer],
    ['Model', r.model],
    ['Serial number', r.serial_number],
    ['Hardware ID', r.machine_id ? el('span', { class: 'mono' }, text(r.machine_id)) : ''],
    ['Device ID', el('span', { class: 'mono' }, d.id)],
    ['Organization', d.org],
    ['Agent', r.agent_version],
    ['Enrolled', localTime(d.enrolled_at)],
  ]));
}

function systemCard(r) {
  return card('Operating system', facts([
    ['System', [r.os, r.os_version].filter(Boolean).join(' ')],
    ['Platform', [r.platform, r.arch].filter(Boolean).join(' / ')],
    ['Kernel', r.kernel],
    ['Up for', typeof r.uptime_seconds === 'number' ? duration(r.uptime_seconds) : ''],
    ['Started', r.boot_time ? localTime(r.boot_time) : ''],
    ['Last user', r.last_user],
    ['Signed in', list(r.users).map(text).join(', ')],
  ]));
}

function percentText(p) {
  return typeof p === 'number' && Number.isFinite(p) ? `${p.toFixed(p < 10 ? 1 : 0)} %` : '';
}

function loadCard(r) {
  const cpu = isObj(r.cpu) ? r.cpu : {};
  const mem = isObj(r.memory) ? r.memory : {};
  const meter = (label, percent, detail) => el('div', { class: 'meter' },
    el('div', { class: 'meter-head' }, el('span', {}, label), el('span', { class: 'mono' }, percentText(percent))),
    typeof percent === 'number' ? bar(percent) : el('div', { class: 'muted' }, 'not measured'),
    detail ? el('div', { class: 'muted small' }, detail) : null);
  return card('Load',
    meter('Processor', cpu.percent, [text(cpu.name), cpu.cores ? `${cpu.cores} cores` : ''].filter(Boolean).join(' · ')),
    meter('Memory', mem.percent, mem.total_bytes ? `${bytes(mem.used_bytes)} used of ${bytes(mem.total_bytes)}` : ''));
}

function disksCard(r) {
  const disks = list(r.disks).filter(isObj);
  if (disks.length === 0) return card('Disks', el('p', { class: 'muted' }, 'Not reported.'));
  return card('Disks', disks.map((dk) => {
    const total = Number(dk.total_bytes) || 0;
    const free = Number(dk.free_bytes) || 0;
    const used = total > 0 ? ((total - free) / total) * 100 : 0;
    return el('div', { class: 'meter' },
      el('div', { class: 'meter-head' }, el('span', { class: 'mono' }, text(dk.mount)),
        el('span', { class: 'muted small' }, text(dk.fs))),
      bar(used),
      el('div', { class: 'muted small' }, `${bytes(free)} free of ${bytes(total)}`));
  }));
}

function networkCard(r) {
  const wake = isObj(r.wake) ? r.wake : null;
  const nics = list(wake?.nics).filter(isObj);
  return card('Network', facts([
    ['Addresses', list(r.ips).length ? el('div', { class: 'mono' }, list(r.ips).map((ip) => el('div', {}, text(ip)))) : ''],
    ['MAC address', r.mac ? el('span', { class: 'mono' }, text(r.mac)) : ''],
    ['Wake-on-LAN', wake ? [
      wake.os_allows === undefined ? '' : wake.os_allows ? 'allowed by the system' : 'not allowed by the system',
      ...nics.map((n) => `${text(n.name)} (${n.wired ? 'wired' : 'wireless'}${n.magic === true ? ', magic packet' : ''})`),
      text(wake.os_note),
    ].filter(Boolean).join('; ') : ''],
  ]));
}

function securityCard(r, escrowed) {
  const volumes = list(r.volumes).filter(isObj);
  const fw = isObj(r.firewall) ? r.firewall.enabled : undefined;
  return card('Security',
    facts([
      ['Firewall', r.firewall ? yesNo(fw, 'On', 'Off') : ''],
      ['Recovery keys held', escrowed > 0 ? String(escrowed) : ''],
    ]),
    el('h3', {}, 'FileVault'),
    volumes.length === 0 ? el('p', { class: 'muted' }, 'Not reported.') : table(
      el('thead', {}, el('tr', {}, el('th', {}, 'Volume'), el('th', {}, 'Protected'), el('th', {}, 'Status'), el('th', {}, 'Method'))),
      el('tbody', {}, volumes.map((v) => el('tr', {},
        el('td', { class: 'mono' }, text(v.drive)), el('td', {}, yesNo(v.protected)),
        el('td', {}, [text(v.status), typeof v.percent === 'number' ? `${v.percent} %` : ''].filter(Boolean).join(' ')),
        el('td', {}, text(v.method)))))));
}

function updatesCard(r) {
  const u = isObj(r.updates) ? r.updates : null;
  if (!u) return card('Software updates', el('p', { class: 'muted' }, 'No scan has finished yet.'));
  const items = list(u.items).filter(isObj);
  return card('Software updates',
    facts([
      ['Pending', u.pending === null || u.pending === undefined ? 'unknown' : text(u.pending)],
      ['Security', u.security === null || u.security === undefined ? 'unknown' : text(u.security)],
      ['Scanned', u.scanned_at ? localTime(u.scanned_at) : ''],
    ]),
    items.length ? el('ul', { class: 'plain' }, items.map((i) => el('li', {},
      el('span', {}, text(i.title || i.id)),
      i.reboot ? el('span', { class: 'pill warn' }, 'restart') : null,
      i.size ? el('span', { class: 'muted small' }, ` ${bytes(i.size)}`) : null))) : null);
}

function probesCard(r) {
  const probes = list(r.probes).filter(isObj);
  const services = list(r.services).filter(isObj);
  const events = list(r.events).filter(isObj);
  if (!probes.length && !services.length && !events.length) {
    return card('Watch probes', el('p', { class: 'muted' }, 'No probes are set for this device.'));
  }
  return card('Watch probes',
    probes.length ? table(
      el('thead', {}, el('tr', {}, el('th', {}, 'Probe'), el('th', {}, 'State'), el('th', {}, 'Time'), el('th', {}, 'Detail'))),
      el('tbody', {}, probes.map((p) => el('tr', {},
        el('td', { class: 'mono' }, text(p.id)), el('td', {}, yesNo(p.ok, 'OK', 'Failing')),
        el('td', { class: 'nowrap' }, typeof p.ms === 'number' ? `${p.ms} ms` : ''),
        el('td', {}, text(p.detail), typeof p.cert_days === 'number' ? ` (certificate: ${p.cert_days} days)` : ''))))) : null,
    services.length ? facts(services.map((s) => [text(s.display_name || s.name), text(s.status)])) : null,
    events.length ? facts(events.map((e) => [text(e.key), `${text(e.count)}× ${text(e.last_message)} ${text(e.error)}`.trim()])) : null);
}

function patchCard(r) {
  if (!isObj(r.patch) || Object.keys(r.patch).length === 0) return null;
  return card('Update settings', facts(Object.entries(r.patch).map(([k, v]) => [k.replace(/_/g, ' '), text(v)])));
}

function renderReport(data) {
  const box = document.getElementById('report');
  const r = isObj(data.report) ? data.report : null;
  if (!r) {
    clear(box, card('Report', el('p', { class: 'muted' }, 'This device has not checked in yet.')));
    document.getElementById('raw').textContent = '';
    return;
  }
  clear(box, identityCard(data.device, r), systemCard(r), loadCard(r), disksCard(r), networkCard(r),
    securityCard(r, data.escrowed), updatesCard(r), probesCard(r), patchCard(r));
  document.getElementById('raw').textContent = JSON.stringify(r, null, 2);
}

// ---- jobs ----

const stateLabels = {
  queued: ['Waiting for the device', 'offline'],
  delivered: ['Handed to the device', 'info'],
  accepted: ['Accepted', 'info'],
  running: ['Running', 'info'],
  rejected: ['Rejected', 'bad'],
  cancelled: ['Cancelled', 'offline'],
};
const outcomeLabels = {
  succeeded: ['Succeeded', 'good'], failed: ['Failed', 'bad'], timed_out: ['Timed out', 'bad'], cancelled: ['Cancelled', 'offline'],
};

function jobPill(job) {
  const [label, cls] = job.state === 'finished' ? outcomeLabels[job.outcome] ?? [job.outcome || 'Finished', 'info'] : stateLabels[job.state] ?? [job.state, 'info'];
  return el('span', { class: `pill ${cls}` }, label);
}

function eventLine(e) {
  const at = new Date(e.at).toLocaleTimeString();
  let what = text(e.event);
  if (e.event === 'started' && e.interpreter) what += ` (${text(e.interpreter)})`;
  if (e.event === 'result') {
    what += `: ${text(e.outcome)}`;
    if (typeof e.exit_code === 'number') what += `, exit ${e.exit_code}`;
    if (typeof e.duration_ms === 'number') what += `, ${e.duration_ms} ms`;
  }
  if (e.event === 'cancel_ack') what += `: ${text(e.reason)}`;
  return el('li', {}, el('span', { class: 'muted mono' }, at), ' ', what);
}

function output(label, value, truncated) {
  if (typeof value !== 'string' || value === '') return null;
  return el('div', { class: 'output' },
    el('div', { class: 'output-head' }, label, truncated ? el('span', { class: 'pill warn' }, 'cut at 256 KiB') : null),
    el('pre', { class: 'mono' }, value));
}

function renderJob(job) {
  const result = [...job.events].reverse().find((e) => e.event === 'result');
  const rejected = [...job.events].reverse().find((e) => e.event === 'rejected');
  const canCancel = ['queued', 'delivered', 'accepted', 'running'].includes(job.state) && !job.cancel_requested;
  return el('article', { class: 'job', 'data-job': job.id },
    el('div', { class: 'job-head' },
      el('span', { class: 'tag' }, text(job.language)),
      el('span', { class: 'job-summary mono', title: job.summary }, job.summary),
      jobPill(job),
      canCancel ? el('button', { type: 'button', class: 'quiet small', on: { click: () => cancelJob(job.id) } }, 'Cancel') : null),
    el('div', { class: 'muted small' }, `${localTime(job.created_at)} · time-out ${job.timeout_seconds} s`,
      job.cancel_requested ? ' · cancel asked' : ''),
    rejected ? el('div', { class: 'error' }, 'Refused by the agent: ', text(rejected.reason)) : null,
    result && result.error ? el('div', { class: 'error' }, text(result.error)) : null,
    job.events.length ? el('ul', { class: 'events' }, job.events.map(eventLine)) : null,
    result ? output('Output', result.stdout, result.truncated) : null,
    result ? output('Errors', result.stderr, result.truncated) : null,
    el('details', { class: 'script-body' }, el('summary', {}, 'Script'), el('pre', { class: 'mono' }, text(job.script))));
}

function renderJobs(jobs) {
  const box = document.getElementById('jobs');
  if (!jobs.length) clear(box, el('p', { class: 'muted' }, 'No jobs yet. A script you run appears here with its output.'));
  else clear(box, jobs.map(renderJob));
}

async function cancelJob(id) {
  try {
    await api('POST', `/api/jobs/${id}/cancel`, {});
    reload();
  } catch (err) {
    showError(message, err);
  }
}

// ---- control channel ----

function describe(m) {
  const msg = isObj(m.message) ? m.message : {};
  if (m.type === 'power_status') {
    return [text(msg.action), ': ', text(msg.stage), msg.said ? ` — ${text(msg.said)}` : ''];
  }
  if (m.type === 'power') return ['asked to ', text(msg.action)];
  if (m.type === 'woke') return [`woke after ${text(msg.slept_s)} s asleep`];
  if (m.type === 'uninstall_status') return [`uninstall: ${text(msg.stage)}`];
  const { type: _t, ...rest } = msg;
  return Object.keys(rest).length ? [JSON.stringify(rest)] : [];
}

function renderMessages(messages) {
  const box = document.getElementById('messages');
  if (!messages.length) {
    clear(box, el('p', { class: 'muted' }, 'Nothing said on the control channel yet.'));
    return;
  }
  clear(box, table(
    el('thead', {}, el('tr', {}, el('th', {}, 'Time'), el('th', {}, 'From'), el('th', {}, 'Message'), el('th', {}, 'Details'))),
    el('tbody', {}, messages.map((m) => el('tr', {},
      el('td', { class: 'mono nowrap' }, new Date(m.at).toLocaleTimeString()),
      el('td', { class: 'nowrap' }, m.origin === 'console' ? 'Console' : 'Device'),
      el('td', { class: 'mono' }, text(m.type)),
      el('td', {}, describe(m)))))));
}

// ---- page ----

function renderHead(d) {
  document.title = `${d.hostname || 'Device'} · Vellmor Console`;
  clear(document.getElementById('title'), d.hostname || '(no name)', ' ',
    el('span', { class: `pill ${d.online ? 'online' : 'offline'}` }, d.online ? 'Online' : 'Offline'));
  clear(document.getElementById('subtitle'), `Last check-in ${timeAgo(d.last_checkin_at)}`,
    d.last_address ? ` from ${d.last_address}` : '', ` · ${d.org}`);
  for (const b of document.querySelectorAll('#actions button')) {
    if (b.dataset.action !== 'forget') b.disabled = !d.online;
    b.title = !d.online && b.dataset.action !== 'forget' ? 'The device is not connected to the console right now' : '';
  }
}

async function load() {
  try {
    current = await api('GET', `/api/devices/${deviceId}`);
    showError(message, null);
    renderHead(current.device);
    renderReport(current);
    renderJobs(current.jobs);
    renderMessages(current.messages);
  } catch (err) {
    showError(message, err);
  }
}
const reload = throttled(load, 300);

const confirmations = {
  uninstall: 'Remove the agent from this device? It stops reporting and has to be enrolled again.',
  forget: 'Forget this device? Its reports and jobs are deleted and its token stops working.',
  restart: 'Restart this device now? Unsaved work of its user may be lost.',
  shutdown: 'Shut this device down now? Unsaved work of its user may be lost.',
  sign_out: 'Sign the user out now? Unsaved work may be lost.',
};

document.getElementById('actions').addEventListener('click', async (e) => {
  const button = e.target.closest('button[data-action]');
  if (!button) return;
  const action = button.dataset.action;
  const power = document.getElementById('power').value;
  const ask = confirmations[action === 'power' ? power : action];
  if (ask && !window.confirm(ask)) return;
  try {
    if (action === 'forget') {
      await api('DELETE', `/api/devices/${deviceId}`);
      location.assign('/devices');
      return;
    }
    await api('POST', `/api/devices/${deviceId}/actions`, action === 'power' ? { action, power } : { action });
    reload();
  } catch (err) {
    showError(message, err);
  }
});

function parseInputs(textValue) {
  const inputs = {};
  for (const line of textValue.split('\n')) {
    if (line.trim() === '') continue;
    const i = line.indexOf('=');
    if (i <= 0) throw new Error(`"${line}" is not NAME=value`);
    inputs[line.slice(0, i).trim()] = line.slice(i + 1);
  }
  return inputs;
}

const form = document.getElementById('script-form');
form.addEventListener('submit', async (e) => {
  e.preventDefault();
  const where = document.getElementById('script-message');
  const button = form.querySelector('button[type=submit]');
  button.disabled = true;
  try {
    await api('POST', `/api/devices/${deviceId}/scripts`, {
      language: form.language.value,
      script: form.script.value,
      timeout_seconds: Number(form.timeout.value),
      inputs: parseInputs(form.inputs.value),
    });
    showError(where, null);
    reload();
  } catch (err) {
    showError(where, err);
  } finally {
    button.disabled = false;
  }
});

live((ev) => {
  if (ev.device_id !== deviceId) return;
  if (ev.what === 'forgotten') location.assign('/devices');
  else reload();
});
setInterval(() => current && renderHead(current.device), 15000);
load();
