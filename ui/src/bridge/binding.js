// The shell's invoke binding, loaded by the bridge the first time a page calls a command.
import { shellInternals } from './desktop.js';

export const NO_SHELL_TEXT = 'KestrelVault could not reach its window.';

// A function (name, args) -> Promise that resolves with the JSON result or rejects with the bare error text.
export function loadBinding() {
  const internals = shellInternals();
  if (!internals || typeof internals.invoke !== 'function') {
    return () => Promise.reject(NO_SHELL_TEXT);
  }
  return (name, args) => internals.invoke(name, args);
}
