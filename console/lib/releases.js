// Agent releases: a program file and its description (version, file name, SHA-256, size and the
// update key's signature), kept in the data folder's `releases/`. `node tools/release.js` makes
// them; the check-in hands the current one to every agent, and agents download its file from
// /api/agent/update/<file>.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// A release's file name as the agent accepts it: "vellmor-agent-" and one plain name, no way up.
const fileForm = /^vellmor-agent-[A-Za-z0-9][A-Za-z0-9._+-]{0,100}$/;
// What the agent accepts as the size of a download.
export const releaseLimits = { minSize: 1_048_576, maxSize: 209_715_200 };

export function releasesDir(dataDir) {
  return path.join(dataDir, 'releases');
}

export function isReleaseFile(name) {
  return typeof name === 'string' && fileForm.test(name) && !name.includes('..');
}

// The text the update key signs: the agent checks exactly this.
export function releaseText({ file, version, sha256 }) {
  return `vellmor-agent-update\n${file}\n${version}\n${sha256.toLowerCase()}\n`;
}

export function signRelease(description, privateKey) {
  return crypto.sign(null, Buffer.from(releaseText(description), 'utf8'), privateKey).toString('base64');
}

// Digest and size of a file, read piece by piece.
async function digestOf(file) {
  const hash = crypto.createHash('sha256');
  let size = 0;
  for await (const piece of fs.createReadStream(file)) {
    hash.update(piece);
    size += piece.length;
  }
  return { sha256: hash.digest('hex'), size };
}

function writeAtomically(file, data, mode) {
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, data, { mode });
  fs.renameSync(tmp, file);
}

// Copies `program` into the releases folder as `file` and gives its signed description.
async function addFile(dir, program, file, version, privateKey) {
  if (!isReleaseFile(file)) throw new Error(`${JSON.stringify(file)} is no release file name (vellmor-agent-<version>)`);
  const { sha256, size } = await digestOf(program);
  if (size < releaseLimits.minSize || size > releaseLimits.maxSize) {
    throw new Error(`${program} has ${size} bytes; an agent takes 1 MiB to 200 MiB`);
  }
  const tmp = path.join(dir, `.${file}.${process.pid}.tmp`);
  await fs.promises.copyFile(program, tmp);
  // The copy is what is described: a program changed while it was copied is refused.
  const copied = await digestOf(tmp);
  if (copied.sha256 !== sha256) {
    fs.rmSync(tmp, { force: true });
    throw new Error(`${program} changed while it was copied; try again`);
  }
  fs.chmodSync(tmp, 0o644);
  fs.renameSync(tmp, path.join(dir, file));
  const description = { version, file, sha256, size, sig: '' };
  description.sig = signRelease(description, privateKey);
  return description;
}

// Makes `program` the current release of `version`, with `app` (the signed helper-app executable of
// the same version) when given. The description is written last, so agents never see a release
// whose file is not there yet.
export async function makeRelease({ dataDir, program, version, app, privateKey }) {
  if (!/^\d+\.\d+\.\d+$/.test(version)) throw new Error(`the version must be three numbers, like 0.8.38, not ${JSON.stringify(version)}`);
  const dir = releasesDir(dataDir);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const description = await addFile(dir, program, `vellmor-agent-${version}`, version, privateKey);
  if (app) description.app = await addFile(dir, app, `vellmor-agent-${version}-app`, version, privateKey);
  writeAtomically(path.join(dir, `vellmor-agent-${version}.json`), `${JSON.stringify(description, null, 2)}\n`, 0o644);
  writeAtomically(path.join(dir, 'current.json'), `${JSON.stringify(description, null, 2)}\n`, 0o644);
  return description;
}

function describedFile(d) {
  return d && typeof d === 'object' && isReleaseFile(d.file) && typeof d.version === 'string' && typeof d.sha256 === 'string'
    && Number.isSafeInteger(d.size) && typeof d.sig === 'string';
}

// The current release as the check-in announces it (the agent's key order), or null. Read again
// only when the file changed.
export class Releases {
  #dir;
  #seen = { key: '', value: null };

  constructor(dataDir) {
    this.#dir = releasesDir(dataDir);
  }

  current() {
    const file = path.join(this.#dir, 'current.json');
    let st;
    try {
      st = fs.statSync(file);
    } catch {
      return null;
    }
    const key = `${st.mtimeMs}:${st.size}:${st.ino}`;
    if (key === this.#seen.key) return this.#seen.value;
    let value = null;
    try {
      const d = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (describedFile(d)) {
        value = { version: d.version, file: d.file, sha256: d.sha256, size: d.size, sig: d.sig };
        if (describedFile(d.app)) value.app = { version: d.app.version, file: d.app.file, sha256: d.app.sha256, size: d.app.size, sig: d.app.sig };
      }
    } catch {
      value = null;
    }
    this.#seen = { key, value };
    return value;
  }

  // The path of a file that the current release names, or undefined: nothing else in the folder
  // is handed out.
  file(name) {
    const d = this.current();
    if (!d || !isReleaseFile(name) || (name !== d.file && name !== d.app?.file)) return undefined;
    return path.join(this.#dir, name);
  }
}
