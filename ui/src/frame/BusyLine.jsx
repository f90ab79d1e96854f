// A status line with a spinner for work under way: previews unlocking, files and Archives moving.
export function BusyLine({ children }) {
  return (
    <p className="busy-line" role="status" aria-busy="true">
      <span className="busy-dot" aria-hidden="true" />
      {children}
    </p>
  );
}
