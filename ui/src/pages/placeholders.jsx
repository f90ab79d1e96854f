// The pages whose content is still to come: each shows its name under the brand lockup, with the update
// controls where the finished page will have them.
import { BrandLockup } from '../brand/BrandLockup.jsx';
import { UpdateAvailableButton, UpdateCheckControl } from '../updates/UpdateControls.jsx';

function placeholder(name, { headerEnd = null, body = null } = {}) {
  function Placeholder() {
    return (
      <main className="placeholder-page" data-page={name}>
        <header className="placeholder-header">
          <BrandLockup />
          {headerEnd}
        </header>
        <h1>{name}</h1>
        {body}
      </main>
    );
  }
  Placeholder.displayName = name;
  return Placeholder;
}

export const PAGES = {
  '/home': placeholder('Home', { headerEnd: <UpdateAvailableButton /> }),
  '/welcome': placeholder('Set up your Local Archive', { headerEnd: <UpdateAvailableButton /> }),
  '/login': placeholder('Sign in', { body: <UpdateCheckControl /> }),
  '/archive': placeholder('Archive'),
  '/certificate': placeholder('Certificate'),
  '/certificate-studio': placeholder('Certificate Studio'),
  '/proof-studio': placeholder('Proof Studio'),
};
