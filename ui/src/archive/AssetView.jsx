// The files of the current choice (everything, a library or an Archive): heading and line, the Archive's
// storage and buttons, the sort and view tools, the status counts, the kind and tag chips, the states of
// the workspace, and the windowed asset area. `sealing` holds what sealing from the pages adds.
import { useMemo } from 'react';
import { Link } from 'react-router';
import { countText } from '../assets/assetText.js';
import { ALL, FILTERS } from '../workspace/visibleList.js';
import { ArchiveButtons } from './ArchiveButtons.jsx';
import { ArchiveStorage, isMoving } from './ArchiveStorage.jsx';
import { AssetArea } from './AssetArea.jsx';
import {
  KIND_CHIPS, STATUS_COUNTS, assetHeading, assetLine, kindCounts, statusCounts,
} from './archiveView.js';
import { StageStatus } from './StageStatus.jsx';

export const PREPARING_TEXT = 'Preparing Kestreled packages…';
export const EMPTY_ARCHIVE_TEXT = 'Your Archive is empty. Add a photo or video, then press View or Play.';
export const NO_MATCH_TEXT = 'Nothing in this Archive matches that search.';
const TAG_CHIP_COUNT = 16;
const FILTER_LABELS = new Map(FILTERS.map((filter) => [filter.value, filter.label]));

function Heading({ workspace }) {
  const { library, archive } = assetHeading(workspace.snapshot, workspace.libraryId, workspace.archiveId);
  if (!archive) return <h1>Libraries</h1>;
  if (!library) return <h1>{archive}</h1>;
  return (
    <h1>
      <Link to={`/archive?library=${encodeURIComponent(library.id)}`}>{library.name}</Link> / {archive}
    </h1>
  );
}

function Segment({ label, options, current, onChoose }) {
  return (
    <div className="segmented" role="group" aria-label={label}>
      {options.map(([value, text]) => (
        <button key={value} type="button" aria-pressed={current === value} onClick={() => onChoose(value)}>
          {text}
        </button>
      ))}
    </div>
  );
}

function Tools({ workspace, archive }) {
  return (
    <div className="archive-tools">
      <Segment label="Sort" current={workspace.sort} onChoose={workspace.setSort}
        options={[['newest', 'Newest'], ['oldest', 'Oldest'], ['name', 'Name']]} />
      <Segment label="Archive view" current={workspace.view} onChoose={workspace.setView}
        options={[['grid', 'Grid'], ['timeline', 'Timeline']]} />
      {archive ? <ArchiveButtons workspace={workspace} archive={archive} moving={isMoving(workspace, archive)} moveLast /> : null}
    </div>
  );
}

function Counts({ workspace, failedCount }) {
  const counts = useMemo(
    () => statusCounts(workspace.snapshot.assets, workspace.anchorNotes),
    [workspace.snapshot, workspace.anchorNotes],
  );
  return (
    <section className="archive-status" aria-labelledby="archive-status-heading">
      <h2 id="archive-status-heading">Archive status</h2>
      <dl className="status-counts">
        {STATUS_COUNTS.map(({ kind, label }) => (
          <div key={kind}>
            <dt>{label}</dt>
            <dd>{countText(counts[kind])}</dd>
          </div>
        ))}
        {failedCount}
      </dl>
    </section>
  );
}

function Chips({ workspace }) {
  const kinds = useMemo(() => kindCounts(workspace.snapshot.assets), [workspace.snapshot]);
  const tags = workspace.allTags.slice(0, TAG_CHIP_COUNT);
  return (
    <>
      <div className="chips archive-chips" role="group" aria-label="Filter">
        {KIND_CHIPS.map((kind) => (
          <button key={kind} type="button" className="chip" aria-pressed={workspace.filter === kind} onClick={() => workspace.setFilter(kind)}>
            {FILTER_LABELS.get(kind)} <span className="count">{countText(kinds[kind])}</span>
          </button>
        ))}
      </div>
      {tags.length ? (
        <div className="chips archive-chips" role="group" aria-label="Tags">
          {tags.map(({ tag, count }) => {
            const current = workspace.tagFilter === tag;
            return (
              <button key={tag} type="button" className="chip" aria-pressed={current} onClick={() => workspace.setTagFilter(current ? null : tag)}>
                #{tag} <span className="count">{countText(count)}</span>
              </button>
            );
          })}
        </div>
      ) : null}
    </>
  );
}

function EmptyState({ workspace }) {
  if (!workspace.ready) return <p className="busy-line" role="status">{PREPARING_TEXT}</p>;
  if (workspace.snapshot.assets.length === 0) return <p className="archive-empty">{EMPTY_ARCHIVE_TEXT}</p>;
  if (workspace.visible.length === 0) return <p className="archive-empty">{NO_MATCH_TEXT}</p>;
  return null;
}

export function AssetView({ workspace, scrollTarget, onScrolled, sealing }) {
  const archive = workspace.archiveId === ALL ? null : workspace.snapshot.archives.find((a) => a.id === workspace.archiveId);
  return (
    <section className="archive-assets" aria-label="Archive files">
      <div className="archive-top">
        <header className="archive-head">
          <Heading workspace={workspace} />
          <p className="archive-line">{assetLine(workspace.visible)}</p>
        </header>
        {archive ? <ArchiveStorage workspace={workspace} archive={archive} /> : null}
        <Tools workspace={workspace} archive={archive} />
        {sealing.strip}
        {sealing.queue}
        <Counts workspace={workspace} failedCount={sealing.failedCount} />
        <Chips workspace={workspace} />
        <StageStatus workspace={workspace} />
        <EmptyState workspace={workspace} />
      </div>
      <AssetArea workspace={workspace} scrollTarget={scrollTarget} onScrolled={onScrolled} />
      {sealing.overlay}
    </section>
  );
}
