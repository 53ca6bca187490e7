import {
  api, archName, bar, between, bytes, capped, clear, clip, duration, el, header, isPercent, live, localTime, osName,
  platformName, showError, throttled, timeAgo,
} from './common.js';
import { attachRecordings } from './device-recordings.js';

header('devices');
const deviceId = location.pathname.split('/').pop();
const message = document.getElementById('message');
let current = null;
const recordings = attachRecordings(deviceId, document.getElementById('recordings'));

// How many items of one list a card shows before "and N more".
const listMax = 12;

// ---- report ----

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);
const text = (v, max) => clip(v, max);
const count = (n) => (Number.isSafeInteger(n) && n >= 0 ? String(n) : 'unknown');

function yesNo(v, yes = 'Yes', no = 'No') {
  if (v === true) return el('span', { class: 'pill good' }, yes);
  if (v === false) return el('span', { class: 'pill bad' }, no);
  return el('span', { class: 'pill offline' }, 'Unknown');
}

// A plain yes or no, for settings rather than health.
function setting(v) {
  if (v === true) return 'Yes';
  if (v === false) return 'No';
  return text(v, 100);
}

const shownValue = (v) => v !== undefined && v !== null && v !== '' && !(Array.isArray(v) && v.length === 0);

// A table of label → value rows; rows whose value is empty are left out.
function facts(rows) {
  const shown = rows.filter(([, v]) => shownValue(v));
  if (shown.length === 0) return null;
  return el('dl', { class: 'facts' }, shown.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v instanceof Node || Array.isArray(v) ? v : text(v))]));
}

function table(...children) {
  return el('div', { class: 'table-wrap' }, el('table', { class: 'small-table' }, ...children));
}

// A card, or null (and its title noted as not reported) when it has nothing to show.
function card(title, missing, ...body) {
  const parts = body.flat().filter(Boolean);
  if (parts.length === 0) {
    missing.push(title);
    return null;
  }
  return el('section', { class: 'card' }, el('h2', {}, title), ...parts);
}

function identityCard(d, r, missing) {
  return card('Identity', missing, facts([
    ['Name', r.hostname ? el('span', { class: 'long' }, text(r.hostname, 120)) : ''],
    ['Model', [text(r.manufacturer, 60), text(r.model, 80)].filter(Boolean).join(' ')],
    ['Serial number', r.serial_number ? el('span', { class: 'mono' }, text(r.serial_number, 80)) : ''],
    ['Hardware ID', r.machine_id ? el('span', { class: 'mono' }, text(r.machine_id, 80)) : ''],
    ['Device ID', el('span', { class: 'mono' }, d.id)],
    ['Organization', text(d.org, 100)],
    ['Agent', text(r.agent_version, 32)],
    ['Enrolled', localTime(d.enrolled_at)],
  ]));
}

function systemCard(r, missing) {
  const platform = platformName(r.os, r.kernel);
  return card('Operating system', missing, facts([
    ['System', osName(r.os, r.os_version)],
    ['Platform', [platform, archName(r.arch)].filter(Boolean).join(', ')],
    ['Kernel', text(r.kernel, 80)],
    ['Up for', r.uptime_seconds === undefined ? '' : duration(r.uptime_seconds)],
    ['Started', r.boot_time ? localTime(r.boot_time) : ''],
    ['Last user', text(r.last_user, 64)],
    ['Signed in', list(r.users).length ? [list(r.users).slice(0, listMax).map((u) => text(u, 64)).join(', '),
      list(r.users).length > listMax ? el('div', { class: 'muted small more' }, `and ${list(r.users).length - listMax} more`) : null] : ''],
  ]));
}

function percentText(p) {
  if (p === undefined || p === null) return '';
  return isPercent(p) ? `${p.toFixed(p < 10 ? 1 : 0)} %` : 'unknown';
}

function loadCard(r, missing) {
  const cpu = isObj(r.cpu) ? r.cpu : {};
  const mem = isObj(r.memory) ? r.memory : {};
  if (!Object.keys(cpu).length && !Object.keys(mem).length) return card('Load', missing);
  const meter = (label, percent, detail) => el('div', { class: 'meter' },
    el('div', { class: 'meter-head' }, el('span', {}, label), el('span', { class: 'mono' }, percentText(percent))),
    isPercent(percent) ? bar(percent) : el('div', { class: 'muted small' }, percent === undefined ? 'not measured' : 'the device sent a value out of range'),
    detail ? el('div', { class: 'muted small' }, detail) : null);
  const cores = Number.isSafeInteger(cpu.cores) && cpu.cores > 0 && cpu.cores <= 4096 ? `${cpu.cores} cores` : '';
  return card('Load', missing,
    meter('Processor', cpu.percent, [text(cpu.name, 80), cores].filter(Boolean).join(' · ')),
    meter('Memory', mem.percent, bytes(mem.total_bytes) !== 'unknown' && mem.total_bytes > 0 ? `${bytes(mem.used_bytes)} used of ${bytes(mem.total_bytes)}` : ''));
}

