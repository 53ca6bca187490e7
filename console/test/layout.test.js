// Every technician page at a desktop, a tablet and a phone width in headless Chromium: nothing
// scrolls sideways, the top bar's links stay whole, every device name in the list is visible,
// and a device page fed a hostile report (long names, huge lists, odd numbers) stays readable.
// Screenshots of each page at each width go to build/console-screenshots/.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, launch } from '../testlib/browser.js';
import { FakeAgent, consoleWithDevice, repoRoot, sampleReport } from '../testlib/harness.js';

const chromium = findChromium();
const shots = path.join(repoRoot, 'build', 'console-screenshots');
const widths = [1280, 768, 390];

const longWord = `Conference-Room-Display-${'x'.repeat(300)}`;

// A report made to break a page: names without spaces, lists of thousands, numbers that cannot be.
function hostileReport() {
  return sampleReport({
    hostname: longWord,
    os: `macOS ${'Sonoma'.repeat(80)}`,
    kernel: 'k'.repeat(500),
    model: 'M'.repeat(400),
    last_user: 'u'.repeat(400),
    users: Array.from({ length: 2000 }, (_, i) => `user${i}`),
    ips: [...Array.from({ length: 1500 }, (_, i) => `10.${i >> 8}.${i & 255}.1`), ...Array.from({ length: 1500 }, (_, i) => `fd00::${i.toString(16)}`)],
    cpu: { name: 'C'.repeat(300), cores: 1e9, percent: 1e308 },
    memory: { total_bytes: -5, used_bytes: 1e308, percent: -5 },
    uptime_seconds: -1,
    disks: Array.from({ length: 8000 }, (_, i) => ({ mount: `/Volumes/${'d'.repeat(i === 0 ? 400 : 4)}${i}`, fs: 'apfs', total_bytes: i === 1 ? -5 : 1000, free_bytes: 1e308 })),
    probes: Array.from({ length: 500 }, (_, i) => ({ id: `probe-${i}-${'p'.repeat(100)}`, ok: i % 2 === 0, ms: -3, detail: 'q'.repeat(600) })),
    updates: { pending: 1e308, security: -1, items: Array.from({ length: 3000 }, (_, i) => ({ id: `u${i}`, title: `Update ${i} ${'t'.repeat(200)}`, size: -1 })) },
    patch: { apple_silicon: false, [`k${'e'.repeat(300)}`]: 'v'.repeat(300) },
  });
}

// How far the page scrolls sideways, and the innermost element that sticks out the most.
function sideways(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    let culprit = '';
    let most = 0;
    // Elements clipped by a scrolling box (a wide table in its card) do not count.
    const clipped = (n) => {
      for (let p = n.parentElement; p && p !== document.body; p = p.parentElement) {
        if (getComputedStyle(p).overflowX !== 'visible') return true;
      }
      return false;
    };
    for (const n of document.body.querySelectorAll('*')) {
      const right = n.getBoundingClientRect().right;
      if (right > width && clipped(n)) continue;
      if (right > width && right - width >= most) {
        most = right - width;
        culprit = `${n.tagName.toLowerCase()}.${n.className} "${n.textContent.slice(0, 30)}"`;
      }
    }
    return { by: document.documentElement.scrollWidth - width, culprit };
  });
}

