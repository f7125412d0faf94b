// The content security policy the shells serve the page document with (kept equal to the
// C++ copy in src/shell/assets.hpp; a C++ test compares them).
export const PAGE_CSP =
  "default-src 'self'; connect-src 'self' ipc: http://localhost:* http://127.0.0.1:* https://localhost:* https://127.0.0.1:*; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data: https: http://localhost:* http://127.0.0.1:*; font-src 'self' data:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
