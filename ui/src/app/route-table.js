// The routes of the site: one HTML file each, with the title the window shows.
// Read both by the build (to write the per-route HTML files) and by the pages' router.

export const PRODUCT_NAME = 'KestrelVault';
export const NOT_FOUND_TITLE = '404: This page could not be found.';

// group: 'first-run' pages sit behind the start gate alone, 'app' pages also inside the workspace and frame.
export const ROUTES = [
  { path: '/home', file: 'home/index.html', title: 'Home · KestrelVault', group: 'first-run' },
  { path: '/welcome', file: 'welcome/index.html', title: 'Set up your Local Archive · KestrelVault', group: 'first-run' },
  { path: '/login', file: 'login/index.html', title: 'Sign in · KestrelVault', group: 'none' },
  { path: '/archive', file: 'archive/index.html', title: 'Archive · KestrelVault', group: 'app' },
  { path: '/certificate', file: 'certificate/index.html', title: 'Certificate · KestrelVault', group: 'app' },
  { path: '/certificate-studio', file: 'certificate-studio/index.html', title: 'Certificate Studio · KestrelVault', group: 'app' },
  { path: '/proof-studio', file: 'proof-studio/index.html', title: 'Proof Studio · KestrelVault', group: 'app' },
];

// The files of the not-found page; each is served as such, whatever address asked for it.
export const NOT_FOUND_FILES = ['404.html', '404/index.html', '_not-found/index.html'];
export const NOT_FOUND_ROUTE = '/404';

// The title of a route path, or the product name for a path without one.
export function titleFor(path) {
  const route = ROUTES.find((r) => r.path === path);
  return route ? route.title : PRODUCT_NAME;
}
