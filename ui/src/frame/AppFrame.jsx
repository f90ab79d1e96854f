// The dock layout around the application pages: the rail, the command bar, the stage with the page, the
// inspector, and over them the command palette and the three drawers.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { installCopiesFlush } from '../imports/macCopiesQueue.js';
import { installSendProof } from '../send/sendProof.js';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { ArchiveMoveDrawer } from './ArchiveMoveDrawer.jsx';
import { CaptionDrawer } from './CaptionDrawer.jsx';
import { CommandBar } from './CommandBar.jsx';
import { CommandPalette } from './CommandPalette.jsx';
import { DeleteDrawer } from './DeleteDrawer.jsx';
import { FrameContext } from './frameContext.js';
import { frameSection } from './frameText.js';
import { Inspector } from './Inspector.jsx';
import { paletteCommands } from './paletteCommands.js';
import { Rail } from './Rail.jsx';
import { useFrameKeys } from './useFrameKeys.js';
import { useKestrelView } from './useKestrelView.js';

// Phone files copied while signed out are reported at the next catalogue load.
installCopiesFlush();
// The palette's Send Proof runs through the workspace.
installSendProof();

function Drawers({ workspace }) {
  const { snapshot } = workspace;
  const captionAsset = snapshot.assets.find((asset) => asset.id === workspace.captionAssetId);
  const deleteAsset = snapshot.assets.find((asset) => asset.id === workspace.deleteAssetId);
  const moveArchive = snapshot.archives.find((archive) => archive.id === workspace.settingsArchiveId);
  return (
    <>
      {captionAsset ? <CaptionDrawer key={captionAsset.id} workspace={workspace} asset={captionAsset} /> : null}
      {deleteAsset ? <DeleteDrawer key={deleteAsset.id} workspace={workspace} asset={deleteAsset} /> : null}
      {moveArchive ? <ArchiveMoveDrawer key={moveArchive.id} workspace={workspace} archive={moveArchive} /> : null}
    </>
  );
}

export function AppFrame({ children }) {
  const workspace = useWorkspace();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const section = frameSection(pathname);
  const [started, setStarted] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [openingId, setOpening] = useState(null);
  const searchWanted = useRef(false);

  useEffect(() => setStarted(true), []);
  useKestrelView(workspace, setOpening);

  // The search field lives in the Archive section's bar; from elsewhere the palette goes there first.
  const focusSearch = useCallback(() => {
    const field = document.getElementById('archive-search');
    if (field) field.focus();
    else {
      searchWanted.current = true;
      navigate('/archive');
    }
  }, [navigate]);
  useEffect(() => {
    if (section !== 'archive' || !searchWanted.current) return;
    searchWanted.current = false;
    document.getElementById('archive-search')?.focus();
  }, [section]);

  const dialogOpen = Boolean(workspace.captionAssetId || workspace.deleteAssetId || workspace.settingsArchiveId);
  useFrameKeys({
    paletteOpen,
    dialogOpen,
    togglePalette: () => setPaletteOpen((open) => !open),
    closePalette: () => setPaletteOpen(false),
  });

  const commands = useMemo(
    () =>
      paletteCommands({ asset: workspace.asset, go: navigate, focusSearch, pickFiles: workspace.pickFiles, sendProof: workspace.sendProof }),
    [workspace.asset, workspace.pickFiles, workspace.sendProof, navigate, focusSearch],
  );
  const frame = useMemo(() => ({ workspace, openingId, setOpening }), [workspace, openingId]);

  if (!started) {
    return (
      <p className="frame-opening" role="status" aria-busy="true">Opening your Archive…</p>
    );
  }
  return (
    <FrameContext.Provider value={frame}>
      <div className={`app-frame app-frame-${section}`}>
        <Rail section={section} pathname={pathname} />
        <div className="frame-main">
          <CommandBar section={section} />
          <div className="frame-body">
            <div className="frame-stage">
              {children}
            </div>
            <Inspector section={section} />
          </div>
        </div>
      </div>
      {paletteOpen ? <CommandPalette commands={commands} onClose={() => setPaletteOpen(false)} /> : null}
      <Drawers workspace={workspace} />
    </FrameContext.Provider>
  );
}