function disksCard(r, missing) {
  const disks = list(r.disks).filter(isObj);
  return card('Disks', missing, capped(disks, listMax, (dk) => {
    const total = dk.total_bytes;
    const free = dk.free_bytes;
    const sane = bytes(total) !== 'unknown' && bytes(free) !== 'unknown' && total > 0 && free <= total;
    const used = sane ? ((total - free) / total) * 100 : undefined;
    return el('div', { class: 'meter disk' },
      el('div', { class: 'meter-head' }, el('span', { class: 'mono long' }, text(dk.mount, 120)),
        el('span', { class: 'muted small' }, text(dk.fs, 32))),
      sane ? bar(used) : null,
      el('div', { class: 'small' }, sane ? el('strong', {}, `${percentText(used)} used`) : el('span', { class: 'muted' }, 'use unknown'),
        el('span', { class: 'muted' }, ` · ${bytes(free)} free of ${bytes(total)}`)));
  }, (n) => el('div', { class: 'muted small more' }, `and ${n} more disks`)));
}

function networkCard(r, missing) {
  const wake = isObj(r.wake) ? r.wake : null;
  const nics = list(wake?.nics).filter(isObj);
  const ips = list(r.ips);
  return card('Network', missing, facts([
    ['Addresses', ips.length ? el('div', { class: 'mono' }, capped(ips, 20, (ip) => el('div', { class: 'long' }, text(ip, 64)))) : ''],
    ['MAC address', r.mac ? el('span', { class: 'mono' }, text(r.mac, 40)) : ''],
    ['Wake-on-LAN', wake ? [
      wake.os_allows === undefined ? '' : wake.os_allows ? 'allowed by the system' : 'not allowed by the system',
      ...nics.slice(0, listMax).map((n) => `${text(n.name, 40)} (${n.wired ? 'wired' : 'wireless'}${n.magic === true ? ', magic packet' : ''})`),
      nics.length > listMax ? `and ${nics.length - listMax} more ports` : '',
      text(wake.os_note),
    ].filter(Boolean).join('; ') : ''],
  ]));
}

function securityCard(r, escrowed, missing) {
  const volumes = list(r.volumes).filter(isObj);
  const fw = isObj(r.firewall) ? r.firewall.enabled : undefined;
  return card('Security', missing,
    facts([
      ['Firewall', r.firewall ? yesNo(fw, 'On', 'Off') : ''],
      ['Recovery keys held', escrowed > 0 ? String(escrowed) : ''],
    ]),
    volumes.length ? [el('h3', {}, 'FileVault'), table(
      el('thead', {}, el('tr', {}, el('th', {}, 'Volume'), el('th', {}, 'Protected'), el('th', {}, 'Status'))),
      el('tbody', {}, capped(volumes, listMax, (v) => el('tr', {},
        el('td', { class: 'mono long' }, text(v.drive, 80)), el('td', {}, yesNo(v.protected)),
        el('td', {}, [text(v.status, 60), isPercent(v.percent) && v.percent > 0 ? `${v.percent} %` : '', text(v.method, 40)].filter(Boolean).join(' · '))),
      (n) => el('tr', {}, el('td', { colspan: 3, class: 'muted small' }, `and ${n} more volumes`)))))] : null);
}

function updatesCard(r, missing) {
  const u = isObj(r.updates) ? r.updates : null;
  if (!u) return card('Software updates', missing);
  const items = list(u.items).filter(isObj);
  return card('Software updates', missing,
    facts([
      ['Pending', u.pending === null || u.pending === undefined ? 'unknown' : count(u.pending)],
      ['Security', u.security === null || u.security === undefined ? 'unknown' : count(u.security)],
      ['Scanned', u.scanned_at ? localTime(u.scanned_at) : ''],
    ]),
    items.length ? el('ul', { class: 'plain' }, capped(items, listMax, (i) => el('li', {},
      el('span', { class: 'long' }, text(i.title || i.id, 120)),
      i.reboot ? el('span', { class: 'pill warn' }, 'restart') : null,
      i.size && bytes(i.size) !== 'unknown' ? el('span', { class: 'muted small' }, bytes(i.size)) : null),
    (n) => el('li', { class: 'muted small' }, `and ${n} more updates`))) : null);
}

