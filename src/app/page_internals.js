// The shell's internals object, put on the top frame of every page before the page's own scripts run.
// invoke(name, args) resolves with a command's JSON result or rejects with its bare error text;
// listen(event, handler) subscribes to back-end events; convertFileSrc(path) names a chosen local file.
// window.confirm becomes a promise of the user's answer (alert needs nothing here: the shell shows it).
// Calls and answers travel as DOM events to and from the shell's isolated script world.
(() => {
  if (window.top !== window || window.__KESTREL_INTERNALS__) return;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  const send = (message) =>
    document.dispatchEvent(new CustomEvent('kestrel:call', { detail: JSON.stringify(message) }));
  const parse = (text) => {
    try {
      return typeof text === 'string' ? JSON.parse(text) : null;
    } catch {
      return null;
    }
  };

  document.addEventListener('kestrel:reply', (event) => {
    const reply = parse(event.detail);
    const waiting = reply && pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.ok) waiting.resolve(reply.value);
    else waiting.reject(reply.value);
  });

  document.addEventListener('kestrel:event', (event) => {
    const message = parse(event.detail);
    const listeners = message && handlers.get(message.event);
    if (!listeners) return;
    for (const handler of [...listeners.values()]) {
      try {
        handler(message.payload);
      } catch (error) {
        console.error(error);
      }
    }
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      send({ id, cmd: String(cmd), args: args ?? {} });
    });
  }

  async function listen(eventName, handler) {
    const id = nextId++;
    if (!handlers.has(eventName)) handlers.set(eventName, new Map());
    handlers.get(eventName).set(id, handler);
    try {
      await invoke('plugin:event|listen', { event: eventName });
    } catch (error) {
      handlers.get(eventName).delete(id);
      throw error;
    }
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      handlers.get(eventName)?.delete(id);
      invoke('plugin:event|unlisten', { event: eventName }).catch(() => {});
    };
  }

  // The page's confirm asks with the shell's native OK/Cancel box and answers with a promise of the
  // choice, so the page goes on running while the box is up.
  const confirmWithNativeBox = (message) =>
    invoke('plugin:dialog|message', { message: message === undefined ? '' : String(message), buttons: 'OkCancel' }).then(
      (answer) => answer === true,
      () => false,
    );
  Object.defineProperty(window, 'confirm', { value: confirmWithNativeBox, writable: true, configurable: true });

  const convertFileSrc = (path) => `asset://localhost/${encodeURIComponent(path)}`;

  Object.defineProperty(window, '__KESTREL_INTERNALS__', {
    value: Object.freeze({ invoke, listen, convertFileSrc }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
