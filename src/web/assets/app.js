// The queue page: a copy of the daemon's tasks kept current by /v1/events.
// The lists are fetched each time the stream opens, so that no event falls
// between a snapshot and the stream; events that arrive while a snapshot is
// on its way are applied after it.

const $ = (id) => document.getElementById(id);

const ACTIVE = new Set(['queued', 'waiting', 'running']);
const FINISHED = new Set(['done', 'failed', 'cancelled', 'skipped']);
// How far along its life a state is: an answer older than the events
// already applied never moves a task back.
const RANK = { queued: 0, waiting: 0, running: 1, done: 2, failed: 2, cancelled: 2, skipped: 2 };
const PAGE = 50;
const SHOWN_QUEUED = 500;

const state = {
  csrf: '',
  tasks: new Map(),          // id -> task, every task the page knows of
  history: new Set(),        // ids shown in the history (fetched or arrived since)
  historyNext: null,         // cursor of the next older page
  filter: { state: '', q: '' },
  queuedTotal: 0,
  status: null,
  jobs: [],
  tools: [],
  skew: 0,                   // server clock minus ours, in ms
  snapshot: null,            // events held back while a snapshot loads, or null
  snapshotAgain: false,      // the stream opened during a snapshot
  opened: false,             // the stream has opened once
  source: null,
  retryDelay: 1000,
  drawn: false,
};

// ---------------------------------------------------------------- requests

class HttpError extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

function toLogin() {
  const next = location.pathname + location.search + location.hash;
  location.assign('/login?next=' + encodeURIComponent(next));
}

async function api(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin', redirect: 'manual' };
  if (method !== 'GET') init.headers['X-CSRF-Token'] = state.csrf;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const r = await fetch(path, init);
  const date = Date.parse(r.headers.get('Date') || '');
  if (!Number.isNaN(date)) state.skew = date - Date.now();
  // A session that ended answers 401 (or sends us to the login page).
  if (r.status === 401 || r.type === 'opaqueredirect') {
    toLogin();
    throw new HttpError(401, 'the session has ended');
  }
  let data = null;
  if ((r.headers.get('Content-Type') || '').includes('json')) data = await r.json().catch(() => null);
  if (!r.ok) throw new HttpError(r.status, (data && data.error) || `${r.status} ${r.statusText}`);
  return data;
}

function tasksQuery(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== '' && v !== null && v !== undefined) q.set(k, v);
  return '/v1/tasks?' + q.toString();
}

let messageTimer = 0;
function say(text, kind = 'error') {
  const m = $('message');
  m.textContent = text;
  m.dataset.kind = kind;
  m.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { m.hidden = true; }, kind === 'error' ? 12000 : 5000);
}

// Runs an action of a button, with the button disabled until it is done.
async function act(button, fn) {
  if (button) button.disabled = true;
  try {
    await fn();
  } catch (e) {
    if (!(e instanceof HttpError && e.status === 401)) say(e.message);
  } finally {
    if (button) button.disabled = false;
  }
}

// ---------------------------------------------------------------- formatting

function serverNow() { return Date.now() + state.skew; }

function span(seconds) {
  seconds = Math.max(0, Math.floor(seconds));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  const two = (n) => String(n).padStart(2, '0');
  if (h > 0) return `${h}h ${two(m)}m ${two(s)}s`;
  if (m > 0) return `${m}m ${two(s)}s`;
  return `${s}s`;
}

const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium' });
function when(text) {
  if (!text) return '';
  const t = Date.parse(text);
  return Number.isNaN(t) ? text : timeFormat.format(new Date(t));
}

// "in 5m 10s", "in 18h 53m" or "2d 4h ago", from the server's clock:
// seconds only while they matter.
function relative(text) {
  const t = Date.parse(text);
  if (Number.isNaN(t)) return '';
  const d = (t - serverNow()) / 1000;
  const a = Math.abs(d);
  let shown = span(a);
  if (a >= 2 * 86400) shown = `${Math.floor(a / 86400)}d ${Math.floor((a % 86400) / 3600)}h`;
  else if (a >= 3600) shown = `${Math.floor(a / 3600)}h ${String(Math.floor((a % 3600) / 60)).padStart(2, '0')}m`;
  return d >= 0 ? `in ${shown}` : `${shown} ago`;
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k.startsWith('data-')) e.setAttribute(k, v);
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== '') e.append(c);
  return e;
}

