// The clipboard of a screen session: what is copied on the device comes as "cliptext" or
// "clipimage", what the technician copies goes as "clip", and "clipcfg" carries the two switches.
// Where the browser lets the page use the clipboard (the async Clipboard API in a secure context,
// with the technician's permission) both clipboards are kept in step on their own: the device's
// copies are written to the browser's clipboard, and the browser's clipboard is read while the page
// has the focus. Everywhere else, and always beside that, the panel shows what the device copied
// and takes text or a pasted picture to send.
import { clear, el } from './common.js';

// A picture crosses up to 4 MiB of PNG, and no message may be larger than the relay takes.
const maxPicture = 4 * 1024 * 1024;
const maxMessage = 6 * 1024 * 1024 - 1024;
const lookEveryMs = 1000;
const tooLarge = 'The picture is too large for the clipboard: send it as a file.';

const toBase64 = async (blob) => {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
};
const fromBase64 = (b64) => new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' });
const same = (a, b) => a !== null && b !== null && a.text === b.text && a.png === b.png;

export function attach(viewer) {
  const { link, send, field, probe } = viewer;
  const panel = field('clip-panel');
  const on = field('clip-on');
  const clearAtEnd = field('clip-clear');
  const from = field('clip-from');
  const copyButton = field('clip-copy');
  const text = field('clip-text');
  const note = field('clip-note');
  const state = field('clip-state');
  const sent = field('clip-sent');

  const api = window.isSecureContext && navigator.clipboard && typeof navigator.clipboard.readText === 'function';
  let auto = Boolean(api);
  let ended = false;
  // What the browser's clipboard held when last looked at, and the device's last copy.
  let local = null;
  let device = null;
  let pending = null;  // a copy of the device's that waits for the page to have the focus
  let looking = false;
  let baseline = false;  // the browser's clipboard has been read once
  let timer = 0;

  const say = (what, cls = 'info') => clear(note, what ? el('div', { class: `notice ${cls}` }, what) : null);
  const describe = (item) => (item.png !== undefined ? 'a picture' : `text (${[...item.text].length} characters)`);
  const showMode = () => {
    state.textContent = !on.checked ? 'Off: nothing crosses either way.'
      : auto ? 'Copying on either side reaches the other.'
        : 'This browser does not let the page use the clipboard: copy from and paste into this panel.';
  };

  function config() {
    send({ t: 'clipcfg', v: (on.checked ? 1 : 0) | (clearAtEnd.checked ? 2 : 0) });
    showMode();
    if (on.checked) look();
  }
  on.addEventListener('change', config);
  clearAtEnd.addEventListener('change', config);

  // ---- the device's copies ----

  function showDevice(item) {
    if (item.png !== undefined) {
      const size = el('div', { class: 'muted small' }, 'A picture');
      const img = el('img', { src: `data:image/png;base64,${item.png}`, alt: 'The picture copied on the device' });
      img.addEventListener('load', () => {
        const { naturalWidth: w, naturalHeight: h } = img;
        size.textContent = `A picture of ${w} × ${h} pixels`;
        // A tiny picture is shown larger, its pixels kept sharp.
        const k = Math.floor(48 / Math.max(w, h, 1));
        if (k > 1) Object.assign(img.style, { width: `${w * k}px`, imageRendering: 'pixelated' });
      });
      clear(from, img, size);
    } else {
      clear(from, el('pre', {}, item.text));
    }
    copyButton.disabled = false;
  }

  async function toBrowser(item) {
    try {
      if (item.png !== undefined) await navigator.clipboard.write([new ClipboardItem({ 'image/png': fromBase64(item.png) })]);
      else await navigator.clipboard.writeText(item.text);
      local = item;
      pending = null;
      probe?.clip?.push({ to: 'browser', ...item });
      return true;
    } catch (err) {
      // Without the focus the browser refuses; the copy waits for it.
      if (err?.name === 'NotAllowedError' && !document.hasFocus()) pending = item;
      else stopAuto();
      return false;
    }
  }

  function fromDevice(item) {
    if (ended) return;
    device = item;
    showDevice(item);
    say('');
    if (auto && on.checked) toBrowser(item);
  }

  link.on('cliptext', (m) => typeof m.text === 'string' && fromDevice({ text: m.text }));
  link.on('clipimage', (m) => {
    if (m.big === true) say('A picture copied on the device is larger than 4 MiB, too large for the clipboard: send it as a file.', 'warn');
    else if (typeof m.png === 'string') fromDevice({ png: m.png });
  });
  link.on('clipfiles', () => say('Files were copied on the device: take them with the file browser.'));
  link.on('clipset', (m) => {
    if (m.ok === true) sent.textContent = `On the device's clipboard since ${new Date().toLocaleTimeString()}.`;
    else say(typeof m.err === 'string' && m.err ? m.err : 'The device did not take it.', 'error');
  });

  copyButton.addEventListener('click', async () => {
    if (!device) return;
    if (api && (await toBrowser(device))) return;
    // Without the API: select the text for the technician's own copy.
    const pre = from.querySelector('pre');
    if (pre) getSelection().selectAllChildren(pre);
    document.execCommand?.('copy');
  });

  // ---- the technician's copies ----

  function toDevice(item) {
    const message = item.png !== undefined ? { t: 'clip', img: item.png } : { t: 'clip', s: item.text };
    if (item.png !== undefined && item.png.length > Math.ceil(maxPicture / 3) * 4) {
      say(tooLarge, 'warn');
      return;
    }
    if (new TextEncoder().encode(JSON.stringify(message)).length > maxMessage) {
      say('The text is too large for the clipboard: send it as a file.', 'warn');
      return;
    }
    say('');
    sent.textContent = 'Sending…';
    send(message);
    probe?.clip?.push({ to: 'device', ...item });
  }

  // The browser's clipboard, when the page may read it: a picture first, as on the device.
  async function readBrowser() {
    if (typeof navigator.clipboard.read === 'function') {
      for (const entry of await navigator.clipboard.read()) {
        if (entry.types.includes('image/png')) return { png: await toBase64(await entry.getType('image/png')) };
        if (entry.types.includes('text/plain')) return { text: await (await entry.getType('text/plain')).text() };
      }
      return null;
    }
    return { text: await navigator.clipboard.readText() };
  }

  async function look() {
    if (!auto || ended || looking || !on.checked || !document.hasFocus()) return;
    looking = true;
    try {
      if (pending) await toBrowser(pending);
      const now = await readBrowser();
      const first = !baseline;
      baseline = true;
      if (now && !same(now, local)) {
        local = now;
        // What was there before the session, and the device's own copy coming back, stay here.
        if (!first && !same(now, device) && (now.png !== undefined || now.text !== '')) toDevice(now);
      }
    } catch (err) {
      if (err?.name === 'NotAllowedError' && document.hasFocus()) stopAuto();
    } finally {
      looking = false;
    }
  }

  function stopAuto() {
    if (!auto) return;
    auto = false;
    clearInterval(timer);
    showMode();
  }

  field('clip-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (!on.checked) {
      say('Keep clipboard in step is off.', 'warn');
      return;
    }
    if (text.value) toDevice({ text: text.value });
  });
  // A picture pasted into the box goes as it is.
  text.addEventListener('paste', async (e) => {
    const file = [...(e.clipboardData?.files ?? [])].find((f) => f.type === 'image/png');
    if (!file) return;
    e.preventDefault();
    if (file.size > maxPicture) say(tooLarge, 'warn');
    else if (on.checked) toDevice({ png: await toBase64(file) });
  });

  window.addEventListener('focus', look);
  document.addEventListener('visibilitychange', look);

  return {
    caps(m) {
      panel.hidden = !(typeof m.clip === 'number' && m.clip >= 1);
      if (panel.hidden) return;
      showMode();
      config();
      if (auto) {
        look();
        timer = setInterval(look, lookEveryMs);
      }
    },
    ended() {
      ended = true;
      clearInterval(timer);
      window.removeEventListener('focus', look);
    },
  };
}
