// One asset in the asset area: a button that selects it (its picture, duration, status dot, move overlay,
// name and size line), its "View" or "Play" button, and "⋮" with its actions menu. The compact form is a
// day row's item: the picture with a small busy marker instead of the overlay and the text lines.
import { useRef } from 'react';
import { FileTile } from '../assets/FileTile.jsx';
import { displayName, sizeText, statusKind, statusLabel } from '../assets/assetText.js';
import { KESTREL_VIEW_EVENT } from '../frame/useKestrelView.js';
import { ActionsMenu } from './ActionsMenu.jsx';
import { moveOverlayText } from './archiveView.js';
import { durationText } from './layout.js';

const PLAYABLE = new Set(['video', 'audio']);

export function viewAsset(workspace, asset) {
  workspace.select(asset.id);
  window.dispatchEvent(new CustomEvent(KESTREL_VIEW_EVENT, { detail: { id: asset.id } }));
}

function Picture({ asset, label, pending, move, compact }) {
  const duration = PLAYABLE.has(asset.mediaKind) ? durationText(asset.durationSeconds) : null;
  return (
    <span className="asset-picture">
      <FileTile asset={asset} />
      {duration ? <span className="duration-badge">{duration}</span> : null}
      <span className={`status-dot${pending ? ' status-dot-ring' : ''}`} title={label} aria-hidden="true" />
      {move && !compact ? <span className="move-overlay">{moveOverlayText(move)}</span> : null}
    </span>
  );
}

export function AssetTile({ workspace, asset, width, compact = false, menuOpen, onMenu }) {
  const menuButton = useRef(null);
  const note = workspace.anchorNotes?.[asset.id];
  const label = statusLabel(asset, note);
  const move = workspace.moves?.[asset.id];
  const selected = workspace.selectedId === asset.id;
  const name = displayName(asset);
  return (
    <div
      className={`asset-tile${compact ? ' asset-tile-compact' : ''}${selected || menuOpen ? ' selected' : ''}`}
      style={{ width }}
    >
      <button
        type="button"
        id={`asset-${asset.id}`}
        className="asset-select"
        aria-label={`${name} · ${label}`}
        aria-pressed={selected}
        onClick={() => workspace.select(asset.id)}
      >
        <Picture asset={asset} label={label} pending={statusKind(asset, note) === 'pending'} move={move} compact={compact} />
        {compact ? null : (
          <>
            <span className="asset-name">{name}</span>
            <span className="asset-meta">
              <span className="asset-size">{sizeText(asset.byteSize)}</span>
              <span className="asset-status">{` · ${label}`}</span>
            </span>
          </>
        )}
      </button>
      {compact && move ? (
        <span className="busy-dot asset-busy" role="img" aria-label={`Moving ${asset.filename}`} />
      ) : null}
      <span className="asset-tools">
        <button type="button" onClick={() => viewAsset(workspace, asset)}>
          {PLAYABLE.has(asset.mediaKind) ? 'Play' : 'View'}
        </button>
        <button
          ref={menuButton}
          type="button"
          aria-label={`Actions for ${asset.filename}`}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => {
            if (!menuOpen) workspace.select(asset.id);
            onMenu(menuOpen ? null : asset.id);
          }}
        >
          ⋮
        </button>
      </span>
      {menuOpen ? (
        <ActionsMenu workspace={workspace} asset={asset} opener={menuButton.current} onClose={() => onMenu(null)} />
      ) : null}
    </div>
  );
}
