// Support requests: make one (an invite link), enter the code the person reads out, ask the person,
// and open the viewer of the session they allowed. Everything the computer reports is shown as text.
import { api, clear, clip, el, header, live, localTime, showError, throttled } from './common.js';

header('sos');
const box = document.getElementById('requests');
const message = document.getElementById('message');

const states = {
  waiting: ['Waiting', 'pill offline'],
  connected: ['Connected', 'pill online'],
  asking: ['Asking the person', 'pill running'],
  declined: ['The person said no', 'pill warn'],
  in_session: ['In session', 'pill online'],
  expired: ['Expired', 'pill offline'],
  closed: ['Closed', 'pill offline'],
  handed_over: ['Handed over', 'pill offline'],
};

async function act(method, path, body) {
  try {
    await api(method, path, body);
    showError(message, null);
  } catch (err) {
    showError(message, err);
  }
  reload();
}

function codeForm(r) {
  const input = el('input', {
    class: 'code-input mono', name: 'code', inputmode: 'numeric', autocomplete: 'off', maxlength: '16',
    placeholder: '123 456', 'aria-label': 'Support code',
  });
  return el('form', {
    class: 'code-form',
    on: {
      submit: (e) => {
        e.preventDefault();
        act('POST', `/api/sos/${r.id}/code`, { code: input.value });
      },
    },
  }, input, el('button', { type: 'submit', class: 'primary small' }, 'Connect'));
}

function actions(r) {
  const button = (text, cls, fn) => el('button', { type: 'button', class: `small ${cls}`, on: { click: fn } }, text);
  const open = ['waiting', 'connected', 'asking', 'declined', 'in_session'].includes(r.state);
  const out = [];
  if (r.state === 'waiting') out.push(codeForm(r));
  if (r.state === 'connected' || r.state === 'declined') {
    out.push(button('Ask to see the screen', 'primary ask-screen', () => act('POST', `/api/sos/${r.id}/ask`, { mode: 'screen' })));
    out.push(button('Ask for tools', 'ask-tools', () => act('POST', `/api/sos/${r.id}/ask`, { mode: 'tools' })));
  }
  if (r.viewer) out.push(el('a', { class: 'button primary small open-viewer', href: r.viewer }, 'Open viewer'));
  if (['connected', 'declined', 'in_session'].includes(r.state)) {
    out.push(button('Hand over', 'quiet handover', () => {
      if (window.confirm('End the support program on the computer now?')) act('POST', `/api/sos/${r.id}/handover`, {});
    }));
  }
  if (open) out.push(button('Close', 'quiet close', () => act('POST', `/api/sos/${r.id}/close`, {})));
  return el('div', { class: 'row-actions sos-actions' }, out);
}

function render(requests) {
  if (!requests.length) {
    clear(box, el('p', { class: 'empty' }, 'No support request yet.'));
    return;
  }
  const td = (label, attrs, ...content) => el('td', { ...attrs, 'data-label': label }, ...content);
  clear(box, el('div', { class: 'table-wrap' }, el('table', { class: 'small-table stack sos-table' },
    el('thead', {}, el('tr', {}, ['Made', 'Technician', 'Link', 'State', 'Computer', ''].map((h) => el('th', {}, h)))),
    el('tbody', {}, requests.map((r) => {
      const [text, cls] = states[r.state] ?? [r.state, 'pill'];
      const until = r.state === 'waiting' ? el('div', { class: 'muted small' }, `for the computer; the link works until ${localTime(r.expires_at)}`) : null;
      return el('tr', { 'data-id': r.id, 'data-state': r.state },
        td('Made', {}, localTime(r.created_at)),
        td('Technician', { class: 'c-tech' }, clip(r.technician, 64)),
        td('Link', { class: 'mono nowrap' }, `${r.hint}…`),
        td('State', {}, el('span', { class: cls }, text), until),
        td('Computer', { class: 'c-computer' }, r.host ? el('div', { class: 'long' }, clip(r.host, 80)) : el('span', { class: 'muted' }, '—'),
          r.user ? el('div', { class: 'muted small' }, clip(r.user, 40)) : null),
        el('td', { class: 'c-actions' }, actions(r)));
    })))));
}

async function load() {
  try {
    const { requests, expires_after_s: life } = await api('GET', '/api/sos');
    document.getElementById('lifetime').textContent = `A link works for ${Math.round(life / 60)} minutes.`;
    render(requests);
  } catch (err) {
    showError(message, err);
  }
}

document.getElementById('sos-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const formMessage = document.getElementById('form-message');
  try {
    const made = await api('POST', '/api/sos', { technician: document.getElementById('technician').value });
    showError(formMessage, null);
    document.getElementById('link').textContent = new URL(made.download, location.href).href;
    document.getElementById('made').hidden = false;
  } catch (err) {
    showError(formMessage, err);
  }
  reload();
});

document.getElementById('copy').addEventListener('click', async () => {
  const copy = document.getElementById('copy');
  try {
    await navigator.clipboard.writeText(document.getElementById('link').textContent);
    copy.textContent = 'Copied';
  } catch {
    copy.textContent = 'Select and copy';
  }
});

const reload = throttled(load, 300);
live((event) => {
  if (!event || event.what === 'sos' || event.what === 'remote') reload();
});
load();
