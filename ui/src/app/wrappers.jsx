// The wrappers around the pages, outermost first: the start gate, the workspace, the application frame.
export { StudioGate } from '../auth/StudioGate.jsx';
export { Workspace } from '../workspace/Workspace.jsx';
export { AppFrame } from '../frame/AppFrame.jsx';