// ---------------------------------------------------------------- the model

function upsert(t, fromEvent) {
  if (!t || t.id === null || t.id === undefined) return null;
  const id = String(t.id);
  const old = state.tasks.get(id);
  const merged = old ? { ...old } : { id };
  // An answer may have been written before events the page already has
  // (a POST's tasks, after their "started"): it only fills gaps then.
  const stale = !fromEvent && old && RANK[t.state] < RANK[old.state];
  for (const [k, v] of Object.entries(t)) {
    if (v !== undefined && (!stale || merged[k] === undefined || merged[k] === null)) merged[k] = v;
  }
  if (fromEvent && old) {
    // A retry queues the same id again: a new run starts its times afresh.
    if (t.state === 'queued' && old.state !== 'queued') merged.started = merged.ended = null;
    if (t.state !== 'failed' && t.state !== 'waiting') merged.reason = merged.error = null;
  }
  state.tasks.set(id, merged);
  return merged;
}

function applyEvent(type, data) {
  switch (type) {
    case 'queued': case 'started': case 'finished': case 'cancelled': case 'skipped': case 'retrying': {
      const t = { ...data.task };
      if (t.id === null || t.id === undefined) return;
      const old = state.tasks.get(String(t.id));
      if (type === 'queued' && !(old && old.queued)) t.queued = data.time;
      if (type === 'started') { t.started = data.time; t.ended = null; }
      if (FINISHED.has(t.state)) t.ended = data.time;
      if (type === 'retrying') t.attempts = t.attempt;
      const task = upsert(t, true);
      if (matchesFilter(task)) state.history.add(task.id);
      if (type === 'queued') state.queuedTotal += 1;
      if (old && old.state === 'queued' && t.state !== 'queued') state.queuedTotal = Math.max(0, state.queuedTotal - 1);
      scheduleStatus();
      break;
    }
    case 'pause': case 'resume': case 'reload':
      scheduleStatus(0);
      break;
    default:
      return;
  }
  scheduleDraw();
}

function matchesFilter(t) {
  const f = state.filter;
  if (f.state && t.state !== f.state) return false;
  return !f.q || (t.url || '').includes(f.q);
}

// Everything afresh: at the start, after a reconnect and after a gap.
async function snapshot() {
  if (state.snapshot) {
    state.snapshotAgain = true;
    return;
  }
  state.snapshotAgain = false;
  state.snapshot = [];
  try {
    const [running, queued, waiting, history] = await Promise.all([
      api('GET', tasksQuery({ state: 'running', limit: 1000 })),
      api('GET', tasksQuery({ state: 'queued', limit: SHOWN_QUEUED })),
      api('GET', tasksQuery({ state: 'waiting', limit: 1000 })),
      api('GET', tasksQuery({ ...state.filter, limit: PAGE })),
      refreshStatus(),
    ]);
    state.tasks.clear();
    state.history.clear();
    for (const t of [...running.tasks, ...queued.tasks, ...waiting.tasks]) upsert(t, false);
    for (const t of history.tasks) state.history.add(upsert(t, false).id);
    state.historyNext = history.next;
    // Every event since the stream opened, in order: each task ends in the
    // state its last event gave it, which no snapshot read before is newer than.
    const held = state.snapshot;
    state.snapshot = null;
    for (const [type, data] of held) applyEvent(type, data);
    drawNow();
  } catch (e) {
    state.snapshot = null;
    if (!(e instanceof HttpError && e.status === 401)) say('Could not load the queue: ' + e.message);
  }
  if (state.snapshotAgain) snapshot();
}

async function refreshStatus() {
  const [status, jobs] = await Promise.all([api('GET', '/v1/status'), api('GET', '/v1/jobs')]);
  state.status = status;
  state.queuedTotal = status.queue ?? state.queuedTotal;
  state.jobs = jobs.jobs || [];
  // The tools one may pick: those the configuration names where the status
  // lists them, else every tool it shows caps or tasks for.
  const named = Array.isArray(status.configured_tools) ? status.configured_tools : [];
  state.tools = [...new Set([...named, ...(status.tools || []).map((t) => t.tool)])].sort();
  scheduleDraw();
}

