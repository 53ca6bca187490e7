// The technicians' API of session recordings: the settings, the switch of an open session, a
// device's list, a recording's index and its file (with ranges, which the player reads blocks
// by). A recording is found only as one of the device's in the path, by an ID of the console's
// own form; the file it names is the console's, never anything of the request.
import fs from 'node:fs';

import { HttpError, sendJson, uuidForm } from './http.js';

function deviceOr404(ctx, id) {
  const d = uuidForm.test(id) ? ctx.store.device(id) : undefined;
  if (!d) throw new HttpError(404, 'no such device');
  return d;
}

function recordingOr404(ctx, params) {
  const d = deviceOr404(ctx, params.id);
  if (!uuidForm.test(params.rid)) throw new HttpError(404, 'no such recording');
  return ctx.recordings.row(d.id, params.rid);
}

function sessionOr404(ctx, id) {
  const record = uuidForm.test(id) ? ctx.store.remoteSession(id) : undefined;
  if (!record) throw new HttpError(404, 'no such session');
  return record;
}

export function settings(ctx, { res }) {
  sendJson(res, 200, ctx.recordings.settings());
}

export function setSettings(ctx, { res, body }) {
  sendJson(res, 200, ctx.recordings.setSettings(body));
}

// Whether an open session is recorded, for its viewer.
export function ofSession(ctx, { res, params }) {
  const record = sessionOr404(ctx, params.id);
  sendJson(res, 200, { recording: ctx.recordings.ofSession(record.id), record_all: ctx.recordings.settings().record_all });
}

// The viewer's switch: records the rest of an open screen session.
export function recordSession(ctx, { res, params }) {
  const record = sessionOr404(ctx, params.id);
  if (record.mode !== 'screen') throw new HttpError(409, 'only a screen session can be recorded');
  sendJson(res, 200, { recording: ctx.recordings.switchOn(record.id) });
}

export async function list(ctx, { res, params }) {
  const d = deviceOr404(ctx, params.id);
  sendJson(res, 200, await ctx.recordings.list(d.id));
}

// A recording and the index of its file: blocks as [seq, offset, size, t0, t1, w, h, start],
// points as [seq, t, tc] (from block seq, which begins at t, the picture is whole at tc), marks
// as [second, kinds], the gaps' times and the length in milliseconds.
export async function show(ctx, { res, params }) {
  const row = recordingOr404(ctx, params);
  const index = await ctx.recordings.index(row);
  sendJson(res, 200, {
    recording: ctx.recordings.view(row),
    index: {
      blocks: index.blocks.map((b) => [b.seq, b.offset, b.size, b.t0, b.t1, b.w, b.h, b.start ? 1 : 0]),
      points: index.points.map((p) => [p.seq, p.t, p.tc]),
      marks: index.marks,
      gaps: index.gaps,
      duration: index.duration,
      bytes: index.valid,
    },
  });
}

// One range of bytes ("bytes=FROM-TO", "bytes=FROM-" or "bytes=-LAST"), or null for the whole.
function range(header, size) {
  if (header === undefined) return null;
  const m = /^bytes=(\d{0,15})-(\d{0,15})$/.exec(String(header).trim());
  if (!m || (m[1] === '' && m[2] === '')) throw new HttpError(416, 'that range cannot be served');
  let start;
  let end;
  if (m[1] === '') {
    start = Math.max(0, size - Number(m[2]));
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  if (start > end || start >= size) throw new HttpError(416, 'that range cannot be served');
  return { start, end };
}

export async function file(ctx, { req, res, params }) {
  const row = recordingOr404(ctx, params);
  const name = ctx.recordings.file(row);
  let fh;
  try {
    fh = await fs.promises.open(name, 'r');
  } catch {
    throw new HttpError(410, 'the file of this recording is missing');
  }
  try {
    const { size } = await fh.stat();
    let r;
    try {
      r = range(req.headers.range, size);
    } catch (err) {
      res.setHeader('Content-Range', `bytes */${size}`);
      throw err;
    }
    const start = r?.start ?? 0;
    const end = r?.end ?? size - 1;
    const day = String(row.started_at).slice(0, 10).replace(/[^0-9-]/g, '');
    res.writeHead(r ? 206 : 200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': Math.max(0, end - start + 1),
      'Accept-Ranges': 'bytes',
      'Cache-Control': 'no-store',
      'Content-Disposition': `attachment; filename="vellmor-recording-${day}-${row.id.slice(0, 8)}.vrec"`,
      ...(r ? { 'Content-Range': `bytes ${start}-${end}/${size}` } : {}),
    });
    if (end < start || req.method === 'HEAD') {
      res.end();
      await fh.close();
      return;
    }
    const stream = fh.createReadStream({ start, end });
    await new Promise((resolve) => {
      stream.on('error', () => res.destroy());
      res.on('close', resolve);
      stream.pipe(res);
    });
  } finally {
    await fh.close().catch(() => {});
  }
}
