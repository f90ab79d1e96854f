// Focus for the palette and the drawers: the dialog takes the focus when it opens (its `initial` element,
// else its first control), keeps Tab inside itself, and hands the focus back to where it was on closing
// unless what closed it put the focus somewhere on purpose.
import { useEffect } from 'react';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])';

function focusables(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((element) => !element.closest('[hidden]'));
}

export function useDialogFocus(dialogRef, initialRef = null) {
  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return undefined;
    const before = document.activeElement;
    const first = initialRef?.current ?? focusables(dialog)[0] ?? dialog;
    first.focus();

    const keepInside = (event) => {
      if (event.key !== 'Tab') return;
      const items = focusables(dialog);
      if (!items.length) {
        event.preventDefault();
        return;
      }
      const last = items[items.length - 1];
      if (event.shiftKey && (document.activeElement === items[0] || !dialog.contains(document.activeElement))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (document.activeElement === last || !dialog.contains(document.activeElement))) {
        event.preventDefault();
        items[0].focus();
      }
    };
    dialog.addEventListener('keydown', keepInside);
    return () => {
      dialog.removeEventListener('keydown', keepInside);
      // An action that moved the focus on purpose (the palette's "Focus search") keeps it there.
      const now = document.activeElement;
      const unclaimed = !now || now === document.body || dialog.contains(now);
      if (unclaimed && before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, [dialogRef, initialRef]);
}
