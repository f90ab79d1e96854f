// Importing a zip backup made by the browser version of the pages into this Archive.
import { invokeCommand } from '../bridge/invoke.js';
import { pageRaisedText } from '../frame/frameText.js';
import { BROWSER_IMPORT_FAILED_TEXT, browserImportNotice } from './importText.js';

// Runs the import for the command bar's button; never rejects. A cancelled file dialog shows nothing.
export async function importBrowserBackup({ workspace, invoke = invokeCommand }) {
  try {
    const count = await invoke('import_browser_backup', {});
    if (count === null || count === undefined) return;
    await workspace.reload();
    workspace.setNotice(browserImportNotice(count), 'success');
  } catch (failure) {
    workspace.setNotice(pageRaisedText(failure, BROWSER_IMPORT_FAILED_TEXT), 'error');
  }
}
