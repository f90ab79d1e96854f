// A list of labelled values, as the inspector and the move drawer show them: [[term, value], …].
export function KeyValueList({ rows, className = '' }) {
  return (
    <dl className={`inspector-list ${className}`}>
      {rows.map(([term, value, title]) => (
        <div key={term} className="inspector-row">
          <dt>{term}</dt>
          <dd title={title}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
