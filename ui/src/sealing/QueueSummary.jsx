// The rail's view of the seal queue: a link to the Archive page with a bar and one line.
import { Link } from 'react-router';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { anyActive, summaryLine } from './queueText.js';

export function QueueBar({ busy, percent, label }) {
  return busy ? (
    <span className="queue-bar queue-bar-busy" role="progressbar" aria-label={label} aria-busy="true">
      <span className="queue-bar-fill" style={{ width: '40%' }} />
    </span>
  ) : (
    <span className="queue-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <span className="queue-bar-fill" style={{ width: `${percent}%` }} />
    </span>
  );
}

export function QueueSummary() {
  const { queue } = useWorkspace();
  if (!queue.length) return null;
  const busy = anyActive(queue);
  return (
    <Link to="/archive" className="queue-summary" aria-label="Kestrel queue progress">
      <span className="queue-summary-title">Kestrel queue</span>
      <QueueBar busy={busy} percent={100} label="Kestrel queue" />
      <span className="queue-summary-line">{summaryLine(queue)}</span>
    </Link>
  );
}

// The rail's "+ Kestrel files" button and, under it, the queue summary.
export function RailSealing() {
  const { pickFiles } = useWorkspace();
  return (
    <div className="rail-sealing">
      <button type="button" className="rail-add" onClick={() => pickFiles()}>+ Kestrel files</button>
      <QueueSummary />
    </div>
  );
}
