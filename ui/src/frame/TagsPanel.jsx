// The selected asset's tags: one chip per tag that removes it, and a field that adds one.
import { useState } from 'react';
import { useFrame } from './frameContext.js';

export const TAGS_NOT_SAVED_TEXT = 'The tags could not be saved.';

export function TagsPanel({ asset }) {
  const { workspace } = useFrame();
  const [text, setText] = useState('');
  const tags = workspace.tags?.[asset.id] ?? [];

  const save = (next) =>
    Promise.resolve(workspace.setAssetTags(asset.id, next)).catch(() => workspace.setNotice(TAGS_NOT_SAVED_TEXT, 'error'));

  const submit = (event) => {
    event.preventDefault();
    if (!text.trim()) return;
    save([...tags, text]);
    setText('');
  };

  return (
    <section className="tags-panel" aria-labelledby="tags-heading">
      <h4 id="tags-heading">Tags · stored on this computer</h4>
      {tags.length ? (
        <ul className="tag-chips">
          {tags.map((tag) => (
            <li key={tag}>
              <button type="button" className="chip" title="Remove tag" onClick={() => save(tags.filter((t) => t !== tag))}>
                #{tag} ×
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <form onSubmit={submit}>
        <input
          id="asset-tag-input"
          aria-label="Add a tag"
          placeholder="+ tag"
          value={text}
          onChange={(event) => setText(event.target.value)}
        />
      </form>
    </section>
  );
}
