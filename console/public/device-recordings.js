// The device page's session recordings: the console's recording settings, the device's
// recordings with their state, size and SHA-256, the space they take, and the player.
import { api, bytes, clear, clip, el, localTime, showError } from './common.js';
import { markKinds } from './recording-format.js';
import { createPlayer, speeds } from './recording-player.js';

// Tests and measurements set window.playerProbe = { seeks: [] } before the page loads: then each
// seek's target, time taken and records drawn are kept, and window.player is the open player.
const probe = window.playerProbe ?? null;

const stateNames = {
  complete: ['Complete', 'good'],
  incomplete: ['Incomplete', 'warn'],
  recording: ['Recording', 'info running'],
  stopped: ['Recording stopped', 'bad'],
};

export function clock(ms) {
  const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const mm = String(Math.floor((s % 3600) / 60)).padStart(s >= 3600 ? 2 : 1, '0');
  const ss = String(s % 60).padStart(2, '0');
  return s >= 3600 ? `${Math.floor(s / 3600)}:${mm}:${ss}` : `${mm}:${ss}`;
}

// What the technician did, in a few words.
function inputText(m) {
  const buttons = ['left', 'middle', 'right'];
  switch (m.t) {
    case 'd': return `Pressed the ${buttons[m.b] ?? ''} button`.replace('  ', ' ');
    case 'u': return `Released the ${buttons[m.b] ?? ''} button`.replace('  ', ' ');
    case 'w': return 'Scrolled';
    case 'kd': return `Key ${clip(m.c, 24)}`;
    case 'ku': return '';
    case 'text': return `Typed “${clip(m.s, 60)}”`;
    case 'fs': return `Files: ${clip(m.op, 16)} ${clip(m.path ?? '', 80)}`.trim();
    case 'tool': return `Tools: ${clip(m.op, 24)}`;
    case 'video': return m.c ? `Chose ${clip(m.c, 8).toUpperCase()} video` : 'Chose tiles';
    case 'q': return 'Changed the picture options';
    case 'mon': return 'Chose another monitor';
    default: return '';
  }
}

// The kinds of input of one second, each drawn as its share of that second's mark, so that keys
// pressed in the same second as a click do not hide it.
const markClasses = (kinds) => ['pointer', 'keys', 'files', 'other'].filter((k) => kinds & markKinds[k]);

