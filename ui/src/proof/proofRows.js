// The rows of a checked proof package, with its Polygon date stamp asked again of the anchor relay: the
// back end reads the reference out of the package, the relay says what became of it.
import { relayCheck } from '../anchoring/relay.js';

export const DATE_STAMP_ROW = 'Date stamp (Polygon)';
const REFERENCE_FORM = /^0x[0-9a-fA-F]{64}$/;

function rowAfterCheck(row, result) {
  if (result.status === 'pending') {
    return {
      name: row.name,
      status: 'pending',
      detail: `Polygon transaction ${result.reference} is queued as Pending Anchor.`,
    };
  }
  if (result.status === 'failed') {
    return { name: row.name, status: 'failed', detail: result.reason || 'Anchor failed' };
  }
  return row;
}

// The rows with every date stamp row that names a transaction re-checked, all at once; the others as given.
export function recheckDateStamps(rows, check = relayCheck) {
  return Promise.all((Array.isArray(rows) ? rows : []).map(async (row) => {
    if (row?.name !== DATE_STAMP_ROW || typeof row.reference !== 'string' || !REFERENCE_FORM.test(row.reference)) return row;
    return rowAfterCheck(row, await check(row.reference));
  }));
}

// The `attest` value of the "Signature" row, for the panel's data attribute.
export function signatureAttest(rows) {
  return rows.find((row) => row?.name === 'Signature')?.attest;
}
