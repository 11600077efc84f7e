import { defineConfig } from "vitest/config";

// The built page in a real Chromium; needs `npm run build` first.
export default defineConfig({
  test: {
    environment: "node",
    include: ["test/chromium/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
