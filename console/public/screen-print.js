// Print to technician: a switch that gives the device's print dialogs a printer that sends the
// document here, and the list of what was printed, each job fetched from the device with the file
// server's "get" (its data as binary frames of kind 4, each acknowledged with "fsack").
import { clear, clip, el } from './common.js';

const ids = { next: 0x7000_0000 }; // far from the numbers other parts use for their requests

function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

export function attach(viewer) {
  const { link, send } = viewer;
  const card = document.getElementById('print');
  const toggle = el('input', { type: 'checkbox', id: 'print-on' });
  const state = el('div', { id: 'print-state', class: 'muted small' }, 'Off: nothing can be printed here.');
  const list = el('tbody', { id: 'print-jobs' });
  const empty = el('tr', { class: 'empty-row' }, el('td', { colspan: '3', class: 'muted small' }, 'Nothing printed yet.'));
  list.append(empty);
  clear(card,
    el('div', { class: 'print-head' },
      el('h2', {}, 'Print to technician'),
      el('label', { class: 'check switch' }, toggle, ' Printer on the device')),
    state,
    el('div', { class: 'table-wrap' }, el('table', { class: 'small-table print-table' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Document'), el('th', {}, 'Size'), el('th', {}, ''))), list)));

  let asked = false;
  toggle.addEventListener('change', () => {
    asked = true;
    toggle.disabled = true;
    state.textContent = toggle.checked ? 'Adding the printer…' : 'Removing the printer…';
    send({ t: 'print', v: toggle.checked ? 1 : 0 });
  });

  link.on('print', (m) => {
    toggle.disabled = false;
    toggle.checked = m.on === true;
    state.className = 'small';
    if (typeof m.err === 'string' && m.err !== '') {
      state.classList.add('error-text');
      state.textContent = `The printer could not be added: ${clip(m.err, 200)}.`;
    } else if (m.on === true) {
      const name = typeof m.printer === 'string' ? clip(m.printer, 120) : 'the technician\'s printer';
      state.textContent = `On: print from any app on the device and choose “${name}”; the document appears below.`;
    } else {
      state.classList.add('muted');
      state.textContent = asked ? 'Off: the printer was removed, and the printed documents with it.' : 'Off: nothing can be printed here.';
    }
  });

  // Downloads by request id: the frames received so far and what to do with the answers.
  const downloads = new Map();
  link.onBinary(4, (b) => {
    if (b.length < 5) return;
    const id = new DataView(b.buffer, b.byteOffset, b.byteLength).getUint32(1, true);
    downloads.get(id)?.data(b.slice(5));
  });
  link.on('fs', (m) => downloads.get(m.id)?.answer(m));

  function fetchJob(job, button, status) {
    const id = ids.next++;
    const chunks = [];
    let got = 0;
    let size = job.size;
    button.disabled = true;
    status.textContent = 'Fetching…';
    const done = () => downloads.delete(id);
    downloads.set(id, {
      data(bytesIn) {
        chunks.push(bytesIn);
        got += bytesIn.length;
        status.textContent = `${size ? Math.floor((got / size) * 100) : 0} %`;
        send({ t: 'fsack', n: id });
      },
      answer(m) {
        if (typeof m.error === 'string') {
          done();
          button.disabled = false;
          status.textContent = clip(m.error, 160);
          status.className = 'error-text small';
        } else if (m.ok === true) {
          done();
          const url = URL.createObjectURL(new Blob(chunks, { type: 'application/pdf' }));
          const a = el('a', { href: url, download: job.name, hidden: true });
          document.body.append(a);
          a.click();
          a.remove();
          setTimeout(() => URL.revokeObjectURL(url), 60_000);
          button.disabled = false;
          status.textContent = `Saved, ${bytes(got)}`;
        } else if (typeof m.size === 'number') {
          size = m.size;
        }
      },
    });
    send({ t: 'fs', id, op: 'get', path: job.path });
  }

  link.on('print_job', (m) => {
    if (typeof m.path !== 'string' || typeof m.name !== 'string') return;
    empty.remove();
    const job = { path: m.path, name: clip(m.name, 120) || 'Printed document.pdf', size: Number.isFinite(m.size) ? m.size : 0 };
    const status = el('span', { class: 'muted small print-status' });
    const button = el('button', { type: 'button', class: 'small', on: { click: () => fetchJob(job, button, status) } }, 'Download');
    list.append(el('tr', { 'data-path': job.path },
      el('td', { class: 'long' }, job.name),
      el('td', { class: 'nowrap' }, bytes(job.size)),
      el('td', {}, el('div', { class: 'row-actions' }, status, button))));
  });

  return {
    caps(m) {
      card.hidden = !(Number(m.print) >= 1);
    },
    ended() {
      for (const c of card.querySelectorAll('button, input')) c.disabled = true;
    },
  };
}
