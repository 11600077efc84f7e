import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { ActionButton } from "./action-button";
import { Button } from "./button";
import { Spinner } from "./spinner";

const classesOf = (element: HTMLElement) => element.className.split(" ");

describe("Button class text", () => {
  it.each([
    [{}, ["h-9", "px-4", "py-2", "gap-2", "text-sm", "bg-primary", "text-primary-foreground", "hover:bg-ink-700"], []],
    [{ size: "sm" as const }, ["h-8", "px-3", "gap-1.5", "text-sm"], ["gap-2", "h-9", "px-4"]],
    [
      { variant: "ghost" as const, size: "xs" as const },
      ["h-7", "px-2", "gap-1", "text-xs", "hover:bg-accent", "hover:text-accent-foreground"],
      ["gap-2", "text-sm", "bg-primary"],
    ],
    [
      { variant: "outline" as const },
      ["border", "border-ink-900", "bg-background", "hover:bg-accent"],
      ["bg-primary"],
    ],
  ])("%j", (props, present, absent) => {
    render(<Button {...props}>Go</Button>);
    const classes = classesOf(screen.getByRole("button"));
    for (const name of present) expect(classes).toContain(name);
    for (const name of absent) expect(classes).not.toContain(name);
    expect(classes.filter((name) => name === "rounded-xs")).toHaveLength(1);
    expect(classes.filter((name) => name === "cursor-pointer")).toHaveLength(1);
  });

  it("carries data-slot and further attributes, and renders its child with asChild", () => {
    render(
      <>
        <Button title="plain">A</Button>
        <Button asChild className="extra">
          <a href="#x">B</a>
        </Button>
      </>,
    );
    expect(screen.getByTitle("plain").getAttribute("data-slot")).toBe("button");
    const link = screen.getByText("B");
    expect(link.tagName).toBe("A");
    expect(link.getAttribute("data-slot")).toBe("button");
    expect(classesOf(link)).toContain("extra");
  });
});

describe("ActionButton", () => {
  it("is a plain button that passes the press on, and a view's class after cursor-pointer", () => {
    const onClick = vi.fn();
    render(
      <ActionButton variant="outline" className="self-start" onClick={onClick}>
        Search again
      </ActionButton>,
    );
    const button = screen.getByRole("button", { name: "Search again" });
    expect(button.getAttribute("type")).toBe("button");
    expect(classesOf(button)).toContain("self-start");
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(onClick.mock.calls[0][0].type).toBe("click");
  });

  it("ignores presses while disabled", () => {
    const onClick = vi.fn();
    render(
      <ActionButton disabled onClick={onClick}>
        Install
      </ActionButton>,
    );
    fireEvent.click(screen.getByRole("button"));
    expect(onClick).not.toHaveBeenCalled();
  });

  it("steps back in the history after the press for previous-page", () => {
    const back = vi.spyOn(window.history, "back").mockImplementation(() => {});
    const order: string[] = [];
    const onClick = () => order.push("press");
    back.mockImplementation(() => void order.push("back"));
    render(
      <ActionButton action="previous-page" onClick={onClick}>
        Back
      </ActionButton>,
    );
    fireEvent.click(screen.getByRole("button"));
    expect(order).toEqual(["press", "back"]);
  });
});

describe("Spinner", () => {
  it("is a spinning status labelled Loading", () => {
    render(<Spinner className="text-muted-foreground" />);
    const spinner = screen.getByRole("status", { name: "Loading" });
    expect(spinner.tagName.toLowerCase()).toBe("svg");
    const classes = spinner.getAttribute("class")!.split(" ");
    expect(classes).toEqual(expect.arrayContaining(["size-4", "animate-spin", "text-muted-foreground"]));
  });
});
