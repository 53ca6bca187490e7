// The screen picture module in Chromium, fed video frames that the page encodes itself: a tile
// that comes while video frames are still in the decoder waits for them without making the
// decoder want a key frame (every frame after it is still drawn), and a replay's reset() forgets
// what was queued before it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { findChromium, launch } from '../testlib/browser.js';
import { startConsole } from '../testlib/harness.js';

const chromium = findChromium();

test('screen picture: tiles between video frames, and a reset', { skip: chromium ? false : 'no chromium on PATH (scripts/setup installs Debian\'s)', timeout: 60_000 }, async (t) => {
  const c = await startConsole(t);
  const browser = await launch(chromium);
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.goto(`${c.base}/signin`);
  const support = await page.evaluate(async () => typeof VideoEncoder !== 'undefined'
    && (await VideoEncoder.isConfigSupported({ codec: 'avc1.42001f', width: 64, height: 64, avc: { format: 'annexb' } })).supported
    && (await VideoDecoder.isConfigSupported({ codec: 'avc1.42001f' })).supported);
  if (!support) {
    t.skip('this Chromium has no H.264 encoder and decoder for the page');
    return;
  }
  const got = await page.evaluate(async () => {
    const { createPicture } = await import('/static/screen-picture.js');
    // Six frames of one colour each, as the device's kind 8 messages.
    const colours = ['#d02020', '#20d020', '#2020d0', '#d0d020', '#20d0d0', '#d020d0'];
    const chunks = [];
    const encoder = new VideoEncoder({ output: (chunk) => chunks.push(chunk), error: (e) => { throw e; } });
    encoder.configure({ codec: 'avc1.42001f', width: 64, height: 64, avc: { format: 'annexb' }, latencyMode: 'realtime' });
    const source = new OffscreenCanvas(64, 64);
    const sg = source.getContext('2d');
    colours.forEach((colour, i) => {
      sg.fillStyle = colour;
      sg.fillRect(0, 0, 64, 64);
      const frame = new VideoFrame(source, { timestamp: (i + 1) * 40_000 });
      encoder.encode(frame, { keyFrame: i === 0 });
      frame.close();
    });
    await encoder.flush();
    const message = (chunk) => {
      const m = new Uint8Array(10 + chunk.byteLength);
      const v = new DataView(m.buffer);
      m[0] = 8;
      m[1] = chunk.type === 'key' ? 1 : 0;
      v.setUint16(2, 64, true);
      v.setUint16(4, 64, true);
      v.setUint32(6, chunk.timestamp / 1000, true);
      chunk.copyTo(m.subarray(10));
      return m;
    };
    const tile = new Uint8Array(await (await (() => {
      const c2 = new OffscreenCanvas(8, 8);
      const g2 = c2.getContext('2d');
      g2.fillStyle = '#ffffff';
      g2.fillRect(0, 0, 8, 8);
      return c2.convertToBlob({ type: 'image/png' });
    })()).arrayBuffer());
    const tileMessage = new Uint8Array(9 + tile.length);
    tileMessage.set([1, 0, 0, 0, 0, 8, 0, 8, 0]);
    tileMessage.set(tile, 9);

    const canvas = document.createElement('canvas');
    const probe = { video: 0 };
    let keyWanted = 0;
    const picture = createPicture(canvas, { probe, onKeyWanted: () => { keyWanted += 1; } });
    picture.setSize(64, 64);
    const messages = chunks.map(message);
    // The tile comes right behind three frames, before the decoder has given them back.
    for (const m of messages.slice(0, 3)) picture.binary(m);
    picture.binary(tileMessage);
    for (const m of messages.slice(3)) picture.binary(m);
    await picture.idle();
    const g = canvas.getContext('2d');
    const centre = [...g.getImageData(32, 32, 1, 1).data.subarray(0, 3)];

    // A reset forgets what was queued: only what comes after it is drawn.
    picture.binary(tileMessage);
    picture.reset(32, 16);
    await picture.idle();
    const afterReset = { size: [canvas.width, canvas.height], corner: [...g.getImageData(0, 0, 1, 1).data.subarray(0, 3)] };
    return { frames: chunks.length, drawn: probe.video, keyWanted, centre, afterReset };
  });
  assert.equal(got.frames, 6);
  assert.equal(got.drawn, 6, 'every video frame was drawn, those after the tile too');
  assert.equal(got.keyWanted, 0, 'the decoder never wanted a key frame');
  // The last frame is magenta (#d020d0), give or take what video coding does to a colour.
  assert.ok(Math.abs(got.centre[0] - 0xd0) < 24 && got.centre[1] < 48 && Math.abs(got.centre[2] - 0xd0) < 24, `centre ${got.centre}`);
  assert.deepEqual(got.afterReset, { size: [32, 16], corner: [0, 0, 0] });
});
