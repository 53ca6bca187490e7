// The viewer's part of recording: whether this session is recorded, and the switch that records
// the rest of it when the console does not record every screen session. The person at the Mac
// is told by the device, so a recording once started goes on until the session ends.
import { api, clear, clip, el, live } from './common.js';

export function attach(viewer) {
  const box = document.getElementById('rec');
  let over = false;

  function render({ recording, record_all: all }) {
    const r = recording;
    if (r && (r.state === 'recording' || r.state === 'complete' || r.state === 'incomplete')) {
      const gaps = r.problem ? ` (${clip(r.problem, 120)})` : '';
      clear(box, el('span', { class: `pill ${r.problem ? 'warn' : 'bad'} rec-pill`, title: `This session is recorded${gaps}; the person at the Mac is shown that it is.` },
        r.problem ? 'Recorded, with gaps' : 'Recorded'));
    } else if (r?.state === 'stopped') {
      clear(box, el('span', { class: 'pill bad rec-pill', title: clip(r.problem, 200) }, 'Recording stopped'));
      clear(viewer.message, el('div', { class: 'error', role: 'alert' }, `The recording stopped: ${clip(r.problem, 200)}. The session goes on.`));
    } else if (!all && !over) {
      clear(box, el('button', { type: 'button', class: 'small', id: 'record', on: { click: start } }, 'Record'));
    } else {
      clear(box, el('span', { class: 'pill offline rec-pill', title: 'The console records every screen session, but this one could not be recorded.' }, 'Not recorded'));
    }
  }

  async function refresh() {
    try {
      render(await api('GET', `/api/remote/${viewer.sessionId}/recording`));
    } catch {
      // The session's page says what went wrong with the session itself.
    }
  }

  async function start() {
    if (!window.confirm('Record the rest of this session? The person at the Mac is told that it is recorded, and the recording goes on until the session ends.')) return;
    try {
      render({ recording: (await api('POST', `/api/remote/${viewer.sessionId}/recording`, {})).recording, record_all: false });
    } catch (err) {
      clear(viewer.message, el('div', { class: 'error', role: 'alert' }, `The session could not be recorded: ${clip(err.message, 200)}`));
    }
  }

  live((ev) => {
    if (ev.what === 'recording' && ev.session === viewer.sessionId) refresh();
  });
  refresh();
  return {
    ended() {
      over = true;
      box.querySelector('button')?.setAttribute('disabled', '');
    },
  };
}
