// The screen viewer's drawing tools, print list and recording state in Chromium, against a stand-in
// for the device's side of a screen session: it shows a plain picture, announces drawing and
// printing, records the "ann" messages it gets, answers the print switch, announces a print job
// and serves it through the file server's "get". Screenshots at 1280 and 390 px go to
// build/console-screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import zlib from 'node:zlib';

import { WebSocket } from 'ws';

import { findChromium, launch, openDevicePage } from '../testlib/browser.js';
import { consoleWithDevice, repoRoot, until } from '../testlib/harness.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const W = 800;
const H = 500;

// A PNG of one colour.
function png(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x += 1) row.set([r, g, b], 1 + x * 3);
  const rows = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

function screenDevice(base, order, pdf) {
  const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/api/agent/remote?session=${order.session}`, {
    headers: { Authorization: `Bearer ${order.ticket}`, 'User-Agent': 'VellmorAgent/0.8.37' },
  });
  const got = [];
  const say = (v) => ws.send(JSON.stringify(v));
  ws.on('open', () => {
    say({ type: 'caps', picture: 2, direct: 0, version: '0.8.37', power: 1, safe_mode: '', sound: 0, voice: 0, video: ['h264'], clip: 0, ann: 1, print: 1, winsess: 0, track: 0 });
    say({ type: 'screen', w: W, h: H, fw: W, fh: H, sc: 1 });
    const tile = png(W, H, [40, 90, 150]);
    const head = Buffer.alloc(9);
    head[0] = 1;
    head.writeUInt16LE(W, 5);
    head.writeUInt16LE(H, 7);
    ws.send(Buffer.concat([head, tile]));
    const end = Buffer.alloc(5);
    end[0] = 2;
    end.writeUInt32LE(1, 1);
    ws.send(end);
  });
  ws.on('message', (data, binary) => {
    if (binary) return;
    const m = JSON.parse(data.toString());
    got.push(m);
    if (m.type === 'ended') ws.close();
    else if (m.t === 'ping') say({ type: 'pong', n: m.n });
    else if (m.t === 'print' && m.v === 1) say({ type: 'print', on: true, printer: 'Send to Vellmor technician (PDF menu)' });
    else if (m.t === 'print') say({ type: 'print', on: false });
    else if (m.t === 'fs' && m.op === 'get') {
      say({ type: 'fs', id: m.id, size: pdf.length, name: 'job-001.pdf' });
      const frame = Buffer.alloc(5 + pdf.length);
      frame[0] = 4;
      frame.writeUInt32LE(m.id, 1);
      pdf.copy(frame, 5);
      ws.send(frame);
    } else if (m.t === 'fsack') {
      say({ type: 'fs', id: m.n, ok: true });
    }
  });
  return { ws, got, say, opened: new Promise((resolve) => ws.once('open', resolve)) };
}

test('screen viewer: drawing tools, print list and recording', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 120_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  const c = await consoleWithDevice(t);
  await c.agent.connect();
  const pdf = Buffer.from('%PDF-1.4\n% a printed page\n');
  const devices = [];
  (async () => {
    for (;;) {
      const order = await c.agent.next();
      if (order.type === 'remote_start') devices.push(screenDevice(c.base, order, pdf));
    }
  })();

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  page.on('pageerror', (err) => t.diagnostic(`page error: ${err.message}`));
  await openDevicePage(page, c);
  await page.click('button[data-action=remote_screen]');
  await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
  await page.waitForSelector('#waiting[hidden]', { state: 'attached', timeout: 30_000 });
  const device = devices[0];
  const ann = () => device.got.filter((m) => m.t === 'ann');

  await t.test('the tools show once the device offers drawing and printing', async () => {
    await page.waitForSelector('#draw-tools:not([hidden])');
    await page.waitForSelector('#print:not([hidden])');
    assert.equal(await page.getAttribute('#draw-tools button[data-tool=control]', 'aria-pressed'), 'true');
  });

  await t.test('a pen stroke goes out as shares of the picture, with its colour and width first', async () => {
    await page.click('#draw-tools button[data-tool=pen]');
    await page.locator('#draw-colour').fill('#2563eb');
    await page.selectOption('#draw-width', '8');
    const box = await page.locator('#screen').boundingBox();
    const at = (fx, fy) => [box.x + fx * box.width, box.y + fy * box.height];
    await page.mouse.move(...at(0.25, 0.5));
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(...at(0.25 + i * 0.05, 0.5 - i * 0.02));
    await page.mouse.up();
    await until(() => ann().length >= 2 && ann().some((m) => m.p.at(-2) > 0.74), { what: 'the stroke' });
    const [first, ...rest] = ann();
    assert.equal(first.op, 'pts');
    assert.equal(first.c, '#2563eb');
    assert.ok(Math.abs(first.w - 8 / box.height) < 0.001, `width ${first.w}`);
    assert.ok(Math.abs(first.p[0] - 0.25) < 0.01 && Math.abs(first.p[1] - 0.5) < 0.01, `first point ${first.p}`);
    assert.ok(rest.every((m) => m.id === first.id && m.c === undefined && m.p.length % 2 === 0));
    const last = rest.at(-1).p;
    assert.ok(Math.abs(last.at(-2) - 0.75) < 0.01 && Math.abs(last.at(-1) - 0.3) < 0.01, `last point ${last.slice(-2)}`);
    // No pointer input reached the device while drawing.
    assert.equal(device.got.filter((m) => ['m', 'd', 'u'].includes(m.t)).length, 0);
  });

  await t.test('the laser follows the pointer while the button is held and hides on release', async () => {
    device.got.length = 0;
    await page.click('#draw-tools button[data-tool=laser]');
    const box = await page.locator('#screen').boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.4);
    await page.waitForSelector('.laser-dot:not([hidden])');
    await until(() => ann().some((m) => m.op === 'laser' && Math.abs(m.x - 0.6) < 0.01 && Math.abs(m.y - 0.4) < 0.01), { what: 'the laser' });
    await page.screenshot({ path: path.join(shots, 'screen-draw-1280.png') });
    await page.mouse.up();
    await until(() => ann().some((m) => m.op === 'laser' && m.x === -1), { what: 'the laser to hide' });
    await page.waitForSelector('.laser-dot[hidden]', { state: 'attached' });
  });

  await t.test('undo, clear, whiteboard and "Remove drawing"', async () => {
    device.got.length = 0;
    await page.click('#draw-undo');
    await page.click('#draw-clear');
    await page.check('#draw-board');
    await page.uncheck('#draw-board');
    await page.click('#draw-off');
    await until(() => ann().length === 5, { what: 'five commands' });
    assert.deepEqual(ann().map((m) => [m.op, m.on]), [['undo', undefined], ['clear', undefined], ['board', true], ['board', false], ['off', undefined]]);
    await page.click('#draw-tools button[data-tool=control]');
    assert.equal(await page.isHidden('.draw-layer'), true);
  });

  await t.test('the print switch, the job list and a download', async () => {
    await page.check('#print-on');
    await until(() => device.got.some((m) => m.t === 'print' && m.v === 1), { what: 'the switch' });
    await page.waitForSelector('#print-state:text-matches("Send to Vellmor technician \\\\(PDF menu\\\\)")');
    device.say({ type: 'print_job', path: '/Users/Shared/.vellmor-print/job-001.pdf', name: 'Invoice 2024.pdf', size: pdf.length });
    device.say({ type: 'print_job', path: '/Users/Shared/.vellmor-print/job-002.pdf', name: `A very long title ${'x'.repeat(90)}.pdf`, size: 123_456 });
    await page.waitForSelector('#print-jobs tr[data-path$="job-002.pdf"]');
    const saved = page.waitForEvent('download');
    await page.click('#print-jobs tr[data-path$="job-001.pdf"] button');
    const download = await saved;
    assert.equal(download.suggestedFilename(), 'Invoice 2024.pdf');
    assert.deepEqual(fs.readFileSync(await download.path()), pdf);
    await page.waitForSelector('#print-jobs tr[data-path$="job-001.pdf"] .print-status:text-matches("Saved")');
    assert.ok(device.got.some((m) => m.t === 'fs' && m.op === 'get' && m.path === '/Users/Shared/.vellmor-print/job-001.pdf'));
  });

  await t.test('the print panel and the drawing tools at 1280 and 390 px', async () => {
    await page.screenshot({ path: path.join(shots, 'screen-print-1280.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#draw-tools button[data-tool=pen]');
    assert.equal(await page.getAttribute('#draw-tools button[data-tool=pen]', 'aria-pressed'), 'true');
    const bar = await page.locator('#draw-tools').boundingBox();
    assert.ok(bar.x >= 0 && bar.x + bar.width <= 390, `the drawing tools fit 390 px (${bar.x}+${bar.width})`);
    await page.screenshot({ path: path.join(shots, 'screen-draw-print-390.png'), fullPage: true });
  });

  await page.click('#end');
  await page.waitForSelector('.ended-note');
});
