import { describe, expect, it, vi } from "vitest";
import { createTexts, normalizeLanguage, resolveLanguage } from "./i18n";
import { en, ja } from "./texts";
import { installFakeShell } from "../test/fake-shell";

describe("normalizeLanguage", () => {
  it.each([
    ["ja", "ja"],
    ["ja-JP", "ja"],
    ["ja_JP", "ja"],
    ["JA-jp", "ja"],
    ["Ja_jp", "ja"],
    ["ja-Jpan-JP", "ja"],
    ["en", "en"],
    ["en-US", "en"],
    ["EN_gb", "en"],
    ["fr-FR", "en"],
    ["jpn", "en"],
    ["j", "en"],
    ["-ja", "en"],
    ["", "en"],
    [null, "en"],
    [undefined, "en"],
  ])("%j gives %s", (tag, expected) => {
    expect(normalizeLanguage(tag)).toBe(expected);
  });
});

describe("resolveLanguage", () => {
  function browserLanguage(language: string) {
    vi.stubGlobal("navigator", { ...navigator, language });
  }

  it.each([
    ["ja", "fr-FR", "ja"],
    ["ja-JP", "en-US", "ja"],
    ["en", "ja-JP", "en"],
    [null, "ja-JP", "en"],
    [42, "ja-JP", "ja"],
    [{ language: "ja" }, "fr", "en"],
  ])("answer %j with browser %s gives %s", async (answer, browser, expected) => {
    browserLanguage(browser);
    const shell = installFakeShell();
    shell.answer("app_language", answer);
    await expect(resolveLanguage()).resolves.toBe(expected);
    expect(shell.calls).toEqual([{ cmd: "app_language", args: {} }]);
  });

  it.each([
    ["ja-JP", "ja"],
    ["fr", "en"],
  ])("a refused call falls back to the browser's %s", async (browser, expected) => {
    browserLanguage(browser);
    installFakeShell().refuse("app_language", "Command app_language not allowed by ACL");
    await expect(resolveLanguage()).resolves.toBe(expected);
  });

  it("without a shell at all it still settles", async () => {
    browserLanguage("ja");
    await expect(resolveLanguage()).resolves.toBe("ja");
  });
});

function leafKeys(table: object, prefix = ""): string[] {
  return Object.entries(table).flatMap(([key, value]) =>
    typeof value === "string" ? [prefix + key] : leafKeys(value, `${prefix}${key}.`),
  );
}

describe("text tables", () => {
  it("cover the same keys in both languages, plural forms aside", () => {
    const bare = (keys: string[]) => [...new Set(keys.map((key) => key.replace(/_(one|other)$/, "")))].sort();
    expect(leafKeys(en)).toHaveLength(37);
    expect(leafKeys(ja)).toHaveLength(33);
    expect(bare(leafKeys(en))).toEqual(bare(leafKeys(ja)));
  });

  it.each([
    ["en", "installer.found.title", 1, "Found 1 terminal"],
    ["en", "installer.found.title", 0, "Found 0 terminals"],
    ["en", "installer.found.title", 2, "Found 2 terminals"],
    ["en", "installer.done.title", 1, "Installed into 1 terminal"],
    ["en", "installer.done.description", 5, "5 more steps and your trades will be recorded automatically."],
    ["en", "installer.done.description", 1, "1 more step and your trades will be recorded automatically."],
    ["en", "installer.error.writeFailed", 1, "Could not write to 1 folder. Quit MetaTrader 5, then try again."],
    ["en", "installer.error.writeFailed", 2, "Could not write to 2 folders. Quit MetaTrader 5, then try again."],
    ["ja", "installer.found.title", 1, "1 件のターミナルが見つかりました"],
    ["ja", "installer.found.title", 0, "0 件のターミナルが見つかりました"],
    ["ja", "installer.done.title", 3, "3 件のターミナルに入りました"],
    ["ja", "installer.done.description", 5, "あと 5 手順で、取引が自動で記録されるようになります。"],
    ["ja", "installer.error.writeFailed", 2, "2 件のフォルダに書き込めませんでした。MT5 を終了してからやり直してください。"],
  ] as const)("%s %s with count %i", async (language, key, count, expected) => {
    const texts = await createTexts(language);
    expect(texts.t(key, { count })).toBe(expected);
  });

  it("inserts values unescaped and keeps the arrows and quotes", async () => {
    const texts = await createTexts("en");
    expect(texts.t("nextSteps.webRequest", { url: "https://a.example/?x=<1>&y" })).toBe(
      'Open Tools → Options → Expert Advisors, tick "Allow WebRequest for listed URL", and add https://a.example/?x=<1>&y',
    );
    expect(texts.t("appUpdate.title", { version: "1.3.0-beta+<b>" })).toBe("Version 1.3.0-beta+<b> is available");
  });

  it("shows a key that no table has as the key itself", async () => {
    const texts = await createTexts("ja");
    expect(texts.t("installer.nothing")).toBe("installer.nothing");
  });

  it("gives each page load its own instance", async () => {
    const first = await createTexts("ja");
    const second = await createTexts("en");
    expect(first.t("installer.install")).toBe("インストールする");
    expect(second.t("installer.install")).toBe("Install");
  });
});
