// The routes of support requests: the technician's (make, list, enter a code, ask, hand over,
// close), the person's download and the support program's WebSocket. The work is in sos.js.
import { remoteAddress, sendJson, textField, uuidForm } from './http.js';
import { sosLimits } from './sos.js';

const idOr404 = (params) => (uuidForm.test(params.id) ? params.id : '');

export function listSos(ctx, { res }) {
  sendJson(res, 200, { requests: ctx.sos.list(), expires_after_s: sosLimits.requestMs / 1000 });
}

export function makeSos(ctx, { res, body }) {
  const technician = textField(body, 'technician', 64).trim() || 'Technician';
  sendJson(res, 201, ctx.sos.make({ technician }));
}

export function showSos(ctx, { res, params }) {
  sendJson(res, 200, ctx.sos.show(idOr404(params)));
}

export function sosCode(ctx, { req, res, params, body }) {
  sendJson(res, 200, ctx.sos.enterCode(idOr404(params), textField(body, 'code', 32), remoteAddress(req)));
}

export function sosAsk(ctx, { res, params, body }) {
  const mode = textField(body, 'mode', 16) === 'tools' ? 'tools' : 'screen';
  sendJson(res, 200, ctx.sos.ask(idOr404(params), mode));
}

export function sosHandover(ctx, { res, params }) {
  sendJson(res, 200, ctx.sos.handover(idOr404(params)));
}

export function sosClose(ctx, { res, params }) {
  sendJson(res, 200, ctx.sos.close(idOr404(params)));
}

// The support program, named so that it starts in support mode and carrying the invite.
export function sosDownload(ctx, { res, url }) {
  const body = ctx.sos.download(url.searchParams.get('k'));
  res.writeHead(200, {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': 'attachment; filename="VellmorSOS"',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
  });
  res.end(body);
}

// The support program's connection: anyone may open one and gets a code; only a technician who
// hears the code (or the invite) ties it to a request.
export const sosAgent = {
  maxPayload: sosLimits.maxMessage,
  admit(ctx) {
    ctx.sos.admitAgent();
  },
  open(ctx, ws, call) {
    ctx.sos.attachAgent(ws, call.url);
  },
};
