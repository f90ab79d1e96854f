// The rail's "Import from phone" button, which shows the import's progress, and the command bar's
// "Import browser backup" button.
import { useState } from 'react';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { importBrowserBackup } from './browserBackup.js';
import { progressLabel } from './importText.js';
import { importFromPhone } from './phoneImport.js';

// Disabled while an import runs, so that a second click cannot start a second transfer over the first.
export function PhoneImportButton() {
  const workspace = useWorkspace();
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState(null);
  const run = async () => {
    setRunning(true);
    try {
      await importFromPhone({ workspace, setProgress });
    } finally {
      setRunning(false);
    }
  };
  return (
    <>
      <button type="button" className="rail-import" disabled={running} onClick={run}>
        {progress ? progressLabel(progress) : 'Import from phone'}
      </button>
      <span className="visually-hidden" role="status">{progress ? progressLabel(progress) : ''}</span>
    </>
  );
}

export function BrowserBackupButton() {
  const workspace = useWorkspace();
  const [running, setRunning] = useState(false);
  const run = async () => {
    setRunning(true);
    try {
      await importBrowserBackup({ workspace });
    } finally {
      setRunning(false);
    }
  };
  return (
    <button type="button" disabled={running} onClick={run}>Import browser backup</button>
  );
}
