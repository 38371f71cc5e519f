import { defineConfig } from "vitest/config";

// Whole flows in Debian's Chromium against the built page (run `npm run build` first).
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
