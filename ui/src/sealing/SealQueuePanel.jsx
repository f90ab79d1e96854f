// The Archive page's seal queue: the batch tags, "Clear finished" and one row per item.
import { useState } from 'react';
import { sizeText } from '../assets/assetText.js';
import { FileTile } from '../assets/FileTile.jsx';
import { normaliseTag } from '../workspace/tags.js';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { QueueBar } from './QueueSummary.jsx';
import { isActive, isRejected } from './sealQueue.js';
import { itemAction, itemPercent, panelLine, stateWord } from './queueText.js';

const VIEW_EVENT = 'kestrel-view';

function BatchTags({ tags, setBatchTags }) {
  const [text, setText] = useState('');
  const add = (event) => {
    event.preventDefault();
    const tag = normaliseTag(text);
    if (tag && !tags.includes(tag)) setBatchTags([...tags, tag]);
    setText('');
  };
  return (
    <form className="queue-tags" onSubmit={add}>
      {tags.map((tag) => (
        <button key={tag} type="button" className="chip" title="Remove tag"
          onClick={() => setBatchTags(tags.filter((other) => other !== tag))}>
          #{tag} ×
        </button>
      ))}
      <input aria-label="Tag new Kestrels" placeholder="+ tag for this batch" value={text}
        onChange={(event) => setText(event.target.value)} />
    </form>
  );
}

function ItemAction({ item, workspace }) {
  const action = itemAction(item);
  if (action === 'cancel') return <button type="button" onClick={() => workspace.cancelSeal(item.id)}>Cancel</button>;
  if (action === 'retry') return <button type="button" onClick={() => workspace.retrySeal(item.id)}>Retry</button>;
  if (action === 'view') {
    const view = () => {
      workspace.select(item.assetId);
      window.dispatchEvent(new CustomEvent(VIEW_EVENT, { detail: { id: item.assetId } }));
    };
    return <button type="button" onClick={view}>View</button>;
  }
  return null;
}

function QueueRow({ item, workspace }) {
  const percent = itemPercent(item);
  const problem = isRejected(item) && item.error;
  return (
    <li className={`queue-row queue-row-${item.state}`}>
      <FileTile asset={{ mediaKind: item.kind, thumbnailDataUrl: item.thumb, filename: item.name }} />
      <div className="queue-row-text">
        <span className="queue-row-name">{item.name}</span>
        <span className="queue-row-meta">{sizeText(item.size)} · {item.kind}</span>
        <QueueBar busy={false} percent={percent} label={`${item.name} progress`} />
        {problem ? <span className="queue-row-step" role="alert">{item.error}</span>
          : <span className="queue-row-step">{item.step}</span>}
      </div>
      <span className="queue-row-state">{stateWord(item)}</span>
      <ItemAction item={item} workspace={workspace} />
    </li>
  );
}

export function SealQueuePanel() {
  const workspace = useWorkspace();
  const { queue, snapshot, targetCollectionId, batchTags } = workspace;
  if (!queue.length) return null;
  const collection = snapshot.collections.find((c) => c.id === targetCollectionId);
  return (
    <section className="queue-panel" aria-label="Kestrel queue">
      <h2>Kestrel queue</h2>
      <p className="queue-line">{panelLine(queue, collection?.name)}</p>
      <BatchTags tags={batchTags} setBatchTags={workspace.setBatchTags} />
      <button type="button" onClick={() => workspace.clearQueue()} disabled={queue.every(isActive)}>Clear finished</button>
      <ul className="queue-rows">
        {queue.map((item) => <QueueRow key={item.id} item={item} workspace={workspace} />)}
      </ul>
    </section>
  );
}
