// The wrappers around the pages, outermost first: the start gate, the workspace, the application frame.
// Until sign-in, the workspace and the frame are built they pass their page through unchanged.

export function StudioGate({ children }) {
  return children;
}

export function Workspace({ children }) {
  return children;
}

export function AppFrame({ children }) {
  return children;
}