test('pages at three widths', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 180_000 }, async (t) => {
  fs.mkdirSync(shots, { recursive: true });
  // An online device, an offline one with the same name, a hostile one and one that has just
  // enrolled and not yet reported.
  const c = await consoleWithDevice(t);
  await c.agent.checkin();
  await c.agent.connect();
  const twin = new FakeAgent(c.base);
  const twinReport = sampleReport({ serial_number: 'C02ZZ1BBMD6T', machine_id: 'C02ZZ1BBMD6T-UUID', ips: ['192.0.2.77', '2001:db8::77'] });
  await twin.enroll(c.enrollToken, twinReport);
  await twin.checkin(twinReport);
  const hostile = new FakeAgent(c.base);
  await hostile.enroll(c.enrollToken, sampleReport({ hostname: longWord, machine_id: 'HOSTILE-UUID' }));
  assert.equal((await hostile.checkin(hostileReport())).status, 200);
  const waiting = new FakeAgent(c.base);
  await waiting.enroll(c.enrollToken, sampleReport({ hostname: 'New-MacBook', serial_number: 'FVFXK1N2Q6L4', machine_id: 'FVFXK1N2Q6L4-UUID' }));

  // Support requests: one answered by a computer with a hostile name, one in session, one waiting.
  const { WebSocket } = await import('ws');
  const supportProgram = async (invite, name) => {
    const ws = new WebSocket(`${c.base.replace('http', 'ws')}/api/sos/ws?k=${invite}`);
    await new Promise((resolve) => ws.once('message', resolve));
    ws.send(JSON.stringify({ type: 'hello', name, user: 'anna-'.repeat(20), os: 'darwin', version: '0.8.37' }));
    t.after(() => ws.terminate());
    return ws;
  };
  const made = async () => (await c.tech.call('POST', '/api/sos', { technician: `Sam ${'Q'.repeat(60)}` })).data;
  const answered = await made();
  await supportProgram(answered.invite, longWord);
  const inSession = await made();
  const busy = await supportProgram(inSession.invite, 'Studio-iMac');
  await c.tech.call('POST', `/api/sos/${inSession.request.id}/ask`, { mode: 'screen' });
  busy.send(JSON.stringify({ type: 'answer', allow: true }));
  await made();

  const browser = await launch(chromium);
  t.after(() => browser.close());
  const context = await browser.newContext({ deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().includes('404')) problems.push(m.text()); });
  await page.goto(`${c.base}/signin`);

  const pages = [
    ['signin', '/signin', '#signin'],
    ['devices', '/devices', `tr[data-id="${twin.deviceId}"]`],
    ['device-online', `/devices/${c.agent.deviceId}`, '#report .card'],
    ['device-offline', `/devices/${twin.deviceId}`, '#report .card'],
    ['device-hostile', `/devices/${hostile.deviceId}`, '#report .card'],
    ['device-waiting', `/devices/${waiting.deviceId}`, '#report .waiting'],
    ['device-unknown', `/devices/${crypto.randomUUID()}`, '#missing:not([hidden])'],
    ['enroll', '/enroll', '#result:not([hidden])'],
    ['sos', '/sos', '#made:not([hidden])'],
  ];

  for (const width of widths) {
    await page.setViewportSize({ width, height: 900 });
    for (const [name, where, ready] of pages) {
      await t.test(`${name} at ${width} px`, async () => {
        if (name === 'signin') {
          await context.clearCookies();
          await page.goto(`${c.base}${where}`);
          await page.waitForSelector(ready);
        } else {
          if (name === 'devices' && (await context.cookies()).length === 0) {
            await page.fill('#password', c.password);
            await page.click('button[type=submit]');
            await page.waitForURL(`${c.base}/devices`);
          }
          await page.goto(`${c.base}${where}`);
          if (name === 'enroll') {
            await page.fill('#label', 'office Macs');
            await page.click('#token-form button[type=submit]');
          }
          if (name === 'sos') {
            await page.waitForSelector('.open-viewer');
            await page.click('#sos-form button[type=submit]');
          }
          await page.waitForSelector(ready);
        }
        const overflow = await sideways(page);
        assert.ok(overflow.by <= 0, `${name} scrolls sideways by ${overflow.by} px at ${width} px (${overflow.culprit})`);
        // The top bar's links and button are whole: inside the window and on one line.
        const bar = await page.$$eval('.topbar nav a, .topbar button', (nodes) => nodes.map((n) => {
          const r = n.getBoundingClientRect();
          return { text: n.textContent, left: r.left, right: r.right, height: r.height, cut: n.scrollWidth > n.clientWidth };
        }));
        for (const b of bar) {
          assert.ok(b.left >= 0 && b.right <= width, `${b.text} is outside the window at ${width} px`);
          assert.ok(b.height < 40 && !b.cut, `${b.text} wraps or is cut at ${width} px`);
        }
        await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
      });
    }
  }

  await t.test('at 390 px every device name in the list is visible', async () => {
    await page.setViewportSize({ width: 390, height: 900 });
    await page.goto(`${c.base}/devices`);
    await page.waitForSelector(`tr[data-id="${waiting.deviceId}"]`);
    const names = await page.$$eval('.device-name', (nodes) => nodes.map((n) => {
      const r = n.getBoundingClientRect();
      return { text: n.textContent, left: r.left, right: r.right, width: r.width, height: r.height, cutX: n.scrollWidth > n.clientWidth };
    }));
    assert.equal(names.length, 4);
    for (const n of names) {
      assert.ok(n.left >= 0 && n.right <= 390 && n.width >= 60 && n.height >= 14, `${n.text.slice(0, 40)} is not visible: ${JSON.stringify(n)}`);
      assert.ok(!n.cutX, `${n.text.slice(0, 40)} is cut`);
    }
    assert.deepEqual(names.filter((n) => !n.text.startsWith('Conference')).map((n) => n.text).sort(), ['New-MacBook', 'Studio-Mac', 'Studio-Mac']);
    // The two of the same name are told apart by their serial numbers.
    const idents = await page.$$eval('tr', (trs) => trs.filter((tr) => tr.querySelector('.device-name')?.textContent === 'Studio-Mac')
      .map((tr) => tr.querySelector('.ident').textContent));
    assert.deepEqual(idents.sort(), ['Serial C02XK0AAJG5Hsame name', 'Serial C02ZZ1BBMD6Tsame name']);
    const overflow = await sideways(page);
    assert.ok(overflow.by <= 0, `the list scrolls sideways by ${overflow.by} px (${overflow.culprit})`);
  });

  await t.test('the hostile report reads normally', async () => {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${c.base}/devices/${hostile.deviceId}`);
    await page.waitForSelector('#report .card');
    const report = await page.textContent('#report');
    for (const odd of ['1e+308', '-5 B', 'Infinity', 'NaN', '1000000000 cores']) assert.ok(!report.includes(odd), `shows ${odd}`);
    assert.match(report, /and 7988 more disks/);
    assert.match(report, /and 2980 more/);
    assert.match(report, /and 2988 more updates/);
    assert.match(report, /and 488 more probes/);
    assert.match(report, /and 1988 more/);
    // The out-of-range load and memory values are shown as unknown, not as bars.
    const load = await page.$eval('#report .card:nth-child(3)', (n) => n.textContent);
    assert.match(load, /Processorunknown/);
    assert.match(load, /Memoryunknown/);
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    assert.ok(nodes < 3000, `${nodes} elements`);
    const widest = await page.evaluate(() => Math.max(...[...document.querySelectorAll('.card')].map((n) => n.getBoundingClientRect().right)));
    assert.ok(widest <= 1280, `a card reaches ${widest} px`);
  });

  await t.test('an unknown device shows only the message and the way back', async () => {
    await page.goto(`${c.base}/devices/${crypto.randomUUID()}`);
    await page.waitForSelector('#missing:not([hidden])');
    assert.equal(await page.textContent('#missing h1'), 'No such device');
    assert.equal(await page.getAttribute('#missing a', 'href'), '/devices');
    const visible = await page.$$eval('main button, main form, main textarea', (nodes) => nodes.filter((n) => n.offsetParent !== null).length);
    assert.equal(visible, 0);
  });

  await t.test('a device that has not reported yet is waited for', async () => {
    await page.goto(`${c.base}/devices/${waiting.deviceId}`);
    await page.waitForSelector('#report .waiting');
    assert.equal(await page.textContent('#report .waiting h2'), 'Waiting for the first report');
    await waiting.checkin(sampleReport({ hostname: 'New-MacBook', serial_number: 'FVFXK1N2Q6L4', machine_id: 'FVFXK1N2Q6L4-UUID' }));
    await page.waitForSelector('#report .card h2:text("Identity")');
  });

  assert.deepEqual(problems, []);
});
