import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { NOT_FOUND_FILES, NOT_FOUND_ROUTE, NOT_FOUND_TITLE, ROUTES } from './src/app/route-table.js';

// Writes one HTML file per route beside the root index.html, each with its route's title and a marker
// naming the route, so the program can answer every address with a real file.
function routeFiles() {
  const withRoute = (html, route, title) =>
    html
      .replace(/<title>[^<]*<\/title>/, `<title>${title}</title>`)
      .replace(/<meta name="kv-route" content="[^"]*"/, `<meta name="kv-route" content="${route}"`);
  return {
    name: 'kestrelvault-route-files',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const root = bundle['index.html'];
      if (!root || root.type !== 'asset') this.error('index.html is missing from the bundle');
      const html = String(root.source);
      for (const route of ROUTES) {
        this.emitFile({ type: 'asset', fileName: route.file, source: withRoute(html, route.path, route.title) });
      }
      for (const file of NOT_FOUND_FILES) {
        this.emitFile({ type: 'asset', fileName: file, source: withRoute(html, NOT_FOUND_ROUTE, NOT_FOUND_TITLE) });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), routeFiles()],
  envPrefix: 'VITE_KV_',
  build: {
    assetsInlineLimit: 0,
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
  },
});
