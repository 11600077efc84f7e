// The built page in Debian's Chromium, with a stand-in for the shell's
// injected script. Screenshots go to $TAVRIN_PAGE_SCREENSHOTS when it is set.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createServer, type Server } from "node:http";
import { mkdir, mkdtemp, readdir, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";

const dist = path.resolve(process.env.TAVRIN_PAGE_DIST ?? path.join(path.dirname(fileURLToPath(import.meta.url)), "../../dist"));
const screenshots = process.env.TAVRIN_PAGE_SCREENSHOTS;

const contentTypes: Record<string, string> = {
  ".html": "text/html",
  ".svg": "image/svg+xml",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "application/font-woff",
};

let server: Server;
let origin: string;
let userDataDir: string;
let context: BrowserContext;
const requested: string[] = [];

// Serves the build the way the shell serves the page-file table.
async function answer(url: string): Promise<{ body: Buffer; type: string }> {
  const pathname = new URL(url, "http://x").pathname;
  const file = path.join(dist, pathname);
  if (pathname !== "/" && file.startsWith(dist + path.sep)) {
    try {
      return { body: await readFile(file), type: contentTypes[path.extname(file)] ?? "application/octet-stream" };
    } catch {
      // outside the table: the entry document
    }
  }
  return { body: await readFile(path.join(dist, "index.html")), type: "text/html" };
}

beforeAll(async () => {
  server = createServer((request, response) => {
    requested.push(request.url ?? "");
    answer(request.url ?? "/").then(({ body, type }) => {
      response.writeHead(200, { "content-type": type });
      response.end(body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no server address");
  origin = `http://127.0.0.1:${address.port}`;

  userDataDir = await mkdtemp(path.join(tmpdir(), "tavrin-page-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 560, height: 620 },
    locale: "en-US",
  });
  if (screenshots) await mkdir(screenshots, { recursive: true });
});

afterAll(async () => {
  await context?.close();
  await new Promise((resolve) => server?.close(resolve));
  if (userDataDir) await rm(userDataDir, { recursive: true, force: true });
});

interface BackEnd {
  language: string;
  paths: string[];
  install: { success: number; fail: number };
}

// The shell's script, as the contract in src/bridge.ts describes it; the back
// end answers on a later task, as evaluate_javascript would.
function fakeShell(backEnd: BackEnd) {
  const promises = new Map<number, { resolve(v: unknown): void; reject(v: unknown): void }>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let lastId = 0;
  const shell = {
    handlers: new Map<string, Map<number, (event: { event: string; payload: unknown }) => void>>(),
    invoke(cmd: string, args: Record<string, unknown>) {
      const id = ++lastId;
      calls.push({ cmd, args });
      const promise = new Promise((resolve, reject) => promises.set(id, { resolve, reject }));
      const answers: Record<string, unknown> = {
        app_language: backEnd.language,
        "app:version": "1.2.0",
        "event:listen": null,
        "event:unlisten": null,
        scan_mt5_paths: { count: backEnd.paths.length, paths: backEnd.paths },
        install_ex5: backEnd.install,
        force_check_update: null,
        install_app_update: false,
      };
      setTimeout(() =>
        cmd in answers ? shell.settle(id, true, answers[cmd]) : shell.settle(id, false, `Command ${cmd} not found`),
      );
      return promise;
    },
    settle(id: number, ok: boolean, value: unknown) {
      const call = promises.get(id)!;
      promises.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    dispatch(event: string, payload: unknown) {
      for (const handler of [...(shell.handlers.get(event)?.values() ?? [])]) {
        try {
          handler({ event, payload });
        } catch {
          // one failing handler must not stop the others
        }
      }
    },
  };
  Object.assign(window, { __shell: shell, __calls: calls });
}

const terminals = [
  "C:\\Users\\trader\\AppData\\Roaming\\MetaQuotes\\Terminal\\D0E8209F77C8CF37AD8BF550E51FF075",
  "C:\\Users\\trader\\AppData\\Roaming\\MetaQuotes\\Terminal\\2E1F9C0A4B7D3E5F6A8B9C0D1E2F3A4B",
];

async function openPage(backEnd: Partial<BackEnd> = {}): Promise<Page> {
  const page = await context.newPage();
  await page.addInitScript(fakeShell, {
    language: "en",
    paths: terminals,
    install: { success: 2, fail: 0 },
    ...backEnd,
  });
  await page.goto(`${origin}/`);
  return page;
}

async function snap(page: Page, name: string) {
  if (!screenshots) return;
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(screenshots, `${name}.png`) });
}

describe("the built page", () => {
  // The exact font releases the page is made with; another release of a
  // fontsource package changes these files.
  it.each([
    ["geist-latin-wght-normal", 29_400],
    ["geist-latin-ext-wght-normal", 16_512],
    ["geist-cyrillic-wght-normal", 15_084],
    ["geist-cyrillic-ext-wght-normal", 7_420],
    ["geist-vietnamese-wght-normal", 8_004],
    ["geist-mono-latin-wght-normal", 29_896],
    ["geist-mono-latin-ext-wght-normal", 14_784],
    ["geist-mono-cyrillic-wght-normal", 12_876],
    ["geist-mono-cyrillic-ext-wght-normal", 6_180],
    ["geist-mono-vietnamese-wght-normal", 7_716],
    ["geist-mono-symbols2-wght-normal", 5_804],
  ])("ships %s at %i bytes", async (stem, size) => {
    const files = (await readdir(path.join(dist, "assets"))).filter((name) =>
      new RegExp(`^${stem}-[\\w-]{8}\\.woff2$`).test(name),
    );
    expect(files).toHaveLength(1);
    expect((await stat(path.join(dist, "assets", files[0]))).size).toBe(size);
  });

  it("runs the main road with its fonts from /assets/", async () => {
    requested.length = 0;
    const page = await openPage();
    await page.getByRole("heading", { name: "Found 2 terminals" }).waitFor();
    expect(await page.evaluate(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.map((c) => c.cmd))).toEqual([
      "app_language",
      "event:listen",
      "scan_mt5_paths",
      "app:version",
    ]);
    expect(await page.title()).toBe("Tavrin");
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en");

    await page.getByRole("button", { name: "Install" }).click();
    await page.getByRole("heading", { name: "Installed into 2 terminals" }).waitFor();
    await page.getByText("https://api.tavrin.app").waitFor();
    await page.evaluate(() => document.fonts.ready);

    const loaded = await page.evaluate(() =>
      [...document.fonts].filter((face) => face.status === "loaded").map((face) => face.family),
    );
    expect(loaded).toEqual(expect.arrayContaining(["Geist Variable", "Geist Mono Variable"]));
    const fonts = requested.filter((url) => url.endsWith(".woff2"));
    expect(fonts.length).toBeGreaterThan(0);
    for (const url of fonts) expect(url).toMatch(/^\/assets\/geist-(mono-)?latin-wght-normal-[\w-]+\.woff2$/);
    expect(requested.every((url) => url === "/" || url.startsWith("/assets/") || url === "/icon-black.svg")).toBe(true);
    await page.close();
  });

  it("draws square corners, the stated button sizes and stays light under a dark scheme", async () => {
    const page = await openPage();
    await page.emulateMedia({ colorScheme: "dark" });
    await page.getByRole("heading", { name: "Found 2 terminals" }).waitFor();
    const look = await page.evaluate(() => {
      const box = (name: string) => {
        const button = [...document.querySelectorAll("button")].find((b) => b.textContent === name)!;
        const style = getComputedStyle(button);
        return [button.getBoundingClientRect().height, style.fontSize];
      };
      return {
        rounded: [...document.querySelectorAll("*")].filter((e) => getComputedStyle(e).borderTopLeftRadius !== "0px")
          .length,
        background: getComputedStyle(document.body).backgroundColor,
        install: box("Install"),
        rescan: box("Search again"),
        check: box("Check for EA updates"),
        pathFont: getComputedStyle(document.querySelector("li span")!).fontFamily,
        // Any class, used now or later, must keep corners square too.
        roundingRules: (function rules(list: CSSRuleList): string[] {
          return [...list].flatMap((rule) => {
            const nested = "cssRules" in rule ? rules((rule as CSSGroupingRule).cssRules) : [];
            if (!(rule instanceof CSSStyleRule)) return nested;
            const corners = ["top-left", "top-right", "bottom-right", "bottom-left"].map((corner) =>
              rule.style.getPropertyValue(`border-${corner}-radius`),
            );
            const rounding = corners.some((value) => !["", "0", "0px", "var(--radius)"].includes(value));
            return rounding ? [rule.selectorText, ...nested] : nested;
          });
        })(document.styleSheets[0].cssRules),
        radius: getComputedStyle(document.documentElement).getPropertyValue("--radius").trim(),
      };
    });
    expect(look).toEqual({
      rounded: 0,
      background: "rgb(255, 255, 255)",
      install: [36, "14px"],
      rescan: [32, "14px"],
      check: [28, "12px"],
      pathFont: '"Geist Mono Variable", "Geist Mono", ui-monospace, monospace',
      roundingRules: [],
      radius: "0px",
    });
    await page.close();
  });
});

describe.runIf(screenshots)("screenshots", () => {
  for (const language of ["en", "ja"]) {
    it(`found, banner and done in ${language}`, async () => {
      const page = await openPage({ language, install: { success: 2, fail: 0 } });
      await page.locator("h1").filter({ hasText: /2/ }).waitFor();
      await snap(page, `found-${language}`);

      await page.evaluate(() => window.__shell!.dispatch("app-update-available", "1.3.0"));
      await page.getByText("1.3.0").waitFor();
      await snap(page, `banner-${language}`);

      await page.locator("main button").first().click();
      await page.locator("ol").waitFor();
      await snap(page, `done-${language}`);
      await page.close();
    });

    it(`empty view and a write failure in ${language}`, async () => {
      const empty = await openPage({ language, paths: [] });
      await empty.locator("main button").waitFor();
      await snap(empty, `empty-${language}`);
      await empty.close();

      const failed = await openPage({ language, install: { success: 1, fail: 1 } });
      await failed.locator("main button").first().click();
      await failed.locator(".text-destructive").waitFor();
      await snap(failed, `write-failed-${language}`);
      await failed.close();
    });
  }
});
