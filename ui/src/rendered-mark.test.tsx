import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import { InstallerView } from "./installer";
import { installFakeShell, type FakeShell } from "../test/fake-shell";
import { renderIn } from "../test/render";

const terminal = "C:\\Users\\me\\AppData\\Roaming\\MetaQuotes\\Terminal\\D0E8209F77C8CF37AD8BF550E51FF075";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  delete document.documentElement.dataset.rendered;
});

afterEach(() => {
  // Even when a case fails before it takes its stand-in away again.
  delete (document as { fonts?: unknown }).fonts;
});

const mark = () => document.documentElement.dataset.rendered;
// Waits for the frame after the one the page may have asked for: the mark is
// set in an animation frame asked for once the fonts are ready, and frames run
// their callbacks in the order they were asked for. A loaded machine only
// makes the wait longer, never too short.
const frames = () =>
  act(async () => {
    await Promise.resolve();  // the fonts' answer reaches the page first
    await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  });

describe("rendered mark", () => {
  it.each([
    ["found", (s: FakeShell) => s.next("scan_mt5_paths").resolve({ count: 1, paths: [terminal] }), "1"],
    ["empty", (s: FakeShell) => s.next("scan_mt5_paths").resolve({ count: 0, paths: [] }), "1"],
    ["failed", (s: FakeShell) => s.next("scan_mt5_paths").reject("Failed to read the folder"), undefined],
    ["still scanning", () => {}, undefined],
  ])("after a scan that ends %s", async (_, answer, expected) => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    await renderIn("en", <InstallerView />);
    await frames();
    expect(mark()).toBeUndefined();
    await act(async () => answer(shell));
    await frames();
    expect(mark()).toBe(expected);
    expect(info.mock.calls).toEqual(expected ? [["rendered"]] : []);
  });

  it("waits for the page's fonts", async () => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    let fontsLoaded: () => void = () => {};
    const ready = new Promise<void>((resolve) => (fontsLoaded = resolve));
    Object.defineProperty(document, "fonts", { value: { ready }, configurable: true });
    await renderIn("en", <InstallerView />);
    await act(async () => shell.next("scan_mt5_paths").resolve({ count: 0, paths: [] }));
    await frames();
    expect(mark()).toBeUndefined();
    fontsLoaded();
    await frames();
    expect(mark()).toBe("1");
  });

  it("is set once: a later scan leaves it and logs nothing more", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    await renderIn("en", <InstallerView />);
    await act(async () => shell.next("scan_mt5_paths").resolve({ count: 1, paths: [terminal] }));
    await frames();
    await act(async () => document.querySelectorAll("button")[1].click());
    await act(async () => shell.next("scan_mt5_paths").resolve({ count: 0, paths: [] }));
    await frames();
    expect(mark()).toBe("1");
    expect(info).toHaveBeenCalledTimes(1);
  });
});
