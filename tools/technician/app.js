// The technician's page: join by support code, watch, choose the monitor,
// control, and say plainly what is going on.
import {Call} from './call.js';
import {attachControl} from './control.js';
import {attachStats} from './stats.js';
import {Picture, wantedPath} from './render.js';

const $ = (id) => document.getElementById(id);
const video = $('video'), stage = $('stage');
const RETRY_SECONDS = 3, RETRIES = 10;
// The picture counts as stopped after this long without a new frame (a
// monitor switch pauses it for well under a second), or without a first one.
const STALL_SECONDS = 5, FIRST_PICTURE_SECONDS = 15;
// The page's own decoding counts as stopped after this long without a frame
// while the browser's decoder gets them.
const OWN_STALL_SECONDS = 3;

let visit = null;         // {code, name, role} while the technician wants to be in
let me = '';              // this technician's id, once accepted
let monitors = null;      // the last "monitors" payload
let participants = null;  // the last "participants" payload
let revoked = false;
let outcome = null;       // why the server is about to close, when it says so
let retries = 0;
let retryTimer = 0;

const picture = new Picture(video, wantedPath(location.search), () => {
  stage.dataset.render = picture.path;
  stats.update();
});
stage.dataset.render = picture.path;
const call = new Call({message, track, closed, noVideo, peer, config: () => picture.peerConfig(),
                       hangingUp: () => control.release(), control: () => update()});
const control = attachControl(stage, video, (label, r) => call.sendInput(label, r), lostInput);
const stats = attachStats($('stats'), video, () => monitors, picture);

const params = new URLSearchParams(location.search);
$('code').value = params.get('code') || '';
$('name').value = params.get('name') || localStorage.getItem('name') || '';

// How long to wait, for a person.
const waitText = (seconds) => (seconds < 120 ? `${seconds} s` : `${Math.ceil(seconds / 60)} minutos`);

// What the server's errors mean for the technician, by their code (the
// codes are in tools/signal-server/hub.h); for a code without a text here,
// the server's own message is shown.
const ERROR_TEXTS = {
  // The user said no a short while ago to a request from here or under this
  // name: no retry, only the wait.
  refusedRecently: (d) => 'El usuario de este equipo ha rechazado hace poco una solicitud de acceso ' +
    'desde aquí o con este nombre. Podrás volver a pedirla dentro de ' +
    `${waitText(Math.max(1, Number(d.retryAfter) || 0))}.`,
  // The computer came back as another run of the agent: the code it gave
  // leads nowhere now.
  newCodeNeeded: () => 'El equipo se ha vuelto a conectar con un código nuevo. Pide al usuario ' +
    'el código que muestra ahora y conéctate con él.',
};

// code: what the text says, for programs (the server's code where it gave one).
function notice(text, bad = false, code = '') {
  $('notice').textContent = text;
  $('notice').hidden = !text;
  $('notice').classList.toggle('bad', bad);
  $('notice').dataset.code = code;
}

function inSession(on) {
  $('session').hidden = !on;
  $('join').hidden = on;
  $('connect').textContent = visit && !on ? 'Cancelar' : 'Conectar';
  if (!on) {
    // Nothing of the call stays in control of the technician's screen or
    // keyboard once the picture is gone.
    participants = null;
    update();
    problem('');
    picture.stop();
    video.srcObject = null;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  }
}

// What keeps the picture from showing, over the picture itself (so that it
// shows in full screen too); offers a new request when that may help.
function problem(text, reconnect = false, code = '') {
  $('problem').hidden = !text;
  $('problemText').textContent = text;
  $('reconnect').hidden = !reconnect;
  $('problem').dataset.code = code;
}

$('join').addEventListener('submit', (e) => {
  e.preventDefault();
  if (visit) return stop('');
  setVisit({code: $('code').value.replace(/\s/g, ''), name: $('name').value.trim(),
            role: document.querySelector('input[name="role"]:checked').value});
  localStorage.setItem('name', visit.name);
  retries = 0;
  start();
});

// Whether the technician wants to be in (retries included), for programs:
// the form is on the screen both while retrying and once given up.
function setVisit(v) {
  visit = v;
  document.body.dataset.visit = v ? 'on' : 'off';
}

function start() {
  outcome = null;
  me = '';
  monitors = null;
  participants = null;
  revoked = false;
  inSession(false);
  notice('Conectando…');
  call.join(visit.code, visit.name, visit.role);
}

