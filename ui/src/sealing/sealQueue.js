// The seal queue: files the user picked or dropped, inspected one by one, then sealed at most two at a
// time. The list is replaced as a whole on every change (`setItems`), so a page re-renders from it.
import { invokeCommand } from '../bridge/invoke.js';
import { defaultCollection as findDefaultCollection, sealFromPath } from './archiveService.js';
import { guessKind, lastComponent, overLimitText } from './limits.js';

export const MAX_JOBS = 2;
export const SEAL_FAILED_TEXT = 'The file could not be Kestreled.';
export const ACTIVE_STATES = new Set(['queued', 'checking', 'sealing']);
export const isActive = (item) => ACTIVE_STATES.has(item.state);
export const isRejected = (item) => item.state === 'failed' || item.state === 'too-large';

const STEPS = {
  queued: 'Queued',
  'too-large': 'Too large',
  failed: 'Failed',
  checking: 'Checking size',
  sealed: 'Kestreled — Local',
  cancelled: 'Cancelled',
};

const failureText = (failure) => (typeof failure === 'string' ? failure : failure?.message ?? String(failure));

// Options: getItems/setItems hold the list; `collection`, `archiveId`, `refuseArchive`, `tags`, `onSealed`,
// `onStarted` and `onRejected` are the workspace's callbacks; the rest replace the bridge in tests.
export function createSealQueue({
  getItems, setItems,
  collection = () => null, archiveId = () => null, refuseArchive = () => null, tags = () => [],
  onSealed = async () => {}, onStarted = () => {}, onRejected = () => {},
  invoke = invokeCommand, seal = (request) => sealFromPath(request, { invoke }),
  defaultCollection = () => findDefaultCollection({ invoke }),
  now = Date.now, newId = () => crypto.randomUUID(),
}) {
  const jobs = new Map();

  const find = (id) => getItems().find((item) => item.id === id);
  const update = (id, change) => {
    setItems(getItems().map((item) => (item.id === id ? { ...item, ...change } : item)));
    return find(id);
  };
  const enter = (id, state, extra = {}) => update(id, { state, step: STEPS[state], ...extra });

  async function inspect(path) {
    const base = { id: newId(), read: 0 };
    try {
      const info = await invoke('inspect_media', { path });
      const size = Number(info?.byteSize) || 0;
      const item = { ...base, name: info?.filename || lastComponent(path), size, kind: info?.mediaKind, path };
      const limit = overLimitText(item.kind, size);
      return limit ? { ...item, state: 'too-large', step: STEPS['too-large'], error: limit }
        : { ...item, state: 'queued', step: STEPS.queued };
    } catch (failure) {
      const name = lastComponent(path);
      return { ...base, name, size: 0, kind: guessKind(name), state: 'failed', step: STEPS.failed, error: failureText(failure) };
    }
  }

  async function enqueuePaths(paths) {
    if (!Array.isArray(paths) || !paths.length) return;
    const fresh = [];
    for (const path of paths) fresh.push(await inspect(path));
    setItems([...getItems(), ...fresh]);
    const queued = fresh.filter((item) => item.state === 'queued').length;
    if (queued) onStarted(queued);
    fresh.filter(isRejected).forEach((item) => onRejected(item));
    pump();
  }

  async function runJob(item, job) {
    const target = collection() ?? (await defaultCollection());
    enter(item.id, 'sealing', { step: 'Checking the file' });
    return seal({
      path: item.path,
      collectionId: target?.id,
      collectionName: target?.name,
      archiveId: archiveId() ?? null,
      onProgress: (text) => {
        if (find(item.id)?.state === 'sealing') update(item.id, { step: String(text).replace(/…$/, '') });
      },
    }).then((asset) => ({ asset, job }));
  }

  function start(item) {
    const job = { cancelled: false };
    jobs.set(item.id, job);
    enter(item.id, 'checking', { startedAt: now() });
    const batchTags = [...(tags() ?? [])];
    runJob(item, job).then(
      async ({ asset }) => {
        const { size } = find(item.id) ?? item;
        enter(item.id, 'sealed', { assetId: asset.id, thumb: asset.thumbnailDataUrl ?? undefined, read: size });
        try {
          await onSealed(asset, batchTags);
        } catch {
          // The asset is sealed; what the workspace does afterwards cannot undo that.
        }
        finish(item.id);
      },
      (failure) => {
        if (job.cancelled) enter(item.id, 'cancelled');
        else {
          const error = failure instanceof Error && failure.message ? failure.message : SEAL_FAILED_TEXT;
          onRejected(enter(item.id, 'failed', { error }));
        }
        finish(item.id);
      },
    );
  }

  function finish(id) {
    jobs.delete(id);
    pump();
  }

  function pump() {
    while (jobs.size < MAX_JOBS) {
      const next = getItems().find((item) => item.state === 'queued');
      if (!next) return;
      const refusal = refuseArchive();
      if (refusal) enter(next.id, 'failed', { error: refusal });
      else start(next);
    }
  }

  async function pick() {
    const paths = await invoke('select_media_many', {});
    await enqueuePaths(Array.isArray(paths) ? paths : []);
  }

  function cancel(id) {
    const item = find(id);
    if (item?.state === 'queued') enter(id, 'cancelled');
    else if (item?.state === 'checking' && jobs.has(id)) jobs.get(id).cancelled = true;
  }

  function retry(id) {
    const item = find(id);
    if (item?.state !== 'failed' || !item.path) return;
    const { error: _cleared, ...rest } = item;
    setItems(getItems().map((entry) => (entry.id === id ? { ...rest, state: 'queued', step: STEPS.queued, read: 0 } : entry)));
    pump();
  }

  function clearFinished() {
    setItems(getItems().filter(isActive));
  }

  return {
    get items() { return getItems(); },
    enqueuePaths, pick, cancel, retry, clearFinished,
  };
}
