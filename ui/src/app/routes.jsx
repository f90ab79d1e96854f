// The route tree: the root layout around every route; the first-run pages behind the start gate; the
// application pages behind the start gate, the workspace and the application frame.
import { Navigate, Outlet } from 'react-router';
import { NOT_FOUND_ROUTE, ROUTES } from './route-table.js';
import { RootLayout } from './RootLayout.jsx';
import { AppFrame, StudioGate, Workspace } from './wrappers.jsx';
import { NotFound } from '../pages/NotFound.jsx';
import { PAGES } from '../pages/routePages.jsx';

function pageRoute(route) {
  const Page = PAGES[route.path];
  return { path: route.path.slice(1), element: <Page />, handle: { title: route.title } };
}

const byGroup = (group) => ROUTES.filter((route) => route.group === group).map(pageRoute);

export const routeObjects = [
  {
    path: '/',
    element: <RootLayout />,
    children: [
      { index: true, element: <Navigate to="/home" replace /> },
      ...byGroup('none'),
      { element: <StudioGate><Outlet /></StudioGate>, children: byGroup('first-run') },
      {
        element: (
          <StudioGate>
            <Workspace>
              <AppFrame>
                <Outlet />
              </AppFrame>
            </Workspace>
          </StudioGate>
        ),
        children: byGroup('app'),
      },
      { path: NOT_FOUND_ROUTE.slice(1), element: <NotFound />, handle: { notFound: true } },
      { path: '*', element: <NotFound />, handle: { notFound: true } },
    ],
  },
];
