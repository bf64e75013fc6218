// Types of marvek-print.js, the Marvek Print Agent client.

/** A network receipt printer (raw TCP, port 9100 unless given), or a printer installed in the system. */
export type Printer =
  | { type: 'lan' | 'wifi' | 'network'; address: string; port?: number }
  | { type: 'usb'; name: string };

export type ErrorCode =
  | 'AGENT_NOT_RUNNING'
  | 'PERMISSION_NEEDED'
  | 'PERMISSION_DENIED'
  | 'CERTIFICATE_NOT_TRUSTED'
  | 'ORIGIN_NOT_ALLOWED'
  | 'AGENT_BUSY'
  | 'PRINTER_ERROR'
  | 'PRINTER_BUSY'
  | 'INVALID_REQUEST'
  | 'NOT_SUPPORTED'
  | 'CONNECTION_LOST';

/** The agent's own code of a refusal (data.error of its answer). */
export type AgentErrorCode =
  | 'invalid_json'
  | 'invalid_data'
  | 'invalid_request'
  | 'not_a_printer_address'
  | 'printer_unreachable'
  | 'printer_refused'
  | 'printer_busy'
  | 'not_taken'
  | 'spooler_error'
  | 'queue_full'
  | 'origin_not_allowed'
  | 'agent_busy'
  | 'job_not_found'
  | 'job_not_queued'
  | 'request_too_large'
  | 'not_found'
  | 'method_not_allowed'
  | 'internal_error'
  // a code of a newer agent
  | (string & {});

/** The browser's permission for the page to reach the agent's address space. */
export type PermissionStateValue = 'granted' | 'prompt' | 'denied' | 'unsupported';

export interface ConnectOptions {
  /** Hosts tried in order: names, IP addresses, or full origins such as "http://127.0.0.1:9110". Default ["127.0.0.1", "localhost"]. */
  hosts?: string[];
  /** Default 9110. */
  port?: number;
  /** Per host, for /health. Default 3000. No time-out while the browser asks the user for its permission. */
  timeoutMs?: number;
  /** How often a 503 is sent again after its Retry-After. Default 3. */
  busyRetries?: number;
  signal?: AbortSignal;
}

export interface CallOptions {
  signal?: AbortSignal;
}

export interface PrintOptions extends CallOptions {
  /** 1 to 255 visible ASCII characters. The same key prints at most once within 24 hours. Made by the library when absent. */
  idempotencyKey?: string;
  /** Keep the job in the agent for up to this many seconds (1 to 86400) when the network printer cannot take it now. */
  queueSeconds?: number;
}

export interface TestPrintOptions extends CallOptions {
  /** 58 or 80 (default). */
  paperWidth?: number;
  shopName?: string;
  idempotencyKey?: string;
}

export interface PrintResult {
  /** The agent's id of the job; null only from an agent too old to make one. */
  jobId: string | null;
  /** The printer took the job now. */
  printed: boolean;
  /** The printer closed its side after the whole job, or the spooler accepted the whole document. */
  confirmed: boolean;
  /** An earlier request with the same idempotency key printed it; nothing was printed again. */
  duplicate: boolean;
  /** The agent keeps the job and prints it once the printer is back (queueSeconds). */
  queued: boolean;
}

/** What /printers/status answers; fields a printer or system does not report are absent. */
export interface PrinterStatus {
  answered?: boolean;
  recognised?: boolean;
  online?: boolean;
  cover_open?: boolean;
  paper?: 'ok' | 'near_end' | 'out';
  paper_jam?: boolean;
  error?: boolean;
  /** The spooler holds the printer's jobs (a stopped CUPS queue, a paused Windows printer). */
  paused?: boolean;
  drawer_signal?: 'low' | 'high';
  raw?: string;
  /** The spooler's own state of a system printer. */
  state?: 'idle' | 'processing' | 'stopped';
  state_reasons?: string[];
  jobs_waiting?: number;
  [key: string]: unknown;
}

export type JobState = 'printing' | 'printed' | 'queued' | 'failed' | 'expired' | 'cancelled';

