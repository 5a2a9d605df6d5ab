// Browser test of the dashboard: starts the service on the simulated board and drives the page in
// headless Chromium. Usage: node dashboard_test.mjs ZUBRA3_CLI [ARTIFACT_DIR]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

const CHROMIUM = process.env.ZUB_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];
// Limits. Idle, a run takes about 20 s; pinned to two CPUs shared with sixteen busy loops, 30 to
// 110 s, the longest spending a minute on starting Chromium and loading the page. Each limit is
// many times what such a machine needs, so only a fault reaches it.
// One awaited condition: the page answering a click, the next poll's rows, one service reply.
const WAIT_LIMIT_MS = 60000;
// The service publishing its port and token; Chromium starting.
const STARTUP_LIMIT_MS = 2 * WAIT_LIMIT_MS;
// A step's waits together; a step still running then is left, and no later step starts.
const STEP_LIMIT_MS = 2 * WAIT_LIMIT_MS;
// Both startups and every step begun within it. After it come at most the step running, its
// failure screenshot and four waits to stop (browser, stop request, exit, exit after a kill):
// 13 waits in all, below ctest's TIMEOUT (tests/CMakeLists.txt), so that a run that hangs still
// says where and saves the service's logs.
const RUN_LIMIT_MS = 6 * WAIT_LIMIT_MS;
// A live ring that the simulator's default rate (about 4 MB/s) turns over in under two seconds, so a
// view that falls behind shows records already gone from it.
const RING_BYTES = 16 * 1048576;
// A cache quota small enough that the exports stay small however long a slow machine keeps the
// capture running; the oldest segments make room.
const CACHE = { quota_bytes: 16 * 1048576, segment_bytes: 4 * 1048576, drop_policy: 'oldest', enabled: true };
// The dashboard's records per poll (RECORDS_PER_POLL in assets/app.js).
const RECORDS_PER_POLL = 500;
// The exported JSON lines are read only this far, for their first line.
const FIRST_LINE_MAX_BYTES = 1048576;
const NARROW_VIEWPORT = { width: 390, height: 844 };
const WIDE_VIEWPORT = { width: 1440, height: 900 };

const exe = process.argv[2];
const artifactDir = path.resolve(process.argv[3] || 'dashboard-artifacts');
if (!exe) {
  console.error('usage: node dashboard_test.mjs ZUBRA3_CLI [ARTIFACT_DIR]');
  process.exit(2);
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  console.error('playwright-core is missing: run scripts/setup (it runs npm ci in tests/browser)');
  process.exit(1);
}

const runDeadline = Date.now() + RUN_LIMIT_MS;
let passed = 0;
let failed = 0;
let page = null;
let failureShots = 0;
function check(name, ok, detail) {
  if (ok) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    console.log(`FAIL - ${name}${detail ? ': ' + detail : ''}`);
  }
}

class StopRun extends Error {}
// A call or a step left unanswered; what it would have done next could still happen.
class Overrun extends Error {}

// Rejects with Overrun "`what`: not done within N s" when `promise` has not settled in time.
function within(promise, what, limitMs = WAIT_LIMIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Overrun(`${what}: not done within ${limitMs / 1000} s`)), limitMs);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The first line of an error, and of a Playwright error the lines of its call log that say what
// it was waiting for.
function describe(e) {
  const lines = (e && e.message ? e.message : String(e)).split('\n');
  const log = lines.slice(1).filter((l) => /waiting for|locator resolved|element is/.test(l)).slice(0, 3);
  return [lines[0], ...log.map((l) => l.trim())].join(' | ');
}