let statusTimer = 0;
// Counts per tool change with every task event: one request for a burst.
function scheduleStatus(delay = 400) {
  clearTimeout(statusTimer);
  statusTimer = setTimeout(() => refreshStatus().catch((e) => {
    if (!(e instanceof HttpError && e.status === 401)) setConn('error', 'status unavailable');
  }), delay);
}

async function loadHistory(more) {
  const page = await api('GET', tasksQuery({ ...state.filter, limit: PAGE, before: more ? state.historyNext : '' }));
  if (!more) state.history.clear();
  for (const t of page.tasks) state.history.add(upsert(t, false).id);
  state.historyNext = page.next;
  drawNow();
}

// ---------------------------------------------------------------- the stream

function setConn(s, text) {
  const c = $('conn');
  c.dataset.state = s;
  c.textContent = text;
}

function connect() {
  if (state.source) state.source.close();
  const es = new EventSource('/v1/events');
  state.source = es;
  es.onopen = () => {
    state.opened = true;
    state.retryDelay = 1000;
    setConn('live', 'live');
    snapshot();
  };
  es.onerror = () => {
    if (es.readyState === EventSource.CLOSED) {
      // The server refused the stream (a session that ended, a daemon that
      // stopped): the browser gives up on it, so try again ourselves.
      setConn('error', 'disconnected');
      es.close();
      const delay = state.retryDelay;
      state.retryDelay = Math.min(state.retryDelay * 2, 30000);
      setTimeout(() => api('GET', '/v1/session').then((s) => { state.csrf = s.csrf; connect(); }).catch(() => {
        setTimeout(connect, delay);
      }), delay);
    } else {
      setConn('error', 'reconnecting');
    }
  };
  for (const type of ['queued', 'started', 'finished', 'cancelled', 'skipped', 'retrying', 'pause', 'resume', 'reload']) {
    es.addEventListener(type, (ev) => {
      let data;
      try { data = JSON.parse(ev.data); } catch { return; }
      if (state.snapshot) state.snapshot.push([type, data]);
      else applyEvent(type, data);
    });
  }
  // Events were lost: only a new snapshot is right.
  es.addEventListener('gap', () => snapshot());
}

// ---------------------------------------------------------------- drawing

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(drawNow);
}

function drawNow() {
  drawPending = false;
  const all = [...state.tasks.values()];
  const running = all.filter((t) => t.state === 'running')
    .sort((a, b) => (a.started || '').localeCompare(b.started || '') || Number(a.id) - Number(b.id));
  const waiting = all.filter((t) => t.state === 'queued' || t.state === 'waiting')
    .sort((a, b) => (a.state === 'waiting') - (b.state === 'waiting') || (b.priority || 0) - (a.priority || 0) ||
      Number(a.id) - Number(b.id));
  syncList($('running-list'), running);
  fillProgress();
  syncList($('queue-list'), waiting);
  $('running-count').textContent = String(running.length);
  const queuedShown = waiting.filter((t) => t.state === 'queued').length;
  const total = Math.max(state.queuedTotal, queuedShown);
  $('queue-count').textContent = String(total + waiting.length - queuedShown);
  $('queue-more').hidden = total <= queuedShown;
  $('queue-more').textContent = `${total - queuedShown} more queued tasks are not shown.`;

  const history = [...state.history].map((id) => state.tasks.get(id)).filter((t) => t && matchesFilter(t))
    .sort((a, b) => Number(b.id) - Number(a.id));
  syncList($('history-list'), history);
  $('history-more').hidden = !state.historyNext;
  drawStatus();
  tick();
  if (!state.drawn && state.status) {
    state.drawn = true;
    // The bench reads this mark: the queue view is complete from here.
    performance.mark('brimfetch:drawn');
    document.documentElement.dataset.ready = 'true';
  }
}

// A task's fields that its row shows: the row is rebuilt when they change.
function signature(t) {
  return [t.state, t.url, t.tool, t.priority, t.attempts, t.started, t.ended, t.reason, t.error, t.exit, t.signal,
    t.due].join('\u0000');
}

// Rows are kept by task id, so that a row whose task did not change keeps
// its node (and the focus of its buttons) while others come and go.
function syncList(ul, tasks) {
  syncKeyed(ul, tasks, (t) => t.id, signature, taskRow, () => el('li', { class: 'empty' }, ul.dataset.empty));
}

