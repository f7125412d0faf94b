import { defineConfig } from 'vitest/config';

// Browser tests drive Debian's Chromium against the built page; they run one file at a time
// so that two browsers never compete for the machine's cores.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
