// The actions menu of one asset: caption, move to another Archive, back up, delete. Arrow keys, Home and
// End move between its items; Escape or a press outside closes it. It is drawn over the whole window, not
// inside the asset area that clips its tiles, and placed by its button within the window.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { pageRaisedText } from '../frame/frameText.js';
import { MOVE_FAILED_TEXT } from '../workspace/actions.js';
import { BACKUP_FAILED_TEXT, runReported } from './ArchiveButtons.jsx';
import { moveTargetLabel } from './archiveView.js';
import { menuPlace } from './menuPlace.js';

const ITEMS = '[role="menuitem"]:not(:disabled)';

// Moves the focus among the menu's enabled items for the arrow keys, Home and End.
function moveFocus(menu, key) {
  const items = [...menu.querySelectorAll(ITEMS)];
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement);
  const next = {
    ArrowDown: (at + 1) % items.length,
    ArrowUp: (at - 1 + items.length) % items.length,
    Home: 0,
    End: items.length - 1,
  }[key];
  if (next === undefined) return false;
  items[next].focus({ preventScroll: true });
  return true;
}

// Keeps the menu placed by its button while it is open: on every render (the Archive list changes its
// size), when the window changes size and when anything scrolls.
function usePlacement(menuRef, opener) {
  const place = () => {
    const menu = menuRef.current;
    if (!menu || !opener) return;
    const { top, left, maxHeight } = menuPlace(
      opener.getBoundingClientRect(),
      { width: menu.offsetWidth, height: menu.scrollHeight + (menu.offsetHeight - menu.clientHeight) },
      { width: window.innerWidth, height: window.innerHeight },
    );
    Object.assign(menu.style, { top: `${top}px`, left: `${left}px`, maxHeight: `${maxHeight}px` });
  };
  useLayoutEffect(place);
  useEffect(() => {
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  });
}

// Closes on a press anywhere outside the menu and its own "⋮" button (which toggles it itself).
function useOutsidePress(menuRef, opener, onClose) {
  useEffect(() => {
    const onPress = (event) => {
      if (menuRef.current?.contains(event.target) || opener?.contains(event.target)) return;
      onClose();
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menuRef, opener, onClose]);
}

export function ActionsMenu({ workspace, asset, opener, onClose }) {
  const menuRef = useRef(null);
  const [targetsOpen, setTargetsOpen] = useState(false);
  const moving = Boolean(workspace.moves?.[asset.id]);
  useOutsidePress(menuRef, opener, onClose);
  usePlacement(menuRef, opener);
  useEffect(() => {
    menuRef.current?.querySelector(ITEMS)?.focus({ preventScroll: true });
  }, []);

  const closeToOpener = () => {
    onClose();
    opener?.focus({ preventScroll: true });
  };
  const onKeyDown = (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeToOpener();
    } else if (moveFocus(menuRef.current, event.key)) event.preventDefault();
  };
  const moveTo = (archiveId) => {
    onClose();
    workspace.moveAssetToArchive(asset.id, archiveId).catch((failure) =>
      workspace.setNotice(pageRaisedText(failure, MOVE_FAILED_TEXT), 'error'));
  };

  return createPortal(
    <div ref={menuRef} className="actions-menu" role="menu" aria-label={`${asset.filename} actions`} onKeyDown={onKeyDown}>
      <button type="button" role="menuitem" onClick={() => { onClose(); workspace.requestCaption(asset.id); }}>
        Add title &amp; description
      </button>
      <button
        type="button"
        role="menuitem"
        aria-haspopup="true"
        aria-expanded={targetsOpen}
        disabled={moving}
        onClick={() => setTargetsOpen((open) => !open)}
      >
        {moving ? 'Moving…' : 'Move to Archive'}
      </button>
      {targetsOpen && !moving ? (
        <div className="actions-targets" role="group" aria-label="Move to Archive">
          {workspace.snapshot.archives.map((archive) => (
            <button
              key={archive.id}
              type="button"
              role="menuitem"
              disabled={archive.id === asset.archiveId || archive.driveOnline === false}
              onClick={() => moveTo(archive.id)}
            >
              {moveTargetLabel(workspace.snapshot, archive)}
            </button>
          ))}
        </div>
      ) : null}
      <button
        type="button"
        role="menuitem"
        onClick={() => { onClose(); runReported(workspace, () => workspace.backupAsset(asset.id), BACKUP_FAILED_TEXT); }}
      >
        Backup
      </button>
      <button type="button" role="menuitem" className="danger" onClick={() => { onClose(); workspace.requestDelete(asset.id); }}>
        Delete
      </button>
    </div>,
    document.body,
  );
}
