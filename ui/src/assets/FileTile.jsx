// The picture that takes the place of a preview: the thumbnail, or a blank sheet marked with the kind.
const PICTURE_KINDS = new Set(['image', 'video', 'pdf', 'document']);
const SHEET_MARKS = { pdf: 'PDF', document: 'DOC', audio: 'AUDIO', video: 'VIDEO' };

export function FileTile({ asset }) {
  const kind = asset?.mediaKind;
  const thumbnail = asset?.thumbnailDataUrl;
  if (thumbnail && PICTURE_KINDS.has(kind)) {
    return <img className="file-tile file-tile-picture" src={thumbnail} alt="" />;
  }
  return (
    <div className="file-tile file-tile-sheet">
      <span className="file-tile-mark">{SHEET_MARKS[kind] ?? 'FILE'}</span>
      <span className="file-tile-name">{asset?.filename ?? ''}</span>
    </div>
  );
}
