// Where the sign-in page sends the user: a "next" path of this site, never another origin or "/api".
const HOME = '/home';
const DUMMY_ORIGIN = 'https://next.invalid';
const UNSAFE_CHARACTER = /[\u0000-\u001f\u007f\\]/;

function decoded(text) {
  try {
    const plain = decodeURIComponent(text);
    return UNSAFE_CHARACTER.test(plain) ? null : plain;
  } catch {
    return null;
  }
}

function resolved(path) {
  try {
    const url = new URL(path, DUMMY_ORIGIN);
    return url.origin === DUMMY_ORIGIN ? url : null;
  } catch {
    return null;
  }
}

function checkedPath(next) {
  if (typeof next !== 'string' || !next || UNSAFE_CHARACTER.test(next)) return null;
  if (!next.startsWith('/') || next.startsWith('//')) return null;
  const first = resolved(next);
  if (!first || !first.pathname.startsWith('/') || first.pathname.startsWith('//')) return null;
  const path = decoded(first.pathname);
  if (path === null || decoded(first.search) === null || decoded(first.hash) === null) return null;
  if (path.startsWith('//')) return null;
  const second = resolved(path);
  if (!second || !second.pathname.startsWith('/') || second.pathname.startsWith('//')) return null;
  const again = decoded(second.pathname);
  if (again === null || again.startsWith('//')) return null;
  if (/^\/api(\/|$)/i.test(second.pathname)) return null;
  return second.pathname + first.search + first.hash;
}

function safeFragment(fragment) {
  if (typeof fragment !== 'string' || fragment.length <= 1 || !fragment.startsWith('#')) return '';
  if (UNSAFE_CHARACTER.test(fragment) || fragment.includes('://')) return '';
  return fragment;
}

// The route to go to after signing in, from the "next" query text and the current address's fragment.
export function safeNextPath(next, currentFragment = '') {
  const path = checkedPath(next);
  const target = !path || path === '/' ? HOME : path;
  return target.includes('#') ? target : target + safeFragment(currentFragment);
}