// Puts the nodes of `items` in `parent` in their order: a node is built
// again only when its item's signature changed.
function syncKeyed(parent, items, keyOf, sigOf, build, empty) {
  const have = new Map();
  for (const n of [...parent.children]) {
    if (n.dataset.key === undefined) n.remove();
    else have.set(n.dataset.key, n);
  }
  let at = parent.firstElementChild;
  for (const item of items) {
    const key = String(keyOf(item));
    const sig = sigOf(item);
    let node = have.get(key);
    if (!node || node.dataset.sig !== sig) {
      const fresh = build(item);
      fresh.dataset.key = key;
      fresh.dataset.sig = sig;
      if (node) {
        const focused = node.contains(document.activeElement) ? document.activeElement : null;
        node.replaceWith(fresh);
        if (at === node) at = fresh;
        // The focus stays on the row, on the button that took the old one's place.
        if (focused) (fresh.querySelector(`[data-action="${focused.dataset.action}"]`) || fresh.querySelector('button'))?.focus();
      }
      node = fresh;
    }
    have.delete(key);
    if (node !== at) parent.insertBefore(node, at);
    else at = at.nextElementSibling;
  }
  for (const n of have.values()) n.remove();
  if (items.length === 0 && empty) parent.append(empty());
}

function taskRow(t) {
  const li = el('li', { class: 'task', 'data-task-id': t.id, 'data-state': t.state });
  const safe = /^https?:\/\//i.test(t.url || '');
  const url = safe
    ? el('a', { class: 'url', href: t.url, target: '_blank', rel: 'noopener noreferrer' }, t.url)
    : el('span', { class: 'url' }, t.url || '');
  li.append(el('span', { class: 'state', 'data-state': t.state }, t.state === 'waiting' ? 'retry' : t.state), url);
  const meta = el('span', { class: 'meta' }, el('span', { class: 'id' }, `#${t.id}`), el('span', { class: 'tool' }, t.tool || ''));
  if (t.priority) meta.append(el('span', {}, `priority ${t.priority}`));
  if (t.attempts > 1) meta.append(el('span', {}, `attempt ${t.attempts}`));
  if (t.state === 'running') meta.append(el('span', { class: 'elapsed', 'data-since': t.started || '' }));
  if (t.state === 'running') meta.append(el('span', { class: 'progress' }));
  if (t.state === 'waiting' && t.due) meta.append(el('span', { class: 'due', 'data-due': t.due }));
  if (t.state === 'queued' && t.queued) meta.append(el('time', { dateTime: t.queued }, when(t.queued)));
  if (FINISHED.has(t.state) && t.ended) {
    meta.append(el('time', { dateTime: t.ended }, when(t.ended)));
    const took = Date.parse(t.ended) - Date.parse(t.started);
    if (t.started && took >= 0) meta.append(el('span', { class: 'took' }, `took ${span(took / 1000)}`));
  }
  li.append(meta);
  if (t.state === 'failed' || t.state === 'waiting') {
    const why = t.reason || t.error || (t.signal ? `signal ${t.signal}` : t.exit !== null && t.exit !== undefined ? `exit status ${t.exit}` : '');
    if (why) li.append(el('span', { class: 'reason' }, why));
  }
  const buttons = el('span', { class: 'actions' });
  if (ACTIVE.has(t.state)) {
    buttons.append(el('button', { type: 'button', 'data-action': 'cancel', 'aria-label': `Cancel ${t.url}` }, 'Cancel'));
  } else {
    buttons.append(el('button', { type: 'button', 'data-action': 'retry', 'aria-label': `Retry ${t.url}` }, 'Retry'));
  }
  li.append(buttons);
  return li;
}

function bytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
  return `${i ? n.toFixed(1) : n} ${units[i]}`;
}

