// The words around a certificate: its default file name, its signature line, and the line Send proof
// shows once a cover sheet is saved.

const SIGNATURE_BY_ORIGIN = {
  'browser-import': 'Unsigned — imported from a browser Archive',
  'backup-restore': 'Unsigned — restored from a backup',
};
const SIGNED_LINE = 'Signed proof available from Send proof';

export function signatureLine(asset) {
  return SIGNATURE_BY_ORIGIN[asset?.origin] ?? SIGNED_LINE;
}

// "trip.final certificate.pdf" for "trip.final.mp4"; "certificate certificate.pdf" for ".mp4".
export function defaultCertificateName(fileName) {
  const name = String(fileName ?? '');
  const dot = name.lastIndexOf('.');
  const stem = dot === -1 ? name : name.slice(0, dot);
  return `${stem || 'certificate'} certificate.pdf`;
}

// "Cover sheet saved next to your proof: trip-cover-sheet.pdf".
export function savedBesideText(path) {
  const parts = String(path ?? '').split(/[\\/]/);
  return `Cover sheet saved next to your proof: ${parts[parts.length - 1]}`;
}
