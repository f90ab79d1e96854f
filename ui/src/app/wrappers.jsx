// The wrappers around the pages, outermost first: the start gate, the workspace, the application frame.
// Until they are built, the workspace and the frame pass their page through unchanged.
export { StudioGate } from '../auth/StudioGate.jsx';

export function Workspace({ children }) {
  return children;
}

export function AppFrame({ children }) {
  return children;
}
