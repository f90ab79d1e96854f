// The drawer that edits the title and description printed on an asset's certificate.
import { useRef, useState } from 'react';
import { Drawer } from './Drawer.jsx';
import { pageRaisedText } from './frameText.js';

export const TITLE_NOT_SAVED_TEXT = 'The title could not be saved.';

export function CaptionDrawer({ workspace, asset }) {
  const [title, setTitle] = useState(asset.title ?? '');
  const [description, setDescription] = useState(asset.description ?? '');
  const [busy, setBusy] = useState(false);
  const titleField = useRef(null);
  const close = () => workspace.requestCaption(null);

  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    try {
      await workspace.setAssetCaption(asset.id, title, description);
    } catch (failure) {
      workspace.setNotice(pageRaisedText(failure, TITLE_NOT_SAVED_TEXT), 'error');
    }
    close();
  };

  return (
    <Drawer heading="Title & description" onClose={close} initialRef={titleField}>
      <form onSubmit={submit}>
        <p className="note">Printed on the certificate. This does not change the Kestrel digest.</p>
        <label className="field">
          <span>Title</span>
          <input
            ref={titleField}
            aria-label="Package title"
            maxLength={80}
            value={title}
            onChange={(event) => setTitle(event.target.value)}
          />
        </label>
        <label className="field">
          <span>Description</span>
          <textarea
            aria-label="Package description"
            maxLength={280}
            rows={5}
            value={description}
            onChange={(event) => setDescription(event.target.value)}
          />
        </label>
        <button type="submit" className="primary" disabled={busy}>Save on certificate</button>
      </form>
    </Drawer>
  );
}
