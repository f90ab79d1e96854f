// A fake shell for workspace tests: commands answered by a table of handlers (each may be a value, a
// function of the arguments, or a rejection), every call recorded, and back-end events sent by hand.
// It stands in for the window's internals object, so the real bridge modules run unchanged.

export function fakeShell() {
  const calls = [];
  const handlers = {};
  const listeners = new Map();
  const events = new EventTarget();
  const internals = {
    invoke(name, args) {
      calls.push([name, args]);
      const handler = handlers[name];
      if (handler === undefined) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(typeof handler === 'function' ? handler(args) : handler);
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
  };
  const window = Object.assign(events, { location: { pathname: '/archive' }, __KESTREL_INTERNALS__: internals });
  return {
    window,
    calls,
    handlers,
    // Sends a back-end event to every listener of `name`.
    emit(name, payload) {
      for (const handler of listeners.get(name) ?? []) handler(payload);
    },
    listening: (name) => (listeners.get(name)?.size ?? 0) > 0,
    names: () => calls.map(([name]) => name),
    reset() {
      calls.length = 0;
      for (const key of Object.keys(handlers)) delete handlers[key];
    },
  };
}

// Lets every settled promise run its callbacks.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
