import { describe, expect, it } from "vitest";
import { errorText } from "./error-text";
import { shortFolderName } from "./short-folder-name";
import { mergeClassNames } from "./merge-class-names";
import { nextStepCount } from "./constants";

describe("shortFolderName", () => {
  const terminal = "D0E8209F77C8CF37AD8BF550E51FF075";
  it.each([
    [`C:\\Users\\me\\AppData\\Roaming\\MetaQuotes\\Terminal\\${terminal}`, "…E51FF075"],
    [`/home/me/.wine/drive_c/MetaQuotes/Terminal/${terminal}/`, "…E51FF075"],
    [`C:\\Terminal\\${terminal}\\`, "…E51FF075"],
    ["C:\\Terminal/12345678", "12345678"],
    ["C:\\Terminal\\123456789", "…23456789"],
    ["C:/a\\b//c", "c"],
    ["short", "short"],
    ["", ""],
    ["\\/\\", "\\/\\"],
    ["C:\\Terminal\\ターミナルフォルダの名前", "…ルフォルダの名前"],
  ])("%j gives %j", (path, expected) => {
    expect(shortFolderName(path)).toBe(expected);
  });
});

describe("errorText", () => {
  it.each([
    ["Hash mismatch", "Hash mismatch"],
    ["", ""],
    [new Error("network down"), "network down"],
    [new TypeError("bad"), "bad"],
    [undefined, "fallback"],
    [null, "fallback"],
    [42, "fallback"],
    [{ message: "not an Error object" }, "fallback"],
    [["text"], "fallback"],
  ])("%j gives %j", (reason, expected) => {
    expect(errorText(reason, "fallback")).toBe(expected);
  });
});

describe("mergeClassNames", () => {
  it.each([
    [["a", "b"], "a b"],
    [["a", false, null, undefined, 0, "", "b"], "a b"],
    [[["a", ["b"]], { c: true, d: false }], "a b c"],
    [["gap-2 text-sm", "gap-1.5"], "text-sm gap-1.5"],
    [["text-sm", "text-xs"], "text-xs"],
    [["hover:bg-accent", "bg-primary"], "hover:bg-accent bg-primary"],
    [["cursor-pointer", "cursor-pointer self-start"], "cursor-pointer self-start"],
  ])("%j gives %j", (parts, expected) => {
    expect(mergeClassNames(...parts)).toBe(expected);
  });
});

it("counts five next steps", () => {
  expect(nextStepCount).toBe(5);
});