/** One job as /jobs reports it. Job bytes are never returned. */
export interface Job {
  job_id: string;
  received: string;
  /** name: how the agent names the printer ("10.0.0.5:9100", or the system printer's name). */
  printer: { conn_type: string; name?: string; address?: string; port?: number; printer_name?: string };
  bytes: number;
  state: JobState;
  attempts: number;
  last_error?: string;
  confirmed?: boolean;
  duplicate?: boolean;
  [key: string]: unknown;
}

export interface PrintAgent {
  /** The agent's base URL, such as "https://127.0.0.1:9110". */
  readonly url: string;
  readonly version: string;
  readonly platform: string;
  print(printer: Printer, bytes: Uint8Array | ArrayBuffer | ArrayBufferView, options?: PrintOptions): Promise<PrintResult>;
  printTest(printer: Printer, options?: TestPrintOptions): Promise<PrintResult>;
  /** The names of the printers installed in the system (for { type: "usb" }). */
  printers(options?: CallOptions): Promise<string[]>;
  status(printer: Printer, options?: CallOptions): Promise<PrinterStatus>;
  /** Kept and recent jobs, newest first. NOT_SUPPORTED from an agent without /jobs. */
  jobs(options?: CallOptions): Promise<Job[]>;
  /** One job, or null when the agent does not know it. */
  job(id: string, options?: CallOptions): Promise<Job | null>;
  /** Drops a kept job; INVALID_REQUEST (agentCode "job_not_queued" or "job_not_found") when it is not queued. */
  cancel(id: string, options?: CallOptions): Promise<Job>;
}

export class PrintAgentError extends Error {
  readonly code: ErrorCode;
  /** The agent's base URL. */
  readonly url?: string;
  /** The agent's setup page, where a device learns to trust the agent. */
  readonly setupUrl?: string;
  /** The browser permission involved: "loopback-network" or "local-network". */
  readonly permission?: string;
  /** HTTP status of the agent's answer, when there was one. */
  readonly status?: number;
  /** The agent's own message, when there was one. */
  readonly agentMessage?: string;
  /** The agent's code of the fault ("printer_refused", ...) when it answered; null from an agent too old to send one. */
  readonly agentCode?: AgentErrorCode | null;
  /** The job's id, when the agent made one (a print that failed at the printer). */
  readonly jobId?: string | null;
  /** The key the request was sent with: send the job again with it and it prints at most once. */
  readonly idempotencyKey?: string;
}
export class AgentNotRunningError extends PrintAgentError {
  readonly code: 'AGENT_NOT_RUNNING';
}
export class PermissionNeededError extends PrintAgentError {
  readonly code: 'PERMISSION_NEEDED';
}
export class PermissionDeniedError extends PrintAgentError {
  readonly code: 'PERMISSION_DENIED';
}
export class CertificateNotTrustedError extends PrintAgentError {
  readonly code: 'CERTIFICATE_NOT_TRUSTED';
}
export class OriginNotAllowedError extends PrintAgentError {
  readonly code: 'ORIGIN_NOT_ALLOWED';
}
export class AgentBusyError extends PrintAgentError {
  readonly code: 'AGENT_BUSY';
}
export class PrinterError extends PrintAgentError {
  readonly code: 'PRINTER_ERROR';
}
export class PrinterBusyError extends PrintAgentError {
  readonly code: 'PRINTER_BUSY';
}
export class InvalidRequestError extends PrintAgentError {
  readonly code: 'INVALID_REQUEST';
}
export class NotSupportedError extends PrintAgentError {
  readonly code: 'NOT_SUPPORTED';
}
export class ConnectionLostError extends PrintAgentError {
  readonly code: 'CONNECTION_LOST';
}

export function connect(options?: ConnectOptions): Promise<PrintAgent>;

/** Whether the page may reach host (default "127.0.0.1") without the browser asking; "granted" where no permission is needed. */
export function permissionState(host?: string): Promise<PermissionStateValue>;
