import { beforeEach, describe, expect, it, vi } from "vitest";
import { app_version, invoke, listen } from "./bridge";
import { installFakeShell, type FakeShell } from "../test/fake-shell";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
});

describe("invoke", () => {
  it("passes the name and arguments and settles with the back end's value", async () => {
    const answer = invoke("install_ex5", { targetPaths: ["a"] });
    expect(shell.calls).toEqual([{ cmd: "install_ex5", args: { targetPaths: ["a"] } }]);
    shell.next("install_ex5").resolve({ success: 1, fail: 0 });
    await expect(answer).resolves.toEqual({ success: 1, fail: 0 });
  });

  it("sends an empty object when there are no arguments, and rejects with the error value", async () => {
    const answer = invoke("scan_mt5_paths");
    expect(shell.calls[0].args).toEqual({});
    shell.next("scan_mt5_paths").reject("Command scan_mt5_paths not found");
    await expect(answer).rejects.toBe("Command scan_mt5_paths not found");
  });

  it("asks the shell core for the version", async () => {
    shell.answer("app:version", "1.2.0");
    await expect(app_version()).resolves.toBe("1.2.0");
    expect(shell.calls).toEqual([{ cmd: "app:version", args: {} }]);
  });
});

describe("listen", () => {
  it("registers a handler id, hears only its event, and stops after unlisten", async () => {
    const heard = vi.fn();
    const other = vi.fn();
    const end = await listen("app-update-available", heard);
    await listen("something-else", other);

    const [subscribe] = shell.calls;
    expect(subscribe.cmd).toBe("event:listen");
    expect(subscribe.args.event).toBe("app-update-available");
    expect(Number.isInteger(subscribe.args.handler)).toBe(true);
    expect(window.__shell!.handlers.get("app-update-available")!.has(subscribe.args.handler as number)).toBe(true);

    shell.emit("app-update-available", "1.3.0");
    expect(heard).toHaveBeenCalledWith({ event: "app-update-available", payload: "1.3.0" });
    expect(other).not.toHaveBeenCalled();

    await end();
    expect(shell.calls.at(-1)).toEqual({ cmd: "event:unlisten", args: subscribe.args });
    window.__shell!.dispatch("app-update-available", "1.4.0");
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it("gives every subscription its own id", async () => {
    const first = vi.fn();
    const second = vi.fn();
    await listen("e", first);
    const end = await listen("e", second);
    const ids = shell.calls.map((call) => call.args.handler);
    expect(new Set(ids).size).toBe(2);

    shell.emit("e", 1);
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([1, 1]);
    await end();
    shell.emit("e", 2);
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([2, 1]);
  });

  it("hears an event that arrives before the subscription call is answered", async () => {
    const heard = vi.fn();
    let answer!: (value: unknown) => void;
    const invoke = window.__shell!.invoke;
    window.__shell!.invoke = (cmd, args) =>
      cmd === "event:listen" ? new Promise((resolve) => (answer = resolve)) : invoke(cmd, args);
    const subscription = listen("e", heard);
    window.__shell!.dispatch("e", "early");
    answer(null);
    await subscription;
    expect(heard).toHaveBeenCalledWith({ event: "e", payload: "early" });
  });

  it("forgets the handler when the subscription is refused", async () => {
    shell.refuse("event:listen", "Command event:listen not allowed by ACL");
    await expect(listen("e", () => {})).rejects.toBe("Command event:listen not allowed by ACL");
    expect(window.__shell!.handlers.size).toBe(0);
  });

  it("fails without the shell's script", async () => {
    delete window.__shell;
    await expect(invoke("app_language")).rejects.toThrow();
    await expect(listen("e", () => {})).rejects.toThrow();
  });
});
