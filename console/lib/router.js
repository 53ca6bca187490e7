// Dispatches requests through the route table (routes.js).
//
// A path pattern is literal segments, ":name" for one segment (":name(form)" when the segment must
// have a form, written without groups) and a final "*" for the rest of the path, given as
// params.rest. Paths under /api/agent/ are the agents'; every other path is the technicians' and
// must arrive under one of the console's own names.
import { hostAllowed, requestAccess } from './access.js';
import { HttpError, limits, readJson, requestUrl, sendError, setCommonHeaders } from './http.js';

function compile(pattern) {
  const names = [];
  const source = pattern.split('/').map((segment) => {
    if (segment === '*') {
      names.push('rest');
      return '(.*)';
    }
    const param = /^:(\w+)(?:\((.+)\))?$/.exec(segment);
    if (!param) return segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    names.push(param[1]);
    return `(${param[2] ?? '[^/]+'})`;
  }).join('/');
  return { form: new RegExp(`^${source}$`), names };
}

// A function that finds the route of `table` for a method and a path, with the path's
// parameters; undefined when no route fits.
export function routeFinder(table) {
  const compiled = table.map((route) => ({ route, ...compile(route.path) }));
  return (method, pathname) => {
    for (const { route, form, names } of compiled) {
      if (route.method !== method) continue;
      const m = form.exec(pathname);
      if (m) return { route, params: Object.fromEntries(names.map((n, i) => [n, m[i + 1]])) };
    }
    return undefined;
  };
}

// The request handler for the HTTP routes of `table`. A failed request is answered with its
// HttpError, or logged and answered with a 500.
export function createRouter(ctx, table) {
  const find = routeFinder(table.filter((r) => r.method !== 'WS'));

  async function dispatch(req, res) {
    setCommonHeaders(res);
    const url = requestUrl(req);
    const p = url.pathname;
    const agents = p.startsWith('/api/agent/');
    if (!agents && !hostAllowed(req.headers.host, ctx.publicHost)) throw new HttpError(421, 'this console is not served under that name');
    const api = p.startsWith('/api/');
    // A page answers HEAD as it answers GET, without the body.
    const found = find(req.method === 'HEAD' && !api ? 'GET' : req.method, p);
    const call = { req, res, url, api, params: found?.params ?? {} };
    if (!found) {
      // The technicians' API does not tell the signed-out which paths it has.
      if (api && !agents) await requestAccess.technician(ctx, call);
      if (!api && req.method !== 'GET' && req.method !== 'HEAD') throw new HttpError(405, 'method not allowed');
      throw new HttpError(404, 'not found');
    }
    if (!(await requestAccess[found.route.access](ctx, call))) return;
    if (found.route.access === 'technician' && req.method === 'POST') call.body = await readJson(req, limits.technician);
    await found.route.handler(ctx, call);
  }

  return (req, res) => {
    dispatch(req, res).catch((err) => {
      if (err instanceof HttpError) return sendError(res, err.status, err.message);
      ctx.log(`request ${req.method} ${JSON.stringify(String(req.url).slice(0, 200))} failed: ${err.stack ?? err}`);
      return sendError(res, 500, 'the console could not do that');
    }).catch(() => res.destroy());
  };
}
