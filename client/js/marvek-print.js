// Marvek Print Agent client: finds the agent, passes the browser's
// local-network rules, prints with job ids and turns every failure into an
// error with a stable code. One ES module, no dependencies; it talks to no
// address but the agent's.

const DEFAULT_HOSTS = ['127.0.0.1', 'localhost'];
const DEFAULT_PORT = 9110;
// Long enough for a tablet on a poor Wi-Fi to reach the PC, short enough that
// a page tells the cashier soon when nothing answers.
const DEFAULT_TIMEOUT_MS = 3000;
// A 503 means the agent holds too many bodies at once; it frees up as the
// jobs before it are written. Three waits of its Retry-After (5 s today)
// ride out a burst without leaving the cashier waiting for long.
const BUSY_RETRIES = 3;
// The wait when Retry-After cannot be read, and the longest wait taken.
const DEFAULT_RETRY_MS = 5000;
const MAX_RETRY_MS = 30000;
// The agent refuses larger request bodies with 413 (and closes while a
// browser is still sending, which the page would see as a network failure).
const MAX_BODY_BYTES = 32 << 20;
// Bytes per base64 piece: a multiple of 3, so no piece but the last is padded,
// and small enough for String.fromCharCode.apply everywhere.
const CHUNK = 3 << 13;

export class PrintAgentError extends Error {
  constructor(code, message, details) {
    super(message);
    this.name = 'PrintAgentError';
    this.code = code;
    Object.assign(this, details);
  }
}

// One class per code, so pages can use either instanceof or err.code.
const errorClass = (name, code) =>
  ({
    [name]: class extends PrintAgentError {
      constructor(message, details) {
        super(code, message, details);
        this.name = name;
      }
    },
  })[name];

export const AgentNotRunningError = errorClass('AgentNotRunningError', 'AGENT_NOT_RUNNING');
export const PermissionNeededError = errorClass('PermissionNeededError', 'PERMISSION_NEEDED');
export const PermissionDeniedError = errorClass('PermissionDeniedError', 'PERMISSION_DENIED');
export const CertificateNotTrustedError = errorClass('CertificateNotTrustedError', 'CERTIFICATE_NOT_TRUSTED');
export const OriginNotAllowedError = errorClass('OriginNotAllowedError', 'ORIGIN_NOT_ALLOWED');
export const AgentBusyError = errorClass('AgentBusyError', 'AGENT_BUSY');
export const PrinterError = errorClass('PrinterError', 'PRINTER_ERROR');
export const PrinterBusyError = errorClass('PrinterBusyError', 'PRINTER_BUSY');
export const InvalidRequestError = errorClass('InvalidRequestError', 'INVALID_REQUEST');
export const NotSupportedError = errorClass('NotSupportedError', 'NOT_SUPPORTED');
export const ConnectionLostError = errorClass('ConnectionLostError', 'CONNECTION_LOST');

// When several hosts fail, the most telling reason wins.
const PRIORITY = [
  'CONNECTION_LOST',
  'AGENT_NOT_RUNNING',
  'CERTIFICATE_NOT_TRUSTED',
  'ORIGIN_NOT_ALLOWED',
  'PERMISSION_NEEDED',
  'PERMISSION_DENIED',
];

// ---- addresses and the browser's local-network rules ----

// "loopback", "local", or null for a name whose address the page cannot know.
function addressSpace(host) {
  const h = String(host).toLowerCase().replace(/^\[|\]$/g, '');
  if (h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h)) {
    return 'loopback';
  }
  if (/^(10|192\.168|169\.254|172\.(1[6-9]|2\d|3[01]))(\.\d+){2,3}$/.test(h) && /^[\d.]+$/.test(h)) return 'local';
  if (h.includes(':') && /^f(c|d|e[89ab])/.test(h)) return 'local';
  if (h.endsWith('.local')) return 'local';
  return null;
}

const RANK = { public: 0, local: 1, loopback: 2 };
// Outside a page (a worker's location aside) nothing is known of the origin.
const page = () => globalThis.location ?? { protocol: 'https:', origin: 'this page', hostname: '' };
const pageSpace = () => addressSpace(page().hostname) || 'public';

