// The desktop notification for an asset's first confirmed anchor.
import { invokeCommand } from '../bridge/invoke.js';

export const CONFIRMED_TITLE = 'Your file is Kestreled';

// Asks for permission when needed and shows the notification; any failure is dropped.
export async function notifyConfirmed(invoke = invokeCommand) {
  try {
    let allowed = (await invoke('plugin:notification|is_permission_granted', {})) === true;
    if (!allowed) allowed = (await invoke('plugin:notification|request_permission', {})) === 'granted';
    if (allowed) await invoke('plugin:notification|notify', { title: CONFIRMED_TITLE });
  } catch {
    // A notification is a courtesy; the status chip shows the anchor either way.
  }
}