function probesCard(r, missing) {
  const probes = list(r.probes).filter(isObj);
  const services = list(r.services).filter(isObj);
  const events = list(r.events).filter(isObj);
  const ms = (v) => (Number.isSafeInteger(v) && v >= 0 && v < 86_400_000 ? `${v} ms` : 'unknown');
  return card('Watch probes', missing,
    probes.length ? table(
      el('thead', {}, el('tr', {}, el('th', {}, 'Probe'), el('th', {}, 'State'), el('th', {}, 'Time'), el('th', {}, 'Detail'))),
      el('tbody', {}, capped(probes, listMax, (p) => el('tr', {},
        el('td', { class: 'mono long' }, text(p.id, 60)), el('td', {}, yesNo(p.ok, 'OK', 'Failing')),
        el('td', { class: 'nowrap' }, ms(p.ms)),
        el('td', { class: 'long' }, text(p.detail),
          Number.isSafeInteger(p.cert_days) && Math.abs(p.cert_days) < 100_000 ? ` (certificate: ${p.cert_days} days)` : '')),
      (n) => el('tr', {}, el('td', { colspan: 4, class: 'muted small' }, `and ${n} more probes`))))) : null,
    services.length ? facts([...services.slice(0, listMax).map((s) => [text(s.display_name || s.name, 80), text(s.status, 40)]),
      ...(services.length > listMax ? [['', `and ${services.length - listMax} more services`]] : [])]) : null,
    events.length ? facts([...events.slice(0, listMax).map((e) => [text(e.key, 80), `${count(e.count)}× ${text(e.last_message)} ${text(e.error)}`.trim()]),
      ...(events.length > listMax ? [['', `and ${events.length - listMax} more events`]] : [])]) : null);
}

// The update settings the agent reads on a Mac, with what each means.
const patchLabels = {
  version: 'macOS version', build: 'macOS build', apple_silicon: 'Apple silicon', auto_check: 'Checks for updates automatically',
  auto_download: 'Downloads updates automatically', auto_install_os: 'Installs macOS updates automatically',
  auto_security: 'Installs security updates automatically',
};

function patchCard(r, missing) {
  if (!isObj(r.patch) || Object.keys(r.patch).length === 0) return card('Update settings', missing);
  const label = (k) => patchLabels[k] ?? (k.charAt(0).toUpperCase() + k.slice(1).replace(/_/g, ' '));
  return card('Update settings', missing, facts(Object.entries(r.patch).slice(0, listMax * 2).map(([k, v]) => [text(label(k), 80), setting(v)])));
}

// The first report comes a few seconds after enrolment; until then the page says it waits.
const firstReportWait = 3 * 60 * 1000;