function message(m) {
  switch (m.type) {
    case 'waiting':
      if (m.data?.code === 'newCall') {
        // Let in before, waiting again: the technician who had the picture
        // left, and the agent comes back with a call for those still here.
        call.hangUp();
        inSession(false);
        notice('El técnico que tenía la imagen ha salido. El equipo se está reconectando para ' +
               'enviártela; el usuario tendrá que aceptarte otra vez…', false, 'newCall');
        break;
      }
      notice('Esperando a que el usuario del equipo acepte…');
      break;
    case 'accepted':
      me = m.data.id;
      retries = 0;
      notice(m.data.role === 'view' ? 'Solo ves la pantalla.' : '');
      inSession(true);
      break;
    case 'offer':
      video.srcObject = new MediaStream();
      setSound(false);
      // The picture is this technician's now; what else the call found
      // (no H.264 here) stays said.
      if ($('problem').dataset.code === 'heldByOther') problem('');
      break;
    case 'noPicture':
      if (m.data?.code === 'heldByOther') {
        problem('Otro técnico tiene ahora la imagen de este equipo: solo uno la recibe a la vez. ' +
                'Te llegará aquí en cuanto él salga.', false, 'heldByOther');
      }
      break;
    case 'monitors':
      monitors = m.data;
      showMonitors();
      break;
    case 'participants':
      participants = m.data;
      update();
      break;
    case 'revoked':
      revoked = true;
      notice('El usuario te ha quitado el control: ahora solo ves la pantalla.', true);
      update();
      break;
    case 'refused':
      outcome = {text: 'El usuario ha rechazado la solicitud de acceso.'};
      break;
    case 'ended':
      outcome = m.data?.reason === 'user'
        ? {text: 'El usuario ha terminado la asistencia.'}
        : {text: 'El equipo se ha desconectado.', retry: true};
      break;
    case 'error': {
      // While retrying, the agent may not be back yet.
      const code = String(m.data?.code || '');
      outcome = code === 'unknownCode'
        ? {text: `No hay ningún equipo con el código ${visit.code}. Comprueba el código que te ha dado el usuario.`,
           retry: retries > 0}
        : Object.hasOwn(ERROR_TEXTS, code) ? {text: ERROR_TEXTS[code](m.data)}
        : {text: `El servidor ha respondido: ${m.data?.message}`};
      outcome.code = code;
      break;
    }
  }
}

function track(t, receiver) {
  if (t.kind === 'video') picture.take(receiver, t);
  else video.srcObject.addTrack(t);
  if (t.kind === 'audio') setSound(true);
}

function peer(pc) {
  stats.setCall(pc);
  watchPicture(pc);
}

function noVideo() {
  problem('Este navegador no puede mostrar la imagen del equipo: no decodifica vídeo H.264 en ' +
          'WebRTC. Usa otro navegador (por ejemplo Chrome, Edge o Safari) o activa el H.264 de ' +
          'este navegador (en Firefox, el complemento «OpenH264 Video Codec»).');
}

// Watches the picture while the call is up: says so when it stops (the
// connection failed, or no frame for a while) and offers a new request;
// clears that when frames come again.
let watchTimer = 0;
function watchPicture(pc) {
  clearInterval(watchTimer);
  let frames = 0, since = performance.now(), stopped = false;
  let own = 0, ownSince = since, browserFrames = 0;
  const halt = (text) => {
    stopped = true;
    problem(`${text} Al volver a conectar, el usuario tiene que aceptar otra vez.`, true);
  };
  watchTimer = setInterval(async () => {
    if (call.pc !== pc) return clearInterval(watchTimer);
    if (pc.connectionState === 'failed') {
      clearInterval(watchTimer);
      control.release();
      return halt('Se ha cortado la conexión con el equipo: la imagen se ha detenido.');
    }
    if (call.videoRejected) return;
    let decoded = 0;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded ?? 0;
    });
    const now = performance.now();
    // The page's own decoding has stopped while the browser's goes on: the
    // browser's picture, then.
    if (picture.path === 'webcodecs' && picture.frames === own && decoded !== browserFrames) {
      if (now - ownSince > OWN_STALL_SECONDS * 1000) picture.fallBack('stalled');
    } else {
      own = picture.frames;
      ownSince = now;
    }
    browserFrames = decoded;
    const shown = picture.path === 'webcodecs' ? picture.frames : decoded;
    if (shown !== frames || document.hidden) {
      // A hidden page may not be given its frames: that is no stop.
      frames = shown;
      since = now;
      if (stopped) problem('');
      stopped = false;
      return;
    }
    const waited = (now - since) / 1000;
    if (waited < (frames ? STALL_SECONDS : FIRST_PICTURE_SECONDS) || call.pc !== pc) return;
    halt(frames ? `La imagen se ha detenido: no llega nada del equipo desde hace ${Math.floor(waited)} s.`
                : 'No llega la imagen del equipo.');
  }, 1000);
}