export function attachRecordings(deviceId, box) {
  const message = el('div', { class: 'rec-message' });
  const settingsBox = el('div', { class: 'rec-settings' });
  const playerBox = el('div', { class: 'player', hidden: true });
  const listBox = el('div', { class: 'rec-list' });
  const space = el('span', { class: 'muted small', id: 'rec-space' });
  clear(box, el('div', { class: 'card-head' }, el('h2', {}, 'Session recordings'), space), settingsBox, message, playerBox, listBox);
  let player = null;
  let playing = null;
  let edited = false;

  function renderSettings(s) {
    if (edited) return;
    const all = el('input', { type: 'checkbox', id: 'rec-all', checked: s.record_all, on: { change: () => { edited = true; } } });
    const days = el('input', { type: 'number', id: 'rec-days', min: 1, max: 3650, value: s.keep_days, required: true, on: { input: () => { edited = true; } } });
    const save = el('button', { type: 'button', class: 'small', id: 'rec-save', on: { click: async () => {
      try {
        await api('POST', '/api/settings/recording', { record_all: all.checked, keep_days: Number(days.value) });
        edited = false;
        clear(message, el('div', { class: 'notice info' }, all.checked
          ? 'Saved. Every screen session from now on is recorded; the person at the Mac is told.'
          : 'Saved. Screen sessions are recorded when the technician switches it on in the viewer.'));
        reload();
      } catch (err) {
        showError(message, err);
      }
    } } }, 'Save');
    clear(settingsBox,
      el('label', { class: 'check' }, all, 'Record every screen session'),
      el('label', { class: 'check days' }, 'Keep recordings', days, 'days'),
      save,
      el('span', { class: 'muted small' }, 'For every device of this console.'));
  }

  function renderList(data) {
    const rows = Array.isArray(data.recordings) ? data.recordings : [];
    const free = data.free_bytes === null || data.free_bytes === undefined ? '' : `, ${bytes(data.free_bytes)} free on their disk`;
    space.textContent = `${rows.length} of this device's, ${bytes(data.bytes)}; all recordings ${bytes(data.all_bytes)}${free}`;
    if (!rows.length) {
      clear(listBox, el('p', { class: 'muted' }, data.record_all
        ? 'No recordings of this device yet. Its screen sessions are recorded from the start.'
        : 'No recordings of this device yet. Switch "Record" on in a screen session\'s viewer, or record every screen session above.'));
      return;
    }
    clear(listBox, el('div', { class: 'table-wrap' }, el('table', { class: 'small-table recordings' },
      el('thead', {}, el('tr', {}, ['Started', 'Technician', 'Length', 'Size', 'State', 'SHA-256', ''].map((h) => el('th', {}, h)))),
      el('tbody', {}, rows.map((r) => {
        const [name, cls] = stateNames[r.state] ?? [clip(r.state, 20), 'offline'];
        return el('tr', { 'data-recording': r.id, 'data-state': r.state, class: playing === r.id ? 'chosen' : undefined },
          el('td', { class: 'nowrap', 'data-label': 'Started' }, localTime(r.started_at)),
          el('td', { class: 'long', 'data-label': 'Technician' }, clip(r.technician, 64)),
          el('td', { class: 'nowrap mono', 'data-label': 'Length' }, r.duration_ms === null ? '…' : clock(r.duration_ms)),
          el('td', { class: 'nowrap', 'data-label': 'Size' }, bytes(r.size_bytes)),
          el('td', { class: 'state' }, el('span', { class: `pill ${cls}` }, name),
            r.problem ? el('div', { class: 'muted small problem' }, `${r.problem.charAt(0).toUpperCase()}${clip(r.problem, 200).slice(1)}.`) : null),
          el('td', { class: 'sha mono', 'data-label': 'SHA-256' }, r.sha256 ? r.sha256 : el('span', { class: 'muted' }, r.ended_at ? '' : 'when it ends')),
          el('td', {}, el('div', { class: 'row-actions' },
            el('button', { type: 'button', class: 'small primary', on: { click: () => open(r) } }, 'Play'),
            el('a', { class: 'button small', href: `/api/devices/${deviceId}/recordings/${r.id}/file`, download: '' }, 'Download'))));
      })))));
  }

  async function reload() {
    try {
      const data = await api('GET', `/api/devices/${deviceId}/recordings`);
      renderSettings(data);
      renderList(data);
    } catch (err) {
      showError(message, err);
    }
  }

  function close() {
    player?.close();
    player = null;
    playing = null;
    playerBox.hidden = true;
    clear(playerBox);
    for (const tr of listBox.querySelectorAll('tr.chosen')) tr.classList.remove('chosen');
  }

  async function open(r) {
    close();
    playing = r.id;
    listBox.querySelector(`tr[data-recording="${r.id}"]`)?.classList.add('chosen');
    let data;
    try {
      data = await api('GET', `/api/devices/${deviceId}/recordings/${r.id}`);
    } catch (err) {
      showError(message, err);
      return;
    }
    if (playing !== r.id) return;
    showError(message, null);
    const { index, recording } = data;
    const canvas = el('canvas', { width: 1, height: 1, 'aria-label': 'The recorded screen' });
    const play = el('button', { type: 'button', class: 'primary play', id: 'player-play' }, 'Play');
    const speed = el('select', { id: 'player-speed', 'aria-label': 'Speed' }, speeds.map((s) => el('option', { value: s }, `${s}×`)));
    const time = el('span', { class: 'mono time', id: 'player-time' }, `0:00 / ${clock(index.duration)}`);
    const slider = el('input', { type: 'range', id: 'player-position', min: 0, max: Math.max(1, index.duration), step: 1, value: 0, 'aria-label': 'Position' });
    const marks = el('div', { class: 'marks', 'aria-hidden': 'true' });
    const span = Math.max(1, index.duration);
    for (const [s, kinds] of index.marks) {
      const classes = markClasses(kinds);
      classes.forEach((k, i) => {
        const m = el('div', { class: `mark ${k}` });
        m.style.left = `${Math.min(100, ((s * 1000 + 500) / span) * 100)}%`;
        m.style.top = `${(i * 100) / classes.length}%`;
        m.style.height = `${100 / classes.length}%`;
        marks.append(m);
      });
    }
    for (const g of index.gaps) {
      const m = el('div', { class: 'mark gap', title: 'Records are missing here' });
      m.style.left = `${Math.min(100, (g / span) * 100)}%`;
      marks.append(m);
    }
    const state = el('span', { class: 'muted small', id: 'player-state' }, '');
    const last = el('span', { class: 'last-input', id: 'player-input' }, '');
    const problem = recording.state === 'complete' ? null : el('div', { class: 'notice info' },
      recording.state === 'recording' ? 'This session is still being recorded; what has been written so far plays.'
        : `This recording is incomplete: ${clip(recording.problem, 200)}. It plays up to where it stops.`);
    clear(playerBox,
      el('div', { class: 'player-head' },
        el('strong', {}, `Recorded ${localTime(recording.started_at)}`), el('span', { class: 'muted' }, ` by ${clip(recording.technician, 64)}`),
        el('span', { class: 'spacer' }),
        el('button', { type: 'button', class: 'quiet small', on: { click: close } }, 'Close')),
      problem,
      el('div', { class: 'player-screen' }, canvas),
      el('div', { class: 'player-controls' }, play, speed, time, el('div', { class: 'timeline' }, marks, slider)),
      el('div', { class: 'player-foot small' },
        el('span', { class: 'legend' }, ...[['pointer', 'Clicks and scrolling'], ['keys', 'Keys and typing'], ['files', 'Files and tools'], ['other', 'Other choices']]
          .map(([c, t]) => el('span', { class: 'key' }, el('span', { class: `swatch ${c}` }), t))),
        state, el('span', { class: 'spacer' }), last));
    playerBox.hidden = false;
    let dragging = false;
    player = createPlayer(canvas, {
      fileUrl: `/api/devices/${deviceId}/recordings/${r.id}/file`,
      index,
      probe,
      onTime: (ms) => {
        time.textContent = `${clock(ms)} / ${clock(index.duration)}`;
        if (!dragging) slider.value = String(Math.round(ms));
      },
      onState: (s) => {
        play.textContent = s === 'playing' || (s === 'loading' && player?.playing) ? 'Pause' : 'Play';
        state.textContent = s === 'loading' ? 'Loading…' : s === 'ended' ? 'End of the recording' : '';
        playerBox.dataset.state = s;
      },
      onInput: (m, ms) => {
        const text = inputText(m);
        if (text) last.textContent = `${clock(ms)} ${text}`;
      },
      onError: (err) => showError(message, err),
    });
    if (probe) window.player = player;
    play.addEventListener('click', () => (player.playing ? player.pause() : player.play()));
    speed.addEventListener('change', () => player.setSpeed(Number(speed.value)));
    slider.addEventListener('input', () => {
      dragging = true;
      time.textContent = `${clock(Number(slider.value))} / ${clock(index.duration)}`;
    });
    slider.addEventListener('change', () => {
      dragging = false;
      player.seek(Number(slider.value));
    });
    await player.seek(0);
    playerBox.scrollIntoView({ block: 'nearest' });
  }

  return { reload };
}