// Runs one step; a failure is recorded with a screenshot and the later steps still run, except
// after a step that the rest depends on, or one that did not end in time.
async function step(name, body, { required = false } = {}) {
  if (Date.now() > runDeadline) {
    check(name, false, `not started: the run has used its ${RUN_LIMIT_MS / 1000} s`);
    throw new StopRun(name);
  }
  const running = body();
  try {
    await within(running, 'the step', STEP_LIMIT_MS);
    check(name, true);
  } catch (e) {
    check(name, false, describe(e));
    if (page) {
      failureShots += 1;
      const shot = path.join(artifactDir, `failed-step-${failureShots}.png`);
      await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
    }
    running.catch(() => {});
    if (required || e instanceof Overrun) throw new StopRun(name);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One HTTP request to the service, answered as { status, headers, body }.
function request(port, method, urlPath, headers = {}, body = undefined) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.setTimeout(WAIT_LIMIT_MS, () => req.destroy(new Error(`${method} ${urlPath}: no reply within ${WAIT_LIMIT_MS / 1000} s`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The file's first line, read no further than FIRST_LINE_MAX_BYTES.
function firstLine(file) {
  const head = Buffer.alloc(FIRST_LINE_MAX_BYTES);
  const fd = fs.openSync(file, 'r');
  let length;
  try {
    length = fs.readSync(fd, head, 0, head.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  const end = head.subarray(0, length).indexOf(0x0a);
  if (end < 0) throw new Error(`no line ends in the first ${length} bytes of ${file}`);
  return head.subarray(0, end).toString('utf8');
}

function readTrimmed(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return '';
  }
}

// The service publishes the token first and the port once it listens.
async function waitForEndpoint(dataDir, child) {
  const deadline = Date.now() + STARTUP_LIMIT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`service exited with code ${child.exitCode}`);
    const port = Number(readTrimmed(path.join(dataDir, 'zubra', 'state', 'service.port')));
    const token = readTrimmed(path.join(dataDir, 'zubra', 'state', 'token'));
    if (port > 0 && token.length >= 16) return { port, token };
    await delay(50);
  }
  throw new Error(`service did not publish its port and token within ${STARTUP_LIMIT_MS / 1000} s`);
}

function waitForExit(child, limitMs) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), limitMs);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zub-dashboard-data-'));
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zub-dashboard-profile-'));
fs.mkdirSync(artifactDir, { recursive: true });
fs.mkdirSync(path.join(dataDir, 'zubra'), { mode: 0o700 });
fs.writeFileSync(path.join(dataDir, 'zubra', 'config.json'),
  JSON.stringify({ live_buffer_bytes: RING_BYTES, cache: CACHE }), { mode: 0o600 });
// The simulator re-reads its fault rules when this file changes.
const simConfig = path.join(dataDir, 'sim.json');
const setSimFaults = (faults) => fs.writeFileSync(simConfig, JSON.stringify({ faults }));
setSimFaults([]);

const env = {
  ...process.env, ZUB_USB_BACKEND: 'sim', ZUB_DATA_DIR: dataDir, ZUB_SERVICE_PORT: String(await freePort()),
  ZUB_SIM_CONFIG: simConfig,
};
delete env.ZUBRA_CACHE_DIR;
delete env.ZUB_SIM_LOG;
const serviceLog = [];
const child = spawn(exe, ['--service'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
child.stdout.on('data', (c) => serviceLog.push(c.toString()));
child.stderr.on('data', (c) => serviceLog.push(c.toString()));

let context = null;
let endpoint = null;
const consoleErrors = [];

try {
  endpoint = await waitForEndpoint(dataDir, child);
  const { port, token } = endpoint;
  const base = `http://127.0.0.1:${port}`;
  const auth = { Authorization: `Bearer ${token}` };

  await step('the script is served with the token and refused to a cross-site request', async () => {
    const same = await request(port, 'GET', '/app.js', { 'Sec-Fetch-Site': 'same-origin' });
    if (same.status !== 200 || !same.body.includes(token) || same.body.includes('__ZUB_' + 'TOKEN__')) {
      throw new Error(`same-origin /app.js answered ${same.status} without the token in place`);
    }
    const plain = await request(port, 'GET', '/app.js');
    if (plain.status !== 200) throw new Error(`/app.js without Sec-Fetch-Site answered ${plain.status}`);
    for (const site of ['cross-site', 'same-site']) {
      const cross = await request(port, 'GET', '/app.js', { 'Sec-Fetch-Site': site });
      const expected = '{"code":"forbidden","error":"cross-site request","ok":false}';
      if (cross.status !== 403 || cross.body.trim() !== expected || cross.body.includes(token)) {
        throw new Error(`${site} /app.js answered ${cross.status} ${cross.body.slice(0, 80)}`);
      }
    }
  });

  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: WIDE_VIEWPORT,
    timeout: STARTUP_LIMIT_MS,
  });
  page = context.pages()[0] || (await within(context.newPage(), 'opening a page'));
  page.setDefaultTimeout(WAIT_LIMIT_MS);
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(String(err)));
  page.on('dialog', (dialog) => dialog.accept());
  // A toast hides itself after a few seconds, which a test slowed by load could miss: the page
  // keeps every toast it shows.
  await within(page.addInitScript(() => {
    window.zubToastsShown = [];
    new MutationObserver((changes) => {
      const box = document.getElementById('toast');
      if (!box || box.hidden || box.getClientRects().length === 0) return;
      // Each toast sets the box's text (and the first one adds the box).
      if (changes.some((c) => c.target === box || [...c.addedNodes].includes(box))) {
        window.zubToastsShown.push({ text: box.textContent, error: box.classList.contains('error') });
      }
    }).observe(document, { subtree: true, childList: true });
  }), 'adding the toast recorder');

  const text = (selector) => page.locator(selector).innerText();
  // Waits until `condition(arg)` holds in the page; a failure names what it waited for and, from
  // `state`, what the page showed instead.
  const pageUntil = async (what, condition, arg, state = () => null) => {
    try {
      await page.waitForFunction(condition, arg);
    } catch (e) {
      const seen = await within(page.evaluate(state, arg), 'reading the page').catch(() => 'no answer');
      throw new Error(`${what}${seen === null ? '' : ` (the page shows ${JSON.stringify(seen)})`}: ${describe(e)}`);
    }
  };
  const waitText = (selector, pattern) => pageUntil(`${selector} to read ${pattern}`,
    ([sel, source]) => new RegExp(source).test(document.querySelector(sel)?.textContent || ''),
    [selector, pattern.source], ([sel]) => document.querySelector(sel)?.textContent ?? null);
  // Waits for a toast shown after the one the last call found, that includes `message`.
  let toastsSeen = 0;
  const toastSays = async (message, { error = false } = {}) => {
    await pageUntil(`a${error ? 'n error' : ''} toast saying "${message}"`, ([from, m, bad]) => window.zubToastsShown
      .slice(from).some((t) => t.text.includes(m) && t.error === bad), [toastsSeen, message, error],
    ([from]) => window.zubToastsShown.slice(from).map((t) => t.text));
    toastsSeen = await within(page.evaluate(([from, m, bad]) => from + 1 + window.zubToastsShown.slice(from)
      .findIndex((t) => t.text.includes(m) && t.error === bad), [toastsSeen, message, error]), 'reading the toasts');
  };
  const newestRowAndInfo = () => ({
    row: document.querySelector('#records tr:last-child td')?.textContent ?? null,
    info: document.querySelector('#records-info').textContent,
  });
  const someRows = () => pageUntil('rows in the live table', () => document.querySelectorAll('#records tr').length > 0);
  const startEnabled = () => pageUntil('"Start" enabled', () => !document.querySelector('#start').disabled);
  const status = async () => JSON.parse((await request(port, 'GET', '/api/status', auth)).body);
  // Polls the service until its status satisfies `ready`.
  const statusUntil = async (ready, what) => {
    const deadline = Date.now() + WAIT_LIMIT_MS;
    for (;;) {
      const reply = await status();
      if (ready(reply)) return reply;
      if (Date.now() > deadline) {
        throw new Error(`${what}: not within ${WAIT_LIMIT_MS / 1000} s; last status ${JSON.stringify(reply.capture)} `
          + `ring ${JSON.stringify(reply.ring)}`);
      }
      await delay(100);
    }
  };

  await step('the page loads and reaches the service', async () => {
    const res = await page.goto(`${base}/`);
    if (!res || res.status() !== 200) throw new Error(`page answered ${res && res.status()}`);
    if ((await page.title()) !== 'Zubra') throw new Error(`title ${await page.title()}`);
    await waitText('#health-text', /^service online$/);
  }, { required: true });

  await step('the board is shown', async () => {
    await waitText('#device-list', /serial/);
    const list = await text('#device-list');
    if (!/serial\s+ZUB0001/.test(list)) throw new Error(`device list reads ${JSON.stringify(list)}`);
    if (/not connected/.test(list)) throw new Error('board shown as not connected');
    await startEnabled();
    const choices = await page.locator('#serial option').allInnerTexts();
    if (!choices.some((c) => c.startsWith('ZUB0001'))) throw new Error(`serial choices ${choices}`);
  }, { required: true });

  await step('the cache is shown', async () => {
    await waitText('#cache-quota', /GiB|MiB/);
    await waitText('#cache-policy', /^(oldest|newest)$/);
    const quota = await page.inputValue('#cache-quota-mib');
    if (!(Number(quota) > 0)) throw new Error(`quota input ${quota}`);
  });

  // Replies taken from the service and given a `not_saved`, as when its settings file cannot be
  // written (a full disk): the toast warns as the command line does, and never says it was done.
  await step('a setting the service could not save shows the warning, not that it was done', async () => {
    const reason = 'cannot write /data/zubra/config.json: No space left on device';
    const warning = `warning: not saved: ${reason}; the setting holds until the service stops`;
    const cases = [
      { name: 'cache settings', button: '#cache-apply', path: '/api/cache/config', done: 'Cache configuration applied' },
      { name: 'software filter', button: '#sw-clear', path: '/api/filter/software', done: 'Software filter cleared' },
    ];
    for (const row of cases) {
      const route = (url) => url.pathname === row.path;
      await page.route(route, async (r) => {
        const response = await r.fetch();
        const body = JSON.parse(await response.text());
        body.not_saved = reason;
        await r.fulfill({ response, body: JSON.stringify(body) });
      });
      try {
        const from = toastsSeen;
        await page.click(row.button);
        await toastSays(warning, { error: true });
        const shown = await within(page.evaluate((start) => window.zubToastsShown.slice(start).map((t) => t.text), from),
          'reading the toasts');
        if (shown.some((t) => t.includes(row.done))) throw new Error(`${row.name}: "${row.done}" shown`);
      } finally {
        await page.unroute(route).catch(() => {});
      }
    }
  });

  await step('a capture starts and live records appear', async () => {
    await page.click('#start');
    await toastSays('Capture started');
    await waitText('#capture-state', /^capturing$/);
    await someRows();
    await waitText('#records-info', /retained · seq \d+\.\.\d+/);
    const first = await page.locator('#records tr').first().locator('td').allInnerTexts();
    if (first.length !== 9 || !/^\d+$/.test(first[0])) throw new Error(`first row ${JSON.stringify(first)}`);
  }, { required: true });

  await step('at the default rate the live table keeps to records the ring still holds', async () => {
    // Three seconds of capture, and a ring that has begun to let its oldest records go.
    await statusUntil((s) => s.capture.elapsed_s >= 3 && s.ring.evicted > 0, 'the ring to let records go');
    // Several looks, each from the ring's newest record as it starts: the page draws that or a
    // newer row, and one within a poll of the newest its info line says the ring holds. A view that lags
    // draws the ring's oldest records instead, gone a moment later. However long a loaded machine
    // takes to draw, the rows and the info line come from one reply.
    for (let look = 0; look < 3; look += 1) {
      const newest = (await status()).ring.next_seq - 1;
      await pageUntil(`a row from seq ${newest} on, within ${RECORDS_PER_POLL} of the newest the ring holds`,
        ([since, span]) => {
          const shown = Number(document.querySelector('#records tr:last-child td')?.textContent);
          const held = /seq (\d+)\.\.(\d+)/.exec(document.querySelector('#records-info').textContent);
          return held !== null && shown >= since && Number(held[2]) - shown < span;
        }, [newest, RECORDS_PER_POLL], newestRowAndInfo);
    }
    await waitText('#records-info', /retained · seq \d+\.\.\d+ · [1-9]\d* skipped/);
  });

  await step('"show events" adds event rows, bus events without a time', async () => {
    await page.check('#show-events');
    await pageUntil('an event row', () => [...document.querySelectorAll('#records tr td:nth-child(3)')]
      .some((td) => td.textContent !== 'transaction'));
    const rows = await page.locator('#records tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    if (rows.length > 1200) throw new Error(`${rows.length} rows kept`);
    const bus = rows.filter((r) => r[2] === 'bus');
    if (bus.some((r) => r[1] !== '—')) throw new Error('a bus event shows a time');
    await page.uncheck('#show-events');
  });


  // Replies made here take the place of the service's: a first page of 500, then a view more than
  // 500 records behind, so that the next poll jumps to the newest. The reply to the jump reaches
  // back to rows drawn already in the first case, so the records between those and its new ones
  // were looked at and hidden (by the events switch here, or a filter), not passed over.
  await step('" · N skipped" counts only records a jump passed over', async () => {
    const transaction = (seq) => ({
      seq, ts_us: seq, dir: 'in', addr: 1, ep: 1, resp_name: 'ACK', data_len: 0, packets: [],
    });
    const seqs = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
    const cases = [
      { name: 'a jump that reaches back to drawn rows', newest: [...seqs(451, 500), ...seqs(1001, 1450)], info: '' },
      { name: 'a jump over 2000 records', newest: seqs(2501, 3000), info: ' · 2000 skipped' },
    ];
    let answer = null;
    const recordsRoute = (url) => url.pathname === '/api/records';
    await page.route(recordsRoute, (route) => {
      const query = new URL(route.request().url()).searchParams;
      const next = answer.newest[answer.newest.length - 1] + 1;
      const fromStart = query.get('since') === '1';
      const records = query.get('tail') === '1' ? answer.newest : fromStart ? seqs(1, 500) : [];
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({
          ok: true, filter: null, include_events: false, io_window: null, limit: 500,
          records: records.map(transaction), returned: records.length, truncated: records.length === 500,
          ring: { count: next - 1, first_seq: 1, next_seq: next, bytes: 0, capacity_bytes: RING_BYTES, evicted: 0 },
        }),
      });
    });
    try {
      for (const row of cases) {
        answer = row;
        const last = row.newest[row.newest.length - 1];
        // Each change of "show events" clears the view; it ends unchecked, hiding events.
        await page.check('#show-events');
        await page.uncheck('#show-events');
        await pageUntil(`${row.name}: seq ${last} as the newest row, and the info line`, (seq) => Number(document
          .querySelector('#records tr:last-child td')?.textContent) === seq
          && document.querySelector('#records-info').textContent !== '', last, newestRowAndInfo);
        const info = await text('#records-info');
        if (info !== `${last} retained · seq 1..${last}${row.info}`) throw new Error(`${row.name}: info line ${info}`);
      }
    } finally {
      await page.unroute(recordsRoute).catch(() => {});
    }
  });

  const filterText = 'dir == in && resp == ACK';
  await step('a software filter is set and narrows the live view', async () => {
    await page.fill('#sw-filter', filterText);
    await page.click('#sw-apply');
    await toastSays('Software filter applied');
    await waitText('#records-info', /filter: dir == in && resp == ACK/);
    await someRows();
    const dirs = await page.locator('#records tr td:nth-child(4)').allInnerTexts();
    const resps = await page.locator('#records tr td:nth-child(7)').allInnerTexts();
    if (dirs.some((d) => d !== 'in') || resps.some((r) => r !== 'ACK')) throw new Error('rows outside the filter shown');
    const config = JSON.parse((await request(port, 'GET', '/api/config', auth)).body);
    if (config.config.sw_filter !== filterText) throw new Error(`saved filter ${config.config.sw_filter}`);
  });

  await step('the software filter is cleared', async () => {
    await page.click('#sw-clear');
    await toastSays('Software filter cleared');
    if ((await page.inputValue('#sw-filter')) !== '') throw new Error('filter input not emptied');
    await someRows();
    await waitText('#records-info', /retained/);
    if (/filter:/.test(await text('#records-info'))) throw new Error('view still filtered');
    const config = JSON.parse((await request(port, 'GET', '/api/config', auth)).body);
    if (config.config.sw_filter !== null && config.config.sw_filter !== undefined) {
      throw new Error(`saved filter ${config.config.sw_filter}`);
    }
  });

  // A status reply asked before a filter change and answered after it carries the filter from
  // before: the route holds one such reply (the service's own, fetched when it was asked) across the
  // change, and holds every later poll until the input has been looked at.
  await step('a status reply asked before a filter change leaves the input as changed', async () => {
    const cases = [
      { name: 'applied', before: null, change: async () => {
        await page.fill('#sw-filter', filterText);
        await page.click('#sw-apply');
        await toastSays('Software filter applied');
      }, input: filterText },
      { name: 'cleared', before: filterText, change: async () => {
        await page.click('#sw-clear');
        await toastSays('Software filter cleared');
      }, input: '' },
    ];
    const statusRoute = (url) => url.pathname === '/api/status';
    // Each row runs to its end, so that the saved filter ends cleared whatever the input showed.
    const wrong = [];
    for (const row of cases) {
      let asked = null;
      let later = null;
      const askedBefore = new Promise((resolve) => { asked = resolve; });
      const askedAfter = new Promise((resolve) => { later = resolve; });
      const held = [];
      let first = true;
      await page.route(statusRoute, async (route) => {
        if (!first) {
          held.push(route);
          later();
          return;
        }
        first = false;
        asked({ route, response: await route.fetch() });
      });
      try {
        const { route, response } = await within(askedBefore, `${row.name}: a status poll`);
        const carried = JSON.parse(await response.text()).config.sw_filter ?? null;
        if (carried !== row.before) throw new Error(`${row.name}: the held reply carries ${carried}`);
        await row.change();
        await route.fulfill({ response });
        // The next poll starts only once the held reply has been drawn.
        await within(askedAfter, `${row.name}: the poll after the held one`);
        const input = await page.inputValue('#sw-filter');
        if (input !== row.input) wrong.push(`${row.name}: the input reads ${JSON.stringify(input)}`);
      } finally {
        await page.unroute(statusRoute).catch(() => {});
        for (const route of held) await route.continue().catch(() => {});
      }
    }
    if (wrong.length > 0) throw new Error(wrong.join('; '));
  });

  await page.locator('#card-records').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(artifactDir, 'dashboard-capturing.png') });

  await step('the capture stops', async () => {
    await page.click('#stop');
    await toastSays('Capture stopped');
    await waitText('#capture-state', /^stopped$/);
    await waitText('#cap-elapsed', /^\d+\.\d s$/);
    await startEnabled();
  });

  await step('the cache exports as JSON lines', async () => {
    await page.click('#export-jsonl');
    await waitText('#export-result', /^[\d,]+ records · [\d.]+ [KMG]?i?B · \//);
    const exported = (await text('#export-result')).split(' · ').pop();
    if (!fs.existsSync(exported) || fs.statSync(exported).size === 0) throw new Error(`no file at ${exported}`);
    JSON.parse(firstLine(exported));
  });

  await step('the cache exports as raw records', async () => {
    await page.click('#export-raw');
    await waitText('#export-result', /^[\d.]+ [KMG]?i?B · \//);
    const exported = (await text('#export-result')).split(' · ').pop();
    if (!fs.existsSync(exported) || fs.statSync(exported).size === 0) throw new Error(`no file at ${exported}`);
  });

  await step('the software filter input has a name a screen reader reads', async () => {
    const named = page.getByRole('textbox', { name: /^software filter$/i });
    if ((await named.count()) !== 1 || (await named.getAttribute('id')) !== 'sw-filter') {
      throw new Error('no text box named "Software filter"');
    }
  });

  await step('a capture that ends in a disconnect shows its error until the next capture starts', async () => {
    await page.click('#start');
    await waitText('#capture-state', /^capturing$/);
    setSimFaults([{ on: 'bulk-in', action: 'disconnect', count: 1 }]);
    await waitText('#capture-state', /^stopped$/);
    await waitText('#capture-hint', /^bulk read failed: Disconnected$/);
    if (!(await page.locator('#capture-hint').evaluate((n) => n.classList.contains('bad')))) {
      throw new Error('the error is not shown in the error colour');
    }
    const shown = await page.locator('#capture-hint').evaluate((n) => getComputedStyle(n).color);
    const bad = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bad').trim());
    if (shown !== 'rgb(242, 119, 122)' || bad !== '#f2777a') throw new Error(`hint colour ${shown}`);
    setSimFaults([]);
    await page.click('#start');
    await waitText('#capture-state', /^capturing$/);
    await waitText('#capture-hint', /^$/);
    await page.click('#stop');
    await waitText('#capture-state', /^stopped$/);
    if ((await text('#capture-hint')) !== '') throw new Error('a normal stop shows an error');
  });

  await step('the cache\'s last error is shown until a cache clear', async () => {
    const cacheDir = path.join(dataDir, 'zubra', 'cache');
    await page.click('#start');
    await waitText('#capture-state', /^capturing$/);
    fs.rmSync(cacheDir, { recursive: true, force: true });
    const escaped = cacheDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    await waitText('#cache-hint', new RegExp(`^last error: not found: cache folder ${escaped} is gone$`));
    if (!(await page.locator('#cache-hint').evaluate((n) => n.classList.contains('bad')))) {
      throw new Error('the error is not shown in the error colour');
    }
    await page.click('#stop');
    await waitText('#capture-state', /^stopped$/);
    await page.click('#cache-clear');
    await toastSays('Cache cleared');
    await waitText('#cache-hint', /^$/);
  });

  await step('a 390 px wide screen does not scroll the page sideways', async () => {
    await page.setViewportSize(NARROW_VIEWPORT);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const layout = await page.evaluate(() => {
      const frame = document.querySelector('#records-frame');
      return {
        page: document.documentElement.scrollWidth,
        view: document.documentElement.clientWidth,
        cards: [...document.querySelectorAll('section.card')]
          .filter((c) => c.getBoundingClientRect().right > document.documentElement.clientWidth).map((c) => c.id),
        frameOverflows: frame.scrollWidth > frame.clientWidth,
      };
    });
    await page.screenshot({ path: path.join(artifactDir, 'dashboard-narrow.png'), fullPage: true });
    await page.setViewportSize(WIDE_VIEWPORT);
    if (layout.page > layout.view) throw new Error(`page ${layout.page} px wide in a ${layout.view} px view`);
    if (layout.cards.length > 0) throw new Error(`cards cut at the right: ${layout.cards.join(', ')}`);
    if (!layout.frameOverflows) throw new Error('the records table does not scroll inside its card');
  });

  await page.screenshot({ path: path.join(artifactDir, 'dashboard.png'), fullPage: true });

  check('no console errors', consoleErrors.length === 0,
    `${consoleErrors.length}: ${consoleErrors.slice(0, 5).join(' | ')}`);

  // After the console check, because the 504 leaves its own error in the console. The service
  // answers a status poll 504 when the board is on a long command (a probe, an upgrade).
  await step('a status poll answered 504 shows the board busy, not the service offline', async () => {
    await waitText('#health-text', /^service online$/);
    const statusRoute = (url) => url.pathname === '/api/status';
    let asked = null;
    const askedOnce = new Promise((resolve) => { asked = resolve; });
    await page.route(statusRoute, (route) => asked(route));
    try {
      const route = await within(askedOnce, 'a status poll');
      await route.fulfill({
        status: 504,
        contentType: 'application/json',
        body: JSON.stringify({ ok: false, code: 'timeout', error: 'capture engine is still carrying out the command' }),
      });
      await waitText('#health-text', /^service online · board busy$/);
      const dot = await page.locator('#health-dot').getAttribute('class');
      if (dot !== 'dot warn') throw new Error(`the health dot is "${dot}"`);
    } finally {
      await page.unroute(statusRoute).catch(() => {});
    }
    await waitText('#health-text', /^service online$/);
  });

  // Last, because the refused request leaves its own error in the console.
  await step('a bad software filter is reported', async () => {
    await page.fill('#sw-filter', 'addr == @');
    await page.click('#sw-apply');
    await toastSays('software filter: ', { error: true });
    const config = JSON.parse((await request(port, 'GET', '/api/config', auth)).body);
    if (config.config.sw_filter !== null && config.config.sw_filter !== undefined) {
      throw new Error(`refused filter saved as ${config.config.sw_filter}`);
    }
  });

} catch (e) {
  if (e instanceof StopRun) {
    console.log(`stopped after "${e.message}"; console errors: ${consoleErrors.slice(0, 5).join(' | ')}`);
  } else {
    check('test run', false, e && e.stack ? e.stack : String(e));
  }
} finally {
  if (context) await within(context.close(), 'closing the browser').catch(() => {});
  if (endpoint) {
    await request(endpoint.port, 'POST', '/api/service/stop', { Authorization: `Bearer ${endpoint.token}` }, '{}')
      .catch(() => {});
  }
  if (!(await waitForExit(child, WAIT_LIMIT_MS))) {
    check('service stops on request', false, `still running after ${WAIT_LIMIT_MS / 1000} s; killed`);
    child.kill('SIGKILL');
    await waitForExit(child, WAIT_LIMIT_MS);
  } else if (endpoint) {
    check('service stops on request', child.exitCode === 0, `exit code ${child.exitCode}`);
  }
  if (failed > 0) {
    fs.writeFileSync(path.join(artifactDir, 'service-output.txt'), serviceLog.join(''));
    const log = readTrimmed(path.join(dataDir, 'zubra', 'logs', 'service.log'));
    if (log) fs.writeFileSync(path.join(artifactDir, 'service.log'), log + '\n');
  }
  fs.rmSync(dataDir, { recursive: true, force: true });
  fs.rmSync(profileDir, { recursive: true, force: true });
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 || passed === 0 ? 1 : 0;
}
