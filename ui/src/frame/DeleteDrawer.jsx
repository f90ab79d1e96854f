// The drawer that asks before an asset's package is deleted from its Archive.
import { useState } from 'react';
import { Drawer } from './Drawer.jsx';
import { pageRaisedText } from './frameText.js';

export const DELETE_FAILED_TEXT = 'The package could not be deleted.';

export function DeleteDrawer({ workspace, asset }) {
  const [busy, setBusy] = useState(false);
  const close = () => workspace.requestDelete(null);

  const remove = async () => {
    setBusy(true);
    try {
      await workspace.deleteAsset(asset.id);
    } catch (failure) {
      workspace.setNotice(pageRaisedText(failure, DELETE_FAILED_TEXT), 'error');
    }
    close();
  };

  return (
    <Drawer heading="Delete from this Archive" onClose={close}>
      <p>
        Remove {asset.filename} from this Archive? The local copy is deleted. The SHA-256 digest is not rewritten.
      </p>
      <button type="button" className="danger" disabled={busy} onClick={remove}>Delete</button>
    </Drawer>
  );
}
