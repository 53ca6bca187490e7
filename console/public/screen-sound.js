// The session's sound in the viewer: the computer's own sound (kind 6, stream 0), switched on and
// off here, and voice calls with the person at the computer: the call rings on their screen, their
// voice comes as stream 1 and the technician's microphone goes out as kind 7 frames. Frames are
// decoded and played in an audio worklet with a short jitter buffer; the microphone is asked for
// only when a call is placed, and let go when it ends.
import { api, clear, clip, el } from './common.js';

const rate = 16000;
const callWords = {
  ringing: 'Ringing', active: 'On the call', declined: 'Declined', no_answer: 'No answer', ended: 'Ended', failed: 'Failed',
};

export function attach(viewer) {
  const { link, send, probe, sessionId } = viewer;
  const box = document.getElementById('sound');
  const soundSwitch = el('input', { type: 'checkbox', id: 'sound-on' });
  const soundNote = el('span', { class: 'muted small', id: 'sound-note', hidden: '' });
  const callButton = el('button', { type: 'button', id: 'call', class: 'small' }, 'Call the person');
  const hangupButton = el('button', { type: 'button', id: 'hangup', class: 'small danger', disabled: '' }, 'Hang up');
  const callPill = el('span', { class: 'pill', id: 'call-state', hidden: '' });
  const callNote = el('span', { class: 'small', id: 'call-note', hidden: '' });
  const soundPart = el('label', { class: 'check', id: 'sound-part', hidden: '' }, soundSwitch, ' Computer sound');
  const callPart = el('div', { class: 'call-part', id: 'call-part', hidden: '' }, callButton, hangupButton, callPill);
  clear(box, soundPart, soundNote, callPart, callNote);

  let audio = null; // { ctx, player } once made, from a click
  let mic = null; // { stream, source, node } while a call has the microphone
  let call = ''; // "", "placing", "ringing", "active"
  let ended = false;
  let technician = null;

  if (probe) probe.sound = { played: [], frames: 0, micRequests: 0, micHeld: false };

  // The audio context is made (or resumed) from the technician's click, as browsers want.
  async function ensureAudio() {
    if (audio) {
      if (audio.ctx.state === 'suspended') await audio.ctx.resume();
      return audio;
    }
    const ctx = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
    const ready = ctx.audioWorklet.addModule('/static/screen-sound-worklet.js').then(() => {
      const player = new AudioWorkletNode(ctx, 'vellmor-player', { numberOfInputs: 0, outputChannelCount: [1] });
      player.connect(ctx.destination);
      player.port.onmessage = (e) => {
        if (e.data.played && probe) probe.sound.played.push(...e.data.played);
      };
      if (probe) player.port.postMessage({ tap: true });
      return player;
    });
    audio = { ctx, player: null, ready };
    audio.player = await ready;
    if (ctx.state === 'suspended') await ctx.resume();
    return audio;
  }

  // Frames that come before the player is ready are dropped: a moment of sound, not worth a queue.
  link.onBinary(6, (bytes) => {
    if (!audio?.player || bytes.length < 3) return;
    if (probe) probe.sound.frames += 1;
    const frame = bytes.slice(2);
    audio.player.port.postMessage({ stream: bytes[1], frame }, [frame.buffer]);
  });

  // ---- The computer's sound ----

  function showSound(on, err) {
    soundSwitch.checked = on;
    soundNote.textContent = err ? clip(err, 300) : '';
    soundNote.hidden = !err;
    soundNote.className = err ? 'small sound-error' : 'muted small';
  }

  soundSwitch.addEventListener('change', async () => {
    const on = soundSwitch.checked;
    if (on) {
      try {
        await ensureAudio();
      } catch (err) {
        showSound(false, `This browser cannot play the sound: ${err.message}`);
        return;
      }
    }
    send({ t: 'sound', v: on ? 1 : 0 });
  });

  link.on('sound', (m) => showSound(m.on === true, typeof m.err === 'string' ? m.err : ''));

  // ---- Calls ----

  function showCall(state, said) {
    callPill.hidden = state === '';
    callPill.textContent = callWords[state] ?? (state === 'placing' ? 'Calling' : state);
    callPill.className = `pill ${state === 'active' ? 'online' : state === 'ringing' || state === 'placing' ? 'info running' : 'offline'}`;
    callNote.textContent = said ? clip(said, 300) : '';
    callNote.hidden = !said;
    callNote.className = state === 'failed' ? 'small sound-error' : 'small';
    const busy = call !== '';
    callButton.disabled = busy || ended;
    hangupButton.disabled = !busy || ended;
  }

  function letGoOfMicrophone() {
    if (!mic) return;
    mic.node.port.postMessage({ on: false });
    mic.source.disconnect();
    mic.node.disconnect();
    for (const track of mic.stream.getTracks()) track.stop();
    mic = null;
    if (probe) probe.sound.micHeld = false;
  }

  async function takeMicrophone(a) {
    if (probe) probe.sound.micRequests += 1;
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
    const source = a.ctx.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(a.ctx, 'vellmor-microphone', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
    node.port.onmessage = (e) => link.sendBinary(e.data);
    source.connect(node);
    node.connect(a.ctx.destination); // silent; a node that leads nowhere is not run
    if (probe) probe.sound.micHeld = true;
    return { stream, source, node };
  }

  async function whoCalls() {
    if (technician !== null) return technician;
    try {
      technician = (await api('GET', `/api/remote/${sessionId}`)).session?.technician ?? '';
    } catch {
      technician = '';
    }
    return technician;
  }

  callButton.addEventListener('click', async () => {
    if (call !== '') return;
    call = 'placing';
    showCall('placing', 'Asking this browser for the microphone…');
    try {
      const a = await ensureAudio();
      mic = await takeMicrophone(a);
    } catch (err) {
      call = '';
      letGoOfMicrophone();
      showCall('failed', `The call did not start: this browser gave no microphone (${err.message}).`);
      return;
    }
    if (call !== 'placing' || ended) {
      letGoOfMicrophone();
      return;
    }
    send({ t: 'call', a: 'ring', from: await whoCalls() });
  });

  hangupButton.addEventListener('click', () => {
    if (call === 'placing') {
      call = '';
      letGoOfMicrophone();
      showCall('', '');
      return;
    }
    send({ t: 'call', a: 'hangup' });
  });

  link.on('call', (m) => {
    const state = typeof m.state === 'string' ? m.state : '';
    const said = typeof m.said === 'string' ? m.said : '';
    if (state === 'ringing' || state === 'active') {
      call = state;
      if (state === 'active') mic?.node.port.postMessage({ on: true });
    } else {
      call = '';
      letGoOfMicrophone();
    }
    showCall(state, said);
  });

  return {
    caps(m) {
      soundPart.hidden = !(m.sound >= 1);
      callPart.hidden = !(m.voice >= 1);
      box.hidden = soundPart.hidden && callPart.hidden;
    },
    ended() {
      ended = true;
      call = '';
      letGoOfMicrophone();
      soundSwitch.disabled = true;
      showCall(callPill.hidden ? '' : 'ended', callNote.textContent);
      audio?.ctx.close();
    },
  };
}
