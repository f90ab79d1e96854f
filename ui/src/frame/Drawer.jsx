// The drawer the frame's three dialogs share: a modal sheet over a scrim, a heading and "Close". A click on
// the scrim or Escape closes it, unless it is `locked` (a move is running).
import { useId, useRef } from 'react';
import { useDialogFocus } from './useDialogFocus.js';

export function Drawer({ heading, onClose, locked = false, initialRef = null, className = '', children }) {
  const sheet = useRef(null);
  const headingId = useId();
  useDialogFocus(sheet, initialRef);

  const closeUnlessLocked = () => {
    if (!locked) onClose();
  };
  const onKeyDown = (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    closeUnlessLocked();
  };

  return (
    <div className="sheet-backdrop" onMouseDown={(event) => event.target === event.currentTarget && closeUnlessLocked()}>
      <section
        ref={sheet}
        className={`sheet drawer ${className}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div className="sheet-head">
          <h2 id={headingId}>{heading}</h2>
          <button type="button" onClick={onClose} disabled={locked}>Close</button>
        </div>
        {children}
      </section>
    </div>
  );
}
