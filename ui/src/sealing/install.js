// Puts the seal queue into the workspace.
import { setWorkspaceHook } from '../workspace/hooks.js';
import { workspaceSealQueue } from './workspaceSealing.js';

setWorkspaceHook('createSealQueue', (store) => workspaceSealQueue(store));
