// The technician's mouse and keyboard over the picture, as the agent's input
// records. Positions are fractions of the picture itself: the bands that
// letterboxing adds around it are not part of the remote screen. Moves go on
// the unordered "input-move" channel with a sequence number (the agent drops
// a move older than one it has already applied); buttons, wheel and keys go
// on "input", in order. Keys travel as physical key names, so the remote
// keyboard layout decides the characters.
//
// Whatever the page has sent down goes up again even when the browser never
// reports the release: a touch the browser takes over, a second button
// released before the first, focus or visibility lost, control taken away,
// the call ended or the page left.
const WHEEL_UNIT = 120;  // Windows' amount for one notch

// The agent numbers buttons as pointer events do (0 left, 1 middle, 2
// right); the bits of PointerEvent.buttons are in another order.
const BUTTON_BIT = [1, 4, 2];

// A record as the agent reads it: empty fields are left out.
function record(fields) {
  const out = {};
  for (const [k, v] of Object.entries(fields)) if (v) out[k] = v;
  return out;
}

// send(label, record) puts one record on a channel and says whether it
// could; lost(record) hears of a press, key or wheel turn of the
// technician's that could not be sent (moves are superseded by the next
// one). Returns the control: setEnabled(on) and release().
export function attachControl(stage, video, send, lost) {
  const src = crypto.getRandomValues(new Uint32Array(1))[0] || 1;
  let seq = 0;
  let enabled = false;
  let last = {x: 0.5, y: 0.5};
  const keys = new Set();     // codes down on the remote side
  const buttons = new Set();  // buttons down on the remote side

  // The picture's rectangle on the page (the video is fitted with
  // object-fit: contain).
  function picture() {
    const r = video.getBoundingClientRect();
    const vw = video.videoWidth, vh = video.videoHeight;
    if (!vw || !vh) return null;
    const s = Math.min(r.width / vw, r.height / vh);
    return {x: r.left + (r.width - vw * s) / 2, y: r.top + (r.height - vh * s) / 2,
            w: vw * s, h: vh * s};
  }

  // The event's position as fractions, or null outside the picture (unless
  // clamped there, for a drag that leaves it).
  function position(e, clamp) {
    const p = picture();
    if (!p) return null;
    const x = (e.clientX - p.x) / p.w, y = (e.clientY - p.y) / p.h;
    if (!clamp && (x < 0 || x >= 1 || y < 0 || y >= 1)) return null;
    last = {x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y))};
    return last;
  }

  // What the technician does now, which must not vanish unsaid.
  function act(r) {
    if (!send('input', r)) lost(r);
  }

  function up(b, p = last) {
    buttons.delete(b);
    send('input', record({t: 'up', x: p.x, y: p.y, b}));
  }

  // Every pointer event says which buttons are held now (e.buttons) and
  // which one changed (e.button, -1 for none). A second button pressed or a
  // first one released while another stays down comes as a pointermove, not
  // as pointerdown or pointerup; a cancelled pointer holds none.
  function onPointer(e) {
    if (!enabled || !e.isPrimary) return;
    // A press on what the page shows over the picture (a button) is the page's.
    if (e.type === 'pointerdown' && e.target !== video && e.target !== stage) return;
    // A cancelled pointer's position is no place the pointer has been.
    const p = e.type === 'pointercancel' ? null : position(e, buttons.size > 0);
    for (const b of buttons) if (!(e.buttons & BUTTON_BIT[b])) up(b, p || last);
    if (e.type === 'pointermove' && p) send('input-move', record({t: 'move', x: p.x, y: p.y, s: ++seq, k: src}));
    const b = e.button;
    if (b < 0 || b > 2 || !(e.buttons & BUTTON_BIT[b]) || buttons.has(b) || !p) return;
    // A press: only on the picture (or while a drag on it goes on).
    if (e.type === 'pointerdown') {
      e.preventDefault();
      stage.focus();
      stage.setPointerCapture(e.pointerId);
    }
    buttons.add(b);
    act(record({t: 'down', x: p.x, y: p.y, b}));
  }
  for (const type of ['pointerdown', 'pointermove', 'pointerup', 'pointercancel']) {
    stage.addEventListener(type, onPointer);
  }
  // Without the capture the release may land elsewhere, unseen.
  stage.addEventListener('lostpointercapture', () => { for (const b of buttons) up(b); });
  stage.addEventListener('contextmenu', (e) => { if (enabled) e.preventDefault(); });
  stage.addEventListener('wheel', (e) => {
    if (!enabled || !position(e, false)) return;
    e.preventDefault();
    // Pixels as Chromium counts them (100 a notch), lines (3 a notch) or pages.
    const unit = [WHEEL_UNIT / 100, WHEEL_UNIT / 3, WHEEL_UNIT * 3][e.deltaMode];
    act(record({t: 'wheel', dx: Math.round(e.deltaX * unit), dy: Math.round(e.deltaY * unit)}));
  }, {passive: false});

  // While the picture has the focus every key goes to the remote computer,
  // browser shortcuts included where the browser lets a page have them.
  stage.addEventListener('keydown', (e) => {
    if (!enabled || !e.code) return;
    e.preventDefault();
    keys.add(e.code);
    act(record({t: 'key', code: e.code, d: true}));
  });
  stage.addEventListener('keyup', (e) => {
    if (!keys.delete(e.code)) return;
    e.preventDefault();
    send('input', record({t: 'key', code: e.code}));
  });

  // What is down on the remote side goes up: the page no longer sees the
  // key-ups that would have followed.
  function release() {
    for (const b of buttons) up(b);
    for (const code of keys) send('input', record({t: 'key', code}));
    keys.clear();
  }
  stage.addEventListener('blur', release);
  window.addEventListener('blur', release);
  document.addEventListener('visibilitychange', () => { if (document.hidden) release(); });

  return {
    setEnabled(on) {
      if (!on) release();
      enabled = on;
    },
    release,
  };
}