// Whether fetch knows targetAddressSpace with today's values. Chromium before
// the local-network permission knew other values ("local" meant loopback
// there), so the option is only sent where "loopback" is accepted.
let knowsTarget;
function targetAddressSpaceKnown() {
  if (knowsTarget === undefined) {
    let read = false;
    try {
      new Request('data:,', {
        get targetAddressSpace() {
          read = true;
          return 'loopback';
        },
      });
      knowsTarget = read;
    } catch {
      knowsTarget = false;
    }
  }
  return knowsTarget;
}

function fetchInit(url, init) {
  const space = addressSpace(new URL(url).hostname);
  init = { mode: 'cors', credentials: 'omit', cache: 'no-store', ...init };
  if (space && targetAddressSpaceKnown()) init.targetAddressSpace = space;
  return init;
}

const PERMISSION_NAMES = { loopback: 'loopback-network', local: 'local-network' };

// The page's permission to reach host: "granted" also where none is needed
// (the page is itself on that address space), "unsupported" where the
// browser has no such permission.
export async function permissionState(host = DEFAULT_HOSTS[0]) {
  const space = addressSpace(host) || 'local';
  if (RANK[pageSpace()] >= RANK[space]) return 'granted';
  for (const name of [PERMISSION_NAMES[space], 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows
    }
  }
  return 'unsupported';
}

// ---- errors of a request that never got an answer ----

// Resolves true when something answers at url; with no-cors even an answer
// the page may not read.
async function answers(url, timeoutMs, mode = 'no-cors') {
  const deadline = withDeadline(undefined, timeoutMs);
  try {
    await fetch(url, fetchInit(url, { mode, signal: deadline.signal }));
    return true;
  } catch {
    return false;
  } finally {
    deadline.done();
  }
}

// Why a request to base got no readable answer. A page sees each of these as
// the same TypeError, so the library asks the browser and the network again.
async function diagnose(base, { timeoutMs, timedOut, details }) {
  const { hostname, protocol } = new URL(base);
  const space = addressSpace(hostname) || 'local';
  const setupUrl = `${base}/setup`;
  const permission = PERMISSION_NAMES[space];
  details = { ...details, url: base, setupUrl };
  const state = await permissionState(hostname);
  if (state === 'denied') {
    return new PermissionDeniedError(
      `This browser blocks the page from reaching the print agent at ${base} (permission "${permission}" denied). ` +
        `Allow it in the site settings (the icon left of the address), then reload the page.`,
      { ...details, permission },
    );
  }
  if (state === 'prompt') {
    return new PermissionNeededError(
      `This page needs the browser's permission "${permission}" to reach the print agent at ${base}. ` +
        `Call connect() from a click so the browser can ask, and choose Allow. Help: ${setupUrl}`,
      { ...details, permission },
    );
  }
  // A secure page may send plain HTTP to loopback, and in Chromium to a LAN
  // address marked with targetAddressSpace; not to a name it cannot place.
  const canAskPlainHTTP =
    protocol === 'https:' &&
    (page().protocol === 'http:' || space === 'loopback' || (addressSpace(hostname) && targetAddressSpaceKnown()));
  if (!timedOut) {
    if (await answers(`${base}/health`, timeoutMs)) {
      // Readable now: the request before it broke on the way (the agent
      // restarted, the Wi-Fi dropped), and may have been carried out.
      if (await answers(`${base}/health`, timeoutMs, 'cors')) {
        return new ConnectionLostError(
          `The connection to the print agent at ${base} broke before its answer. ` +
            `A print may have printed: send it again with the same idempotencyKey and it prints at most once.`,
          details,
        );
      }
      return new OriginNotAllowedError(
        `The print agent at ${base} does not accept calls from ${page().origin}. ` +
          `Add this origin to the agent's -allow-origin list on that PC.`,
        details,
      );
    }
    if (canAskPlainHTTP && (await answers(`http:${base.slice(6)}/health`, timeoutMs))) {
      return new CertificateNotTrustedError(
        `The print agent at ${base} runs, but this browser does not trust its certificate. ` +
          `Open ${setupUrl} and follow the steps to trust it, then restart the browser.`,
        details,
      );
    }
  }
  return new AgentNotRunningError(
    `No print agent answers at ${base}. Start Marvek Print Agent on that PC` +
      (canAskPlainHTTP ? '.' : `; if it runs, this device may not trust its certificate yet: open ${setupUrl}.`),
    details,
  );
}

