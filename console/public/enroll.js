import { api, clear, el, header, localTime, showError } from './common.js';

header('enroll');
const form = document.getElementById('token-form');

function isLocal(server) {
  try {
    const host = new URL(server).hostname.replace(/^\[|\]$/g, '');
    return host === 'localhost' || host === '127.0.0.1' || host === '::1';
  } catch {
    return false;
  }
}

async function loadTokens() {
  const box = document.getElementById('tokens');
  try {
    const [{ tokens }, { orgs }] = await Promise.all([api('GET', '/api/enroll-tokens'), api('GET', '/api/orgs')]);
    clear(document.getElementById('orgs'), orgs.map((o) => el('option', { value: o.name })));
    renderOrgs(orgs);
    if (!tokens.length) {
      clear(box, el('p', { class: 'muted' }, 'No token has been made yet.'));
      return;
    }
    const state = (t) => {
      if (t.revoked_at) return el('span', { class: 'pill offline' }, 'Revoked');
      if (t.expires_at && new Date(t.expires_at) < new Date()) return el('span', { class: 'pill offline' }, 'Expired');
      return el('span', { class: 'pill good' }, 'Valid');
    };
    const td = (label, attrs, ...content) => el('td', { ...attrs, 'data-label': label }, ...content);
    clear(box, el('div', { class: 'table-wrap' }, el('table', { class: 'small-table stack' },
      el('thead', {}, el('tr', {}, ['Token', 'Organization', 'Label', 'Made', 'Valid until', 'Used', 'State', ''].map((h) => el('th', {}, h)))),
      el('tbody', {}, tokens.map((t) => el('tr', {},
        td('Token', { class: 'mono' }, t.hint),
        td('Organization', {}, t.org),
        td('Label', {}, t.label),
        td('Made', {}, localTime(t.created_at)),
        td('Valid until', {}, t.expires_at ? localTime(t.expires_at) : 'no end'),
        td('Used', {}, String(t.uses)),
        td('State', {}, state(t)),
        el('td', {}, t.revoked_at ? null : el('button', {
          type: 'button',
          class: 'quiet small',
          on: {
            click: async () => {
              if (!window.confirm('Revoke this token? Agents already enrolled keep working.')) return;
              await api('POST', `/api/enroll-tokens/${t.id}/revoke`, {});
              loadTokens();
            },
          },
        }, 'Revoke'))))))));
  } catch (err) {
    showError(box, err);
  }
}

async function protect(org, locked) {
  const where = document.getElementById('org-code');
  const ask = locked
    ? `Set a new uninstall code for ${org.name}? A code given out before stops working.`
    : `Turn removal protection off for ${org.name}?`;
  if (!window.confirm(ask)) return;
  try {
    const r = await api('POST', `/api/orgs/${org.id}/uninstall-protection`, { locked });
    clear(where, r.code
      ? el('div', { class: 'notice' }, `Uninstall code for ${org.name}: `, el('strong', { class: 'mono' }, r.code),
        '. Keep it safe: it is shown only now. Agents take it at their next check-in.')
      : null);
    loadTokens();
  } catch (err) {
    showError(where, err);
  }
}

function renderOrgs(orgs) {
  clear(document.getElementById('org-list'), el('div', { class: 'table-wrap' }, el('table', { class: 'small-table stack' },
    el('thead', {}, el('tr', {}, ['Organization', 'Removal', ''].map((h) => el('th', {}, h)))),
    el('tbody', {}, orgs.map((o) => el('tr', {},
      el('td', { 'data-label': 'Organization' }, o.name),
      el('td', { 'data-label': 'Removal' }, o.uninstall_locked ? el('span', { class: 'pill good' }, 'Protected') : el('span', { class: 'pill offline' }, 'Not protected')),
      el('td', { class: 'row-actions' },
        el('button', { type: 'button', class: 'quiet small', on: { click: () => protect(o, true) } }, o.uninstall_locked ? 'New code' : 'Protect removal'),
        o.uninstall_locked ? el('button', { type: 'button', class: 'quiet small', on: { click: () => protect(o, false) } }, 'Turn off') : null)))))));
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  const where = document.getElementById('form-message');
  try {
    const t = await api('POST', '/api/enroll-tokens', {
      org: form.org.value, label: form.label.value, expires_days: Number(form.days.value),
    });
    showError(where, null);
    document.getElementById('result').hidden = false;
    document.getElementById('command').textContent = t.command;
    document.getElementById('token').textContent = t.token;
    document.getElementById('token-org').textContent = t.org;
    document.getElementById('token-expires').textContent = t.expires_at ? localTime(t.expires_at) : 'no end';
    clear(document.getElementById('warning'), t.server.startsWith('http:') && !isLocal(t.server)
      ? el('div', { class: 'notice' }, 'Agents talk plain http only to a console on the same computer (localhost). For Macs elsewhere, put the console behind https and start it with --public-url.')
      : null);
    loadTokens();
  } catch (err) {
    showError(where, err);
  }
});

document.getElementById('copy').addEventListener('click', async () => {
  const button = document.getElementById('copy');
  try {
    await navigator.clipboard.writeText(document.getElementById('command').textContent);
    button.textContent = 'Copied';
  } catch {
    button.textContent = 'Select and copy';
  }
  setTimeout(() => { button.textContent = 'Copy'; }, 1500);
});

loadTokens();
