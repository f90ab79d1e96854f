// The bridge every page uses to reach the back end: commands, their error texts, and built-in commands.

let bindingPromise = null;

function binding() {
  if (!bindingPromise) {
    bindingPromise = import('./binding.js').then((module) => module.loadBinding());
  }
  return bindingPromise;
}

// Invokes the back-end command `name` with one object of camelCase arguments. Resolves with the command's
// JSON result; rejects with the command's error text, a bare string, unchanged.
export async function invokeCommand(name, args) {
  const invoke = await binding();
  return invoke(name, args ?? {});
}

// The text to show for a failure: a non-blank string as it is, else a non-blank message, else the fallback.
export function errorText(failure, fallback) {
  if (typeof failure === 'string') {
    return failure.trim() ? failure : fallback;
  }
  if (failure && typeof failure === 'object' && typeof failure.message === 'string' && failure.message.trim()) {
    return failure.message;
  }
  return fallback;
}

// The program's version as the shell reports it (the app add-on's version query).
export function appVersion() {
  return invokeCommand('plugin:app|version', {});
}

// Opens an https address in the system browser; the shell admits only the maker's download pages.
export function openUrl(url) {
  return invokeCommand('plugin:opener|open_url', { url });
}