// ---- errors the agent answered ----

// The agent's code (data.error) names the fault; the class follows from it.
// The codes a page must mend in its call: the agent refused it as sent.
const CALLER_CODES = [
  'invalid_json',
  'invalid_data',
  'invalid_request',
  'not_a_printer_address',
  'request_too_large',
  'method_not_allowed',
  'job_not_found',
  'job_not_queued',
];
const PRINTER_CODES = ['printer_unreachable', 'printer_refused', 'not_taken', 'spooler_error'];

// The class for an answer by its code; by its status alone for an agent that
// sends no code (or one this library does not know yet).
function answerClass(status, code, envelope) {
  if (CALLER_CODES.includes(code)) return InvalidRequestError;
  if (PRINTER_CODES.includes(code)) return PrinterError;
  if (code === 'printer_busy') return PrinterBusyError;
  if (code === 'origin_not_allowed' || status === 403) return OriginNotAllowedError;
  if (code === 'agent_busy' || code === 'queue_full' || status === 503) return AgentBusyError;
  if (code === 'not_found' || (status === 404 && !envelope)) return NotSupportedError;
  if (status === 400 || status >= 500) return PrinterError;
  return InvalidRequestError;
}

function answerError(status, envelope, text, details) {
  const agentMessage = envelope?.message ?? (text.trim() || `HTTP ${status}`);
  const agentCode = envelope?.data?.error ?? null;
  details = { ...details, status, agentMessage, agentCode, jobId: envelope?.data?.job_id ?? null };
  const Class = answerClass(status, agentCode, envelope);
  const message = {
    OriginNotAllowedError:
      `The print agent does not accept calls from ${page().origin} (${agentMessage}). ` +
      `Add this origin to the agent's -allow-origin list on that PC.`,
    AgentBusyError: `The print agent is busy (${agentMessage}). Try again in a moment.`,
    PrinterBusyError: `The printer is busy with other jobs (${agentMessage}). Try again; the same idempotencyKey prints once.`,
    NotSupportedError: 'This print agent is older and lacks this call. Update it.',
    InvalidRequestError: `The print agent refused the request: ${agentMessage}`,
    PrinterError: `The printer did not print: ${agentMessage}. Check that it is on, connected and has paper.`,
  }[Class.name];
  return new Class(message, details);
}

// ---- requests ----

function withDeadline(signal, timeoutMs) {
  const controller = new AbortController();
  const abort = () => controller.abort(signal.reason);
  if (signal?.aborted) abort();
  signal?.addEventListener('abort', abort, { once: true });
  const timer = timeoutMs > 0 && setTimeout(() => controller.abort(), timeoutMs);
  return {
    signal: controller.signal,
    done() {
      clearTimeout(timer);
      signal?.removeEventListener('abort', abort);
    },
  };
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    const stop = () => {
      clearTimeout(timer);
      reject(signal.reason);
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', stop);
      resolve();
    }, ms);
    if (signal?.aborted) stop();
    signal?.addEventListener('abort', stop, { once: true });
  });
}

// Retry-After in seconds or as a date; what cannot be read waits the default.
function retryAfterMs(value, now = Date.now()) {
  let ms = DEFAULT_RETRY_MS;
  if (value != null && value.trim() !== '') {
    const seconds = Number(value);
    ms = Number.isFinite(seconds) ? seconds * 1000 : Date.parse(value) - now;
    if (!(ms >= 0)) ms = Number.isNaN(ms) ? DEFAULT_RETRY_MS : 0;
  }
  return Math.min(ms, MAX_RETRY_MS);
}

