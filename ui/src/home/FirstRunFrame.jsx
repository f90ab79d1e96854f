// The frame of the home and welcome pages: the brand on the left, the update button and the page's own
// item on the right.
import { BrandLockup } from '../brand/BrandLockup.jsx';
import { UpdateAvailableButton } from '../updates/UpdateControls.jsx';

export const ONBOARDED_KEY = 'kestrel_onboarded';

// Marks the installation as onboarded in the program, unless it already is ("desktop" or "browser").
export function markOnboarded({ always = false } = {}) {
  try {
    const value = localStorage.getItem(ONBOARDED_KEY);
    if (always || (value !== 'desktop' && value !== 'browser')) localStorage.setItem(ONBOARDED_KEY, 'desktop');
  } catch {
    // Without storage the mark is simply not kept.
  }
}

export function FirstRunFrame({ headerEnd, children, className = '' }) {
  return (
    <main className={`first-run ${className}`}>
      <header className="first-run-header">
        <BrandLockup />
        <div className="header-end">
          <UpdateAvailableButton />
          {headerEnd}
        </div>
      </header>
      {children}
    </main>
  );
}

export function ShieldPicture() {
  return (
    <div className="shield-ring" aria-hidden="true">
      <img src="/reading-room/shield-full.svg" alt="" width="180" height="225" />
    </div>
  );
}
