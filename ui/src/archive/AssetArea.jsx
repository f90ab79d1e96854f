// The scroll area of the asset view. Rows come from the layout (fixed heights from the width) and only
// those within 600 pixels of the visible part are drawn, each moved into place, so the cost of a scroll
// frame does not grow with the number of assets.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { AssetTile } from './AssetTile.jsx';
import { dayTitle } from './archiveView.js';
import { dayLabel, drawnRows, layoutMetrics, layoutRows, scrollTopFor, totalHeight } from './layout.js';

// A menu opened this recently survives the scroll its opening may cause.
const MENU_SCROLL_GRACE_MS = 400;

// The width and height of the element, kept up to date; 0 until measured.
function useMeasured(ref) {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return undefined;
    const measure = () => setSize({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

function DayRow({ row, workspace, metrics, collectionNames, tileProps }) {
  const shown = row.assets.slice(0, metrics.dayCapacity);
  const hidden = row.assets.length - shown.length;
  return (
    <div className="day-row">
      <p className="day-date">{dayLabel(row.date)}</p>
      <div className="day-body">
        <p className="day-title">{dayTitle(row.assets, collectionNames)}</p>
        <div className="day-strip">
          {shown.map((asset) => <AssetTile key={asset.id} asset={asset} compact {...tileProps(asset)} />)}
          {hidden > 0 ? (
            <button type="button" className="day-more" onClick={() => workspace.select(row.assets[shown.length].id)}>
              +{hidden}
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}

function Row({ row, workspace, metrics, collectionNames, tileProps }) {
  if (row.kind === 'head') {
    return (
      <h2 className="month-head">
        {row.label} <span className="count">{row.count}</span>
      </h2>
    );
  }
  if (row.kind === 'day') {
    return <DayRow row={row} workspace={workspace} metrics={metrics} collectionNames={collectionNames} tileProps={tileProps} />;
  }
  return (
    <div className="tile-row">
      {row.assets.map((asset) => <AssetTile key={asset.id} asset={asset} width={metrics.tileWidth} {...tileProps(asset)} />)}
    </div>
  );
}

// `scrollTarget` is an asset to bring into view once its row exists; `onScrolled` forgets it.
export function AssetArea({ workspace, scrollTarget, onScrolled }) {
  const areaRef = useRef(null);
  const { width, height } = useMeasured(areaRef);
  const [scrollTop, setScrollTop] = useState(0);
  const [menu, setMenu] = useState({ id: null, at: 0 });
  const { visible, view, sort, tile, snapshot } = workspace;

  const metrics = useMemo(() => layoutMetrics(width, tile), [width, tile]);
  const rows = useMemo(
    () => (width > 0 ? layoutRows(visible, { view, sort, metrics }) : []),
    [visible, view, sort, metrics, width],
  );
  const collectionNames = useMemo(() => new Map(snapshot.collections.map((c) => [c.id, c.name])), [snapshot]);

  // Another order or view is another list: it starts at its top.
  const order = `${view}/${sort}`;
  const shownOrder = useRef(order);
  useLayoutEffect(() => {
    if (shownOrder.current === order) return;
    shownOrder.current = order;
    areaRef.current.scrollTop = 0;
    setScrollTop(0);
  }, [order]);

  useEffect(() => {
    if (!scrollTarget || rows.length === 0) return;
    const top = scrollTopFor(rows, scrollTarget);
    if (top === null) return;
    areaRef.current.scrollTop = top;
    setScrollTop(areaRef.current.scrollTop);
    onScrolled();
  }, [rows, scrollTarget, onScrolled]);

  const onScroll = (event) => {
    setScrollTop(event.currentTarget.scrollTop);
    setMenu((current) => (current.id && Date.now() - current.at >= MENU_SCROLL_GRACE_MS ? { id: null, at: 0 } : current));
  };
  const onMenu = useCallback((id) => setMenu({ id, at: Date.now() }), []);
  const tileProps = (asset) => ({ workspace, menuOpen: menu.id === asset.id, onMenu });

  const drawn = width > 0 ? drawnRows(rows, scrollTop, height) : [];
  return (
    <div ref={areaRef} className="asset-area" onScroll={onScroll}>
      <div className="asset-area-rows" style={{ height: totalHeight(rows) }}>
        {drawn.map((row) => (
          <div
            key={row.key}
            className={`asset-row asset-row-${row.kind}`}
            style={{ height: row.height, transform: `translateY(${row.top}px)` }}
          >
            <Row row={row} workspace={workspace} metrics={metrics} collectionNames={collectionNames} tileProps={tileProps} />
          </div>
        ))}
      </div>
    </div>
  );
}
