// Headless Chromium for page tests, driven by playwright-core. The browser is the system's own
// (CHROMIUM names it, else the first chromium on PATH); no browser is ever downloaded.
import fs from 'node:fs';
import path from 'node:path';

export function findChromium() {
  if (process.env.CHROMIUM) return fs.existsSync(process.env.CHROMIUM) ? process.env.CHROMIUM : undefined;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return undefined;
}

export async function launch(executablePath) {
  const { chromium } = await import('playwright-core');
  // Without the background-networking switches Chromium keeps trying to reach its vendor's hosts.
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps'],
  });
}

// A new page of `browser`, signed in to the console `c` and showing its device's page once the
// report's cards are drawn.
export async function devicePage(browser, c, { width = 1280, height = 900 } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  await page.goto(`${c.base}/signin`);
  await page.fill('#password', c.password);
  await page.click('button[type=submit]');
  await page.waitForURL(`${c.base}/devices`);
  await page.goto(`${c.base}/devices/${c.agent.deviceId}`);
  await page.waitForSelector('#report .card');
  return page;
}
