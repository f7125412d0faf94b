import { act, cleanup, fireEvent, render, renderHook } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { focusableElements, hasEscapeLayer, useEscapeLayer, useFocusTrap } from './layers';

afterEach(cleanup);

const escape = () => fireEvent.keyDown(window, { key: 'Escape' });

describe('escape layers', () => {
  it('closes the highest layer first, the latest among equals', () => {
    const closed: string[] = [];
    const drawer = renderHook(() => useEscapeLayer(true, () => closed.push('drawer'), 10));
    const menu = renderHook(() => useEscapeLayer(true, () => closed.push('menu')));
    const second = renderHook(() => useEscapeLayer(true, () => closed.push('second menu')));
    expect(hasEscapeLayer()).toBe(true);
    escape();
    second.unmount();
    escape();
    menu.unmount();
    escape();
    expect(closed).toEqual(['second menu', 'menu', 'drawer']);
    drawer.unmount();
    expect(hasEscapeLayer()).toBe(false);
  });

  it('stops the key so no other listener sees it, and calls the latest handler', () => {
    const later = vi.fn();
    window.addEventListener('keydown', later);
    let label = 'first';
    const seen: string[] = [];
    const hook = renderHook(() => useEscapeLayer(true, () => seen.push(label)));
    label = 'second';
    hook.rerender();
    escape();
    expect(seen).toEqual(['second']);
    expect(later).not.toHaveBeenCalled();
    hook.unmount();
    escape();
    expect(later).toHaveBeenCalledTimes(1);
    window.removeEventListener('keydown', later);
  });

  it('registers nothing while inactive', () => {
    const hook = renderHook(({ active }) => useEscapeLayer(active, () => {}), { initialProps: { active: false } });
    expect(hasEscapeLayer()).toBe(false);
    hook.rerender({ active: true });
    expect(hasEscapeLayer()).toBe(true);
    hook.rerender({ active: false });
    expect(hasEscapeLayer()).toBe(false);
  });
});

function Dialog({ priority, skip }: { priority?: number; skip?: boolean }) {
  const ref = useFocusTrap(true, { priority, skipInitialFocus: skip });
  return (
    <div ref={ref} tabIndex={-1} data-testid="dialog">
      <button type="button">one</button>
      <button type="button" disabled>
        disabled
      </button>
      <div hidden>
        <button type="button">hidden</button>
      </div>
      <details>
        <summary>more</summary>
        <button type="button">inside closed details</button>
      </details>
      <input aria-label="name" data-autofocus />
      <button type="button">last</button>
    </div>
  );
}

function Page() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        opener
      </button>
      {open && <Dialog />}
      {open && (
        <button type="button" onClick={() => setOpen(false)}>
          close
        </button>
      )}
    </>
  );
}

const flushFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

describe('focus traps', () => {
  it('lists only the reachable elements', () => {
    const { getByTestId } = render(<Dialog />);
    expect(focusableElements(getByTestId('dialog')).map((el) => el.textContent || el.getAttribute('aria-label'))).toEqual([
      'one',
      'more',
      'name',
      'last',
    ]);
  });

  it('focuses the marked element, wraps Tab at both ends and gives focus back', async () => {
    const { getByText, getByLabelText } = render(<Page />);
    const opener = getByText('opener');
    opener.focus();
    fireEvent.click(opener);
    await flushFrame();
    expect(document.activeElement).toBe(getByLabelText('name'));

    getByText('last').focus();
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(getByText('one'));
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(getByText('last'));
    getByText('close').focus();
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(getByText('one'));

    fireEvent.click(getByText('close'));
    expect(document.activeElement).toBe(opener);
  });

  it('leaves Tab alone for a trap under a higher one, and skips initial focus when asked', async () => {
    const { getAllByText, getAllByLabelText } = render(
      <>
        <Dialog priority={0} skip />
        <Dialog priority={40} />
      </>,
    );
    await flushFrame();
    const [lowOne, highOne] = getAllByText('one');
    expect(document.activeElement).toBe(getAllByLabelText('name')[1]);
    lowOne.focus();
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(highOne);
  });
});
