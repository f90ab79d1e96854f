// Back-end events: a page subscribes by name and gets an unsubscribe operation back.
import { shellInternals } from './desktop.js';

let addonPromise = null;

function eventAddon() {
  if (!addonPromise) {
    addonPromise = Promise.resolve().then(() => {
      const internals = shellInternals();
      if (!internals || typeof internals.listen !== 'function') throw new Error('no event add-on');
      return internals;
    });
  }
  return addonPromise;
}

// Subscribes `handler` (called with the event's JSON payload) to event `name`; resolves with unsubscribe.
export async function listen(name, handler) {
  const addon = await eventAddon();
  return addon.listen(name, (payload) => handler(payload));
}

// For components: subscribes at once and returns a cleanup that unsubscribes, also when the subscription
// completes only after the component went away. A failed subscription is ignored.
export function subscribe(name, handler) {
  let unlisten = null;
  let gone = false;
  listen(name, handler).then(
    (stop) => {
      if (gone) stop();
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    gone = true;
    if (unlisten) unlisten();
  };
}
