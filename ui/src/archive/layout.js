// The asset area's geometry: how many tiles fit a width, the rows of the grid, the name grid and the
// timeline, which rows reach into the scrolled window, and where to scroll to bring an asset into view.
// Rows have fixed heights worked out from the width, so nothing has to be measured after drawing.

// The base tile width of each thumbnail density; any other density draws as the standard one.
const BASE_TILE_WIDTHS = { 220: 150, 300: 196, 380: 256 };
const DEFAULT_BASE_WIDTH = 196;
const GAP = 10;
const MIN_TILE_WIDTH = 80;
// Under a tile's 4:3 picture: its name and its size and status lines.
const TILE_TEXT_HEIGHT = 52;
const DAY_LABEL_WIDTH = 170;
const DAY_ITEM_WIDTH = 168;

export const HEAD_HEIGHT = 40;
export const DAY_HEIGHT = 200;
// How far above and below the visible part rows are drawn, and the height assumed before it is measured.
export const OVERSCAN = 600;
export const UNMEASURED_HEIGHT = 900;
// A row scrolled to stands this far below the top of the area.
export const SCROLL_MARGIN = 40;

// {columns, tileWidth, rowHeight, dayCapacity} of a scroll area `width` pixels wide at density `tile`.
export function layoutMetrics(width, tile) {
  const usable = Math.max(0, width - 2);
  const base = BASE_TILE_WIDTHS[tile] ?? DEFAULT_BASE_WIDTH;
  const columns = Math.max(1, Math.floor((usable + GAP) / (base + GAP)));
  const tileWidth = Math.max(MIN_TILE_WIDTH, Math.floor((usable - GAP * (columns - 1)) / columns));
  return {
    columns,
    tileWidth,
    rowHeight: Math.round((3 * tileWidth) / 4) + TILE_TEXT_HEIGHT + GAP,
    dayCapacity: Math.max(1, Math.floor((usable - DAY_LABEL_WIDTH) / DAY_ITEM_WIDTH)),
  };
}

const sealedText = (asset) => (typeof asset.sealedAt === 'string' ? asset.sealedAt : '');

// Assets grouped by the first `length` characters of their seal time, groups in order of first appearance.
function groupBy(assets, length) {
  const groups = new Map();
  for (const asset of assets) {
    const key = sealedText(asset).slice(0, length);
    let group = groups.get(key);
    if (!group) {
      group = [];
      groups.set(key, group);
    }
    group.push(asset);
  }
  return groups;
}

const monthFormat = new Intl.DateTimeFormat('en-US', { month: 'long', year: 'numeric' });
const dayFormat = new Intl.DateTimeFormat('en-US', { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' });

function localText(format, sealedAt, fallback) {
  const ms = Date.parse(sealedAt);
  return Number.isNaN(ms) ? fallback : format.format(new Date(ms));
}

// "May 2024" in the local time zone; the raw text when it is not a time.
export const monthLabel = (sealedAt) => localText(monthFormat, sealedAt, String(sealedAt ?? ''));
// "Wed, May 1, 2024" in the local time zone.
export const dayLabel = (sealedAt) => localText(dayFormat, sealedAt, String(sealedAt ?? ''));

// Stacks rows from the top without gaps: each gets its top offset.
function stack(rows) {
  let top = 0;
  for (const row of rows) {
    row.top = top;
    top += row.height;
  }
  return rows;
}

function tileRows(assets, metrics, keyPrefix, rows) {
  for (let i = 0; i < assets.length; i += metrics.columns) {
    rows.push({ kind: 'tiles', key: `${keyPrefix}${i}`, height: metrics.rowHeight, assets: assets.slice(i, i + metrics.columns) });
  }
}

// The rows of the asset area for the visible assets; `view` is "grid" or "timeline", `sort` the order.
// Sorting by name always lays plain tile rows, without month heads and without day rows.
export function layoutRows(assets, { view, sort, metrics }) {
  const rows = [];
  if (sort === 'name') tileRows(assets, metrics, 'name-', rows);
  else if (view === 'timeline') {
    for (const [date, day] of groupBy(assets, 10)) {
      rows.push({ kind: 'day', key: `day-${date}`, height: DAY_HEIGHT, date: sealedText(day[0]), assets: day });
    }
  } else {
    for (const [month, group] of groupBy(assets, 7)) {
      rows.push({ kind: 'head', key: `head-${month}`, height: HEAD_HEIGHT, label: monthLabel(sealedText(group[0])), count: group.length });
      tileRows(group, metrics, `tiles-${month}-`, rows);
    }
  }
  return stack(rows);
}

// The full height of the rows.
export function totalHeight(rows) {
  const last = rows[rows.length - 1];
  return last ? last.top + last.height : 0;
}

// The rows that reach into [scrollTop − 600, scrollTop + height + 600]: the first found by binary search
// on the row bottoms, then the rows that follow while their tops lie inside.
export function drawnRows(rows, scrollTop, height) {
  const start = scrollTop - OVERSCAN;
  const end = scrollTop + (height > 0 ? height : UNMEASURED_HEIGHT) + OVERSCAN;
  let low = 0;
  let high = rows.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (rows[middle].top + rows[middle].height <= start) low = middle + 1;
    else high = middle;
  }
  const drawn = [];
  for (let i = low; i < rows.length && rows[i].top < end; i += 1) drawn.push(rows[i]);
  return drawn;
}

// Where to scroll to show `assetId`: 40 pixels above the first row holding it that is not a month head;
// null when no row holds it.
export function scrollTopFor(rows, assetId) {
  const row = rows.find((candidate) => candidate.kind !== 'head' && candidate.assets.some((asset) => asset.id === assetId));
  return row ? Math.max(0, row.top - SCROLL_MARGIN) : null;
}

const twoDigits = (n) => String(n).padStart(2, '0');

// "1:02:03" from an hour on, "2:05" below; null without a duration.
export function durationText(seconds) {
  if (seconds === null || seconds === undefined || seconds === '') return null;
  const total = Math.round(Number(seconds));
  if (!Number.isFinite(total) || total < 0) return null;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = total % 60;
  return hours > 0 ? `${hours}:${twoDigits(minutes)}:${twoDigits(rest)}` : `${minutes}:${twoDigits(rest)}`;
}
