import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { AppFooter, UpdateBanner } from "./update";
import { installFakeShell, type FakeShell } from "../test/fake-shell";
import { renderIn } from "../test/render";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
});

async function settle(action: () => void) {
  await act(async () => action());
}

const event = "app-update-available";

describe("UpdateBanner", () => {
  async function showBanner(version: string) {
    const view = await renderIn("en", <UpdateBanner />);
    await settle(() => shell.emit(event, version));
    return view;
  }

  it("draws nothing until an announcement, then the latest version wins", async () => {
    const { container } = await renderIn("en", <UpdateBanner />);
    expect(container.innerHTML).toBe("");
    expect(shell.subscriptions.get(event)?.size).toBe(1);

    await settle(() => shell.emit(event, "1.3.0"));
    expect(screen.getByText("Version 1.3.0 is available")).toBeTruthy();
    expect(screen.getByText("Updating restarts Tavrin. You can leave MetaTrader 5 running.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Update now" }).hasAttribute("disabled")).toBe(false);

    await settle(() => shell.emit(event, "1.4.0"));
    expect(screen.getByText("Version 1.4.0 is available")).toBeTruthy();
    expect(screen.queryByText("Version 1.3.0 is available")).toBeNull();
  });

  it("hides again for an empty version", async () => {
    const { container } = await showBanner("1.3.0");
    await settle(() => shell.emit(event, ""));
    expect(container.innerHTML).toBe("");
  });

  it("stays installing when the back end answers false", async () => {
    await showBanner("1.3.0");
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    const call = shell.next("install_app_update");
    expect(call.args).toEqual({});
    await settle(() => call.resolve(false));
    const button = screen.getByRole("button", { name: "Updating..." });
    expect(button.hasAttribute("disabled")).toBe(true);

    await settle(() => shell.emit(event, "1.5.0"));
    expect(screen.getByText("Version 1.5.0 is available")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Updating..." }).hasAttribute("disabled")).toBe(true);
  });

  it.each([
    ["Signature verification failed", "Signature verification failed"],
    ["", ""],
    [undefined, "Could not identify the cause. Try again, and restart Tavrin if it keeps failing."],
  ])("a rejection with %j shows %j in place of the description", async (reason, shown) => {
    await showBanner("1.3.0");
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    await settle(() => shell.next("install_app_update").reject(reason));
    const paragraphs = [...document.querySelectorAll("p")].map((p) => p.textContent);
    expect(paragraphs).toEqual(["Version 1.3.0 is available", shown]);
    expect(screen.getByRole("button", { name: "Update now" }).hasAttribute("disabled")).toBe(false);

    // The error stays until the next press.
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    expect(screen.getByText("Updating restarts Tavrin. You can leave MetaTrader 5 running.")).toBeTruthy();
  });

  it("ends its subscription when removed", async () => {
    const { unmount } = await renderIn("en", <UpdateBanner />);
    const [listen] = shell.calls;
    expect(listen.cmd).toBe("event:listen");
    await settle(() => unmount());
    expect(shell.calls.at(-1)).toEqual({ cmd: "event:unlisten", args: listen.args });
    expect(window.__shell!.handlers.get(event)).toBeUndefined();
  });

  it("stays hidden when the subscription is refused", async () => {
    shell.refuse("event:listen", "Command event:listen not allowed by ACL");
    const { container } = await renderIn("en", <UpdateBanner />);
    await settle(() => window.__shell!.dispatch(event, "1.3.0"));
    expect(container.innerHTML).toBe("");
  });
});

describe("AppFooter", () => {
  it("shows the note, the check button and the version", async () => {
    shell.answer("app:version", "1.2.0");
    await renderIn("en", <AppFooter />);
    expect(screen.getByText("Tavrin stays in the tray after you close this window and keeps the EA up to date.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Check for EA updates" })).toBeTruthy();
    expect(screen.getByText("v1.2.0").className).toBe("font-mono");
  });

  it.each([[""], [null]])("leaves the version out for the answer %j", async (answer) => {
    shell.answer("app:version", answer);
    const { container } = await renderIn("en", <AppFooter />);
    expect(container.querySelector(".font-mono")).toBeNull();
  });

  it("leaves the version out when the request fails", async () => {
    shell.refuse("app:version", "refused");
    const { container } = await renderIn("en", <AppFooter />);
    expect(container.querySelector(".font-mono")).toBeNull();
  });

  it("shows the outcome of a check until the next one starts", async () => {
    shell.answer("app:version", "1.2.0");
    await renderIn("en", <AppFooter />);
    fireEvent.click(screen.getByRole("button", { name: "Check for EA updates" }));
    expect(screen.getByRole("button", { name: "Checking..." }).hasAttribute("disabled")).toBe(true);
    await settle(() => shell.next("force_check_update").resolve(null));
    expect(screen.getByText("The EA is up to date")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Check for EA updates" }));
    expect(screen.queryByText("The EA is up to date")).toBeNull();
    expect(screen.getByText("Tavrin stays in the tray after you close this window and keeps the EA up to date.")).toBeTruthy();
    await settle(() => shell.next("force_check_update").reject("Failed to fetch metadata: timeout"));
    expect(screen.getByText("Failed to fetch metadata: timeout")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Check for EA updates" }).hasAttribute("disabled")).toBe(false);
  });

  it("shows an empty message for a rejection with an empty text", async () => {
    shell.answer("app:version", "1.2.0");
    const { container } = await renderIn("en", <AppFooter />);
    fireEvent.click(screen.getByRole("button"));
    await settle(() => shell.next("force_check_update").reject(""));
    expect(container.querySelector("footer")!.firstElementChild!.textContent).toBe("");
  });

  it("speaks Japanese through the bare keys", async () => {
    shell.answer("app:version", "1.2.0");
    await renderIn("ja", <AppFooter />);
    expect(screen.getByText("閉じても常駐して、EA を自動で最新に保ちます")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "EA の更新を確認" }));
    expect(screen.getByRole("button", { name: "確認中..." })).toBeTruthy();
    await settle(() => shell.next("force_check_update").resolve(null));
    expect(screen.getByText("EA は最新です")).toBeTruthy();
  });
});