// What each running tool last said and how much it wrote, from the status
// (by task id; by URL and tool where the status names no id).
function fillProgress() {
  const running = state.status?.running || [];
  const byId = new Map(running.filter((r) => r.id).map((r) => [String(r.id), r]));
  const by = new Map(running.map((r) => [`${r.tool}\u0000${r.url}`, r]));
  for (const li of $('running-list').querySelectorAll(':scope > li[data-task-id]')) {
    const t = state.tasks.get(li.dataset.taskId);
    const r = t && (byId.get(String(t.id)) || by.get(`${t.tool}\u0000${t.url}`));
    const parts = [];
    if (r && r.bytes_written) parts.push(`${bytes(r.bytes_written)} written`);
    if (r && r.last_line) parts.push(r.last_line);
    const p = li.querySelector('.progress');
    if (p) p.textContent = parts.join(' · ');
  }
}

// The running times and retry countdowns, once a second.
function tick() {
  const now = serverNow();
  for (const e of document.querySelectorAll('.elapsed[data-since]')) {
    const t = Date.parse(e.dataset.since);
    e.textContent = Number.isNaN(t) ? 'running' : `running ${span((now - t) / 1000)}`;
  }
  for (const e of document.querySelectorAll('.due[data-due]')) e.textContent = `retries ${relative(e.dataset.due)}`;
  for (const e of document.querySelectorAll('[data-next]')) e.textContent = relative(e.dataset.next);
}

function drawStatus() {
  const s = state.status;
  if (!s) return;
  fillProgress();
  const paused = new Set(s.paused_tools || []);
  const all = $('pause-all');
  all.disabled = false;
  all.setAttribute('aria-pressed', String(!!s.paused));
  all.textContent = s.paused ? 'Resume all' : 'Pause all';
  $('paused-banner').hidden = !s.paused;
  document.body.dataset.paused = String(!!s.paused);

  const pick = $('add-tool');
  const chosen = pick.value;
  const names = state.tools;
  const have = [...pick.options].slice(1).map((o) => o.value);
  if (have.join('\n') !== names.join('\n')) {
    pick.replaceChildren(pick.options[0], ...names.map((n) => el('option', { value: n }, n)));
    pick.value = names.includes(chosen) ? chosen : '';
    $('tool-names').replaceChildren(...names.map((n) => el('option', { value: n })));
  }

  const rows = new Map((s.tools || []).map((t) => [t.tool, t]));
  for (const name of paused) if (!rows.has(name)) rows.set(name, { tool: name, cap: null, running: 0, waiting: 0 });
  const tools = [...rows.values()].sort((a, b) => a.tool.localeCompare(b.tool));
  // Counts change with every task: the rows stay, their cells are rewritten.
  syncKeyed($('tools-body'), tools, (t) => t.tool, () => '', toolRow,
    () => el('tr', {}, el('td', { colSpan: 5, class: 'empty' }, 'No tool has a cap or tasks.')));
  for (const tr of $('tools-body').querySelectorAll('tr[data-tool]')) {
    const t = rows.get(tr.dataset.tool);
    const isPaused = paused.has(t.tool);
    tr.dataset.paused = String(isPaused);
    tr.cells[1].textContent = t.cap === null || t.cap === undefined ? 'no cap' : String(t.cap);
    tr.cells[2].textContent = String(t.running ?? 0);
    tr.cells[3].textContent = String(t.waiting ?? 0);
    const b = tr.cells[4].firstElementChild;
    b.dataset.action = isPaused ? 'resume-tool' : 'pause-tool';
    b.textContent = isPaused ? 'Resume' : 'Pause';
    b.setAttribute('aria-label', `${isPaused ? 'Resume' : 'Pause'} ${t.tool}`);
  }

  $('jobs-body').replaceChildren(...state.jobs.map((j) => el('tr', { 'data-job': j.name ?? String(j.index) },
    el('th', { scope: 'row' }, j.name ?? `#${j.index}`),
    el('td', {}, el('code', {}, j.schedule ?? '')),
    el('td', {}, j.next ? el('time', { dateTime: j.next, title: when(j.next), 'data-next': j.next }, relative(j.next)) : '—'),
    el('td', {}, j.last ? el('time', { dateTime: j.last }, when(j.last)) : '—'),
    el('td', {}, jobOutcome(j)))));
  if (state.jobs.length === 0) $('jobs-body').append(el('tr', {}, el('td', { colSpan: 5, class: 'empty' }, 'No jobs.')));

  const facts = [['Version', s.version], ['Started', when(s.started)], ['Configuration loaded', when(s.config?.loaded)],
    ['Workers', String(s.workers)], ['Queued', String(s.queue)], ['Waiting to retry', String(s.retry_waiting ?? 0)]];
  $('daemon-facts').replaceChildren(...facts.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v ?? '')]));
}

