import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { mockMedia } from "./build/mock-media.ts";

export default defineConfig({
  plugins: [react(), mockMedia()],
  build: {
    // Every asset stays a file: the program's content security policy allows no data: fonts.
    assetsInlineLimit: 0,
    target: "es2022",
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
});
