// Tags as the pages keep them: one normal form for a tag, a list and the whole tags file, and the
// counts the tag filter offers.

const MAX_TAG_LENGTH = 40;

// " #Court  Hearing " → "court-hearing": trimmed, one leading "#" gone, white space runs to "-",
// lower case, at most 40 characters.
export function normaliseTag(text) {
  return String(text ?? '')
    .trim()
    .replace(/^#/, '')
    .replace(/\s+/g, '-')
    .toLowerCase()
    .slice(0, MAX_TAG_LENGTH);
}

// Each member normalised; empty results and repeats (the first one stays) dropped.
export function normaliseTagList(list) {
  const kept = [];
  const seen = new Set();
  for (const raw of Array.isArray(list) ? list : []) {
    if (typeof raw !== 'string') continue;
    const tag = normaliseTag(raw);
    if (!tag || seen.has(tag)) continue;
    seen.add(tag);
    kept.push(tag);
  }
  return kept;
}

// asset id → tags, from the tags file: members that are not lists and lists that end up empty go.
export function normaliseTagsMap(value) {
  const map = {};
  if (!value || typeof value !== 'object' || Array.isArray(value)) return map;
  for (const [assetId, list] of Object.entries(value)) {
    if (!Array.isArray(list)) continue;
    const tags = normaliseTagList(list);
    if (tags.length) map[assetId] = tags;
  }
  return map;
}

// The tags file's text (a JSON text, as the tag commands answer it) as a normalised map; anything
// unreadable is an empty map.
export function parseTagsText(text) {
  try {
    return normaliseTagsMap(JSON.parse(text));
  } catch {
    return {};
  }
}

const tagOrder = new Intl.Collator('en');

// [{tag, count}] over every asset of the snapshot, most used first, ties in locale order.
export function tagCounts(tags, assets) {
  const counts = new Map();
  for (const asset of assets) {
    for (const tag of tags[asset.id] ?? []) counts.set(tag, (counts.get(tag) ?? 0) + 1);
  }
  return [...counts]
    .map(([tag, count]) => ({ tag, count }))
    .sort((a, b) => b.count - a.count || tagOrder.compare(a.tag, b.tag));
}
