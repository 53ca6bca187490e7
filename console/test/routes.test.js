// The route table against its users: each route listed once with a known access and a real
// handler, every path the pages and the agent ask for found in it, and SQL only in the store.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { requestAccess, upgradeAccess } from '../lib/access.js';
import { routeFinder } from '../lib/router.js';
import { routes } from '../lib/routes.js';
import { consoleDir, repoRoot } from '../testlib/harness.js';

const find = routeFinder(routes);
// Stand-ins for the parts of a path a page or the agent fills in: a device, job or run ID, or the
// number of an organization or enrolment token.
const samples = ['00000000-0000-4000-8000-000000000000', '7'];

function routed(method, p) {
  return samples.some((s) => find(method, p.replaceAll('${}', s)) !== undefined);
}

function filesUnder(dir, ends) {
  return fs.readdirSync(dir, { recursive: true }).filter((f) => ends.some((e) => f.endsWith(e))).map((f) => path.join(dir, f));
}

// What the pages ask for: API calls with their method, the live feed, and the links, scripts,
// styles and redirects (GET). Template parts become "${}".
function pageRequests() {
  const out = [];
  for (const file of filesUnder(path.join(consoleDir, 'public'), ['.js', '.html'])) {
    const text = fs.readFileSync(file, 'utf8').replace(/\$\{[^}]*\}/g, '${}');
    for (const m of text.matchAll(/\bapi\('([A-Z]+)',\s*['`]([^'`]+)['`]/g)) out.push([m[1], m[2], file]);
    for (const m of text.matchAll(/new WebSocket\(`[^`]*?(\/api\/[^`]*)`/g)) out.push(['WS', m[1], file]);
    for (const m of text.matchAll(/(?:href|src)\s*[=:]\s*['"](\/[^'"]*)['"]|location\.assign\('(\/[^']*)'\)/g)) out.push(['GET', m[1] ?? m[2], file]);
  }
  return out;
}

describe('route table', () => {
  test('lists each method and path once, with a known access and a handler', () => {
    const seen = new Set();
    for (const r of routes) {
      const key = `${r.method} ${r.path}`;
      assert.ok(!seen.has(key), `${key} is listed twice`);
      seen.add(key);
      const access = r.method === 'WS' ? upgradeAccess : requestAccess;
      assert.equal(typeof access[r.access], 'function', `${key}: unknown access ${r.access}`);
      assert.equal(typeof (r.method === 'WS' ? r.handler?.open : r.handler), 'function', `${key} has no handler`);
    }
  });

  test('holds every request the pages make', () => {
    const requests = pageRequests();
    // The scan must see the pages' calls, or this test would pass on nothing.
    assert.ok(requests.some(([m, p]) => m === 'POST' && p === '/api/session'));
    assert.ok(requests.some(([m, p]) => m === 'WS' && p === '/api/live'));
    assert.ok(requests.some(([m, p]) => m === 'GET' && p.startsWith('/static/')));
    for (const [method, p, file] of requests) assert.ok(routed(method, p), `${method} ${p} (${path.basename(file)}) has no route`);
  });

  test('holds every path the agent asks for, but the ones it does not serve yet', () => {
    // The agent announces help-image uploads, which the console does not take yet, and support
    // mode's agent-installer download is for Windows computers, which this console does not serve.
    const notYet = ['/api/agent/dl/', '/api/agent/help-image/'];
    const paths = new Set();
    for (const file of filesUnder(path.join(repoRoot, 'agent'), ['.cpp', '.h'])) {
      for (const m of fs.readFileSync(file, 'utf8').matchAll(/"(\/api\/agent\/[^"]*)"/g)) paths.add(m[1]);
    }
    assert.ok(paths.has('/api/agent/checkin') && paths.has('/api/agent/ws'), 'the scan found the agent\'s paths');
    const missing = [...paths].filter((p) => {
      // A path that ends in "/" is followed by an ID; a query is no part of the route.
      const bare = p.split('?')[0];
      const full = bare.endsWith('/') ? `${bare}\${}` : bare;
      return !['GET', 'POST', 'WS'].some((m) => routed(m, full));
    });
    assert.deepEqual(missing.sort(), notYet);
  });

  test('only the store touches SQL', () => {
    for (const file of filesUnder(path.join(consoleDir, 'lib'), ['.js'])) {
      if (path.basename(file) === 'store.js') continue;
      const text = fs.readFileSync(file, 'utf8');
      assert.doesNotMatch(text, /better-sqlite3|\.prepare\(|\.db\b|store\.s\b/, path.basename(file));
    }
  });
});
