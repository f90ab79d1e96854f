// Importing a phone transfer: choose it, import it while its progress events drive the rail button,
// report the files to the hosted backend, reload, say what happened, and offer to remove the transfer.
import { thisComputer } from '../bridge/desktop.js';
import { listen } from '../bridge/events.js';
import { invokeCommand } from '../bridge/invoke.js';
import { pageRaisedText } from '../frame/frameText.js';
import { withTimeout } from '../net/network.js';
import { PHONE_IMPORT_FAILED_TEXT, phoneImportNotice, removalQuestion } from './importText.js';
import { reportCopies } from './macCopiesQueue.js';

export const PROGRESS_EVENT = 'phone-import-progress';
// The import waits this long for the copy report; what is not reported by then stays queued for later.
const REPORT_WAIT_MS = 15_000;

const list = (value) => (Array.isArray(value) ? value : []);

// The page's confirmation prompt, which the shell turns into its OK/Cancel message dialog and answers
// with a promise; resolves true for OK.
export async function askOkCancel(message) {
  return (await window.confirm(message)) === true;
}

// Follows the import's progress events until the returned stop is called; without events, nothing.
async function followProgress(setProgress, watch) {
  try {
    return await watch(PROGRESS_EVENT, (payload) => {
      if (payload?.step === 'done') setProgress(null);
      else setProgress({ done: Number(payload?.done) || 0, total: Number(payload?.total) || 0 });
    });
  } catch {
    return () => {};
  }
}

// Runs the whole import for the rail button; never rejects. `workspace` gives reload and setNotice.
export async function importFromPhone({
  workspace, setProgress, invoke = invokeCommand, watch = listen, report = reportCopies,
  ask = askOkCancel, place = thisComputer(),
}) {
  let stop = () => {};
  try {
    const listed = await invoke('pick_phone_transfer', {});
    if (!listed) return;
    stop = await followProgress(setProgress, watch);
    const result = await invoke('import_phone_transfer', {});
    await withTimeout(report([...list(result?.imported), ...list(result?.alreadyPresent)]), REPORT_WAIT_MS).catch(() => {});
    await workspace.reload();
    const failed = list(result?.failed);
    workspace.setNotice(phoneImportNotice(result), failed.length ? 'error' : 'success');
    if (failed.length || !list(result?.transferPaths).length) return;
    if (await ask(removalQuestion(place))) await invoke('remove_transfer_files', {});
  } catch (failure) {
    workspace.setNotice(pageRaisedText(failure, PHONE_IMPORT_FAILED_TEXT), 'error');
  } finally {
    stop();
    setProgress(null);
  }
}
