// The pages' helpers for calls that cross the network.

export const OFFLINE_TEXT = "You're offline. Check your connection and try again.";
export const NETWORK_FAILED_TEXT = 'The network request failed. Check your connection and try again.';

const NETWORK_PATTERNS = [
  'failed to fetch', 'network request failed', 'networkerror', 'offline', 'timed out',
  'operation timed out', 'error sending request', 'load failed', 'econnrefused', 'enotfound',
];

function failureText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return '';
}

function isOffline() {
  return typeof navigator !== 'undefined' && navigator.onLine === false;
}

// True when the web view is offline or the failure's text names a network failure (any case).
export function isNetworkError(failure) {
  if (isOffline()) return true;
  const text = failureText(failure).toLowerCase();
  return NETWORK_PATTERNS.some((pattern) => text.includes(pattern));
}

// The sentence to show for a network failure.
export function networkErrorText(failure) {
  if (isOffline() || failureText(failure).toLowerCase().includes('offline')) return OFFLINE_TEXT;
  return NETWORK_FAILED_TEXT;
}

// Settles as `promise` does, or rejects with NETWORK_FAILED_TEXT after `ms` (the promise runs on).
export function withTimeout(promise, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(NETWORK_FAILED_TEXT)), ms);
    Promise.resolve(promise).then(
      (value) => { clearTimeout(timer); resolve(value); },
      (error) => { clearTimeout(timer); reject(error); },
    );
  });
}
