// The command palette's entries and its filter.
import { certificateLink } from './frameText.js';

// [{id, label, hint, disabled, run}] in palette order; `go` navigates, `focusSearch` focuses the search field,
// `pickFiles` opens the file picker for sealing; `sendProof` exports a proof of an asset.
export function paletteCommands({ asset, go, focusSearch, pickFiles, sendProof }) {
  return [
    { id: 'seal', label: 'Kestrel files', hint: 'Open the file picker', run: pickFiles },
    { id: 'home', label: 'Home', hint: 'Jump', run: () => go('/home') },
    { id: 'certificate', label: 'Certificate Studio', hint: 'Jump', run: () => go(certificateLink(asset)) },
    { id: 'proof', label: 'Proof Studio', hint: 'Jump', run: () => go('/proof-studio') },
    { id: 'search', label: 'Focus search', hint: '/', run: focusSearch },
    {
      id: 'send',
      label: 'Send Proof',
      hint: asset?.filename,
      disabled: !asset,
      run: () => asset && sendProof(asset.id),
    },
    {
      id: 'open-cert',
      label: 'Open Certificate',
      hint: asset?.filename,
      disabled: !asset,
      run: () => asset && go(certificateLink(asset)),
    },
  ];
}

// The commands whose "{label} {hint}" contains the trimmed filter text, ignoring case; all for an empty filter.
export function filterCommands(commands, text) {
  const wanted = String(text ?? '').trim().toLowerCase();
  if (!wanted) return commands;
  return commands.filter((command) => `${command.label} ${command.hint ?? ''}`.toLowerCase().includes(wanted));
}
