// Live connections: each device's control channel, and the technicians' pages that want to hear
// when something about a device changes.
import { EventEmitter } from 'node:events';
import { WebSocket } from 'ws';

// Pings keep idle channels open through middle boxes and find dead peers.
const pingEveryMs = 30_000;

export class Hub {
  // Every published event is also emitted here as 'event', for the console's own listeners.
  events = new EventEmitter();
  #agents = new Map();
  #watchers = new Set();
  #timer;

  constructor() {
    this.#timer = setInterval(() => this.#ping(), pingEveryMs);
    this.#timer.unref();
  }

  online(deviceId) {
    return this.#agents.has(deviceId);
  }

  onlineIds() {
    return new Set(this.#agents.keys());
  }

  // A device's new control connection replaces an older one still held open.
  attachAgent(deviceId, ws, onMessage) {
    const old = this.#agents.get(deviceId);
    if (old) old.terminate();
    this.#agents.set(deviceId, ws);
    ws.isAlive = true;
    ws.on('pong', () => { ws.isAlive = true; });
    ws.on('message', (data, isBinary) => {
      if (!isBinary) onMessage(data.toString('utf8'));
    });
    ws.on('close', () => {
      if (this.#agents.get(deviceId) === ws) {
        this.#agents.delete(deviceId);
        this.publish({ what: 'offline', device_id: deviceId });
      }
    });
    ws.on('error', () => ws.terminate());
    this.publish({ what: 'online', device_id: deviceId });
  }

  // Sends one JSON message on the device's control channel; false when it is not connected.
  send(deviceId, message) {
    const ws = this.#agents.get(deviceId);
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(message));
    return true;
  }

  disconnect(deviceId) {
    this.#agents.get(deviceId)?.terminate();
  }

  attachWatcher(ws) {
    this.#watchers.add(ws);
    ws.isAlive = true;
    ws.on('pong', () => { ws.isAlive = true; });
    // Technicians' pages only listen; anything they send is ignored.
    ws.on('close', () => this.#watchers.delete(ws));
    ws.on('error', () => ws.terminate());
  }

  publish(event) {
    this.events.emit('event', event);
    const text = JSON.stringify(event);
    for (const ws of this.#watchers) if (ws.readyState === WebSocket.OPEN) ws.send(text);
  }

  #ping() {
    for (const ws of [...this.#agents.values(), ...this.#watchers]) {
      if (!ws.isAlive) {
        ws.terminate();
        continue;
      }
      ws.isAlive = false;
      ws.ping();
    }
  }

  close() {
    clearInterval(this.#timer);
    for (const ws of [...this.#agents.values(), ...this.#watchers]) ws.terminate();
  }
}
