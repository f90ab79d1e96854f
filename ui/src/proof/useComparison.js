// Running one comparison of the base asset with a suspect: busy and error for the page, the result into
// the workspace. Only the latest comparison may land; one for a base that is no longer chosen is dropped.
import { useCallback, useRef, useState } from 'react';
import { shellInternals } from '../bridge/desktop.js';
import { invokeCommand } from '../bridge/invoke.js';
import { pageRaisedText } from '../frame/frameText.js';
import { localPreviewUrl } from './proofText.js';

export const COMPARE_FAILED_TEXT = 'The files could not be compared.';

function withLocalPreviews(result) {
  const convert = shellInternals()?.convertFileSrc;
  return {
    ...result,
    originalPreview: localPreviewUrl(result?.originalPreview, convert),
    suspectPreview: localPreviewUrl(result?.suspectPreview, convert),
  };
}

// `suspectOf()` resolves to {suspectPath, suspectAssetId, suspectName}; `failureText(failure)` words a
// failure (by default the page-raised text, else COMPARE_FAILED_TEXT).
export function useComparison(workspace, baseId, invoke = invokeCommand) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [suspectName, setSuspectName] = useState('');
  const latest = useRef(0);
  const { setProofResult } = workspace;

  const compare = useCallback(async (suspectOf, failureText = (failure) => pageRaisedText(failure, COMPARE_FAILED_TEXT)) => {
    if (!baseId) return;
    latest.current += 1;
    const mine = latest.current;
    setBusy(true);
    setError(null);
    try {
      const suspect = await suspectOf();
      setSuspectName(suspect.suspectName ?? '');
      const result = await invoke('compare_with_original', {
        assetId: baseId,
        suspectPath: suspect.suspectPath ?? null,
        suspectAssetId: suspect.suspectAssetId ?? null,
      });
      if (mine === latest.current) setProofResult({ ...withLocalPreviews(result), baseAssetId: baseId });
    } catch (failure) {
      if (mine !== latest.current) return;
      setProofResult(null);
      setError(failureText(failure));
    } finally {
      if (mine === latest.current) setBusy(false);
    }
  }, [baseId, invoke, setProofResult]);

  // Forgets the result and drops any comparison still under way.
  const reset = useCallback(() => {
    latest.current += 1;
    setBusy(false);
    setError(null);
    setProofResult(null);
  }, [setProofResult]);

  return { busy, error, setError, suspectName, compare, reset };
}
