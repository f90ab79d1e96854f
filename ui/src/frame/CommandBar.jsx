// The command bar over the stage: search and thumbnail density on the Archive, the paper choice in the
// certificate pages, a title and note in the Proof Studio; the update button at its end everywhere.
import { BrowserBackupButton } from '../imports/ImportButtons.jsx';
import { UpdateAvailableButton } from '../updates/UpdateControls.jsx';
import { useWorkspace } from '../workspace/Workspace.jsx';

const DENSITIES = [
  [220, '220 Compact'],
  [300, '300 Standard'],
  [380, '380 Editorial'],
];

const PAPERS = [
  ['archival', 'Archival paper'],
  ['obsidian', 'Obsidian ledger'],
];

function Segmented({ label, options, value, onChoose }) {
  return (
    <div className="segmented" role="group" aria-label={label}>
      {options.map(([option, text]) => (
        <button key={option} type="button" aria-pressed={value === option} onClick={() => onChoose(option)}>
          {text}
        </button>
      ))}
    </div>
  );
}

function ArchiveTools({ workspace }) {
  return (
    <>
      <label className="bar-search">
        <span className="visually-hidden">Search</span>
        <input
          id="archive-search"
          type="search"
          placeholder="Search names, #tags, dates, SHA-256, collections…"
          value={workspace.query}
          onChange={(event) => workspace.setQuery(event.target.value)}
        />
        <kbd aria-hidden="true">/</kbd>
      </label>
      <Segmented label="Thumbnail density" options={DENSITIES} value={workspace.tile} onChoose={workspace.setTile} />
      <BrowserBackupButton />
    </>
  );
}

export function CommandBar({ section }) {
  const workspace = useWorkspace();
  return (
    <header className="frame-bar">
      {section === 'archive' ? <ArchiveTools workspace={workspace} /> : null}
      {section === 'certificate' ? (
        <>
          <h2 className="bar-title">Certificate Studio</h2>
          <Segmented label="Certificate paper" options={PAPERS} value={workspace.paper} onChoose={workspace.setPaper} />
        </>
      ) : null}
      {section === 'proof' ? (
        <>
          <h2 className="bar-title">Proof Studio</h2>
          <p className="bar-note">Pick a Kestreled file, then a suspect. The digest is computed on this computer.</p>
        </>
      ) : null}
      <span className="bar-end">
        <UpdateAvailableButton />
      </span>
    </header>
  );
}
