// temp helper (not committed): cuts a tall PNG into viewable slices
import fs from 'node:fs';
import { launch, findChromium } from './testlib/browser.js';
const [file, h = '1000'] = process.argv.slice(2);
const b = await launch(findChromium());
const p = await b.newPage();
const data = fs.readFileSync(file).toString('base64');
await p.setContent(`<body style="margin:0"><img id=i src="data:image/png;base64,${data}"></body>`);
const { w, hh } = await p.$eval('#i', (i) => ({ w: i.naturalWidth, hh: i.naturalHeight }));
await p.setViewportSize({ width: w, height: Math.min(hh, 16000) });
let n = 0;
for (let y = 0; y < hh; y += Number(h)) {
  await p.screenshot({ path: `/tmp/i13-slice-${n++}.png`, clip: { x: 0, y, width: w, height: Math.min(Number(h), hh - y) }, fullPage: true });
}
console.log(w, hh, n);
await b.close();
