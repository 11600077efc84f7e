import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import { InstallerView } from "./installer";
import { installFakeShell, type FakeShell } from "../test/fake-shell";
import { renderIn } from "../test/render";

const terminalA = "C:\\Users\\me\\AppData\\Roaming\\MetaQuotes\\Terminal\\D0E8209F77C8CF37AD8BF550E51FF075";
const terminalB = "C:\\Users\\me\\AppData\\Roaming\\MetaQuotes\\Terminal\\2E1F9C0A4B7D3E5F6A8B9C0D1E2F3A4B";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
});

async function settle(action: () => void) {
  await act(async () => action());
}

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const buttons = () => screen.queryAllByRole("button").map((b) => ({ label: b.textContent, disabled: b.hasAttribute("disabled") }));

async function showFound(paths: string[], language: "en" | "ja" = "en") {
  await renderIn(language, <InstallerView />);
  await settle(() => shell.next("scan_mt5_paths").resolve({ count: paths.length, paths }));
}

describe("scan", () => {
  it("draws the scanning view first and scans once with no arguments", async () => {
    await renderIn("en", <InstallerView />);
    expect(heading()).toBe("Looking for MetaTrader 5");
    expect(screen.getByText("Checking which terminals are installed on this PC.")).toBeTruthy();
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    expect(buttons()).toEqual([]);
    expect(shell.calls).toEqual([{ cmd: "scan_mt5_paths", args: {} }]);
  });

  it.each([
    [
      [terminalA],
      "Found 1 terminal",
      "Tavrin.ex5 will be copied into its MQL5/Experts folder.",
    ],
    [
      [terminalA, terminalB],
      "Found 2 terminals",
      "Tavrin.ex5 will be copied into every MQL5/Experts folder.",
    ],
  ])("lists %j", async (paths, title, description) => {
    await showFound(paths);
    expect(heading()).toBe(title);
    expect(screen.getByText(description)).toBeTruthy();
    const rows = within(screen.getByRole("list")).getAllByRole("listitem");
    expect(rows.map((row) => row.textContent)).toEqual(paths.map((path) => `…${path.slice(-8)}${path}`));
    rows.forEach((row, index) => expect(within(row).getByTitle(paths[index]).textContent).toBe(paths[index]));
    expect(buttons()).toEqual([
      { label: "Install", disabled: false },
      { label: "Search again", disabled: false },
    ]);
  });

  it("shows the empty view with three steps and the outline button", async () => {
    await renderIn("en", <InstallerView />);
    await settle(() => shell.next("scan_mt5_paths").resolve({ count: 0, paths: [] }));
    expect(heading()).toBe("MetaTrader 5 not found");
    expect(within(screen.getByRole("list")).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "Install MetaTrader 5",
      "Start it once and log in to your trading account",
      "Search again with the button below",
    ]);
    const button = screen.getByRole("button", { name: "Search again" });
    expect(button.className).toContain("border-ink-900");
    expect(button.className).toContain("self-start");
  });

  it("shows a failed scan with its text and searches again from there", async () => {
    await renderIn("en", <InstallerView />);
    await settle(() => shell.next("scan_mt5_paths").reject("Failed to read directory: permission denied"));
    expect(heading()).toBe("Could not search for MetaTrader 5");
    expect(screen.getByText("Failed to read directory: permission denied")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Search again" }));
    expect(heading()).toBe("Looking for MetaTrader 5");
    await settle(() => shell.next("scan_mt5_paths").resolve({ count: 1, paths: [terminalA] }));
    expect(heading()).toBe("Found 1 terminal");
  });

  it.each([
    ["", null],
    [new Error("scan broke"), "scan broke"],
    [{ code: 5 }, "Could not identify the cause. Try again, and restart Tavrin if it keeps failing."],
  ])("a scan rejected with %j shows %j as its description", async (reason, shown) => {
    await renderIn("en", <InstallerView />);
    await settle(() => shell.next("scan_mt5_paths").reject(reason));
    expect(heading()).toBe("Could not search for MetaTrader 5");
    const paragraphs = [...document.querySelectorAll("p")].map((p) => p.textContent);
    expect(paragraphs).toEqual(shown === null ? [] : [shown]);
    expect(buttons()).toEqual([{ label: "Search again", disabled: false }]);
  });

  it("a rejected rescan after a found list shows the failed view", async () => {
    await showFound([terminalA]);
    fireEvent.click(screen.getByRole("button", { name: "Search again" }));
    await settle(() => shell.next("scan_mt5_paths").reject("gone"));
    expect(heading()).toBe("Could not search for MetaTrader 5");
    expect(screen.getByText("gone")).toBeTruthy();
  });
});

