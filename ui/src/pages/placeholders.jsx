// The page of each route; those whose content is still to come show their name under the brand lockup.
import { ArchiveStage } from '../archive/ArchiveStage.jsx';
import { BrandLockup } from '../brand/BrandLockup.jsx';
import { CertificateStage } from '../certificate/CertificateStage.jsx';
import { HomePage } from '../home/HomePage.jsx';
import { WelcomePage } from '../home/WelcomePage.jsx';
import { LoginPage } from './login/LoginPage.jsx';

function placeholder(name) {
  function Placeholder() {
    return (
      <main className="placeholder-page" data-page={name}>
        <header className="placeholder-header">
          <BrandLockup />
        </header>
        <h1>{name}</h1>
      </main>
    );
  }
  Placeholder.displayName = name;
  return Placeholder;
}

export const PAGES = {
  '/home': HomePage,
  '/welcome': WelcomePage,
  '/login': LoginPage,
  '/archive': ArchiveStage,
  '/certificate': CertificateStage,
  '/certificate-studio': CertificateStage,
  '/proof-studio': placeholder('Proof Studio'),
};