function toolRow(t) {
  return el('tr', { 'data-tool': t.tool },
    el('th', { scope: 'row' }, t.tool), el('td'), el('td'), el('td'),
    el('td', {}, el('button', { type: 'button', 'data-tool': t.tool })));
}

function jobOutcome(j) {
  if (!j.last_outcome) return '—';
  const t = j.last_tasks;
  if (!t) return j.last_outcome;
  const parts = ['queued', 'running', 'done', 'failed', 'skipped'].filter((k) => t[k]).map((k) => `${t[k]} ${k}`);
  return parts.length ? `${j.last_outcome}: ${parts.join(', ')}` : j.last_outcome;
}

// ---------------------------------------------------------------- actions

// The lines of the box that are meant as URLs; others are named back.
function parseUrls(text) {
  const urls = [];
  const bad = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    if (/^https?:\/\/\S+$/i.test(line)) urls.push(line);
    else bad.push(line);
  }
  return { urls, bad };
}

async function addUrls(ev) {
  ev.preventDefault();
  const box = $('add-urls');
  const { urls, bad } = parseUrls(box.value);
  const result = $('add-result');
  result.textContent = '';
  if (bad.length) {
    result.textContent = `Not an http(s) URL: ${bad.slice(0, 3).join(', ')}${bad.length > 3 ? ` and ${bad.length - 3} more` : ''}`;
    result.dataset.kind = 'error';
    box.focus();
    return;
  }
  if (!urls.length) return;
  const body = { tool: $('add-tool').value || undefined, once: $('add-once').checked || undefined };
  const priority = Number.parseInt($('add-priority').value || '0', 10);
  if (priority) body.priority = priority;
  await act($('add-submit'), async () => {
    let made = [];
    // Long lists go in parts, in their order.
    for (let i = 0; i < urls.length; i += 500) {
      const r = await api('POST', '/v1/tasks', { ...body, urls: urls.slice(i, i + 500) });
      made = made.concat(r.tasks || []);
    }
    for (const t of made) upsert(t, false);
    const skipped = made.filter((t) => t.state === 'skipped').length;
    result.dataset.kind = 'ok';
    result.textContent = `Queued ${made.length - skipped} URL${made.length - skipped === 1 ? '' : 's'}` +
      (skipped ? `, skipped ${skipped} already downloaded` : '') + '.';
    box.value = '';
    scheduleDraw();
  });
}

async function taskAction(button) {
  const li = button.closest('li[data-task-id]');
  const id = li.dataset.taskId;
  await act(button, async () => {
    if (button.dataset.action === 'cancel') {
      upsert(await api('DELETE', `/v1/tasks/${encodeURIComponent(id)}`), false);
    } else {
      const t = upsert(await api('POST', `/v1/tasks/${encodeURIComponent(id)}/retry`), false);
      if (t && matchesFilter(t)) state.history.add(t.id);
      say(`Queued again as task ${t ? t.id : ''}.`, 'ok');
    }
    scheduleDraw();
  });
}

async function retryAllFailed(button) {
  await act(button, async () => {
    const ids = [];
    let before = '';
    do {
      const page = await api('GET', tasksQuery({ state: 'failed', limit: 1000, before }));
      ids.push(...page.tasks.map((t) => t.id));
      before = page.next || '';
    } while (before);
    if (!ids.length) { say('No failed task to retry.', 'ok'); return; }
    if (!confirm(`Queue ${ids.length} failed task${ids.length === 1 ? '' : 's'} again?`)) return;
    let failed = 0;
    // Oldest first, so that they run in the order they first came.
    for (const id of ids.reverse()) {
      try {
        const t = upsert(await api('POST', `/v1/tasks/${encodeURIComponent(id)}/retry`), false);
        if (t && matchesFilter(t)) state.history.add(t.id);
      } catch (e) {
        if (e instanceof HttpError && e.status === 401) throw e;
        failed += 1;
      }
    }
    say(`Queued ${ids.length - failed} again` + (failed ? `; ${failed} could not be retried.` : '.'), failed ? 'error' : 'ok');
    scheduleDraw();
  });
}

