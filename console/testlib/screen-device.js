// A scripted device's side of a screen session for the recording tests: it dials the relay with
// the order's ticket, keeps a picture of coloured 8-pixel-grid cells, sends the changes of each
// frame as PNG tiles with a frame end, and answers "kf" with every tile at its next frame, as the
// agent does. `log` keeps every message it sent, in order.
import { WebSocket } from 'ws';

import { frameEnd, tileMessage } from './png.js';

export function screenDevice(base, order, { w = 256, h = 128, tile = 64 } = {}) {
  const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/api/agent/remote?session=${order.session}`, {
    headers: { Authorization: `Bearer ${order.ticket}`, 'User-Agent': 'VellmorAgent/0.8.37' }, maxPayload: 6 * 1024 * 1024,
  });
  const cols = Math.ceil(w / tile);
  const rows = Math.ceil(h / tile);
  // The colour of each tile of the grid, and which were changed since the last frame.
  const colours = Array.from({ length: cols * rows }, () => [0, 0, 0]);
  let dirty = new Set(colours.keys());
  let n = 0;
  const log = [];
  const heard = [];
  const waiters = [];
  const send = (data, binary) => {
    log.push({ data: Buffer.isBuffer(data) ? data : Buffer.from(data), binary });
    ws.send(data, { binary });
  };
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data.toString());
    heard.push(m);
    if (m.t === 'kf') dirty = new Set(colours.keys());
    for (const wake of waiters.splice(0)) wake();
  });
  const device = {
    ws,
    log,
    heard,
    size: { w, h },
    opened: new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }),
    closed: new Promise((resolve) => ws.once('close', resolve)),
    // Resolves once the device has heard a message that `pred` accepts.
    async hears(pred) {
      while (!heard.some(pred)) await new Promise((r) => waiters.push(r));
      return heard.find(pred);
    },
    text(value) {
      send(JSON.stringify(value), false);
    },
    binary(bytes) {
      send(bytes, true);
    },
    screen() {
      device.text({ type: 'screen', w, h, fw: w, fh: h, sc: 1 });
    },
    // Gives tile i (row by row) a new colour for the next frame.
    paint(i, rgb) {
      colours[i] = rgb;
      dirty.add(i);
    },
    // The colour of the picture at (x, y) as the device has it.
    at(x, y) {
      return colours[Math.floor(y / tile) * cols + Math.floor(x / tile)];
    },
    // Sends the changed tiles and the frame end; gives the frame's number.
    frame() {
      for (const i of [...dirty].sort((a, b) => a - b)) {
        const x = (i % cols) * tile;
        const y = Math.floor(i / cols) * tile;
        device.binary(tileMessage(x, y, Math.min(tile, w - x), Math.min(tile, h - y), colours[i]));
      }
      dirty = new Set();
      n += 1;
      device.binary(frameEnd(n));
      return n;
    },
  };
  return device;
}
