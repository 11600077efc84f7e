import { afterEach, describe, expect, it, vi } from "vitest";
import { act, screen } from "@testing-library/react";
import { installFakeShell } from "../test/fake-shell";

// Runs the real start-up script against a fresh document for each case.
async function startPage() {
  document.body.innerHTML = '<div id="root" style="height: 100%"></div>';
  vi.resetModules();
  await act(async () => {
    await import("./main");
  });
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("page start-up", () => {
  it("asks for the language first, then subscribes, scans and asks the version, in that order", async () => {
    const shell = installFakeShell();
    shell.answer("app_language", "en");
    shell.answer("app:version", "1.2.0");
    await startPage();
    // Development-mode strict effects run the mount twice; the built page's
    // exact calls are checked in Chromium.
    expect(shell.calls.slice(0, 4).map((call) => call.cmd)).toEqual([
      "app_language",
      "event:listen",
      "scan_mt5_paths",
      "app:version",
    ]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Looking for MetaTrader 5");
    const mark = screen.getByRole("img", { name: "Tavrin" });
    expect(mark.getAttribute("src")).toMatch(/^data:image\/svg\+xml/);
    expect(mark.className).toBe("h-5");
    expect(document.querySelector("#root > div")!.className).toBe("flex h-full flex-col gap-4 p-5 select-none");
  });

  it.each([
    [{ answer: "ja" }, "ja-JP", "MT5 を探しています"],
    [{ refuse: "Command app_language not allowed by ACL" }, "ja-JP", "MT5 を探しています"],
    [{ refuse: "refused" }, "fr-FR", "Looking for MetaTrader 5"],
  ])("language from %j with browser %s", async (language, browser, title) => {
    vi.stubGlobal("navigator", { ...navigator, language: browser });
    const shell = installFakeShell();
    if ("answer" in language) shell.answer("app_language", language.answer);
    else shell.refuse("app_language", language.refuse);
    await startPage();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(title);
  });
});