function renderReport(data) {
  const box = document.getElementById('report');
  const notReported = document.getElementById('not-reported');
  const r = isObj(data.report) ? data.report : null;
  // The agent says so itself in its report, so a real device can never look like a demo one.
  document.getElementById('dry-run').hidden = r?.dry_run !== true;
  if (!r) {
    const young = Date.now() - new Date(data.device.enrolled_at).getTime() < firstReportWait;
    clear(box, el('section', { class: 'card waiting' }, el('h2', {}, young ? 'Waiting for the first report' : 'No report yet'),
      el('p', { class: 'muted' }, young
        ? `The device enrolled ${timeAgo(data.device.enrolled_at)}; its first report usually arrives within seconds. This page shows it as soon as it comes.`
        : `The device enrolled ${timeAgo(data.device.enrolled_at)} and has not checked in since.`)));
    notReported.hidden = true;
    document.getElementById('raw').textContent = '';
    return;
  }
  const missing = [];
  clear(box, identityCard(data.device, r, missing), systemCard(r, missing), loadCard(r, missing), disksCard(r, missing),
    networkCard(r, missing), securityCard(r, data.escrowed, missing), updatesCard(r, missing), probesCard(r, missing),
    patchCard(r, missing));
  notReported.hidden = missing.length === 0;
  notReported.textContent = `Not in this device's report: ${missing.join(', ')}.`;
  // The report as it came, up to a size a page can show.
  const raw = JSON.stringify(r, null, 2);
  document.getElementById('raw').textContent = raw.length > 200_000 ? `${raw.slice(0, 200_000)}\n… (${raw.length - 200_000} more characters)` : raw;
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

// Since when a job has been in its state, for the running clock on its pill.
function jobSince(job) {
  const started = [...job.events].reverse().find((e) => e.event === 'started');
  if (job.state === 'running') return started?.at ?? job.updated_at;
  if (job.state === 'accepted' || job.state === 'delivered') return job.delivered_at ?? job.updated_at;
  return undefined;
}

function jobPill(job) {
  const [label, cls] = job.state === 'finished' ? outcomeLabels[job.outcome] ?? [text(job.outcome, 40) || 'Finished', 'info'] : stateLabels[job.state] ?? [text(job.state, 40), 'info'];
  const since = jobSince(job);
  return el('span', { class: `pill ${cls}${job.state === 'running' ? ' running' : ''}` }, label,
    since ? el('span', { class: 'elapsed', 'data-since': since }, ` ${between(since)}`) : null);
}

function eventLine(e) {
  const at = new Date(e.at).toLocaleTimeString();
  let what = text(e.event, 64);
  if (e.event === 'started' && e.interpreter) what += ` (${text(e.interpreter, 64)})`;
  if (e.event === 'result') {
    what += `: ${text(e.outcome, 40)}`;
    if (Number.isSafeInteger(e.exit_code)) what += `, exit ${e.exit_code}`;
    if (Number.isSafeInteger(e.duration_ms) && e.duration_ms >= 0) what += `, ${e.duration_ms} ms`;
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
  const canCancel = ['queued', 'delivered', 'accepted', 'running'].includes(job.state) && !job.cancel_requested
    && (job.kind === 'script' || job.state === 'queued');
  if (job.kind === 'discover') return renderScanJob(job, rejected, canCancel);
  // The newest events when there are many; the result is kept apart above.
  const events = job.events.length > 30 ? job.events.slice(-30) : job.events;
  return el('article', { class: 'job', 'data-job': job.id, 'data-state': job.state },
    el('div', { class: 'job-head' },
      el('span', { class: 'tag' }, job.kind === 'discover' ? 'scan' : text(job.language, 16)),
      el('span', { class: 'job-summary mono', title: job.summary }, job.summary),
      jobPill(job),
      canCancel ? el('button', { type: 'button', class: 'quiet small', on: { click: () => cancelJob(job.id) } }, 'Cancel') : null),
    el('div', { class: 'muted small' }, localTime(job.created_at), job.kind === 'script' ? ` · time-out ${job.timeout_seconds} s` : '',
      job.cancel_requested ? ' · cancel asked' : ''),
    rejected ? el('div', { class: 'error' }, 'Refused by the agent: ', text(rejected.reason, 500)) : null,
    result && result.error ? el('div', { class: 'error' }, text(result.error, 500)) : null,
    job.events.length ? el('ul', { class: 'events' },
      job.events.length > events.length ? el('li', { class: 'muted' }, `${job.events.length - events.length} earlier events`) : null,
      events.map(eventLine)) : null,
    job.state === 'running' && !result ? el('div', { class: 'muted small' }, 'The output comes with the result, when the script ends.') : null,
    result ? output('Output', result.stdout, result.truncated) : null,
    result ? output('Errors', result.stderr, result.truncated) : null,
    el('details', { class: 'script-body' }, el('summary', {}, 'Script'), el('pre', { class: 'mono' }, text(job.script, 300_000))));
}

// A scan in the jobs list: its state and events; its hosts are in the discovery card.
function renderScanJob(job, rejected, canCancel) {
  const events = job.events.filter((e) => e.event !== 'progress').slice(-10);
  return el('article', { class: 'job', 'data-job': job.id, 'data-state': job.state },
    el('div', { class: 'job-head' },
      el('span', { class: 'tag' }, 'scan'),
      el('span', { class: 'job-summary', title: job.summary }, job.summary),
      jobPill(job),
      canCancel ? el('button', { type: 'button', class: 'quiet small', on: { click: () => cancelJob(job.id) } }, 'Cancel') : null),
    el('div', { class: 'muted small' }, localTime(job.created_at)),
    rejected ? el('div', { class: 'error' }, 'Refused by the agent: ', text(rejected.reason, 500)) : null,
    events.length ? el('ul', { class: 'events' }, events.map((e) => el('li', {}, el('span', { class: 'muted mono' }, new Date(e.at).toLocaleTimeString()), ' ', text(e.event, 64)))) : null);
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

// ---- network discovery ----

// The newest scan's whole result, fetched once per job (the page's job list may carry a preview).
let scanResult = { id: null, result: null };

const scanOpen = (job) => ['queued', 'delivered', 'accepted', 'running'].includes(job?.state);

function hostName(h) {
  return [text(h.dns_name, 120), h.netbios_name && h.netbios_name !== h.dns_name ? text(h.netbios_name, 40) : ''].filter(Boolean).join(' · ');
}

function snmpText(s) {
  if (!isObj(s)) return '';
  return [text(s.name, 80), text(s.descr, 160), s.serial ? `serial ${text(s.serial, 60)}` : '', text(s.location, 80)].filter(Boolean).join(' · ');
}

function hostsTable(hosts) {
  return table(
    el('thead', {}, el('tr', {}, el('th', {}, 'Address'), el('th', {}, 'Name'), el('th', {}, 'Workgroup'), el('th', {}, 'MAC'),
      el('th', {}, 'SNMP'), el('th', {}, 'Seen by'))),
    el('tbody', {}, capped(hosts, 300, (h) => el('tr', { 'data-ip': text(h.ip, 40) },
      el('td', { class: 'mono nowrap host-flags', 'data-label': 'Address' }, text(h.ip, 40),
        h.self ? [' ', el('span', { class: 'pill info' }, 'this device')] : null,
        h.gateway ? [' ', el('span', { class: 'pill warn' }, 'gateway')] : null),
      el('td', { class: 'long', 'data-label': 'Name' }, hostName(h)),
      el('td', { class: 'long', 'data-label': 'Workgroup' }, text(h.netbios_group, 40)),
      el('td', { class: 'mono nowrap', 'data-label': 'MAC' }, text(h.mac, 20)),
      el('td', { class: 'long small', 'data-label': 'SNMP' }, snmpText(h.snmp)),
      el('td', { class: 'small', 'data-label': 'Seen by' }, list(h.seen_by).map((t) => text(t, 16)).join(', '))),
    (n) => el('tr', {}, el('td', { colspan: 6, class: 'muted small' }, `and ${n} more hosts`)))));
}

function scanSummary(r) {
  const subnets = list(r.subnets).filter(isObj);
  return el('div', { class: 'muted small' },
    subnets.map((s) => `${text(s.scanned, 40)}${s.cut ? ` (part of ${text(s.cidr, 40)})` : ''} on ${text(s.interface, 32)}`).join('; ') || 'No network scanned',
    r.finished_utc ? ` · finished ${localTime(r.finished_utc)}` : '', ` · ${list(r.hosts).length} hosts`);
}

async function renderDiscovery(jobs) {
  const box = document.getElementById('discover-state');
  const start = document.getElementById('discover-start');
  const job = jobs.find((j) => j.kind === 'discover');
  start.disabled = scanOpen(job);
  start.title = start.disabled ? 'A scan of this device\'s networks is already waiting or running' : '';
  if (!job) {
    clear(box, el('p', { class: 'muted' }, 'No scan yet.'));
    return;
  }
  const last = (name) => [...job.events].reverse().find((e) => e.event === name);
  if (job.state === 'rejected') {
    clear(box, el('div', { class: 'error' }, 'The device refused the scan: ', text(last('rejected')?.reason, 300)));
    return;
  }
  if (job.state === 'cancelled') {
    clear(box, el('p', { class: 'muted' }, 'The last scan was cancelled before the device took it.'));
    return;
  }
  if (scanOpen(job)) {
    const p = last('progress');
    const percent = Number.isSafeInteger(p?.percent) && p.percent >= 0 && p.percent <= 100 ? p.percent : 0;
    const phase = job.state === 'running' ? text(p?.phase, 120) || 'Starting' : 'Waiting for the device to take the scan';
    clear(box, el('div', { class: 'meter discover-progress', 'data-percent': percent },
      el('div', { class: 'meter-head' }, el('span', {}, phase), el('span', { class: 'mono' }, `${percent} %`)), bar(percent, { warnAt: 101, badAt: 101 })));
    return;
  }
  let result = null;
  const kept = last('result');
  if (scanResult.id === job.id) result = scanResult.result;
  else if (isObj(kept?.result) && !kept.clipped) result = kept.result;
  else {
    try {
      const full = await api('GET', `/api/jobs/${job.id}`);
      result = [...full.job.events].reverse().find((e) => e.event === 'result')?.result ?? null;
    } catch (err) {
      showError(document.getElementById('discover-message'), err);
    }
  }
  scanResult = { id: job.id, result };
  if (!isObj(result)) {
    clear(box, el('p', { class: 'muted' }, 'The scan ended without a result.'));
    return;
  }
  const hosts = list(result.hosts).filter(isObj);
  const notes = list(result.notes).map((n) => text(n, 300));
  clear(box, scanSummary(result),
    notes.length ? el('ul', { class: 'plain notes' }, notes.map((n) => el('li', { class: 'notice info' }, n))) : null,
    hosts.length ? hostsTable(hosts) : el('p', { class: 'muted' }, 'Nothing answered.'));
}

document.getElementById('discover-start').addEventListener('click', async () => {
  const where = document.getElementById('discover-message');
  const button = document.getElementById('discover-start');
  button.disabled = true;
  try {
    await api('POST', `/api/devices/${deviceId}/discover`, { snmp: document.getElementById('discover-snmp').checked });
    showError(where, null);
    reload();
  } catch (err) {
    showError(where, err);
    button.disabled = false;
  }
});

// ---- watch probes ----

// The probes being edited; taken from the device again only while nothing is edited.
let watchRows = null;
let watchEdited = false;

function probeRow(p, i) {
  const field = (cls, label, input) => el('div', { class: cls }, el('label', { for: input.id }, label), input);
  const kind = el('select', { id: `probe-kind-${i}`, on: { change: (e) => { watchRows[i].kind = e.target.value; watchEdited = true; renderWatchRows(); } } },
    ['ping', 'port', 'website'].map((k) => el('option', { value: k, selected: p.kind === k }, k === 'port' ? 'TCP port' : k === 'website' ? 'web page' : 'ping')));
  const input = (key, attrs) => el('input', { id: `probe-${key}-${i}`, value: p[key] ?? '', ...attrs,
    on: { input: (e) => { watchRows[i][key] = attrs.type === 'number' ? e.target.value : e.target.value; watchEdited = true; } } });
  return el('div', { class: 'probe-row', 'data-row': i },
    field('probe-id', 'Name', input('id', { maxlength: 64, required: true, pattern: '[A-Za-z0-9._\\-]+' })),
    field('probe-kind', 'Kind', kind),
    field('probe-target', p.kind === 'website' ? 'Address (http:// or https://)' : 'Host or address',
      input('target', { maxlength: 2048, required: true, placeholder: p.kind === 'website' ? 'https://intranet.example.org/' : '192.168.1.10' })),
    field('probe-port', 'Port', input('port', { type: 'number', min: 1, max: 65535, disabled: p.kind !== 'port', required: p.kind === 'port' })),
    field('probe-keyword', 'Word on the page', input('keyword', { maxlength: 200, disabled: p.kind !== 'website' })),
    el('button', { type: 'button', class: 'quiet small', 'aria-label': `Remove probe ${i + 1}`,
      on: { click: () => { watchRows.splice(i, 1); watchEdited = true; renderWatchRows(); } } }, 'Remove'));
}

function renderWatchRows() {
  const box = document.getElementById('watch-rows');
  if (!watchRows.length) clear(box, el('p', { class: 'muted' }, 'No probes. Add one to have the device check it.'));
  else clear(box, watchRows.map(probeRow));
  document.getElementById('watch-add').disabled = watchRows.length >= 50;
}

function renderWatch(watch) {
  if (watchRows && watchEdited) return;
  watchRows = list(watch?.probes).filter(isObj).map((p) => ({ ...p }));
  renderWatchRows();
}

document.getElementById('watch-add').addEventListener('click', () => {
  watchRows.push({ id: `probe-${watchRows.length + 1}`, kind: 'ping', target: '' });
  watchEdited = true;
  renderWatchRows();
});

document.getElementById('watch-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const where = document.getElementById('watch-message');
  const probes = watchRows.map((p) => ({
    id: p.id, kind: p.kind, target: p.target ?? '',
    ...(p.kind === 'port' ? { port: Number(p.port) } : {}),
    ...(p.kind === 'website' && p.keyword ? { keyword: p.keyword } : {}),
  }));
  try {
    await api('POST', `/api/devices/${deviceId}/watch`, { probes });
    watchEdited = false;
    clear(where, el('div', { class: 'notice info' }, 'Saved. The device takes the probes at its next check-in.'));
    reload();
  } catch (err) {
    showError(where, err);
  }
});

// ---- control channel ----

const actionNames = { report_now: 'Report now', update_now: 'Update now', uninstall: 'Uninstall', power: 'Power' };
const powerNames = {
  restart: 'restart', shutdown: 'shut down', sign_out: 'sign the user out', lock: 'lock the screen', hibernate: 'sleep',
};
// The changed report members a technician cares about, by name.
const changeNames = {
  agent_version: 'agent version', os: 'system', os_version: 'system version', kernel: 'kernel', hostname: 'name',
  last_user: 'last user', users: 'signed-in users', ips: 'addresses', updates: 'software updates', apps: 'applications',
  firewall: 'firewall', volumes: 'FileVault', patch: 'update settings', boot_time: 'start time', pending_reboot: 'pending restart',
};

function changeText(c) {
  const name = changeNames[c.key] ?? c.key.replace(/_/g, ' ');
  return c.before !== undefined && c.after !== undefined ? `${name} ${clip(c.before, 40)} → ${clip(c.after, 40)}` : name;
}

// What the device answered to one order, as text parts.
function answerOf(action, online) {
  if (action.type === 'report_now' || action.type === 'update_now') {
    const c = action.checkin;
    if (!c) return online ? ['Waiting for its check-in'] : ['No check-in since'];
    const parts = [`Checked in ${between(action.at, c.at)} later (${new Date(c.at).toLocaleTimeString()})`];
    if (action.type === 'update_now' && Array.isArray(c.changes)) {
      parts.push(c.changes.length ? `; changed: ${c.changes.map(changeText).join(', ')}` : '; nothing in its report changed');
    }
    return parts;
  }
  if (action.replies.length === 0) return online ? ['No answer yet'] : ['No answer; the device went offline'];
  return action.replies.map((r, i) => {
    const msg = isObj(r.message) ? r.message : {};
    const said = msg.said ? ` — ${text(msg.said)}` : '';
    const stage = text(msg.stage, 40) || text(r.type, 64);
    return `${i ? '; ' : ''}${stage.charAt(0).toUpperCase()}${stage.slice(1)}${said} (${new Date(r.at).toLocaleTimeString()})`;
  });
}

function deviceEvent(m) {
  const msg = isObj(m.message) ? m.message : {};
  if (m.type === 'update_status') {
    const name = stageNames[msg.stage] ?? text(msg.stage, 40);
    const percent = msg.stage === 'downloading' && isPercent(msg.percent) ? ` (${msg.percent} %)` : '';
    return `${name} ${text(msg.version, 32)}${percent}${msg.error ? `: ${text(msg.error, 300)}` : ''}`;
  }
  if (m.type === 'woke') return Number.isSafeInteger(msg.slept_s) && msg.slept_s >= 0 ? `Woke after ${duration(msg.slept_s)} asleep` : 'Woke from sleep';
  const { type: _t, ...rest } = msg;
  return Object.keys(rest).length ? clip(JSON.stringify(rest), 200) : '';
}

// One row per order a technician gave, with the device's answer beside it; what the device said
// on its own gets a row of its own.
function controlRows(messages) {
  const rows = [];
  const byPowerId = new Map();
  let lastUninstall = null;
  for (const m of [...messages].reverse()) {
    if (m.origin === 'console') {
      const row = { kind: 'order', at: m.at, type: m.type, message: isObj(m.message) ? m.message : {}, checkin: m.checkin, replies: [] };
      rows.push(row);
      if (m.type === 'power' && typeof row.message.id === 'string') byPowerId.set(row.message.id, row);
      if (m.type === 'uninstall') lastUninstall = row;
      continue;
    }
    const msg = isObj(m.message) ? m.message : {};
    const order = m.type === 'power_status' ? byPowerId.get(msg.id) : m.type === 'uninstall_status' ? lastUninstall : undefined;
    if (order) order.replies.push(m);
    else rows.push({ kind: 'event', at: m.at, type: m.type, message: msg });
  }
  return rows.reverse();
}

function orderName(row) {
  if (row.type === 'power') return `Power: ${powerNames[row.message.action] ?? text(row.message.action, 40)}`;
  return actionNames[row.type] ?? text(row.type, 64);
}

function renderMessages(messages, online) {
  const box = document.getElementById('messages');
  const rows = controlRows(messages);
  if (!rows.length) {
    clear(box, el('p', { class: 'muted' }, 'Nothing said on the control channel yet.'));
    return;
  }
  clear(box, el('div', { class: 'channel' },
    el('div', { class: 'channel-row channel-head' }, el('span', {}, 'Time'), el('span', {}, 'Order or event'), el('span', {}, 'The device’s answer')),
    rows.map((row) => el('div', { class: `channel-row ${row.kind}`, 'data-type': text(row.type, 64) },
      el('span', { class: 'mono muted' }, new Date(row.at).toLocaleTimeString()),
      row.kind === 'order'
        ? el('span', {}, el('span', { class: 'who' }, 'Technician: '), el('strong', {}, orderName(row)))
        : el('span', {}, el('span', { class: 'who' }, 'Device: '), el('span', { class: 'mono long' }, text(row.type, 64))),
      el('span', { class: 'answer long' }, row.kind === 'order' ? answerOf(row, online) : deviceEvent(row))))));
}

// A line under the buttons about the newest order of the last quarter hour.
function renderActionStatus(messages, online) {
  const box = document.getElementById('action-status');
  const row = controlRows(messages).find((r) => r.kind === 'order');
  if (!row || Date.now() - new Date(row.at).getTime() > 15 * 60 * 1000) {
    clear(box);
    return;
  }
  clear(box, el('div', { class: 'notice info' }, el('strong', {}, orderName(row)), ` sent ${new Date(row.at).toLocaleTimeString()}. `,
    answerOf(row, online), '.'));
}

// ---- agent update ----

// "0.8.38" is newer than "0.8.37" as the agent counts: three numbers, a missing one is 0.
function newerVersion(a, b) {
  const parts = (v) => String(v ?? '').trim().split('.').slice(0, 3).map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) {
    if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) > (y[i] ?? 0);
  }
  return false;
}

