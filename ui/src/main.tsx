import '@fontsource-variable/dm-sans/wght.css';
import '@fontsource-variable/space-grotesk/wght.css';
import './styles/tokens.css';
import './styles/base.css';
import { createRoot } from 'react-dom/client';
import { ErrorBoundary } from './features/entry/ErrorBoundary';
import { RootView } from './features/entry/RootView';
import { listenTo } from './platform/events';
import { isDesktopShell } from './platform/index';
import { useAppStore } from './stores/appStore';

// The shortcut showed the hidden window: take the clipboard text and bring the palette up.
if (isDesktopShell()) {
  listenTo('clipboard-context', (payload) => {
    const text = typeof payload === 'string' ? payload.trim() : '';
    const app = useAppStore.getState();
    app.setClipboardContext(text || null);
    app.setVisible(true);
    app.setMode('palette');
  }).catch((error) => console.warn('[entry] clipboard listener failed:', error));
}

const rootElement = document.getElementById('root');
if (!rootElement) throw new Error('Root element not found');
createRoot(rootElement).render(
  <ErrorBoundary>
    <RootView />
  </ErrorBoundary>,
);
