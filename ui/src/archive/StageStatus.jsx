// The workspace's state above the page: a load failure with "Retry", and the notice (an alert for the
// tone "error", else a status line).
import { NoticeLine } from '../frame/NoticeLine.jsx';

export function StageStatus({ workspace }) {
  return (
    <>
      {workspace.error ? (
        <div className="alert-block" role="alert">
          <p>{workspace.error}</p>
          <button type="button" onClick={workspace.reload}>Retry</button>
        </div>
      ) : null}
      <NoticeLine workspace={workspace} className="stage-notice" />
    </>
  );
}
