// The Proof Studio: compare a Kestreled file (the base) with a suspect chosen in a dialog, dropped on the
// window or picked among the other files of its Archive; and open a received proof package.
import { useEffect, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { invokeCommand } from '../bridge/invoke.js';
import { pageRaisedText } from '../frame/frameText.js';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { SUSPECT_DROP_EVENT } from '../workspace/store.js';
import { ComparisonResult } from './ComparisonResult.jsx';
import { CHOOSE_FAILED_TEXT, OpenProofPanel } from './OpenProofPanel.jsx';
import { alteredSamplePath, archiveOptionText, lastPathComponent } from './proofText.js';
import { useComparison } from './useComparison.js';
import './proof.css';

export const ALTERED_SAMPLE_MISSING_TEXT = 'The altered sample is not available.';
const NO_ASSETS_TEXT = 'Open an Archive, then pick the Kestreled file to compare against.';
const AWAITING_TEXT = 'Pick a Kestreled file, then a suspect. The digest is computed on this computer.';
const OTHER_ASSETS_SHOWN = 6;
const WELCOME_SAMPLE = 'welcome-sample';
const ALTERED_SAMPLE_NAME = 'welcome-altered.jpg';

// The Archive and base asset in force: the user's picks on this page first, then the address's
// parameters, then the workspace's selection. `undefined` picks mean "not picked yet".
function chosenIds({ snapshot, params, workspaceAsset, pickedArchive, pickedBase }) {
  const baseId = pickedBase !== undefined ? pickedBase : (params.get('asset') || workspaceAsset?.id || null);
  let archiveId = pickedArchive;
  if (archiveId === undefined) {
    const named = pickedBase ?? params.get('asset');
    archiveId = snapshot.assets.find((asset) => asset.id === named)?.archiveId ?? params.get('archive') ?? '';
  }
  return { archiveId, baseId };
}

function BaseList({ assets, baseId, onPick }) {
  if (assets.length === 0) return <p className="note">{NO_ASSETS_TEXT}</p>;
  return (
    <ul className="proof-bases" aria-labelledby="proof-base-heading">
      {assets.map((asset) => (
        <li key={asset.id}>
          <button type="button" aria-pressed={asset.id === baseId} onClick={() => onPick(asset.id)}>
            <span>{asset.filename}</span>
            <span className="small">{asset.origin === WELCOME_SAMPLE ? 'Sample' : asset.mediaKind}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

export function ProofStage({ invoke = invokeCommand }) {
  const workspace = useWorkspace();
  const { snapshot } = workspace;
  const [params] = useSearchParams();
  const [pickedArchive, setPickedArchive] = useState(undefined);
  const [pickedBase, setPickedBase] = useState(undefined);
  const { archiveId, baseId: wantedBaseId } = chosenIds({
    snapshot, params, workspaceAsset: workspace.asset, pickedArchive, pickedBase,
  });
  const listed = archiveId ? snapshot.assets.filter((asset) => asset.archiveId === archiveId) : snapshot.assets;
  const base = snapshot.assets.find((asset) => asset.id === wantedBaseId) ?? null;
  const baseId = base?.id ?? null;
  const comparison = useComparison(workspace, baseId, invoke);
  const { busy, error, compare, reset } = comparison;
  // A result belongs to the base it was made for; one of another base is never shown here.
  const result = workspace.proofResult?.baseAssetId === baseId ? workspace.proofResult : null;

  // Whatever changes the base (here, in the address or in the workspace) forgets the last result, and so
  // does arriving with a result that another base left behind.
  const shownBase = useRef(baseId);
  const leftBehind = Boolean(workspace.proofResult) && !result;
  useEffect(() => {
    const changed = shownBase.current !== baseId;
    shownBase.current = baseId;
    if (changed || leftBehind) reset();
  }, [baseId, leftBehind, reset]);

  // Files dropped on the window while this page is shown: the first one is the suspect.
  const onDrop = useRef(null);
  onDrop.current = (paths) => {
    if (!baseId || !Array.isArray(paths) || paths.length === 0) return;
    const [first] = paths;
    compare(async () => ({ suspectPath: first, suspectName: lastPathComponent(first) }));
  };
  useEffect(() => {
    const listener = (event) => onDrop.current(event.detail?.paths);
    window.addEventListener(SUSPECT_DROP_EVENT, listener);
    return () => window.removeEventListener(SUSPECT_DROP_EVENT, listener);
  }, []);

  function pickArchive(value) {
    setPickedArchive(value);
    setPickedBase(null);
    reset();
  }

  function pickBase(id) {
    setPickedBase(id);
    workspace.select(id);
    reset();
  }

  async function chooseSuspect() {
    comparison.setError(null);
    let file;
    try {
      file = await invoke('choose_suspect', {});
    } catch (failure) {
      comparison.setError(pageRaisedText(failure, CHOOSE_FAILED_TEXT));
      return;
    }
    if (file?.localPath) compare(async () => ({ suspectPath: file.localPath, suspectName: file.filename }));
  }

  // The back end keeps the altered welcome picture in the Archive root; any failure on the way is one sentence.
  function tryAlteredSample() {
    compare(async () => {
      const root = await invoke('archive_location', {});
      if (typeof root !== 'string' || !root.trim()) throw new Error(ALTERED_SAMPLE_MISSING_TEXT);
      return { suspectPath: alteredSamplePath(root), suspectName: ALTERED_SAMPLE_NAME };
    }, () => ALTERED_SAMPLE_MISSING_TEXT);
  }

  const others = listed.filter((asset) => asset.id !== baseId).slice(0, OTHER_ASSETS_SHOWN);
  return (
    <main className="proof-stage">
      <h1 className="visually-hidden">Proof Studio</h1>
      <section className="proof-compare" aria-label="Compare">
        <label className="field">
          <span>Archive</span>
          <select value={archiveId} onChange={(event) => pickArchive(event.target.value)}>
            <option value="">Choose an Archive</option>
            {snapshot.archives.map((archive) => (
              <option key={archive.id} value={archive.id}>{archiveOptionText(snapshot, archive)}</option>
            ))}
          </select>
        </label>
        <h2 id="proof-base-heading" className="proof-subhead">Base asset</h2>
        <BaseList assets={listed} baseId={baseId} onPick={pickBase} />
        <div className="proof-buttons">
          <button type="button" disabled={busy || !base} onClick={chooseSuspect}>Choose a suspect file</button>
          <button type="button" disabled={busy || base?.origin !== WELCOME_SAMPLE} onClick={tryAlteredSample}>Try the altered sample</button>
        </div>
        {others.length > 0 ? (
          <div className="proof-others">
            <p>Or pick another Kestreled file in this Archive:</p>
            {others.map((asset) => (
              <button
                key={asset.id}
                type="button"
                disabled={busy || !base}
                onClick={() => compare(async () => ({ suspectAssetId: asset.id, suspectName: asset.filename }))}
              >
                {asset.filename}
              </button>
            ))}
          </div>
        ) : null}
        {busy ? <p className="busy-line" role="status" aria-busy="true">Comparing…</p> : null}
        {error ? <p className="alert" role="alert">{error}</p> : null}
        <div className="proof-verdict" aria-live="polite">
          {result
            ? <ComparisonResult result={result} base={base} suspectName={comparison.suspectName} />
            : <p className="note">{AWAITING_TEXT}</p>}
        </div>
      </section>
      <OpenProofPanel invoke={invoke} />
    </main>
  );
}