const stageNames = { waiting: 'Waiting', downloading: 'Downloading', installing: 'Installing', failed: 'Not installed' };

// What the device said last about updating itself, and what the console offers it.
function renderUpdate(d, update) {
  const box = document.getElementById('update-state');
  const offered = isObj(update?.offered) ? update.offered : null;
  const status = isObj(update?.status) ? update.status : null;
  const section = document.getElementById('update');
  section.hidden = !offered && !status;
  if (section.hidden) return;
  const running = text(d.agent_version, 32);
  const offer = offered ? text(offered.version, 32) : '';
  const rows = facts([
    ['This device runs', running ? `agent ${running}` : 'an agent of unknown version'],
    ['The console offers', offered ? `agent ${offer}${offered.app_version ? ` with its screen-sharing app` : ''} (${bytes(offered.size)})` : 'no release'],
  ]);
  const since = status ? ` · ${localTime(status.at)}` : '';
  const version = status ? text(status.version, 32) : '';
  let state;
  if (status && status.stage === 'installing' && version === running) {
    state = el('p', { class: 'update-line' }, el('span', { class: 'pill good' }, `Updated to ${version}`),
      el('span', { class: 'muted small' }, ` checked in with it${d.last_checkin_at ? ` ${timeAgo(d.last_checkin_at)}` : ''}`));
  } else if (status && status.stage === 'downloading') {
    const percent = isPercent(status.percent) ? status.percent : 0;
    state = el('div', { class: 'meter', 'data-percent': percent },
      el('div', { class: 'meter-head' }, el('span', {}, `Downloading ${version}`), el('span', { class: 'mono' }, `${percent} %`)),
      bar(percent, { warnAt: 101, badAt: 101 }), el('div', { class: 'muted small' }, `Reported${since}`));
  } else if (status && status.stage === 'installing') {
    state = el('p', { class: 'update-line' }, el('span', { class: 'pill info running' }, `Installing ${version}`),
      el('span', { class: 'muted small' }, ` the agent restarts in a moment${since}`));
  } else if (status && status.stage === 'waiting') {
    state = el('p', { class: 'update-line' }, el('span', { class: 'pill warn' }, `Waiting to install ${version}`),
      el('span', { class: 'muted small' }, ` ${text(status.error, 300) || 'the device holds the update back'}${since}`));
  } else if (status && status.stage === 'failed') {
    state = el('div', { class: 'error update-error' }, el('strong', {}, `Agent ${version} was not installed: `),
      text(status.error, 600) || 'the device gave no reason', el('span', { class: 'muted small' }, localTime(status.at)));
  } else if (offered && newerVersion(offer, running)) {
    state = el('p', { class: 'muted' }, `The device installs ${offer} after its next check-in ("Update now" checks in at once).`);
  } else {
    state = el('p', { class: 'muted' }, 'Up to date.');
  }
  clear(box, rows, state);
}

