import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The trading service's origin is fixed at build time; CMake hands it over.
function tradingServiceUrl(): string {
  const value = process.env.TAVRIN_TRADING_SERVICE_URL || "https://api.tavrin.app";
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`TAVRIN_TRADING_SERVICE_URL is not an address: ${value}`);
  }
  if (url.protocol !== "https:" || url.origin !== value) {
    throw new Error(`TAVRIN_TRADING_SERVICE_URL must be an https origin without a path: ${value}`);
  }
  return value;
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __TRADING_SERVICE_URL__: JSON.stringify(tradingServiceUrl()),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts stay files under /assets/; only the small word mark is inlined.
    assetsInlineLimit: (file) => file.endsWith(".svg"),
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["test/setup.ts"],
    // Room for a loaded machine: the first case of a file that imports the
    // page's start-up script also transforms the page's modules. A hang still ends.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
