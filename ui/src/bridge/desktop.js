// Whether the page runs inside the KestrelVault window: the shell puts its internals object on the window
// before any page script runs.

export const INTERNALS_KEY = '__KESTREL_INTERNALS__';

export function shellInternals() {
  return typeof window !== 'undefined' ? window[INTERNALS_KEY] : undefined;
}

export function isDesktop() {
  return Boolean(shellInternals());
}

// The word for this computer in page texts: "this Mac" on a Mac, "this PC" everywhere else.
export function thisComputer(userAgent = typeof navigator !== 'undefined' ? navigator.userAgent : '') {
  return /mac/i.test(userAgent) && !/windows|linux/i.test(userAgent) ? 'this Mac' : 'this PC';
}
