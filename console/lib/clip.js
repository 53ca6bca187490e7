// Copies of outside JSON values cut down to what a page or a list can carry.

// A copy of the value with texts cut to `text` characters, lists to `items` members, objects to
// `keys` members and nesting to `depth` levels (deeper values become null). `cut` says whether
// anything was left out.
export function clipJson(value, { text = 1024, items = 100, keys = 100, depth = 8 } = {}) {
  let cut = false;
  const walk = (v, d) => {
    if (typeof v === 'string') {
      if (v.length <= text) return v;
      cut = true;
      return v.slice(0, text);
    }
    if (v === null || typeof v !== 'object') return v;
    if (d >= depth) {
      cut = true;
      return null;
    }
    if (Array.isArray(v)) {
      if (v.length > items) cut = true;
      return v.slice(0, items).map((x) => walk(x, d + 1));
    }
    const entries = [];
    for (const k in v) {
      if (!Object.hasOwn(v, k)) continue;
      if (entries.length >= keys) {
        cut = true;
        break;
      }
      entries.push([walk(k, d), walk(v[k], d + 1)]);
    }
    // fromEntries makes own members, so a member named "__proto__" stays a member.
    return Object.fromEntries(entries);
  };
  const out = walk(value, 0);
  return { value: out, cut };
}

// The size of a value as JSON text in UTF-8, in bytes.
export function jsonSize(value) {
  const text = JSON.stringify(value);
  return text === undefined ? 0 : Buffer.byteLength(text, 'utf8');
}
