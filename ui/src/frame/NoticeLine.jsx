// The workspace notice: an alert for the tone "error", a status line otherwise; nothing without one.
export function NoticeLine({ workspace, className = '' }) {
  if (!workspace.notice) return null;
  const error = workspace.noticeTone === 'error';
  return (
    <p className={`notice notice-${workspace.noticeTone ?? 'info'} ${className}`} role={error ? 'alert' : 'status'}>
      {workspace.notice}
    </p>
  );
}
