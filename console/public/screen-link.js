// The viewer's side of a session's messages: one WebSocket to the console's relay, and the table
// of handlers each part of the viewer registers for the device's text types and binary kinds. A
// second path to the device (a direct link) hands what it receives to the same table.

export const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function createLink(url) {
  const byType = new Map();
  const byKind = new Map();
  const listeners = { open: [], first: [], close: [] };
  let ws = null;
  let heard = false;
  let route = null;

  const link = {
    // Sends a value as JSON text: over the second path when it takes it, else the relay (dropped
    // while the relay is not open).
    send(value) {
      if (route?.(value)) return;
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(value));
    },
    // fn(value) → true when a second path (a direct link) took the message; null: the relay only.
    setRoute(fn) {
      route = fn;
    },
    sendBinary(bytes) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(bytes);
    },
    // fn(message) for each text message whose `type` is `type`; one handler per type.
    on(type, fn) {
      byType.set(type, fn);
      return link;
    },
    // fn(bytes) for each binary message whose first byte is `kind`.
    onBinary(kind, fn) {
      byKind.set(kind, fn);
      return link;
    },
    // 'open' (the relay is up), 'first' (the device spoke for the first time), 'close'.
    listen(what, fn) {
      listeners[what].push(fn);
      return link;
    },
    // One message from the device, whichever way it came.
    deliverText(raw) {
      let m;
      try {
        m = JSON.parse(raw);
      } catch {
        return;
      }
      if (!isObj(m)) return;
      if (!heard) {
        heard = true;
        for (const fn of listeners.first) fn();
      }
      byType.get(m.type)?.(m);
    },
    deliverBinary(buf) {
      const bytes = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
      if (bytes.length === 0) return;
      byKind.get(bytes[0])?.(bytes);
    },
    connect() {
      ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      ws.addEventListener('open', () => listeners.open.forEach((fn) => fn()));
      ws.addEventListener('message', (e) => (typeof e.data === 'string' ? link.deliverText(e.data) : link.deliverBinary(e.data)));
      ws.addEventListener('close', () => listeners.close.forEach((fn) => fn()));
    },
    close(code) {
      ws?.close(code);
    },
  };
  return link;
}
