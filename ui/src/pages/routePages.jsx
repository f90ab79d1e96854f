// The page of each route.
import { ArchiveStage } from '../archive/ArchiveStage.jsx';
import { CertificateStage } from '../certificate/CertificateStage.jsx';
import { HomePage } from '../home/HomePage.jsx';
import { WelcomePage } from '../home/WelcomePage.jsx';
import { LoginPage } from './login/LoginPage.jsx';
import { ProofStage } from '../proof/ProofStage.jsx';

export const PAGES = {
  '/home': HomePage,
  '/welcome': WelcomePage,
  '/login': LoginPage,
  '/archive': ArchiveStage,
  '/certificate': CertificateStage,
  '/certificate-studio': CertificateStage,
  '/proof-studio': ProofStage,
};
