// Dashboard script: polls the service for status and live records and sends the user's actions.
// Every text that comes from the board or the service is inserted with textContent, never as HTML.
'use strict';

const TOKEN = '__ZUB_TOKEN__';

const STATUS_INTERVAL_MS = 1500;
const RECORDS_INTERVAL_MS = 600;
const RECORDS_PER_POLL = 500;
const MAX_ROWS = 1200;
const DATA_TEXT_MAX = 96;
const TOAST_MS = 6000;
const MIB = 1048576;

let lastSeq = 0;
// Set when a reply showed more records held past lastSeq than one poll takes: the next poll asks
// for the newest ones, so the view keeps up with a capture that outruns it.
let jumpToNewest = false;
// Records passed over by those jumps since the table was last cleared: older than the oldest one
// a jump returned, newer than the last row drawn before it.
let skippedRecords = 0;
let lastStatus = null;
let statusBusy = false;
let recordsBusy = false;
// Bumped by every clearing of the table, so that a poll answered after it does not refill old rows.
let viewGeneration = 0;
let probeRunning = false;
// Software filter changes sent from here, and those answered: a status reply asked before the
// last change was answered may carry the filter from before it.
let filterChangesSent = 0;
let filterChangesAnswered = 0;
let serialChoicesKey = '';
let toastTimer = null;

const integerFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

function $(id) {
  return document.getElementById(id);
}

function isMissing(v) {
  return v === null || v === undefined;
}

function textOr(v, fallback) {
  return isMissing(v) ? fallback : String(v);
}

function fmtStatValue(v) {
  if (isMissing(v)) return '—';
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) return '—';
    return Number.isInteger(v) ? integerFormat.format(v) : v.toFixed(2);
  }
  return String(v);
}

