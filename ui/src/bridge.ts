// The page's side of the command bridge.
//
// The shell injects, at document start, a script that defines `window.__shell`
// with exactly these members; the page never replaces or extends them:
//
//   __shell.invoke(cmd, args) -> Promise
//       Posts the text of {"id": <integer>, "cmd": cmd, "args": args} to the
//       WebKit message handler "shell" and keeps the promise under `id`.
//   __shell.settle(id, ok, value)
//       Called by the back end once per call: resolves (ok true) or rejects
//       (ok false) the promise kept under `id` with `value`.
//   __shell.handlers
//       A Map from event name to a Map from handler id (integer) to function.
//       Created empty by the shell; the page alone adds and removes entries.
//   __shell.dispatch(event, payload)
//       Called by the back end for an emitted event: calls every function of
//       `__shell.handlers.get(event)` (none when the event has no entry), in
//       insertion order, each with the one object {event, payload}. A handler
//       that throws does not stop the others.
//
// Subscribing (`listen`): the page picks a new handler id (an integer counter
// of the page, never reused during a page load), stores the function under
// handlers[event][id] first, and then calls
//   __shell.invoke("event:listen", {event, handler: id}).
// When that call is rejected the page removes the function again.
// Unsubscribing (`unlisten`): the page removes handlers[event][id] (and the
// event's map once it is empty), then calls
//   __shell.invoke("event:unlisten", {event, handler: id}).
// The back end emits only events that hold at least one subscription; an event
// emitted before the subscription is in place is not delivered.

export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => Promise<void>;

interface ShellEntryPoints {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  settle(id: number, ok: boolean, value: unknown): void;
  dispatch(event: string, payload: unknown): void;
  handlers: Map<string, Map<number, EventHandler<never>>>;
}

declare global {
  interface Window {
    __shell?: ShellEntryPoints;
  }
}

function shell(): ShellEntryPoints {
  const entry = window.__shell;
  if (!entry) throw new Error("The shell's bridge is not available");
  return entry;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await shell().invoke(cmd, args)) as T;
}

let lastHandlerId = 0;

export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const bridge = shell();
  const id = ++lastHandlerId;
  let handlers = bridge.handlers.get(event);
  if (!handlers) {
    handlers = new Map();
    bridge.handlers.set(event, handlers);
  }
  handlers.set(id, handler as EventHandler<never>);
  try {
    await bridge.invoke("event:listen", { event, handler: id });
  } catch (error) {
    forget(bridge, event, id);
    throw error;
  }
  return () => unlisten(event, id);
}

function forget(bridge: ShellEntryPoints, event: string, id: number): void {
  const handlers = bridge.handlers.get(event);
  if (!handlers) return;
  handlers.delete(id);
  if (handlers.size === 0) bridge.handlers.delete(event);
}

export async function unlisten(event: string, id: number): Promise<void> {
  const bridge = shell();
  forget(bridge, event, id);
  await bridge.invoke("event:unlisten", { event, handler: id });
}

export function app_version(): Promise<string> {
  return invoke<string>("app:version");
}

export const CommandBridge = { invoke, listen, unlisten, app_version };