// One call of the agent: a 503 is sent again after its Retry-After (with the
// same Idempotency-Key), up to busyRetries times; anything else settles it.
async function request(base, method, path, opts) {
  const { body, key, signal, timeoutMs, probeMs = timeoutMs, busyRetries = BUSY_RETRIES } = opts;
  const details = key ? { idempotencyKey: key } : {};
  for (let attempt = 0; ; attempt++) {
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (key) headers['Idempotency-Key'] = key;
    const deadline = withDeadline(signal, timeoutMs);
    let res;
    let text;
    try {
      res = await fetch(base + path, fetchInit(base, { method, headers, body, signal: deadline.signal }));
      text = await res.text();
    } catch {
      if (signal?.aborted) throw signal.reason;
      throw await diagnose(base, { timeoutMs: probeMs, timedOut: deadline.signal.aborted, details });
    } finally {
      deadline.done();
    }
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      // plain text: a 404 of an older agent, or not the agent at all
    }
    if (res.status === 503 && attempt < busyRetries) {
      await sleep(retryAfterMs(res.headers.get('Retry-After')), signal);
      continue;
    }
    if (res.ok && envelope?.code === 1) return envelope.data ?? {};
    throw answerError(res.status, envelope, text, { ...details, url: base, setupUrl: `${base}/setup` });
  }
}

function baseURL(host, port) {
  if (/^https?:\/\//i.test(host)) return host.replace(/\/+$/, '');
  return `https://${host.includes(':') && !host.startsWith('[') ? `[${host}]` : host}:${port}`;
}

// ---- jobs ----

const invalid = (message) => new InvalidRequestError(message, {});

function printerFields(printer) {
  const type = String(printer?.type ?? '').toLowerCase();
  if (type === 'usb') {
    if (!printer.name) throw invalid('printer.name is required for a "usb" printer');
    return { conn_type: 'usb', printer_name: printer.name };
  }
  if (['lan', 'wifi', 'network'].includes(type)) {
    if (!printer.address) throw invalid('printer.address is required for a network printer');
    const fields = { conn_type: type, address: printer.address };
    if (printer.port != null) {
      if (!Number.isInteger(printer.port) || printer.port < 1 || printer.port > 65535) {
        throw invalid('printer.port must be an integer from 1 to 65535');
      }
      fields.port = printer.port;
    }
    return fields;
  }
  throw invalid('printer must be { type: "lan", address, port? } or { type: "usb", name }');
}

function toBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw invalid('bytes must be a Uint8Array or an ArrayBuffer');
}

// The base64 of bytes in pieces: a 16 MB job never becomes one binary string.
function* base64Chunks(bytes) {
  for (let i = 0; i < bytes.length; i += CHUNK) {
    const part = bytes.subarray(i, i + CHUNK);
    yield part.toBase64 ? part.toBase64() : btoa(String.fromCharCode.apply(null, part));
  }
}

// The JSON body as a Blob of its pieces: the fields, then data_base64 last.
function jobBody(fields, bytes) {
  const json = JSON.stringify({ ...fields, data_base64: '' });
  const parts = [json.slice(0, -2), ...base64Chunks(bytes), '"}'];
  return new Blob(parts, { type: 'application/json' });
}

function idempotencyKey(given) {
  if (given != null) {
    if (!/^[\x21-\x7e]{1,255}$/.test(given)) throw invalid('idempotencyKey must be 1 to 255 visible ASCII characters');
    return given;
  }
  if (crypto.randomUUID) return crypto.randomUUID();
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
}

const jobResult = (data) => ({
  jobId: data.job_id ?? null,
  printed: data.printed === true,
  confirmed: data.confirmed === true,
  duplicate: data.duplicate === true,
  queued: data.queued === true,
});

class PrintAgent {
  #options;

  constructor(url, health, options) {
    this.url = url;
    this.version = health.version;
    this.platform = health.platform;
    this.#options = options;
  }