async function pause(on, tool, button) {
  await act(button, async () => {
    const q = tool ? `?tool=${encodeURIComponent(tool)}` : '';
    const p = await api('POST', `/v1/${on ? 'pause' : 'resume'}${q}`);
    if (state.status) {
      state.status.paused = p.paused;
      state.status.paused_tools = p.paused_tools;
    }
    drawStatus();
  });
}

async function logout(button) {
  await act(button, async () => {
    await fetch('/logout', { method: 'POST', headers: { 'X-CSRF-Token': state.csrf }, credentials: 'same-origin' });
    if (state.source) state.source.close();
    location.assign('/login');
  });
}

// ---------------------------------------------------------------- views

function showView() {
  const name = (location.hash || '#queue').slice(1);
  const view = ['queue', 'history', 'tools'].includes(name) ? name : 'queue';
  for (const s of document.querySelectorAll('main > .view')) s.hidden = s.dataset.view !== view;
  for (const a of document.querySelectorAll('.tabs a')) {
    if (a.dataset.view === view) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  document.body.dataset.view = view;
}

let filterTimer = 0;
function filterChanged() {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => {
    state.filter = { state: $('history-state').value, q: $('history-q').value.trim() };
    loadHistory(false).catch((e) => say(e.message));
  }, 250);
}

function wire() {
  $('add-form').addEventListener('submit', addUrls);
  // Ctrl+Enter in the box adds, as a multi-line box cannot submit by Enter.
  $('add-urls').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) $('add-form').requestSubmit();
  });
  for (const list of ['running-list', 'queue-list', 'history-list']) {
    $(list).addEventListener('click', (e) => {
      const b = e.target.closest('button[data-action]');
      if (b) taskAction(b);
    });
  }
  $('pause-all').addEventListener('click', (e) => pause(!(state.status && state.status.paused), '', e.currentTarget));
  $('tools-body').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-tool]');
    if (b) pause(b.dataset.action === 'pause-tool', b.dataset.tool, b);
  });
  $('pause-tool-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const tool = $('pause-tool-name').value.trim();
    if (tool) pause(e.submitter?.value !== 'resume', tool, e.submitter);
  });
  $('history-filter').addEventListener('submit', (e) => e.preventDefault());
  $('history-state').addEventListener('change', filterChanged);
  $('history-q').addEventListener('input', filterChanged);
  $('history-more').addEventListener('click', (e) => act(e.currentTarget, () => loadHistory(true)));
  $('retry-failed').addEventListener('click', (e) => retryAllFailed(e.currentTarget));
  $('logout').addEventListener('click', (e) => logout(e.currentTarget));
  window.addEventListener('hashchange', showView);

  const mark = $('bookmarklet');
  mark.href = `javascript:location.href='${location.origin}/?url='+encodeURIComponent(location.href)`;
  mark.addEventListener('click', (e) => {
    e.preventDefault();
    say('Drag the link to your bookmarks bar, then use it on the page you want to download.', 'ok');
  });
}

async function start() {
  wire();
  showView();
  // From the bookmarklet or the share target: fill the box, add nothing.
  const params = new URLSearchParams(location.search);
  const shared = params.get('url');
  if (shared) {
    $('add-urls').value = shared;
    params.delete('url');
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
    $('add-urls').focus();
  }
  // The stream first, on a connection of its own before the browser's
  // few per server are taken; the lists are fetched once it is open.
  connect();
  // A stream held up on its way (a proxy that buffers it) does not hold up
  // the first view: the lists come anyway, and again when it opens.
  setTimeout(() => { if (!state.opened) snapshot(); }, 1500);
  try {
    state.csrf = (await api('GET', '/v1/session')).csrf;
  } catch (e) {
    if (!(e instanceof HttpError && e.status === 401)) say('Could not start a session: ' + e.message);
    return;
  }
  setInterval(tick, 1000);
  // Running tools' progress, next firings and counts no event tells of:
  // every few seconds while something runs, else now and then.
  let beat = 0;
  setInterval(() => {
    beat += 1;
    const running = state.status && state.status.running_count > 0;
    if (!document.hidden && (running || beat % 10 === 0)) scheduleStatus(0);
  }, 3000);
}

start();
