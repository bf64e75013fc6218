// A point-of-sale page's use of the library, checked by `tsc --noEmit`
// against marvek-print.d.ts. Not shipped.
import {
  connect,
  permissionState,
  PrintAgentError,
  PermissionNeededError,
  type PrintAgent,
  type PrintResult,
  type Printer,
  type ErrorCode,
} from './marvek-print.js';

const kitchen: Printer = { type: 'lan', address: '192.168.1.50', port: 9100 };
const counter: Printer = { type: 'usb', name: 'EPSON TM-T20III' };

// What the cashier sees for each failure.
function explain(err: unknown): string {
  if (!(err instanceof PrintAgentError)) return String(err);
  const code: ErrorCode = err.code;
  switch (code) {
    case 'PERMISSION_NEEDED':
      return `Press "Connect printer" and allow access (${err.permission ?? ''}).`;
    case 'PERMISSION_DENIED':
    case 'CERTIFICATE_NOT_TRUSTED':
      return `${err.message} Help: ${err.setupUrl ?? ''}`;
    case 'PRINTER_ERROR':
      return `Printer problem on job ${err.jobId ?? '?'}: ${err.agentMessage ?? err.message}`;
    case 'AGENT_NOT_RUNNING':
    case 'ORIGIN_NOT_ALLOWED':
    case 'AGENT_BUSY':
    case 'PRINTER_BUSY':
    case 'INVALID_REQUEST':
    case 'NOT_SUPPORTED':
      return err.message;
    case 'CONNECTION_LOST':
      return `Connection lost; send again with key ${err.idempotencyKey ?? ''}.`;
  }
}

async function connectFromButton(button: HTMLButtonElement): Promise<PrintAgent | null> {
  const state = await permissionState('127.0.0.1');
  button.hidden = state !== 'prompt';
  try {
    return await connect({ hosts: ['127.0.0.1', 'localhost'], port: 9110, timeoutMs: 2000 });
  } catch (err) {
    if (err instanceof PermissionNeededError) button.hidden = false;
    button.title = explain(err);
    return null;
  }
}

async function printOrder(agent: PrintAgent, orderId: string, ticket: Uint8Array): Promise<PrintResult> {
  const controller = new AbortController();
  const result = await agent.print(kitchen, ticket, {
    idempotencyKey: `order-${orderId}`,
    queueSeconds: 600,
    signal: controller.signal,
  });
  if (result.queued) console.log(`kitchen printer away; job ${result.jobId ?? ''} kept`);
  if (result.duplicate) console.log('already printed');
  if (!result.confirmed) console.log('sent, not confirmed by the printer');
  return result;
}

async function backOffice(agent: PrintAgent): Promise<void> {
  const names: string[] = await agent.printers();
  console.log(agent.url, agent.version, agent.platform, names.join(', '));
  const status = await agent.status(counter);
  if (status.answered && status.paper === 'near_end') console.log('paper low');
  await agent.printTest(kitchen, { paperWidth: 58, shopName: 'Noodle Bar' });
  await agent.print(counter, new ArrayBuffer(8));
  for (const job of await agent.jobs()) {
    if (job.state === 'queued') await agent.cancel(job.job_id);
  }
  const one = await agent.job('abc');
  console.log(one?.state ?? 'unknown job');
}

async function misuse(agent: PrintAgent): Promise<void> {
  // @ts-expect-error a "usb" printer needs its name
  await agent.print({ type: 'usb' }, new Uint8Array(1));
  // @ts-expect-error the job is bytes, not text
  await agent.print(kitchen, 'hello');
  // @ts-expect-error not a connection type
  await agent.status({ type: 'bluetooth', address: 'x' });
  // @ts-expect-error codes are a closed set
  const code: ErrorCode = 'TIMEOUT';
  console.log(code);
}

export { connectFromButton, printOrder, backOffice, misuse };
