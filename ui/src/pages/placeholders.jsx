// The pages whose content is still to come: each shows its name under the brand lockup.
import { BrandLockup } from '../brand/BrandLockup.jsx';

function placeholder(name) {
  function Placeholder() {
    return (
      <main className="placeholder-page" data-page={name}>
        <BrandLockup />
        <h1>{name}</h1>
      </main>
    );
  }
  Placeholder.displayName = name;
  return Placeholder;
}

export const PAGES = {
  '/home': placeholder('Home'),
  '/welcome': placeholder('Set up your Local Archive'),
  '/login': placeholder('Sign in'),
  '/archive': placeholder('Archive'),
  '/certificate': placeholder('Certificate'),
  '/certificate-studio': placeholder('Certificate Studio'),
  '/proof-studio': placeholder('Proof Studio'),
};
