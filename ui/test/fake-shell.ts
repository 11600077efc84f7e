// A stand-in for the shell's injected script and the back end behind it,
// keeping to the contract written at the top of src/bridge.ts.
import type { EventHandler } from "../src/bridge";

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(value: unknown): void;
}

export interface FakeShell {
  /** Every call in the order the page made it. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Answer every later call of `cmd` at once. */
  answer(cmd: string, value: unknown): void;
  /** Reject every later call of `cmd` at once. */
  refuse(cmd: string, value: unknown): void;
  /** Take the oldest unanswered call of `cmd`, for the test to settle. */
  next(cmd: string): PendingCall;
  /** Emit as the back end does: only to events that have a subscription. */
  emit(event: string, payload: unknown): void;
  subscriptions: Map<string, Set<number>>;
}

export function installFakeShell(): FakeShell {
  let lastId = 0;
  const promises = new Map<number, { resolve(value: unknown): void; reject(value: unknown): void }>();
  const automatic = new Map<string, { ok: boolean; value: unknown }>();
  const pending: PendingCall[] = [];
  const calls: FakeShell["calls"] = [];
  const subscriptions = new Map<string, Set<number>>();

  const shell = {
    handlers: new Map<string, Map<number, EventHandler<never>>>(),
    invoke(cmd: string, args: Record<string, unknown>) {
      const id = ++lastId;
      const promise = new Promise((resolve, reject) => promises.set(id, { resolve, reject }));
      backEnd(id, cmd, args);
      return promise;
    },
    settle(id: number, ok: boolean, value: unknown) {
      const call = promises.get(id);
      if (!call) throw new Error(`settled twice or unknown call ${id}`);
      promises.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    dispatch(event: string, payload: unknown) {
      for (const handler of [...(shell.handlers.get(event)?.values() ?? [])]) {
        try {
          (handler as EventHandler)({ event, payload });
        } catch {
          // one failing handler must not stop the others
        }
      }
    },
  };

  function backEnd(id: number, cmd: string, args: Record<string, unknown>) {
    calls.push({ cmd, args });
    const auto = automatic.get(cmd);
    if (auto) {
      shell.settle(id, auto.ok, auto.value);
      return;
    }
    if (cmd === "event:listen" || cmd === "event:unlisten") {
      const event = args.event as string;
      const ids = subscriptions.get(event) ?? new Set<number>();
      if (cmd === "event:listen") ids.add(args.handler as number);
      else ids.delete(args.handler as number);
      subscriptions.set(event, ids);
      shell.settle(id, true, null);
      return;
    }
    pending.push({
      cmd,
      args,
      resolve: (value) => shell.settle(id, true, value),
      reject: (value) => shell.settle(id, false, value),
    });
  }

  window.__shell = shell;
  return {
    calls,
    subscriptions,
    answer: (cmd, value) => automatic.set(cmd, { ok: true, value }),
    refuse: (cmd, value) => automatic.set(cmd, { ok: false, value }),
    next(cmd) {
      const index = pending.findIndex((call) => call.cmd === cmd);
      if (index < 0) throw new Error(`no unanswered call of ${cmd}; calls: ${calls.map((c) => c.cmd).join(", ")}`);
      return pending.splice(index, 1)[0];
    },
    emit(event, payload) {
      if ((subscriptions.get(event)?.size ?? 0) > 0) shell.dispatch(event, payload);
    },
  };
}