function fmtBytes(v) {
  if (isMissing(v)) return '—';
  let n = Number(v);
  if (!Number.isFinite(n)) return String(v);
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(n)} B` : `${n.toFixed(2)} ${units[unit]}`;
}

function hex2(v) {
  const n = Number(v) || 0;
  return '0x' + n.toString(16).padStart(2, '0');
}

function setText(id, text) {
  const node = $(id);
  if (node.textContent !== text) node.textContent = text;
}

// ---- requests ----

async function api(method, path, body) {
  const headers = { Authorization: 'Bearer ' + TOKEN };
  const init = { method, headers, cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let reply;
  try {
    reply = JSON.parse(await res.text());
  } catch (e) {
    throw new Error(`HTTP ${res.status}: invalid JSON`);
  }
  if (!res.ok || !reply || reply.ok === false) {
    const text = reply && typeof reply.error === 'string' ? reply.error : `HTTP ${res.status}`;
    throw Object.assign(new Error(text), { status: res.status });
  }
  return reply;
}

async function apiAction(context, method, path, body) {
  try {
    return await api(method, path, body);
  } catch (e) {
    toast(`${context}: ${e.message}`, true);
    throw e;
  }
}

function toast(message, isError) {
  let box = $('toast');
  if (!box) {
    box = document.createElement('div');
    box.id = 'toast';
    box.setAttribute('role', 'status');
    document.body.appendChild(box);
  }
  box.textContent = message;
  box.className = isError ? 'error' : '';
  box.hidden = false;
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, TOAST_MS);
}

// A setting the service holds but could not write to its settings file is lost at the service's
// restart: the toast says so, as the command line warns, in place of saying it was done.
function settingToast(reply, doneText) {
  if (reply && typeof reply.not_saved === 'string') {
    toast(`warning: not saved: ${reply.not_saved}; the setting holds until the service stops`, true);
  } else {
    toast(doneText);
  }
}

const HEALTH = {
  online: { dot: 'good', text: 'service online' },
  // The service answered, but the board is still on a long command (a probe, an upgrade).
  busy: { dot: 'warn', text: 'service online · board busy' },
  offline: { dot: 'bad', text: 'service offline' },
};

function setHealth(state) {
  $('health-dot').className = 'dot ' + HEALTH[state].dot;
  setText('health-text', HEALTH[state].text);
}

// ---- status ----

async function refreshStatus() {
  if (statusBusy) return;
  statusBusy = true;
  // The filter changes sent when this was asked, or null while one was on its way.
  const filterChangesAsked = filterChangesSent === filterChangesAnswered ? filterChangesSent : null;
  try {
    const reply = await api('GET', '/api/status');
    lastStatus = reply;
    renderStatus(reply, filterChangesAsked === filterChangesSent);
    setHealth('online');
  } catch (e) {
    // A 504 is the service saying the engine did not get to the status in time.
    if (e.status === 504) {
      setHealth('busy');
      return;
    }
    setHealth('offline');
    console.error('status:', e.message);
  } finally {
    statusBusy = false;
  }
}

function addDeviceRow(list, label, value, bad) {
  const dt = document.createElement('dt');
  dt.textContent = label;
  const dd = document.createElement('dd');
  dd.textContent = value;
  if (bad) dd.className = 'bad';
  list.append(dt, dd);
}

function renderDevice(s) {
  const list = document.createElement('dl');
  list.className = 'kv';
  list.id = 'device-list';
  const device = s.device;
  let hint = '';
  if (device) {
    const summary = device.summary;
    const identity = device.identity;
    const firmware = device.firmware || {};
    addDeviceRow(list, 'serial', textOr(device.serial, '—'));
    addDeviceRow(list, 'link', summary ? textOr(summary.speed, '—') : '—');
    addDeviceRow(list, 'device', 'bcdDevice ' + textOr(device.bcd_device, '—'));
    addDeviceRow(list, 'image', identity ? textOr(identity.firmware, '—') : 'unknown');
    if (device.supported === false) addDeviceRow(list, 'support', 'unsupported hardware', true);
    addDeviceRow(list, 'capture ver', identity ? textOr(identity.capture_version, '—') : '—');
    addDeviceRow(list, 'firmware', textOr(firmware.version, '—'));
    addDeviceRow(list, 'firmware state', textOr(firmware.message, textOr(firmware.status, '—')),
      firmware.functional === false);
    if (firmware.upgrade_command) {
      hint = 'Upgrade required: ' + firmware.upgrade_command;
    } else if (device.firmware_error) {
      hint = String(device.firmware_error);
    }
  } else {
    addDeviceRow(list, 'device', 'not connected');
    hint = s.device_error ? String(s.device_error) : 'Connect a capture board by USB.';
  }
  $('device-list').replaceWith(list);
  setText('device-hint', hint);
}

function renderSerialChoices(devices) {
  const boards = Array.isArray(devices) ? devices : [];
  const choices = boards.map((d) => ({
    value: textOr(d && d.serial, ''),
    label: `${textOr(d && d.serial, '')} · ${textOr(d && d.speed, '')}`,
  }));
  const key = JSON.stringify(choices);
  // Rebuilding an unchanged list would close the menu under the user's pointer.
  if (key === serialChoicesKey) return;
  serialChoicesKey = key;
  const select = $('serial');
  const previous = select.value;
  select.replaceChildren(new Option('auto', ''));
  for (const c of choices) select.append(new Option(c.label, c.value));
  select.value = choices.some((c) => c.value === previous) ? previous : '';
}

function renderCapture(s) {
  const capture = s.capture || {};
  const running = capture.running === true;
  const device = s.device;
  const blocked = !device || device.supported === false;
  const pill = $('capture-state');
  pill.textContent = running ? 'capturing' : 'stopped';
  pill.className = 'pill' + (running ? ' on' : '');
  $('start').disabled = running || blocked;
  $('stop').disabled = !running;
  $('probe').disabled = running || blocked || probeRunning;

  let elapsed = '—';
  const last = capture.last;
  if (running) {
    elapsed = `${fmtStatValue(capture.elapsed_s)} s`;
  } else if (last && typeof last.ended_ms === 'number' && typeof last.started_ms === 'number') {
    elapsed = `${((last.ended_ms - last.started_ms) / 1000).toFixed(1)} s`;
  }
  setText('cap-elapsed', elapsed);
  const stats = capture.stats || {};
  setText('cap-records', fmtStatValue(stats.records));
  setText('cap-transactions', fmtStatValue(stats.transactions));
  setText('cap-packets', fmtStatValue(stats.packets));
  setText('cap-bytes-in', fmtBytes(stats.bytes_in));
  setText('cap-data-bytes', fmtBytes(stats.data_bytes));
  setText('cap-dropped', fmtStatValue(stats.dropped_packets));
  setText('cap-junk', fmtStatValue(stats.junk_bytes));

  // The last capture's error stays in view until the next capture starts (which clears it).
  const error = !running && typeof capture.error === 'string' ? capture.error : '';
  setText('capture-hint', error);
  $('capture-hint').className = error ? 'hint bad' : 'hint';
}

function renderCache(s) {
  const cache = s.cache || {};
  const ring = s.ring || {};
  setText('cache-used', fmtBytes(cache.bytes));
  setText('cache-quota', fmtBytes(cache.quota_bytes));
  setText('cache-segments', fmtStatValue(cache.segments));
  setText('cache-usage', typeof cache.usage_pct === 'number' ? `${cache.usage_pct.toFixed(1)} %` : '—');
  setText('ring-records', fmtStatValue(ring.count));
  setText('ring-bytes', fmtBytes(ring.bytes));
  setText('cache-drops', fmtBytes(cache.dropped_bytes));
  setText('cache-policy', textOr(cache.drop_policy, '—'));
  // The cache's last write failure stays in view until a cache clear forgets it.
  const error = typeof cache.last_error === 'string' ? cache.last_error : '';
  setText('cache-hint', error ? `last error: ${error}` : '');
  $('cache-hint').className = error ? 'hint bad' : 'hint';

  const fillMiB = (id, bytes) => {
    const input = $(id);
    if (document.activeElement === input || !bytes) return;
    input.value = String(Math.round(bytes / MIB));
  };
  fillMiB('cache-quota-mib', cache.quota_bytes);
  fillMiB('cache-segment-mib', cache.segment_bytes);
  if (cache.drop_policy === 'oldest' || cache.drop_policy === 'newest') {
    $('cache-drop').value = cache.drop_policy;
  }
}

// `filterCurrent`: no software filter change was on its way or sent since the reply was asked.
function renderFilters(s, filterCurrent) {
  const config = s.config;
  const hw = config && config.hw_filter;
  if (!hw) return;
  const conditions = Array.isArray(hw.conditions) ? hw.conditions : [];
  const active = conditions.filter((c) => c && c.enabled === true).length;
  setText('hw-info', `active: ${hw.enabled ? 'enabled' : 'disabled'}, ${hw.keep_matching ? 'keep' : 'drop'} matching, `
    + `${active} condition(s), masks ${hex2(hw.type_mask)}/${hex2(hw.resp_mask)}/${hex2(hw.stat_mask)}`);
  const input = $('sw-filter');
  if (filterCurrent && document.activeElement !== input) input.value = textOr(config.sw_filter, '');
}

function renderStatus(s, filterCurrent) {
  renderDevice(s);
  renderSerialChoices(s.devices);
  renderCapture(s);
  renderCache(s);
  renderFilters(s, filterCurrent);
}

// ---- live records ----

function recordsQuery(newest) {
  const q = new URLSearchParams();
  if (newest) q.set('tail', '1');
  else q.set('since', String(lastSeq + 1));
  q.set('limit', String(RECORDS_PER_POLL));
  const maxData = $('max-data').value;
  q.set('max_data', maxData === '' ? '32' : maxData);
  if ($('show-events').checked) q.set('include_events', '1');
  const filter = $('sw-filter').value.trim();
  if (filter !== '') q.set('filter', filter);
  return '/api/records?' + q.toString();
}

async function pollRecords() {
  const capture = lastStatus && lastStatus.capture;
  if (!capture || capture.running !== true || recordsBusy) return;
  recordsBusy = true;
  const generation = viewGeneration;
  const newest = jumpToNewest;
  try {
    const reply = await api('GET', recordsQuery(newest));
    if (generation !== viewGeneration) return;
    const ring = reply.ring || {};
    const nextSeq = typeof ring.next_seq === 'number' ? ring.next_seq : null;
    // The ring numbers again from 1 after a cache clear made elsewhere; start the view over.
    if (nextSeq !== null && lastSeq > 0 && nextSeq <= lastSeq) {
      clearRecords();
      return;
    }
    let records = Array.isArray(reply.records) ? reply.records : [];
    if (newest) {
      // The jump looked at every record from the oldest it returned to the newest, and hid only
      // what the filter or the events switch hides; the ones before that oldest, back to the last
      // row drawn, it passed over. One that reached back to rows drawn, or answered short of its
      // limit, passed over none.
      const oldest = records.length > 0 && records[0] && typeof records[0].seq === 'number' ? records[0].seq : null;
      if (reply.truncated === true && oldest !== null && oldest > lastSeq + 1) skippedRecords += oldest - lastSeq - 1;
      // Under a filter that matches few, the newest records can reach back to rows already shown.
      records = records.filter((r) => r && typeof r.seq === 'number' && r.seq > lastSeq);
    }
    if (records.length > 0) {
      const seq = records[records.length - 1].seq;
      if (typeof seq === 'number' && seq > lastSeq) lastSeq = seq;
      appendRecords(records);
    }
    // An answer that did not reach its limit walked the whole ring: nothing up to the ring's
    // newest record needs reading again, even where the filter hid every one.
    if (reply.truncated === false && nextSeq !== null && nextSeq - 1 > lastSeq) lastSeq = nextSeq - 1;
    jumpToNewest = nextSeq !== null && nextSeq - 1 - lastSeq > RECORDS_PER_POLL;
    let info = `${textOr(ring.count, '—')} retained · seq ${textOr(ring.first_seq, '—')}..`
      + `${nextSeq === null ? '—' : nextSeq - 1}`;
    if (skippedRecords > 0) info += ` · ${skippedRecords} skipped`;
    if (reply.filter) info += ` · filter: ${reply.filter}`;
    setText('records-info', info);
  } catch (e) {
    console.error('records:', e.message);
  } finally {
    recordsBusy = false;
  }
}

function isTransaction(r) {
  return isMissing(r.kind) || r.kind === 'transaction';
}

function recordData(r) {
  const packets = Array.isArray(r.packets) ? r.packets : [];
  const text = packets
    .map((p) => (p && typeof p.data_hex === 'string' ? p.data_hex : ''))
    .filter((h) => h !== '')
    .join(' ');
  return text.length > DATA_TEXT_MAX ? text.slice(0, DATA_TEXT_MAX - 3) + '…' : text;
}

function cell(row, value, className) {
  const td = row.insertCell();
  if (!isMissing(value)) td.textContent = String(value);
  if (className) td.className = className;
}

function appendRecords(records) {
  const body = $('records');
  const frame = $('records-frame');
  const atBottom = frame.scrollTop + frame.clientHeight >= frame.scrollHeight - 4;
  const rows = document.createDocumentFragment();
  for (const r of records) {
    if (!r || typeof r !== 'object') continue;
    const tx = isTransaction(r);
    const row = document.createElement('tr');
    if (!tx) row.className = 'event';
    cell(row, r.seq);
    cell(row, typeof r.ts_us === 'number' ? Math.round(r.ts_us) : '—');
    cell(row, tx ? 'transaction' : r.kind);
    cell(row, tx ? r.dir : null);
    cell(row, tx ? r.addr : null);
    cell(row, tx ? r.ep : null);
    cell(row, tx ? r.resp_name : null);
    cell(row, tx ? r.data_len : null);
    cell(row, tx ? recordData(r) : r.kind, 'data');
    rows.appendChild(row);
  }
  body.appendChild(rows);
  let excess = body.rows.length - MAX_ROWS;
  while (excess > 0) {
    body.firstElementChild.remove();
    excess -= 1;
  }
  // Follow the newest rows unless the user scrolled up to read older ones.
  if (atBottom) frame.scrollTop = frame.scrollHeight;
}

function clearRecords() {
  viewGeneration += 1;
  $('records').replaceChildren();
  setText('records-info', '');
  lastSeq = 0;
  jumpToNewest = false;
  skippedRecords = 0;
}

// ---- actions ----

function bindAction(id, handler) {
  $(id).addEventListener('click', () => {
    handler().catch(() => {});
  });
}

async function startCapture() {
  const body = { speed: $('speed').value };
  const serial = $('serial').value;
  if (serial !== '') body.serial = serial;
  const reply = await apiAction('start', 'POST', '/api/capture/start', body);
  clearRecords();
  settingToast(reply, 'Capture started');
  await refreshStatus();
}

async function stopCapture() {
  await apiAction('stop', 'POST', '/api/capture/stop', {});
  toast('Capture stopped');
  await refreshStatus();
}

// Counted, so that status replies asked around the change leave the filter input alone.
async function sendSoftwareFilter(body) {
  filterChangesSent += 1;
  try {
    return await apiAction('software filter', 'POST', '/api/filter/software', body);
  } finally {
    filterChangesAnswered += 1;
  }
}

async function applySoftwareFilter() {
  const expr = $('sw-filter').value.trim();
  const reply = await sendSoftwareFilter({ expr });
  clearRecords();
  settingToast(reply, expr === '' ? 'Software filter cleared' : 'Software filter applied');
  await refreshStatus();
}

async function clearSoftwareFilter() {
  $('sw-filter').value = '';
  const reply = await sendSoftwareFilter({});
  clearRecords();
  settingToast(reply, 'Software filter cleared');
}

function numberInput(id) {
  const n = Number($(id).value);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

async function applyHardwareFilter() {
  const body = {
    enabled: $('hw-enabled').checked,
    keep_matching: $('hw-mode').value === 'keep',
    conditions: [{
      addr: numberInput('hw-addr'),
      ep: numberInput('hw-ep'),
      addr_en: true,
      ep_en: true,
      enabled: true,
    }],
  };
  const reply = await apiAction('hardware filter', 'POST', '/api/filter/hardware', body);
  settingToast(reply, 'Hardware filter programmed');
  await refreshStatus();
}

async function disableHardwareFilter() {
  const reply = await apiAction('hardware filter', 'POST', '/api/filter/hardware',
    { enabled: false, keep_matching: false, conditions: [] });
  settingToast(reply, 'Hardware filter disabled');
  await refreshStatus();
}

async function applyCacheConfig() {
  const mib = (id, least) => Math.floor(Math.max(least, Number($(id).value) || 0) * MIB);
  const body = {
    quota_bytes: mib('cache-quota-mib', 1),
    segment_bytes: mib('cache-segment-mib', 4),
    drop_policy: $('cache-drop').value,
    enabled: true,
  };
  const reply = await apiAction('cache config', 'POST', '/api/cache/config', body);
  settingToast(reply, 'Cache configuration applied');
  await refreshStatus();
}

async function clearCache() {
  if (!window.confirm('Delete every cached record and clear the live view?')) return;
  await apiAction('cache clear', 'POST', '/api/cache/clear', {});
  clearRecords();
  toast('Cache cleared');
  await refreshStatus();
}

async function exportCache(raw) {
  const line = $('export-result');
  line.className = 'result';
  line.textContent = 'exporting…';
  const body = raw ? { format: 'raw' } : { format: 'jsonl', include_events: true, max_data: 256 };
  try {
    const r = await apiAction('export', 'POST', '/api/export', body);
    line.textContent = raw
      ? `${fmtBytes(r.bytes)} · ${textOr(r.path, '—')}`
      : `${fmtStatValue(r.records)} records · ${fmtBytes(r.bytes)} · ${textOr(r.path, '—')}`;
  } catch (e) {
    line.className = 'result bad';
    line.textContent = e.message;
    throw e;
  }
}

function probeTile(value, label) {
  const tile = document.createElement('div');
  tile.className = 'tile';
  const v = document.createElement('div');
  v.className = 'v';
  v.textContent = value;
  const l = document.createElement('div');
  l.className = 'l';
  l.textContent = label;
  tile.append(v, l);
  return tile;
}

async function runProbe() {
  const button = $('probe');
  const area = $('probe-result');
  probeRunning = true;
  button.disabled = true;
  area.className = 'result';
  area.textContent = 'running 10 s probe…';
  try {
    const r = await apiAction('probe', 'POST', '/api/probe', { seconds: 10 });
    const tiles = document.createElement('div');
    tiles.className = 'tiles';
    tiles.append(
      probeTile(textOr(r.verdict, '—'), 'verdict'),
      probeTile(typeof r.mbps === 'number' ? r.mbps.toFixed(1) : '—', 'MB/s'),
      probeTile(fmtStatValue(r.packets), 'packets'),
      probeTile(fmtStatValue(r.drops), 'drops'),
    );
    const checks = document.createElement('p');
    checks.className = 'hint';
    const entries = r.checks && typeof r.checks === 'object' ? Object.entries(r.checks) : [];
    checks.textContent = entries.map(([name, ok]) => `${name}: ${ok ? 'ok' : 'fail'}`).join(' · ');
    area.replaceChildren(tiles, checks);
  } catch (e) {
    area.className = 'result bad';
    area.textContent = e.message;
    throw e;
  } finally {
    probeRunning = false;
    if (lastStatus) renderCapture(lastStatus);
    else button.disabled = false;
  }
}

function init() {
  bindAction('start', startCapture);
  bindAction('stop', stopCapture);
  bindAction('sw-apply', applySoftwareFilter);
  bindAction('sw-clear', clearSoftwareFilter);
  bindAction('hw-apply', applyHardwareFilter);
  bindAction('hw-disable', disableHardwareFilter);
  bindAction('cache-apply', applyCacheConfig);
  bindAction('cache-clear', clearCache);
  bindAction('export-jsonl', () => exportCache(false));
  bindAction('export-raw', () => exportCache(true));
  bindAction('probe', runProbe);
  $('clear-view').addEventListener('click', clearRecords);
  $('show-events').addEventListener('change', clearRecords);
  $('max-data').addEventListener('change', clearRecords);

  refreshStatus();
  setInterval(refreshStatus, STATUS_INTERVAL_MS);
  setInterval(pollRecords, RECORDS_INTERVAL_MS);
}

document.addEventListener('DOMContentLoaded', init);
