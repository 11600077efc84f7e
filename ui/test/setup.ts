import { afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";

// Whatever a case put in place goes, even when the case failed half-way.
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.__shell;
});
