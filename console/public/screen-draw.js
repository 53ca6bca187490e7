// Drawing on the device's screen: a pen with its colour and width, a laser dot that follows the
// pointer while a mouse button (or the space bar) is held, undo, clear, a whiteboard over the
// screen, and taking the drawing away. Everything goes to the device as "ann" messages whose
// points are shares of the picture (0 at its left or top edge, 1 at its right or bottom edge); the
// device draws over the shared display, and the drawing comes back in the picture. While the pen or
// the laser is chosen, a layer over the picture takes the pointer, so nothing reaches the device's
// mouse.
import { el } from './common.js';

// Widths as the technician sees them on the picture, in CSS pixels.
const widths = [['Thin', 2], ['Medium', 4], ['Thick', 8], ['Marker', 16]];
const defaultColour = '#e11d48';
const digits = (v) => Math.round(Math.min(1, Math.max(0, v)) * 10000) / 10000;

export function attach(viewer) {
  const { send, canvas, probe } = viewer;
  const bar = document.getElementById('draw-tools');
  const box = canvas.parentElement;
  const layer = el('div', { class: 'draw-layer', hidden: true });
  const dot = el('div', { class: 'laser-dot', hidden: true });
  layer.append(dot);
  box.append(layer);

  let tool = 'control';
  let board = false;
  let nextStroke = 1;
  let stroke = null; // { id, pending: [] } while the pen is down
  let laserAt = null; // the laser's share of the picture while held
  let laserSent = false;
  let pointer = null; // the pointer's share of the picture while over it
  let frame = 0;

  const ann = (m) => {
    const msg = { t: 'ann', ...m };
    probe?.ann?.push(msg);
    send(msg);
  };

  const toolButton = (name, label, title) => el('button', {
    type: 'button', class: 'small tool', 'data-tool': name, title, 'aria-pressed': String(name === tool),
    on: { click: () => choose(name) },
  }, label);
  const colour = el('input', { type: 'color', id: 'draw-colour', value: defaultColour, title: 'Pen colour', 'aria-label': 'Pen colour' });
  const width = el('select', { id: 'draw-width', 'aria-label': 'Pen width' },
    widths.map(([name, px]) => el('option', { value: String(px), selected: px === 4 }, name)));
  const boardBox = el('input', { type: 'checkbox', id: 'draw-board' });
  bar.append(
    el('span', { class: 'tools-label' }, 'Draw'),
    el('div', { class: 'segmented', role: 'group', 'aria-label': 'Pointer' },
      toolButton('control', 'Control', 'The pointer works the device'),
      toolButton('pen', 'Pen', 'Draw on the device\'s screen'),
      toolButton('laser', 'Laser', 'Hold a mouse button or the space bar to show a dot on the device\'s screen')),
    el('label', { class: 'swatch' }, colour),
    el('label', {}, 'Width ', width),
    el('button', { type: 'button', class: 'small', id: 'draw-undo', on: { click: () => ann({ op: 'undo' }) } }, 'Undo'),
    el('button', { type: 'button', class: 'small', id: 'draw-clear', on: { click: () => ann({ op: 'clear' }) } }, 'Clear'),
    el('label', { class: 'check' }, boardBox, ' Whiteboard'),
    el('button', {
      type: 'button', class: 'small', id: 'draw-off', title: 'Takes the drawing, the whiteboard and the laser off the device\'s screen',
      on: {
        click: () => {
          ann({ op: 'off' });
          board = false;
          boardBox.checked = false;
        },
      },
    }, 'Remove drawing'),
  );
  boardBox.addEventListener('change', () => {
    board = boardBox.checked;
    ann({ op: 'board', on: board });
  });

  function choose(name) {
    endStroke();
    hideLaser();
    tool = name;
    for (const b of bar.querySelectorAll('button.tool')) b.setAttribute('aria-pressed', String(b.dataset.tool === tool));
    layer.hidden = tool === 'control';
    layer.dataset.tool = tool;
    if (!layer.hidden) place();
  }

  // The layer lies exactly over the picture, wherever the page put it.
  function place() {
    layer.style.left = `${canvas.offsetLeft}px`;
    layer.style.top = `${canvas.offsetTop}px`;
    layer.style.width = `${canvas.offsetWidth}px`;
    layer.style.height = `${canvas.offsetHeight}px`;
  }
  new ResizeObserver(place).observe(canvas);
  window.addEventListener('resize', place);

  const share = (e) => {
    const r = layer.getBoundingClientRect();
    return { x: digits((e.clientX - r.left) / Math.max(1, r.width)), y: digits((e.clientY - r.top) / Math.max(1, r.height)) };
  };

  // What piled up since the last display frame goes out in one message.
  function flush() {
    frame = 0;
    if (stroke && stroke.pending.length > 0) {
      ann({ op: 'pts', id: stroke.id, p: stroke.pending });
      stroke.pending = [];
    }
    if (laserAt) {
      ann({ op: 'laser', x: laserAt.x, y: laserAt.y });
      laserSent = true;
    }
  }
  const soon = () => {
    if (!frame) frame = requestAnimationFrame(flush);
  };

  function endStroke() {
    if (!stroke) return;
    flush();
    stroke = null;
  }

  function showLaser(at) {
    laserAt = at;
    dot.hidden = false;
    dot.style.left = `${at.x * 100}%`;
    dot.style.top = `${at.y * 100}%`;
    soon();
  }
  function hideLaser() {
    dot.hidden = true;
    if (!laserAt && !laserSent) return;
    laserAt = null;
    laserSent = false;
    ann({ op: 'laser', x: -1, y: -1 });
  }

  layer.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 && tool === 'pen') return;
    e.preventDefault();
    layer.setPointerCapture(e.pointerId);
    layer.focus({ preventScroll: true });
    const at = share(e);
    if (tool === 'pen') {
      stroke = { id: nextStroke++, pending: [] };
      // The stroke's first message carries its colour and width.
      ann({ op: 'pts', id: stroke.id, p: [at.x, at.y], c: colour.value, w: digits(Number(width.value) / Math.max(1, layer.getBoundingClientRect().height)) });
    } else if (tool === 'laser') {
      showLaser(at);
    }
  });
  layer.addEventListener('pointermove', (e) => {
    const at = share(e);
    pointer = at;
    if (stroke) {
      stroke.pending.push(at.x, at.y);
      soon();
    } else if (laserAt) {
      showLaser(at);
    }
  });
  const release = () => {
    endStroke();
    if (!held) hideLaser();
  };
  layer.addEventListener('pointerup', release);
  layer.addEventListener('pointercancel', release);
  layer.addEventListener('pointerleave', () => {
    pointer = null;
    if (!stroke) hideLaser();
  });
  layer.addEventListener('contextmenu', (e) => e.preventDefault());

  // The space bar holds the laser where the pointer is.
  let held = false;
  layer.tabIndex = 0;
  layer.addEventListener('keydown', (e) => {
    if (e.code !== 'Space' || tool !== 'laser') return;
    e.preventDefault();
    if (!held && pointer) {
      held = true;
      showLaser(pointer);
    }
  });
  layer.addEventListener('keyup', (e) => {
    if (e.code !== 'Space') return;
    e.preventDefault();
    held = false;
    hideLaser();
  });

  return {
    caps(m) {
      bar.hidden = !(Number(m.ann) >= 1);
    },
    ended() {
      choose('control');
      for (const c of bar.querySelectorAll('button, input, select')) c.disabled = true;
    },
  };
}
