// How often and how much outside parties may ask of the console: attempt windows (sign-in
// guesses, enrolments per token) and a gate that keeps expensive work to a few tasks at a time.

// Counts attempts per key in a window that opens with the key's first attempt. An attempt counts
// from the moment it starts, so attempts still in progress use up the window too.
export class Throttle {
  #keys = new Map();

  constructor({ limit = 5, windowMs = 60_000, clock = Date.now, maxKeys = 10_000 } = {}) {
    this.limit = limit;
    this.windowMs = windowMs;
    this.clock = clock;
    this.maxKeys = maxKeys;
  }

  #live(key) {
    const e = this.#keys.get(key);
    if (!e) return undefined;
    if (this.clock() - e.first < this.windowMs) return e;
    this.#keys.delete(key);
    return undefined;
  }

  blocked(key) {
    const e = this.#live(key);
    return e !== undefined && e.count >= this.limit;
  }

  // Takes one attempt; false (and nothing taken) when the key's window is used up.
  take(key) {
    const e = this.#live(key);
    if (e) {
      if (e.count >= this.limit) return false;
      e.count += 1;
      return true;
    }
    if (this.#keys.size >= this.maxKeys) this.#prune();
    this.#keys.set(key, { first: this.clock(), count: 1 });
    return true;
  }

  // Gives back one attempt that turned out to be no guess (the right password).
  refund(key) {
    const e = this.#live(key);
    if (e && --e.count <= 0) this.#keys.delete(key);
  }

  clear(key) {
    this.#keys.delete(key);
  }

  // Drops closed windows; when every window is still open, the oldest go (Maps keep insertion order).
  #prune() {
    for (const key of [...this.#keys.keys()]) this.#live(key);
    for (const key of this.#keys.keys()) {
      if (this.#keys.size < this.maxKeys) break;
      this.#keys.delete(key);
    }
  }
}

// Runs at most `limit` tasks at once; later ones wait their turn in order of arrival.
export class Gate {
  #running = 0;
  #waiting = [];

  constructor(limit) {
    this.limit = limit;
  }

  get running() {
    return this.#running;
  }

  get waiting() {
    return this.#waiting.length;
  }

  async run(task) {
    if (this.#running < this.limit) this.#running += 1;
    // A finishing task hands its place straight to the next one, so the count stays.
    else await new Promise((resolve) => this.#waiting.push(resolve));
    try {
      return await task();
    } finally {
      const next = this.#waiting.shift();
      if (next) next();
      else this.#running -= 1;
    }
  }
}
