// Places where later features plug into the workspace without the workspace knowing them: the seal
// queue, the pending-anchor polling and sending a proof. Each default does nothing visible, so no page
// offers a control that has nothing behind it until its feature sets the hook.

const EMPTY_QUEUE = Object.freeze({
  items: [],
  enqueuePaths: () => {},
  pick: async () => {},
  cancel: () => {},
  retry: () => {},
  clearFinished: () => {},
});

const hooks = {
  // (store) → the seal queue: {items, enqueuePaths, pick, cancel, retry, clearFinished}; `items` is read
  // afresh through store.getState().queue, which the queue keeps up to date with store.set.
  createSealQueue: () => EMPTY_QUEUE,
  // (store) → stop: re-checks pending anchors on a timer and when the window gains the focus.
  watchAnchors: () => () => {},
  // (store, ...args) → promise: sends a proof of an asset.
  sendProof: async () => {},
};

// Whether a feature has taken over the hook `name`.
const taken = new Set();

export function setWorkspaceHook(name, hook) {
  if (!(name in hooks)) throw new Error(`unknown workspace hook ${name}`);
  hooks[name] = hook;
  taken.add(name);
}

export function workspaceHook(name) {
  return hooks[name];
}

export function hasWorkspaceHook(name) {
  return taken.has(name);
}
