// What a technician does in a tools session, driven in headless Chromium: the same steps against
// the stand-in session side and against the real agent. `page` is signed in and shows the device
// page; `folder` is a folder on the device that the test can look into; screenshots go to `shots`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

function sleepPids() {
  try {
    return execFileSync('pgrep', ['-x', '-f', 'sleep 1000'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

export async function toolsSession(t, { page, base, folder, shots, scratch, prefix, record, pty = false }) {
  let sessionId;
  const shot = (name, target = page) => target.screenshot({ path: path.join(shots, `${prefix}-${name}.png`) });
  const tab = async (name) => {
    await page.click(`#tabs button[data-tab=${name}]`);
    await page.waitForSelector(`#tab-${name}:not([hidden])`);
  };

  await t.test('the device page opens a tools session and the viewer connects', async () => {
    await page.click('button[data-action=remote_tools]');
    await page.waitForURL(/\/remote\/[0-9a-f-]{36}$/);
    sessionId = page.url().split('/').pop();
    await page.waitForSelector('#state:text("Connected")', { timeout: 30_000 });
    assert.equal((await record(sessionId)).mode, 'tools');
  });

  await t.test('the terminal runs what is typed', async () => {
    await page.waitForSelector('#term-state:text-matches("^Terminal \\\\d+$")');
    await page.click('#terminal');
    await page.keyboard.type('echo hello');
    await page.keyboard.press('Enter');
    // A row that is the command's output, not the typed line.
    await page.waitForFunction(() => [...document.querySelectorAll('#terminal .xterm-rows > div')].some((r) => r.textContent.trim() === 'hello'), null, { timeout: 15_000 });
    await shot('terminal');
  });

  if (pty) {
    await t.test('a full-screen program runs on the terminal and follows its size', async () => {
      // The device said the shell has a terminal of its own.
      await page.waitForSelector('#term-hint:text-matches("terminal of its own")');
      await page.click('#terminal');
      await page.keyboard.type('top');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => /Tasks:/.test(document.getElementById('terminal').textContent), null, { timeout: 30_000 });
      await shot('terminal-top');
      await page.setViewportSize({ width: 390, height: 844 });
      // top redraws for the narrower terminal it is told about: its header, cut to the new width.
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll('#terminal .xterm-rows > div')];
        return rows.length > 0 && rows.length < 60 && /Tasks:/.test(rows.slice(0, 4).map((r) => r.textContent).join(''));
      }, null, { timeout: 15_000 });
      await new Promise((r) => setTimeout(r, 1500));
      await page.screenshot({ path: path.join(shots, `${prefix}-terminal-top-390.png`) });
      await page.click('#terminal');
      await page.keyboard.press('q');
      // top has ended when the shell runs what is typed next.
      await page.keyboard.type('echo top-ended');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => [...document.querySelectorAll('#terminal .xterm-rows > div')].some((r) => r.textContent.trim() === 'top-ended'), null, { timeout: 15_000 });
      await page.setViewportSize({ width: 1280, height: 900 });
    });
  }

  await t.test('a 5 MB file goes up and comes back the same', async () => {
    await tab('files');
    await page.fill('#fs-path', folder);
    await page.press('#fs-path', 'Enter');
    await page.waitForFunction((f) => document.getElementById('fs-path').value === f, folder);
    const src = path.join(scratch, 'five.bin');
    fs.writeFileSync(src, crypto.randomBytes(5 * 1000 * 1000));
    await page.setInputFiles('#fs-upload', src);
    await page.waitForSelector('.transfer[data-state=done]', { timeout: 60_000 });
    assert.equal(sha256(path.join(folder, 'five.bin')), sha256(src), 'the uploaded copy');
    await page.waitForSelector('#entries tr[data-name="five.bin"]');
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 60_000 }),
      page.click('#entries tr[data-name="five.bin"] button[title=Download]'),
    ]);
    const back = path.join(scratch, 'back.bin');
    await download.saveAs(back);
    assert.equal(sha256(back), sha256(src), 'the downloaded copy');
    await shot('files');
  });

  await t.test('an upload cancelled half-way leaves nothing behind', async () => {
    const src = path.join(scratch, 'large.bin');
    fs.writeFileSync(src, Buffer.alloc(0));
    fs.truncateSync(src, 256 * 1024 * 1024);
    await page.setInputFiles('#fs-upload', src);
    // Cancelled as soon as a tenth has gone.
    await page.waitForFunction(() => {
      const row = document.querySelector('.transfer[data-state=running]');
      const fill = row?.querySelector('.fill');
      if (!fill || parseFloat(fill.style.width) < 10) return false;
      row.querySelector('button').click();
      return true;
    }, null, { timeout: 60_000, polling: 'raf' });
    await page.waitForSelector('.transfer[data-state=cancelled]');
    const left = () => fs.readdirSync(folder).filter((n) => n.startsWith('large.bin'));
    for (let i = 0; i < 100 && left().length; i += 1) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(left(), [], 'neither the file nor its part file');
  });

  await t.test('a program started from the viewer can be ended from the process list', async () => {
    await tab('processes');
    const before = new Set(sleepPids());
    await page.fill('#start-cmd', 'sleep 1000');
    await page.click('#start-form button[type=submit]');
    await page.waitForSelector('#message:has-text("Started: sleep 1000")');
    let pid;
    for (let i = 0; i < 100 && !pid; i += 1) {
      pid = sleepPids().find((p) => !before.has(p));
      if (!pid) await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(pid, 'the program runs');
    await page.fill('#proc-filter', String(pid));
    await page.click('#proc-refresh');
    await page.waitForSelector(`#procs tr[data-pid="${pid}"]`);
    await page.fill('#proc-filter', '');
    await shot('processes');
    // However long the list, only the rows in view are in the page, and the page stays short.
    assert.ok(await page.$$eval('#procs tbody tr:not(.spacer-row)', (r) => r.length) <= 60);
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight) < 2500);
    await page.setViewportSize({ width: 390, height: 844 });
    await shot('processes-390');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, 'the columns fit 390 px');
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.fill('#proc-filter', String(pid));
    await page.click(`#procs tr[data-pid="${pid}"] button`);
    await page.waitForSelector('#message:has-text("Ended sleep")');
    assert.ok(gone(pid), `process ${pid} has ended`);
  });

  await t.test('the system sheet and the live load show', async () => {
    await tab('system');
    await page.waitForSelector('#sysinfo h3:text("Processor")');
    await page.waitForFunction(() => document.getElementById('proc-count').textContent !== '–');
    await shot('system');
    // The same views at a phone's width.
    await page.setViewportSize({ width: 390, height: 844 });
    for (const name of ['terminal', 'processes', 'files']) {
      await tab(name);
      await page.screenshot({ path: path.join(shots, `${prefix}-${name}-phone.png`), fullPage: true });
    }
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(sideways <= 0, `the page scrolls ${sideways} px sideways at a phone's width`);
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  await t.test('"End session" ends it, and the record says so', async () => {
    await page.click('#end');
    await page.waitForSelector('#state:text("Ended")');
    await page.waitForSelector('.ended-note:has-text("It was ended from this console.")');
    const r = await record(sessionId);
    assert.equal(r.ended_how, 'viewer_ended');
    assert.ok(r.connected_at && r.ended_at);
  });
  return sessionId;
}
