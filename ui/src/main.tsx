import '@fontsource-variable/dm-sans/wght.css';
import '@fontsource-variable/space-grotesk/wght.css';
import './styles/tokens.css';
import './styles/base.css';
import { createRoot } from 'react-dom/client';
import { ErrorBoundary } from './features/entry/ErrorBoundary';
import { RootView } from './features/entry/RootView';
import { listenForClipboardContext } from './features/entry/clipboard';

listenForClipboardContext();

const rootElement = document.getElementById('root');
if (!rootElement) throw new Error('Root element not found');
createRoot(rootElement).render(
  <ErrorBoundary>
    <RootView />
  </ErrorBoundary>,
);
