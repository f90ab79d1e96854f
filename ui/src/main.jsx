import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { RouterProvider, createBrowserRouter } from 'react-router';
import '@fontsource-variable/inter';
import '@fontsource/space-mono/400.css';
import '@fontsource/space-mono/700.css';
import './styles.css';
import { routeObjects } from './app/routes.jsx';

// The file the window was served tells which page it is: the root file (also the answer for an address
// the site does not hold) sends the window to /home without a history entry; a not-found file shows 404.
const served = document.querySelector('meta[name="kv-route"]')?.content ?? '/';
if (served === '/' && window.location.pathname !== '/') {
  window.history.replaceState(null, '', '/');
} else if (served === '/404' && window.location.pathname !== '/404') {
  window.history.replaceState(null, '', '/404');
}

const router = createBrowserRouter(routeObjects);

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <RouterProvider router={router} />
  </StrictMode>,
);
