// How the account area words the signing key: the store's label, the short address and the key line.

const STORE_LABELS = {
  credentialManager: 'Credential Manager',
  protected: 'Keychain, this Mac only',
  legacy: 'Keychain (login)',
};

export const KEY_UNAVAILABLE_TEXT = 'Signing key status is unavailable right now.';
export const KEY_REPLACED_TEXT =
  'Signing key replaced. Proofs you already sent stay verifiable: each one carries the public key that signed it. New proofs are signed with the new key.';
export const KEY_NOT_REPLACED_TEXT = 'The signing key could not be replaced.';

// The label of a key store the back end reports; an unknown store is shown as it is named.
export function storeLabel(store) {
  return STORE_LABELS[store] ?? String(store ?? '');
}

// "0x1234ab…cdef" for an address longer than 14 characters, else the whole address.
export function shortAddress(address) {
  const text = String(address ?? '');
  return text.length > 14 ? `${text.slice(0, 8)}…${text.slice(-4)}` : text;
}

// The key line for a status read: {address, store}, or null when no key exists yet.
export function keyLine(status, place) {
  if (!status) return `No signing key yet. One is made on ${place} when you make your first signed proof.`;
  return `${shortAddress(status.address)} · ${storeLabel(status.store)}`;
}

// Sent on the window when something may have made or changed the signing key (a signed proof makes the
// first one), so that whatever shows the key reads it again.
export const SIGNING_KEY_CHANGED_EVENT = 'kestrel-signing-key-changed';

export function announceSigningKeyChange() {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(SIGNING_KEY_CHANGED_EVENT));
}
