// "/archive": one library as Archive cards, or the files of everything, a library or an Archive. The
// route's query (library, collection, archive, asset) sets the workspace's filters and selection once
// the catalogue is ready and again whenever the query changes.
import { useCallback, useEffect, useState } from 'react';
import { useSearchParams } from 'react-router';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { applyQuery, archiveQuery, showsLibraryView } from './archiveView.js';
import { AssetView } from './AssetView.jsx';
import { LibraryView } from './LibraryView.jsx';
import './archive.css';
import { sealingParts } from '../sealing/stageParts.jsx';

// What sealing from the pages adds to the asset view: the drop strip, the seal queue panel, the "Failed"
// count (an entry of the status counts) and the overlay while files are dragged over the window.
function useSealingParts() {
  return sealingParts();
}

export function ArchiveStage() {
  const workspace = useWorkspace();
  const [searchParams] = useSearchParams();
  const query = archiveQuery(searchParams);
  const queryKey = JSON.stringify(query);
  const [scrollTarget, setScrollTarget] = useState(null);
  const sealing = useSealingParts(workspace);

  useEffect(() => {
    if (!workspace.ready) return;
    setScrollTarget(applyQuery(workspace, JSON.parse(queryKey)));
    // Only readiness and the query itself apply it again, not every change of the workspace.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workspace.ready, queryKey]);

  const onScrolled = useCallback(() => setScrollTarget(null), []);

  return (
    <main className="archive-stage">
      {showsLibraryView(workspace, query) ? (
        <LibraryView workspace={workspace} />
      ) : (
        <AssetView workspace={workspace} scrollTarget={scrollTarget} onScrolled={onScrolled} sealing={sealing} />
      )}
    </main>
  );
}