describe("install", () => {
  it("sends the whole list, disables both buttons while it runs and shows the done view", async () => {
    await showFound([terminalA, terminalB]);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    expect(buttons()).toEqual([
      { label: "Installing...", disabled: true },
      { label: "Search again", disabled: true },
    ]);
    const call = shell.next("install_ex5");
    expect(call.args).toEqual({ targetPaths: [terminalA, terminalB] });

    await settle(() => call.resolve({ success: 3, fail: 0 }));
    expect(heading()).toBe("Installed into 3 terminals");
    expect(screen.getByText("5 more steps and your trades will be recorded automatically.")).toBeTruthy();
    const steps = within(screen.getByRole("list")).getAllByRole("listitem");
    expect(steps.map((step) => step.firstElementChild!.textContent)).toEqual(["1", "2", "3", "4", "5"]);
    expect(steps[1].textContent).toBe(
      '2Open Tools → Options → Expert Advisors, tick "Allow WebRequest for listed URL", and add https://api.tavrin.app',
    );
    expect(
      screen.getByText("You can close this window. Tavrin stays in the tray and keeps the EA up to date."),
    ).toBeTruthy();
    expect(buttons()).toEqual([]);
  });

  it("uses the singular title for one installed terminal", async () => {
    await showFound([terminalA]);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await settle(() => shell.next("install_ex5").resolve({ success: 1, fail: 0 }));
    expect(heading()).toBe("Installed into 1 terminal");
  });

  it.each([
    [2, "Could not write to 2 folders. Quit MetaTrader 5, then try again."],
    [1, "Could not write to 1 folder. Quit MetaTrader 5, then try again."],
  ])("reports %i failed folders and lets the user try again", async (fail, message) => {
    await showFound([terminalA, terminalB]);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await settle(() => shell.next("install_ex5").resolve({ success: 1, fail }));
    expect(heading()).toBe("Found 2 terminals");
    const error = screen.getByText(message);
    expect(error.className).toBe("text-destructive text-sm");
    expect(buttons()[0]).toEqual({ label: "Install", disabled: false });
  });

  it("shows a rejection's text, and nothing for an empty text", async () => {
    await showFound([terminalA]);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await settle(() => shell.next("install_ex5").reject("Hash mismatch"));
    expect(screen.getByText("Hash mismatch")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    expect(screen.queryByText("Hash mismatch")).toBeNull();
    await settle(() => shell.next("install_ex5").reject(""));
    expect(document.querySelector(".text-destructive")).toBeNull();
    expect(buttons()[0]).toEqual({ label: "Install", disabled: false });
  });

  it("keeps the old error line through a rescan until the next install", async () => {
    await showFound([terminalA]);
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await settle(() => shell.next("install_ex5").reject("Download failed"));

    fireEvent.click(screen.getByRole("button", { name: "Search again" }));
    expect(heading()).toBe("Looking for MetaTrader 5");
    await settle(() => shell.next("scan_mt5_paths").resolve({ count: 2, paths: [terminalB, terminalA] }));
    expect(heading()).toBe("Found 2 terminals");
    expect(screen.getByText("Download failed")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    expect(screen.queryByText("Download failed")).toBeNull();
    expect(shell.next("install_ex5").args).toEqual({ targetPaths: [terminalB, terminalA] });
  });
});

describe("in Japanese", () => {
  it("uses the bare keys for every count", async () => {
    await showFound([terminalA, terminalB], "ja");
    expect(heading()).toBe("2 件のターミナルが見つかりました");
    expect(screen.getByText("それぞれの MQL5/Experts に Tavrin.ex5 を入れます。")).toBeTruthy();
    expect(buttons().map((b) => b.label)).toEqual(["インストールする", "探し直す"]);

    fireEvent.click(screen.getByRole("button", { name: "インストールする" }));
    await settle(() => shell.next("install_ex5").resolve({ success: 0, fail: 1 }));
    expect(screen.getByText("1 件のフォルダに書き込めませんでした。MT5 を終了してからやり直してください。")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "インストールする" }));
    await settle(() => shell.next("install_ex5").resolve({ success: 1, fail: 0 }));
    expect(heading()).toBe("1 件のターミナルに入りました");
    expect(screen.getByText("あと 5 手順で、取引が自動で記録されるようになります。")).toBeTruthy();
  });

  it("labels the search-again buttons by their own keys", async () => {
    await renderIn("ja", <InstallerView />);
    await settle(() => shell.next("scan_mt5_paths").resolve({ count: 0, paths: [] }));
    expect(buttons().map((b) => b.label)).toEqual(["もう一度探す"]);
  });
});