  // No time-out of its own: the agent bounds its printer line and its
  // writes, and a page may pass a signal. Asking why a call failed takes at
  // most connect's timeoutMs per question.
  #call(method, path, opts = {}) {
    return request(this.url, method, path, { ...this.#options, timeoutMs: 0, ...opts });
  }

  async print(printer, bytes, { idempotencyKey: given, queueSeconds, signal } = {}) {
    const fields = printerFields(printer);
    const data = toBytes(bytes);
    if (data.length === 0) throw invalid('the job has no bytes');
    if (queueSeconds != null) {
      if (!Number.isInteger(queueSeconds) || queueSeconds < 0 || queueSeconds > 86400) {
        throw invalid('queueSeconds must be an integer from 0 to 86400');
      }
      if (queueSeconds > 0) fields.queue_seconds = queueSeconds;
    }
    const key = idempotencyKey(given);
    // Checked before encoding; the other fields take far less than 1 KiB.
    if (Math.ceil(data.length / 3) * 4 > MAX_BODY_BYTES - 1024) {
      throw invalid(`the job is too large for the agent (${data.length} bytes)`);
    }
    const body = jobBody(fields, data);
    return jobResult(await this.#call('POST', '/print', { body, key, signal }));
  }

  async printTest(printer, { paperWidth, shopName, idempotencyKey: given, signal } = {}) {
    const fields = printerFields(printer);
    if (paperWidth != null) fields.paper_width = paperWidth;
    if (shopName != null) fields.shop_name = shopName;
    const key = idempotencyKey(given);
    return jobResult(await this.#call('POST', '/print/test', { body: JSON.stringify(fields), key, signal }));
  }

  async printers({ signal } = {}) {
    return (await this.#call('GET', '/printers', { signal })).printers ?? [];
  }

  async status(printer, { signal } = {}) {
    return this.#call('POST', '/printers/status', { body: JSON.stringify(printerFields(printer)), signal });
  }

  async jobs({ signal } = {}) {
    const data = await this.#call('GET', '/jobs', { signal });
    return Array.isArray(data) ? data : (data.jobs ?? []);
  }

  // null when the agent does not know the job.
  async job(id, { signal } = {}) {
    try {
      const data = await this.#call('GET', `/jobs?id=${encodeURIComponent(id)}`, { signal });
      return data.job ?? data;
    } catch (err) {
      if (err.status === 404 && err.code === 'INVALID_REQUEST') return null;
      throw err;
    }
  }

  async cancel(id, { signal } = {}) {
    const data = await this.#call('POST', '/jobs/cancel', { body: JSON.stringify({ job_id: id }), signal });
    return data.job ?? data;
  }
}

// Asks each host's /health in turn and resolves to the first agent that
// answers; rejects with the most telling reason when none does.
export async function connect({
  hosts = DEFAULT_HOSTS,
  port = DEFAULT_PORT,
  timeoutMs = DEFAULT_TIMEOUT_MS,
  busyRetries = BUSY_RETRIES,
  signal,
} = {}) {
  let best = null;
  for (const host of hosts) {
    const base = baseURL(host, port);
    try {
      // While the browser asks the cashier, the request waits for the answer:
      // no time-out then.
      const asking = (await permissionState(new URL(base).hostname)) === 'prompt';
      const health = await request(base, 'GET', '/health', { timeoutMs: asking ? 0 : timeoutMs, signal, busyRetries });
      if (health.name !== 'marvek-print') {
        throw new AgentNotRunningError(`Something else answers at ${base}, not the Marvek Print Agent.`, { url: base });
      }
      return new PrintAgent(base, health, { busyRetries, probeMs: timeoutMs });
    } catch (err) {
      if (!(err instanceof PrintAgentError)) throw err; // aborted by the caller
      if (err.status && err.code !== 'ORIGIN_NOT_ALLOWED') {
        err = new AgentNotRunningError(`Something else answers at ${base}, not the Marvek Print Agent.`, {
          url: base,
          status: err.status,
        });
      }
      if (!best || PRIORITY.indexOf(err.code) > PRIORITY.indexOf(best.code)) best = err;
    }
  }
  throw best ?? invalid('connect needs at least one host');
}
