// Where an Archive keeps its packages, as the move drawer and the Archive page show it: the storage with
// its "Not connected" and "Read-only" chips, the directory, the package folder, and the read-only sentence.
import { READ_ONLY_TEXT } from '../workspace/storage.js';
import { KeyValueList } from './KeyValueList.jsx';

export function StorageBlock({ summary }) {
  const storage = (
    <>
      {summary.storage}
      {summary.offline ? <span className="chip chip-warn">Not connected</span> : null}
      {summary.readOnly ? <span className="chip chip-warn">Read-only</span> : null}
    </>
  );
  const rows = [['Storage', storage], ['Directory', summary.directory, summary.directory]];
  if (summary.packageFolder) rows.push(['Packages', `In “${summary.packageFolder}” inside that directory`]);
  return (
    <>
      <KeyValueList rows={rows} className="storage-block" />
      {summary.readOnly ? <p className="alert">{READ_ONLY_TEXT}</p> : null}
    </>
  );
}
