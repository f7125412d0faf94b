import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [react()],
  // Relative asset URLs: the desktop shell serves the page from its own scheme.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Keep every font a separate file: the content security policy allows data: fonts,
    // but inlining would bloat the stylesheet the window parses on every show.
    assetsInlineLimit: 0,
    sourcemap: false,
    rolldownOptions: {
      output: {
        // The user-interface library changes less often than the page: its own preloaded chunk.
        advancedChunks: {
          groups: [{ name: 'react', test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ }],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    restoreMocks: true,
  },
});
