// Puts anchoring into the workspace: the pending-anchor check of every catalogue load and the watch that
// re-checks on a timer and on focus. One checker serves the whole page load.
import { setSnapshotHook } from '../workspace/loadSnapshot.js';
import { setWorkspaceHook } from '../workspace/hooks.js';
import { createAnchorChecker } from './pendingAnchors.js';
import { watchAnchors } from './watchAnchors.js';

const checker = createAnchorChecker();

setSnapshotHook('refreshPendingAnchors', checker.refreshPendingAnchors);
setWorkspaceHook('watchAnchors', (store) => watchAnchors(store, { forget: checker.forget }));