// ---- remote sessions ----

const endingNames = {
  viewer_ended: 'Ended by the technician', agent_closed: 'Closed by the device', relay_error: 'Connection failed',
  ticket_expired: 'The device did not answer', viewer_absent: 'No viewer joined', viewer_lost: 'Viewer lost', console_stopped: 'Console stopped',
};

function sessionState(s) {
  if (!s.ended_at) return el('span', { class: `pill ${s.connected_at ? 'online' : 'info running'}` }, s.connected_at ? 'Open' : 'Waiting for the device');
  const bad = ['relay_error', 'ticket_expired'].includes(s.ended_how);
  return el('span', { class: `pill ${bad ? 'bad' : 'offline'}` }, endingNames[s.ended_how] ?? text(s.ended_how, 40));
}

function renderSessions(sessions) {
  const box = document.getElementById('remote-sessions');
  const rows = list(sessions).filter(isObj);
  if (!rows.length) {
    clear(box, el('p', { class: 'muted' }, 'No remote sessions yet. "Open screen session" shows the device\'s screen; "Open tools session" starts one with a terminal, the processes and the files.'));
    return;
  }
  clear(box, table(
    el('thead', {}, el('tr', {}, el('th', {}, 'Opened'), el('th', {}, 'Mode'), el('th', {}, 'Technician'), el('th', {}, 'Length'), el('th', {}, 'State'), el('th', {}))),
    el('tbody', {}, rows.map((s) => el('tr', { 'data-session': s.id, 'data-ended': s.ended_how || '' },
      el('td', { class: 'nowrap' }, localTime(s.opened_at)),
      el('td', {}, el('span', { class: 'tag' }, text(s.mode, 16))),
      el('td', { class: 'long' }, text(s.technician, 64)),
      el('td', { class: 'nowrap' }, s.connected_at ? between(s.connected_at, s.ended_at ?? undefined) : ''),
      el('td', {}, sessionState(s)),
      el('td', {}, s.ended_at ? null : el('a', { href: `/remote/${s.id}` }, 'Viewer')))))));
}

