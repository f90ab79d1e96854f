// The wrappers around the pages, outermost first: the start gate, the workspace, the application frame.
// Until it is built, the frame passes its page through unchanged.
export { StudioGate } from '../auth/StudioGate.jsx';
export { Workspace } from '../workspace/Workspace.jsx';

export function AppFrame({ children }) {
  return children;
}
