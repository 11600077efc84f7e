import { afterEach, describe, expect, it, vi } from "vitest";
import { act, screen } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { installFakeShell } from "../test/fake-shell";

// The roots the start-up script makes, so that each case can end its page:
// testing-library's cleanup knows only the roots of its own render.
const page = vi.hoisted(() => ({ roots: [] as Root[], starting: Promise.resolve() }));
vi.mock("react-dom/client", async (importOriginal) => {
  const client = await importOriginal<typeof import("react-dom/client")>();
  const createRoot: typeof client.createRoot = (container, options) => {
    const root = client.createRoot(container, options);
    page.roots.push(root);
    return root;
  };
  return { ...client, createRoot };
});

// Runs the real start-up script against a fresh document for each case, and
// returns once the script has drawn: it settles the language before it makes
// its root.
function startPage() {
  const drawn = page.roots.length + 1;
  const run = (async () => {
    document.body.innerHTML = '<div id="root" style="height: 100%"></div>';
    vi.resetModules();
    await act(async () => {
      await import("./main");
      await vi.waitFor(
        () => {
          if (page.roots.length < drawn) throw new Error("the start-up script has not drawn the page");
        },
        { timeout: 30_000, interval: 5 },
      );
    });
  })();
  page.starting = run.catch(() => {});
  return run;
}

afterEach(async () => {
  // A case that failed or ran out of time may still be starting: let it end,
  // then end every page drawn, so none of them calls into the next case's
  // shell or draws into its document.
  await page.starting;
  await act(async () => {
    for (const root of page.roots.splice(0)) root.unmount();
  });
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
