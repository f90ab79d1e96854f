// The update check's controls: the invisible checker on every page, the "Update available" button and
// the "Check for updates" control, whose button shows only where a check can work.
import { useEffect, useSyncExternalStore } from 'react';
import { openUrl } from '../bridge/invoke.js';
import { downloadPageUrl } from '../config/build.js';
import { canCheckForUpdates, checkForUpdates, startUpdateChecks, subscribeUpdates, updateState } from './updates.js';

function useUpdateState() {
  return useSyncExternalStore(subscribeUpdates, updateState);
}

export function DesktopUpdates() {
  useEffect(() => {
    startUpdateChecks();
  }, []);
  return null;
}

export function UpdateAvailableButton() {
  const { phase, platform } = useUpdateState();
  if (phase !== 'available' || !platform) return null;
  const open = () => {
    const url = downloadPageUrl(platform);
    if (url) openUrl(url).catch(() => {});
  };
  return (
    <button type="button" className="update-available" onClick={open}>
      Update available
    </button>
  );
}

export function UpdateCheckControl() {
  const { current, phase } = useUpdateState();
  return (
    <div className="update-check">
      {canCheckForUpdates() ? (
        <button type="button" onClick={() => checkForUpdates()}>
          Check for updates
        </button>
      ) : null}
      {current ? <div>Version {current}</div> : null}
      {phase === 'current' ? <div>You're up to date</div> : null}
      {phase === 'available' ? <UpdateAvailableButton /> : null}
    </div>
  );
}
