// The layout every route shares: the route's title, the update check and the build label.
import { useEffect } from 'react';
import { Outlet, useMatches } from 'react-router';
import { BUILD_LABEL } from '../config/build.js';
import { DesktopUpdates } from '../updates/UpdateControls.jsx';
import { NOT_FOUND_TITLE, PRODUCT_NAME } from './route-table.js';

function useRouteTitle() {
  const matches = useMatches();
  const handles = matches.map((match) => match.handle ?? {});
  if (handles.some((handle) => handle.notFound)) return NOT_FOUND_TITLE;
  const titled = handles.filter((handle) => handle.title);
  return titled.length ? titled[titled.length - 1].title : PRODUCT_NAME;
}

export function RootLayout() {
  const title = useRouteTitle();
  useEffect(() => {
    document.title = title;
  }, [title]);
  return (
    <>
      <Outlet />
      <DesktopUpdates />
      <div className="build-label" aria-hidden="true">
        {BUILD_LABEL}
      </div>
    </>
  );
}
