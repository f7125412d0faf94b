import { useRef } from 'react';
import { useFocusTrap } from '../window/layers';
import { useAppStore, useMode, useVisible } from '../../stores/appStore';
import { NoticesButton } from './NoticesButton';
import { useStartup } from './useStartup';

// The palette frame: its height drives the window height.
function PaletteView({ frameRef }: { frameRef: React.RefObject<HTMLDivElement | null> }) {
  const visible = useVisible();
  const query = useAppStore((state) => state.query);
  const setQuery = useAppStore((state) => state.setQuery);
  const trapRef = useFocusTrap(visible, { priority: 0, skipInitialFocus: true });
  return (
    <div ref={trapRef} className="palette-view">
      <div ref={frameRef} className="frosted-shell palette-frame">
        <input
          className="palette-input"
          aria-label="Search or ask"
          placeholder="Search or ask…"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          autoFocus
        />
      </div>
    </div>
  );
}

export function RootView() {
  const paletteRef = useRef<HTMLDivElement | null>(null);
  const mode = useMode();
  useStartup(paletteRef);
  return (
    <div className="root-view" data-mode={mode}>
      <NoticesButton />
      <PaletteView frameRef={paletteRef} />
    </div>
  );
}