$('reconnect').addEventListener('click', () => {
  if (!visit) return;
  call.leave();
  retries = 0;
  start();
});

// The server connection is gone: retry when that may help, otherwise say why.
function closed() {
  control.setEnabled(false);
  clearInterval(watchTimer);
  if (!visit) return;
  const o = outcome || {text: 'Se ha perdido la conexión con el servidor.', retry: true};
  if (o.retry && retries < RETRIES) {
    retries++;
    inSession(false);
    notice(`${o.text} Reintentando en ${RETRY_SECONDS} s… (intento ${retries} de ${RETRIES})`, true);
    retryTimer = setTimeout(start, RETRY_SECONDS * 1000);
    return;
  }
  stop(o.text, o.code);
}

function stop(text, code = '') {
  setVisit(null);
  clearTimeout(retryTimer);
  clearInterval(watchTimer);
  control.setEnabled(false);
  call.leave();
  inSession(false);
  notice(text, true, code);
}

$('leave').addEventListener('click', () => stop('Has salido de la asistencia.'));
// Leaving the page leaves the assistance, releasing first what is held down.
window.addEventListener('pagehide', () => { if (visit) stop(''); });

function controlling() {
  const c = participants?.controller;
  return !revoked && !!c && c.id === me;
}

// What the technician did while in control that never left the page: said
// at once, over the picture.
function lostInput() {
  stage.dataset.lost = String(Number(stage.dataset.lost || 0) + 1);
  update();
  $('hint').textContent = 'No ha llegado al equipo lo último que has pulsado: el control no está conectado.';
}

function update() {
  // Shown as control only once input can reach the agent: until its
  // channel opens the mouse and keyboard stay the page's.
  const wanted = controlling();
  const link = wanted ? call.controlState() : 'none';
  const on = wanted && link === 'open';
  control.setEnabled(on);
  stage.classList.toggle('controlling', on);
  stage.dataset.control = !wanted ? 'off' : on ? 'on' : link === 'closed' ? 'closed' : 'connecting';
  const names = (list) => list.map((p) => (p.id === me ? `${p.name} (tú)` : p.name)).join(', ') || 'nadie';
  const c = participants?.controller;
  $('status').textContent = `Controla: ${c ? names([c]) : 'nadie'} · Ven: ${names(participants?.viewers || [])}`;
  $('hint').textContent = !wanted ? ''
    : link === 'closed' ? 'Se ha cortado el canal de control: el ratón y el teclado ya no llegan al equipo.'
    : !on ? 'Conectando el control…'
    : document.fullscreenElement ? 'Mantén pulsada Esc para salir de la pantalla completa.'
    : 'Haz clic en la imagen: el ratón y el teclado irán al equipo remoto.';
  // In full screen the Windows key, Alt+Tab and Escape go to the remote
  // computer too; holding Escape still leaves full screen.
  if (navigator.keyboard?.lock) {
    if (on && document.fullscreenElement) navigator.keyboard.lock().catch(() => {});
    else navigator.keyboard.unlock();
  }
}

function showMonitors() {
  const button = (id, text) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.setAttribute('aria-pressed', String(monitors.current === id));
    b.addEventListener('click', () => call.selectMonitor(id));
    return b;
  };
  const list = monitors.monitors || [];
  $('monitors').replaceChildren(
    ...list.map((m) => button(m.id, `Pantalla ${m.id} · ${m.width}×${m.height}${m.primary ? ' · principal' : ''}`)),
    ...(list.length > 1 ? [button(0, 'Escritorio completo')] : []));
}

function setSound(available) {
  $('sound').disabled = !available;
  $('sound').textContent = !available ? 'Sin sonido' : video.muted ? 'Activar sonido' : 'Silenciar';
}
$('sound').addEventListener('click', () => {
  video.muted = !video.muted;
  setSound(true);
});

$('full').addEventListener('click', () => {
  if (document.fullscreenElement) document.exitFullscreen();
  else stage.requestFullscreen().then(() => stage.focus(), () => {});
});
document.addEventListener('fullscreenchange', () => {
  $('full').textContent = document.fullscreenElement ? 'Salir de pantalla completa' : 'Pantalla completa';
  update();
});

$('statsToggle').addEventListener('click', () => {
  $('stats').hidden = !$('stats').hidden;
  $('statsToggle').setAttribute('aria-pressed', String(!$('stats').hidden));
});