// ---- page ----

function identityLine(d) {
  if (d.serial_number) return `Serial ${clip(d.serial_number, 40)}`;
  if (d.machine_id) return `Hardware ID ${clip(d.machine_id, 16)}`;
  return '';
}

function renderHead(d) {
  document.title = `${clip(d.hostname, 60) || 'Device'} · Vellmor Console`;
  clear(document.getElementById('title'), el('span', { class: 'long' }, clip(d.hostname, 120) || '(no name)'),
    el('span', { class: `pill ${d.online ? 'online' : 'offline'}` }, d.online ? 'Online' : 'Offline'));
  clear(document.getElementById('subtitle'), [identityLine(d), `last check-in ${timeAgo(d.last_checkin_at)}${d.last_address ? ` from ${clip(d.last_address, 64)}` : ''}`,
    clip(d.org, 100)].filter(Boolean).join(' · '));
  for (const b of document.querySelectorAll('#actions button')) {
    if (b.dataset.action !== 'forget') b.disabled = !d.online;
    b.title = !d.online && b.dataset.action !== 'forget' ? 'The device is not connected to the console right now' : '';
  }
}

async function load() {
  try {
    current = await api('GET', `/api/devices/${deviceId}`);
    showError(message, null);
    document.getElementById('device-body').hidden = false;
    renderHead(current.device);
    renderUpdate(current.device, current.update);
    renderReport(current);
    renderJobs(current.jobs);
    renderSessions(current.remote_sessions);
    recordings.reload();
    renderWatch(current.watch);
    renderDiscovery(current.jobs);
    renderMessages(current.messages, current.device.online);
    renderActionStatus(current.messages, current.device.online);
  } catch (err) {
    if (err.status === 404) {
      // Nothing to act on: only the message and the way back.
      current = null;
      document.getElementById('device-body').hidden = true;
      document.getElementById('missing').hidden = false;
      document.title = 'No such device · Vellmor Console';
      return;
    }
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
    if (action === 'remote_tools' || action === 'remote_screen') {
      const opened = await api('POST', `/api/devices/${deviceId}/remote`, { mode: action === 'remote_tools' ? 'tools' : 'screen' });
      location.assign(opened.viewer);
      return;
    }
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
// The clocks of running jobs tick every second; the rest of the page's times every 15 s.
setInterval(() => {
  for (const node of document.querySelectorAll('.elapsed[data-since]')) node.textContent = ` ${between(node.dataset.since)}`;
}, 1000);
setInterval(() => {
  if (!current) return;
  renderHead(current.device);
  if (!current.report) renderReport(current);
  renderActionStatus(current.messages, current.device.online);
}, 15000);
load();
