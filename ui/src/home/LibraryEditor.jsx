// The sheet that edits a library (and, on the Archive page, an Archive): name, description, monogram,
// accent and metadata rows.
import { useState } from 'react';
import { ACCENT_SWATCHES, MAX_FIELD_ROWS, normaliseAccent, normaliseFields } from './librarySummary.js';

function startingForm(item) {
  const fields = Array.isArray(item?.fields) && item.fields.length
    ? item.fields.map((field) => ({ key: field.key ?? '', value: field.value ?? '' }))
    : [{ key: '', value: '' }];
  return {
    name: item?.name ?? '',
    description: item?.description ?? '',
    monogram: item?.monogram ?? '',
    accent: item?.accent || ACCENT_SWATCHES[0],
    fields,
  };
}

// kind: "library" or "archive"; item: the record, or null for a new one. onSave gets the form values
// with fields and accent normalised; onUnshelve is offered for an existing library.
export function LibraryEditor({ kind = 'library', item, busy, error, onSave, onUnshelve, onClose }) {
  const [form, setForm] = useState(() => startingForm(item));
  const isLibrary = kind === 'library';
  const noun = isLibrary ? 'library' : 'Archive';
  const set = (key) => (event) => setForm((current) => ({ ...current, [key]: event.target.value }));
  const setRow = (index, key) => (event) =>
    setForm((current) => ({
      ...current,
      fields: current.fields.map((row, i) => (i === index ? { ...row, [key]: event.target.value } : row)),
    }));
  const addRow = () =>
    setForm((current) =>
      current.fields.length < MAX_FIELD_ROWS ? { ...current, fields: [...current.fields, { key: '', value: '' }] } : current);

  const submit = (event) => {
    event.preventDefault();
    onSave({ ...form, accent: normaliseAccent(form.accent), fields: normaliseFields(form.fields) });
  };

  return (
    <div className="sheet-backdrop" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <form className="sheet" role="dialog" aria-modal="true" aria-labelledby="library-editor-heading" noValidate onSubmit={submit}>
        <div className="sheet-head">
          <h2 id="library-editor-heading">{item ? 'Edit' : 'New'} {noun}</h2>
          <button type="button" onClick={onClose}>Close</button>
        </div>
        <p className="note">Local organization. This does not change the Kestrel digest.</p>
        <label className="field">
          <span>Name</span>
          <input value={form.name} maxLength={80} onChange={set('name')} />
        </label>
        <label className="field">
          <span>Description</span>
          <textarea rows={3} value={form.description} maxLength={280} onChange={set('description')} />
        </label>
        {isLibrary ? (
          <label className="field">
            <span>Monogram</span>
            <input value={form.monogram} maxLength={2} onChange={set('monogram')} />
          </label>
        ) : null}
        <fieldset className="field swatches">
          <legend>Accent</legend>
          {ACCENT_SWATCHES.map((colour) => (
            <button
              key={colour}
              type="button"
              className="swatch"
              style={{ background: colour }}
              aria-label={colour}
              aria-pressed={form.accent.toUpperCase() === colour}
              onClick={() => setForm((current) => ({ ...current, accent: colour }))}
            />
          ))}
        </fieldset>
        <fieldset className="field metadata">
          <legend>Metadata</legend>
          {form.fields.map((row, index) => (
            // Rows have no identity of their own; their place is their key.
            <div className="metadata-row" key={index}>
              <input aria-label="Field name" placeholder="Matter" maxLength={40} value={row.key} onChange={setRow(index, 'key')} />
              <input aria-label="Field value" placeholder="Smith v. Jones" maxLength={200} value={row.value} onChange={setRow(index, 'value')} />
            </div>
          ))}
          {form.fields.length < MAX_FIELD_ROWS ? <button type="button" onClick={addRow}>Add field</button> : null}
        </fieldset>
        {error ? <p className="alert" role="alert">{error}</p> : null}
        <div className="sheet-foot">
          {isLibrary && item && onUnshelve ? (
            <button type="button" onClick={onUnshelve} disabled={busy}>Unshelve Archives</button>
          ) : null}
          <button type="submit" disabled={busy}>{busy ? 'Saving…' : 'Save'}</button>
        </div>
      </form>
    </div>
  );
}
