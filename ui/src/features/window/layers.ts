import { useCallback, useEffect, useRef, useState } from 'react';

// Dialog layering: Escape closes only the top layer, and Tab stays inside the top focus trap.

interface EscapeLayer {
  priority: number;
  order: number;
  dismiss: () => void;
}

const escapeLayers: EscapeLayer[] = [];
let layerOrder = 0;

function topOf<T extends { priority: number; order: number }>(list: T[]): T | null {
  let top: T | null = null;
  for (const item of list) {
    if (!top || item.priority > top.priority || (item.priority === top.priority && item.order > top.order)) top = item;
  }
  return top;
}

function onEscapeKey(event: KeyboardEvent) {
  if (event.key !== 'Escape') return;
  const top = topOf(escapeLayers);
  if (!top) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  top.dismiss();
}

function addEscapeLayer(layer: EscapeLayer) {
  if (escapeLayers.length === 0) window.addEventListener('keydown', onEscapeKey, true);
  escapeLayers.push(layer);
}

function removeEscapeLayer(layer: EscapeLayer) {
  const index = escapeLayers.indexOf(layer);
  if (index >= 0) escapeLayers.splice(index, 1);
  if (escapeLayers.length === 0) window.removeEventListener('keydown', onEscapeKey, true);
}

export function hasEscapeLayer(): boolean {
  return escapeLayers.length > 0;
}

export function useEscapeLayer(active: boolean, handler: () => void, priority = 20): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    if (!active) return;
    const layer: EscapeLayer = { priority, order: ++layerOrder, dismiss: () => latest.current() };
    addEscapeLayer(layer);
    return () => removeEscapeLayer(layer);
  }, [active, priority]);
}

interface FocusTrap {
  container: HTMLElement;
  priority: number;
  order: number;
}

const focusTraps: FocusTrap[] = [];

const FOCUSABLE =
  'summary, a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

function isFocusable(element: HTMLElement): boolean {
  if (element.getAttribute('tabindex') === '-1') return false;
  if (element.closest('[hidden], [inert], [aria-hidden="true"]')) return false;
  for (let details = element.closest('details'); details; details = details.parentElement?.closest('details') ?? null) {
    if (details.open) continue;
    const ownSummary = element.tagName === 'SUMMARY' && element.parentElement === details;
    if (!ownSummary) return false;
  }
  const style = window.getComputedStyle(element);
  return style.visibility !== 'hidden' && style.display !== 'none';
}

export function focusableElements(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(isFocusable);
}

export interface FocusTrapOptions {
  priority?: number;
  skipInitialFocus?: boolean;
}

// Returns the ref callback for the container.
export function useFocusTrap(active = true, options: FocusTrapOptions = {}): (element: HTMLElement | null) => void {
  const { priority = 30, skipInitialFocus = false } = options;
  const [container, setContainer] = useState<HTMLElement | null>(null);
  const ref = useCallback((element: HTMLElement | null) => setContainer(element), []);

  useEffect(() => {
    if (!active || !container) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const trap: FocusTrap = { container, priority, order: ++layerOrder };
    focusTraps.push(trap);
    const isTop = () => topOf(focusTraps) === trap;

    const frame = requestAnimationFrame(() => {
      if (skipInitialFocus || !isTop()) return;
      const target =
        container.querySelector<HTMLElement>('[data-autofocus]') ?? focusableElements(container)[0] ?? container;
      target.focus();
    });

    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || !isTop()) return;
      const items = focusableElements(container);
      if (items.length === 0) {
        event.preventDefault();
        container.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const focused = document.activeElement;
      const outside = !focused || !container.contains(focused);
      if (outside || (!event.shiftKey && focused === last) || (event.shiftKey && focused === first)) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus();
      }
    };
    document.addEventListener('keydown', onKey);

    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener('keydown', onKey);
      const index = focusTraps.indexOf(trap);
      if (index >= 0) focusTraps.splice(index, 1);
      if (previous && previous.isConnected && !previous.closest('[inert], [hidden]')) previous.focus();
    };
  }, [active, container, priority, skipInitialFocus]);

  return ref;
}
