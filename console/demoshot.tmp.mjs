import { launch, findChromium } from './testlib/browser.js';
const [base, password, id, out] = process.argv.slice(2);
const b = await launch(findChromium());
const p = await b.newPage();
await p.goto(`${base}/signin`);
await p.fill('#password', password);
await p.click('button[type=submit]');
await p.waitForURL(`${base}/devices`);
for (const w of [1280, 768, 390]) {
  await p.setViewportSize({ width: w, height: 900 });
  await p.goto(`${base}/devices`); await p.waitForSelector('.device-name');
  await p.screenshot({ path: `${out}/demo-devices-${w}.png`, fullPage: true });
  await p.goto(`${base}/devices/${id}`); await p.waitForSelector('#report .card');
  await p.screenshot({ path: `${out}/demo-device-${w}.png`, fullPage: true });
}
await b.close();
